#pragma once

// Writes what one session of an emulated controller received, so that a test
// can prove every byte arrived intact: in <dir>,
//
//   summary.txt      key=value lines (see formatSummary), replaced atomically
//                    after every report, so a reader never sees half of it
//   record-NN.bin    the reassembled data of record NN (01..11), written when
//                    the record is complete and, at the end of the session,
//                    for every record that received anything
//
// A new begin report in the same session removes the previous record files.

#include "tools/tavmol-emu/UpdateSession.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace tav::emu
{

struct SessionInfo
{
    int device = 0;  // 1-based
    int session = 0; // 1-based: the how-manieth plug-in of this device
    std::string path;
    std::uint16_t revision = 0;
    bool plugged = true;
};

// The summary's text. Keys, one per line, in this order:
//   device, session, path, revision (4 hex digits), plugged (0/1),
//   reports (count), begins, refused (0/1), version (decimal, -1 before a
//   begin), total_size, records_expected, records_ok, finishes,
//   finished (0/1: 0xFC sent), received (codes of all reports, hex, space-
//   separated), replies (code sent per report, hex; "none" when silent,
//   "unplug" when the device left instead), errors (count), then per error
//   error.N, then per record NN = 01..11 once a begin has arrived:
//   record.NN.update, .id (4 hex), .size, .crc (4 hex), .selects, .skipped,
//   .chunks, .received (bytes), .received_crc (4 hex), .padding_ok,
//   .complete, .ok; and last verdict=ok|fail (SessionLog::verdictOk).
std::string formatSummary(const SessionInfo& info, const SessionLog& log);

// The received and replies lines as far as they were formatted.
struct ReportLists
{
    std::string received;
    std::string replies;
    std::size_t receivedCount = 0;
    std::size_t repliesCount = 0;
};

// The same text, formatting only the reports that `lists` lacks and adding
// them to it: one writer that formats after every report stays linear.
std::string formatSummary(const SessionInfo& info, const SessionLog& log, ReportLists& lists);

class SessionRecorder final
{
public:
    // Creates dir and its parents as needed.
    explicit SessionRecorder(std::string dir);

    // Writes the summary and the record files due. final: the session is
    // over (unplug or exit), so partial records are written too.
    bool update(const SessionInfo& info, const SessionLog& log, bool final);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    int begins_ = 0;
    // Per record, the select count and bytes (+ 1; 0 = no file) last written.
    std::array<std::pair<int, std::size_t>, hidproto::kRecordCount> written_{};
    ReportLists lists_;
};

} // namespace tav::emu
