#pragma once

// The controller's side of the HID update conversation, as a pure state
// machine over output reports: it answers begin, select, data and finish
// reports (product/HidProtocol.h), reassembles every record from its data
// reports, checks it against the size and CRC-16 announced in the begin
// report, and keeps a log of everything it received and answered. The
// scenario bends the answers. One session lasts from a plug-in to the
// unplug; a new begin report starts the conversation over within it.
//
// No I/O and no threads: the caller feeds reports and sends the replies.

#include "product/HidProtocol.h"
#include "tools/tavmol-emu/EmulatorCodes.h"
#include "tools/tavmol-emu/Scenario.h"
#include "updater/UpdateFiles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav::emu
{

struct Reply
{
    enum class Action
    {
        send,
        silent, // processed, no answer
        unplug, // not processed; the device leaves
    };
    Action action = Action::send;
    std::uint8_t code = 0;
    std::uint8_t percent = 0;
    // How long the answer is held back (send only).
    int delayMs = 0;

    // The input report to send: report ID 0, code, percent, zeros.
    std::vector<std::uint8_t> report() const;
};

struct RecordLog
{
    // From the begin report's record table.
    bool update = false;
    std::uint16_t id = 0;
    std::uint32_t size = 0;
    std::uint16_t crc = 0;
    // What arrived.
    int selects = 0;
    bool skipped = false; // the scenario answered its select with another code
    int chunks = 0;
    // Changed only through appendData and clearData, which keep the CRC of
    // what arrived up to date: the summary reports it after every report.
    std::vector<std::uint8_t> data;
    bool paddingOk = true; // the last data report was filled with 0xFF
    bool complete = false;

    bool expected() const { return update && !skipped; }
    void appendData(const std::uint8_t* bytes, std::size_t count);
    void clearData();
    // CRC-16 of data, at no cost per call.
    std::uint16_t receivedCrc() const { return dataCrc_.value(); }
    bool ok() const;

private:
    Crc16Register dataCrc_;
};

struct SessionLog
{
    int reports = 0;
    int begins = 0;
    bool refused = false;
    bool begun = false;
    int version = -1; // from the three 4-bit groups of the begin report
    std::uint32_t totalSize = 0;
    std::array<RecordLog, hidproto::kRecordCount> records{};
    int finishes = 0;
    bool finished = false;              // 0xFC sent
    std::vector<std::uint8_t> received; // byte 1 of every report (its code)
    std::vector<int> replies;           // code sent, -1 for none, -2 for an unplug
    std::vector<std::string> errors;    // protocol faults seen, "report N: ..."

    // Every expected record arrived whole with the announced size and CRC,
    // the finish ended with 0xFC, and nothing broke the protocol.
    bool verdictOk() const;
};

class UpdateSession final
{
public:
    explicit UpdateSession(Scenario scenario);

    // One output report as written, report-ID byte first.
    Reply handle(const std::uint8_t* report, std::size_t size);

    const SessionLog& log() const { return log_; }

private:
    Reply process(const std::uint8_t* d, ReportKind kind);
    Reply begin(const std::uint8_t* d);
    Reply select(const std::uint8_t* d);
    Reply data(const std::uint8_t* d);
    Reply finish(const std::uint8_t* d);
    Reply fault(const std::string& what);
    void expectZero(const std::uint8_t* d, std::size_t from);
    std::uint8_t progress() const;
    bool matches(const Selector& s, ReportKind kind) const;

    const Scenario scenario_;
    SessionLog log_;
    int counts_[5] = {}; // per ReportKind, this report included
    int current_ = 0;    // selected record number, 0 for none
    std::uint64_t expectedBytes_ = 0;
    std::uint64_t receivedBytes_ = 0;
};

} // namespace tav::emu
