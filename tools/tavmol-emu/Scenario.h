#pragma once

// What the emulated controller does differently from a healthy one: refuse
// the begin report, answer a select with another code, answer any report
// with a wrong code, not at all, or vanish instead of answering, and which
// percentages it reports while finishing. Parsed from scenario lines, which
// are also what the command-line options turn into:
//
//   refuse-begin [CODE]         answer every begin report with CODE (default fa)
//   select-reply K CODE         answer the select report of record K (1..11) with CODE
//   wrong-code SEL CODE         answer the selected report with CODE instead
//   no-reply SEL                process the selected report but do not answer it
//   unplug-at SEL               unplug instead of taking the selected report
//   delay-reply SEL MS          answer the selected report only after MS milliseconds
//                               (1..60000), as a controller busy writing its flash does
//   finish P[,P...]             finish percentages: 0xF7 with each but the last, 0xFC with the last
//   last-code CODE              code for an accepted last data report (fe or fb)
//
// and, for the network side (these also take the form key=value):
//
//   lcd-progress V[,V...]       report values, one per request in turn; the last
//                               repeats (default 50,100; -1000..1000, so that a
//                               listener's clamping can be tried)
//   lcd-error [N]               from the Nth report on (default 1) send an error report
//   lcd-silent                  take requests but never report
//   lcd-prgress                 use the misspelt "prgress " keyword
//   lcd-surplus                 add text after the number ("progress 40 done\r\n")
//   lcd-long                    add 300 filler bytes, so the report exceeds 256 bytes
//   net-absent                  do not serve the network side at all
//   lcd-no-retry                give a report up when the PC refuses its first connect
//   net-no-address              do not listen on the address port (hand-overs are refused)
//
// SEL is N, report:N, begin:N, select:N, data:N or finish:N: the Nth report
// (of that kind) since the device was plugged in, counting from 1. CODE is a
// byte in hexadecimal ("f9", "0xF9"); P is decimal 0..255. '#' starts a
// comment.
//
// Pure code: no I/O.

#include "product/HidProtocol.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav::emu
{

enum class ReportKind
{
    any,
    begin,
    select,
    data,
    finish,
};

struct Selector
{
    ReportKind kind = ReportKind::any;
    int n = 0; // 1-based
};

struct Fault
{
    enum class Type
    {
        wrongCode,
        noReply,
        unplug,
        delayReply,
    };
    Type type = Type::wrongCode;
    Selector at;
    std::uint8_t code = 0; // wrongCode only
    int delayMs = 0;       // delayReply only
};

// What the network side reports after each "request".
struct LcdScenario
{
    std::vector<int> progress{50, 100};
    int errorFrom = 0; // 0: never; N: the Nth report and every later one
    bool silent = false;
    bool prgress = false;
    bool surplus = false;
    bool longReport = false;
    bool netAbsent = false;
    bool noRetry = false; // a report whose connect is refused is given up at once
    bool noAddressPort = false;
};

struct Scenario
{
    std::optional<std::uint8_t> refuseBegin;
    std::map<int, std::uint8_t> selectReplies; // record number 1..11 -> code
    std::vector<Fault> faults;
    std::vector<std::uint8_t> finishPercents{100};
    std::uint8_t lastChunkCode = hidproto::kReplyRecordDone;
    LcdScenario lcd;
};

// Applies one scenario line to scenario. Blank lines and comments are fine.
bool parseScenarioLine(std::string_view line, Scenario& scenario, std::string* error = nullptr);

// Applies every line of a scenario file; an error names the line number.
bool parseScenario(std::string_view text, Scenario& scenario, std::string* error = nullptr);

} // namespace tav::emu
