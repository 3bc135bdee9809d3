#include "tools/tavmol-emu/SessionRecorder.h"

#include "tools/tavmol-emu/OutputFiles.h"

#include <cstdio>

namespace tav::emu
{

namespace
{

std::string hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

std::string hex2(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
    return buf;
}

// The summary's two lines that grow with every report, formatted once per
// report: rewriting the summary then costs a copy of them, not their
// formatting again.
void catchUp(ReportLists& lists, const SessionLog& log)
{
    if (lists.receivedCount > log.received.size() || lists.repliesCount > log.replies.size())
        lists = {};
    for (; lists.receivedCount < log.received.size(); ++lists.receivedCount)
    {
        if (lists.receivedCount > 0)
            lists.received += ' ';
        lists.received += hex2(log.received[lists.receivedCount]);
    }
    for (; lists.repliesCount < log.replies.size(); ++lists.repliesCount)
    {
        const int r = log.replies[lists.repliesCount];
        if (lists.repliesCount > 0)
            lists.replies += ' ';
        lists.replies += r >= 0 ? hex2(static_cast<unsigned>(r)) : r == -1 ? "none" : "unplug";
    }
}

std::string recordFile(const std::string& dir, int number)
{
    return dir + "/record-" + (number < 10 ? "0" : "") + std::to_string(number) + ".bin";
}

} // namespace

std::string formatSummary(const SessionInfo& info, const SessionLog& log)
{
    ReportLists lists;
    return formatSummary(info, log, lists);
}

std::string formatSummary(const SessionInfo& info, const SessionLog& log, ReportLists& lists)
{
    catchUp(lists, log);
    std::string s;
    auto line = [&s](const std::string& key, const std::string& value)
    {
        s += key;
        s += '=';
        s += value;
        s += '\n';
    };
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    int expected = 0;
    int ok = 0;
    for (const auto& r : log.records)
    {
        expected += r.expected();
        ok += r.expected() && r.ok();
    }
    line("device", std::to_string(info.device));
    line("session", std::to_string(info.session));
    line("path", info.path);
    line("revision", hex4(info.revision));
    line("plugged", flag(info.plugged));
    line("reports", std::to_string(log.reports));
    line("begins", std::to_string(log.begins));
    line("refused", flag(log.refused));
    line("version", std::to_string(log.version));
    line("total_size", std::to_string(log.totalSize));
    line("records_expected", std::to_string(expected));
    line("records_ok", std::to_string(ok));
    line("finishes", std::to_string(log.finishes));
    line("finished", flag(log.finished));
    line("received", lists.received);
    line("replies", lists.replies);
    line("errors", std::to_string(log.errors.size()));
    for (std::size_t i = 0; i < log.errors.size(); ++i)
        line("error." + std::to_string(i + 1), log.errors[i]);
    if (log.begins > 0)
    {
        for (int k = 0; k < hidproto::kRecordCount; ++k)
        {
            const RecordLog& r = log.records[k];
            const std::string p =
                "record." + std::string(k + 1 < 10 ? "0" : "") + std::to_string(k + 1) + ".";
            line(p + "update", flag(r.update));
            line(p + "id", hex4(r.id));
            line(p + "size", std::to_string(r.size));
            line(p + "crc", hex4(r.crc));
            line(p + "selects", std::to_string(r.selects));
            line(p + "skipped", flag(r.skipped));
            line(p + "chunks", std::to_string(r.chunks));
            line(p + "received", std::to_string(r.data.size()));
            line(p + "received_crc", hex4(r.receivedCrc()));
            line(p + "padding_ok", flag(r.paddingOk));
            line(p + "complete", flag(r.complete));
            line(p + "ok", flag(r.ok()));
        }
    }
    line("verdict", log.verdictOk() ? "ok" : "fail");
    return s;
}

SessionRecorder::SessionRecorder(std::string dir) : dir_(std::move(dir))
{
    makeDirs(dir_);
}

bool SessionRecorder::update(const SessionInfo& info, const SessionLog& log, bool final)
{
    bool ok = true;
    if (log.begins != begins_)
    {
        for (int k = 0; k < hidproto::kRecordCount; ++k)
            std::remove(recordFile(dir_, k + 1).c_str());
        written_ = {};
        begins_ = log.begins;
    }
    for (int k = 0; k < hidproto::kRecordCount; ++k)
    {
        const RecordLog& r = log.records[k];
        const bool due = r.complete || (final && !r.data.empty());
        const std::pair<int, std::size_t> state{r.selects, r.data.size() + 1};
        if (due && written_[k] != state)
        {
            ok = writeFileAtomically(recordFile(dir_, k + 1), r.data.data(), r.data.size()) && ok;
            written_[k] = state;
        }
    }
    const std::string text = formatSummary(info, log, lists_);
    return writeFileAtomically(dir_ + "/summary.txt", text.data(), text.size()) && ok;
}

} // namespace tav::emu
