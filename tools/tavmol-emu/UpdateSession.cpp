#include "tools/tavmol-emu/UpdateSession.h"

#include <algorithm>

namespace tav::emu
{

using namespace hidproto;

namespace
{

std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::string hex(unsigned v)
{
    static const char digits[] = "0123456789abcdef";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

} // namespace

std::vector<std::uint8_t> Reply::report() const
{
    std::vector<std::uint8_t> r(kWireReportSize, 0);
    r[0] = kReportId;
    r[1] = code;
    r[2] = percent;
    return r;
}

void RecordLog::appendData(const std::uint8_t* bytes, std::size_t count)
{
    data.insert(data.end(), bytes, bytes + count);
    dataCrc_.add(bytes, count);
}

void RecordLog::clearData()
{
    data.clear();
    dataCrc_ = {};
}

bool RecordLog::ok() const
{
    return complete && data.size() == size && receivedCrc() == crc && paddingOk;
}

bool SessionLog::verdictOk() const
{
    if (begins == 0 || refused || !finished || !errors.empty())
        return false;
    return std::all_of(records.begin(), records.end(),
                       [](const RecordLog& r) { return !r.expected() || r.ok(); });
}

UpdateSession::UpdateSession(Scenario scenario) : scenario_(std::move(scenario)) {}

Reply UpdateSession::handle(const std::uint8_t* report, std::size_t size)
{
    ++log_.reports;
    const std::uint8_t code = size >= 2 ? report[1] : 0;
    const ReportKind kind = code == kBeginReport    ? ReportKind::begin
                            : code == kSelectReport ? ReportKind::select
                            : code == kDataReport   ? ReportKind::data
                            : code == kFinishReport ? ReportKind::finish
                                                    : ReportKind::any;
    ++counts_[static_cast<int>(ReportKind::any)];
    if (kind != ReportKind::any)
        ++counts_[static_cast<int>(kind)];
    log_.received.push_back(code);

    // The faults the scenario places on this report; an unplug wins, as the
    // device is gone before it could do anything else.
    const Fault* wrong = nullptr;
    bool silent = false;
    int delayMs = 0;
    for (const Fault& f : scenario_.faults)
    {
        if (!matches(f.at, kind))
            continue;
        if (f.type == Fault::Type::unplug)
        {
            log_.replies.push_back(-2);
            return {Reply::Action::unplug, 0, 0};
        }
        if (f.type == Fault::Type::noReply)
            silent = true;
        else if (f.type == Fault::Type::delayReply)
            delayMs = f.delayMs;
        else
            wrong = &f;
    }

    Reply reply;
    if (size != kWireReportSize || report[0] != kReportId)
        reply =
            fault("length " + std::to_string(size) + ", report ID " +
                  std::to_string(size ? report[0] : 0) + "; expected " +
                  std::to_string(kWireReportSize) + " bytes with ID " + std::to_string(kReportId));
    else
        reply = process(report + 1, kind);
    if (wrong)
        reply.code = wrong->code;
    if (silent)
        reply.action = Reply::Action::silent;
    reply.delayMs = delayMs;
    log_.replies.push_back(reply.action == Reply::Action::send ? reply.code : -1);
    return reply;
}

bool UpdateSession::matches(const Selector& s, ReportKind kind) const
{
    if (s.kind != ReportKind::any && s.kind != kind)
        return false;
    return counts_[static_cast<int>(s.kind)] == s.n;
}

Reply UpdateSession::process(const std::uint8_t* d, ReportKind kind)
{
    switch (kind)
    {
    case ReportKind::begin:
        return begin(d);
    case ReportKind::select:
        return select(d);
    case ReportKind::data:
        return data(d);
    case ReportKind::finish:
        return finish(d);
    case ReportKind::any:
        break;
    }
    return fault("unknown report code 0x" + hex(d[0]));
}

Reply UpdateSession::fault(const std::string& what)
{
    log_.errors.push_back("report " + std::to_string(log_.reports) + ": " + what);
    return {Reply::Action::send, kReplyProtocolError, progress()};
}

void UpdateSession::expectZero(const std::uint8_t* d, std::size_t from)
{
    for (std::size_t i = from; i < kReportSize; ++i)
    {
        if (d[i] != 0)
        {
            log_.errors.push_back("report " + std::to_string(log_.reports) + ": byte " +
                                  std::to_string(i) + " is 0x" + hex(d[i]) + ", expected 0");
            return;
        }
    }
}

std::uint8_t UpdateSession::progress() const
{
    if (expectedBytes_ == 0)
        return log_.begun ? 100 : 0;
    return static_cast<std::uint8_t>(
        std::min<std::uint64_t>(100, receivedBytes_ * 100 / expectedBytes_));
}

Reply UpdateSession::begin(const std::uint8_t* d)
{
    ++log_.begins;
    log_.begun = false;
    log_.refused = false;
    log_.finished = false;
    log_.finishes = 0;
    log_.records = {};
    current_ = 0;
    expectedBytes_ = receivedBytes_ = 0;

    // Bytes 1 and 5 are 0; the version's three 4-bit groups sit between them.
    const std::uint8_t* v = d + kBeginVersionOffset;
    if (d[1] != 0 || d[5] != 0 || v[0] > 0x0F || v[1] > 0x0F || v[2] > 0x0F)
        log_.errors.push_back("report " + std::to_string(log_.reports) +
                              ": begin header bytes out of range");
    log_.version = (v[0] & 0x0F) << 8 | (v[1] & 0x0F) << 4 | (v[2] & 0x0F);
    log_.totalSize = le32(d + kBeginPayloadSizeOffset);
    for (int k = 0; k < hidproto::kRecordCount; ++k)
    {
        const std::uint8_t* e = d + kRecordTableOffset + kRecordDescriptorSize * k;
        const std::uint8_t* id = e + kDescriptorIdOffset;
        RecordLog& r = log_.records[k];
        if ((e[0] & ~kDescriptorUpdateFlag) != k + 1 || id[0] > 0x0F || id[1] > 0x0F ||
            id[2] > 0x0F || id[3] > 0x0F)
            log_.errors.push_back("report " + std::to_string(log_.reports) +
                                  ": record descriptor " + std::to_string(k + 1) + " malformed");
        r.update = (e[0] & kDescriptorUpdateFlag) != 0;
        r.id = static_cast<std::uint16_t>((id[0] & 0x0F) << 12 | (id[1] & 0x0F) << 8 |
                                          (id[2] & 0x0F) << 4 | (id[3] & 0x0F));
        r.size = le32(e + kDescriptorSizeOffset);
        r.crc =
            static_cast<std::uint16_t>(e[kDescriptorCrcOffset] | e[kDescriptorCrcOffset + 1] << 8);
        if (r.update)
            expectedBytes_ += r.size;
    }
    expectZero(d, kRecordTableOffset + kRecordTableSize);

    if (scenario_.refuseBegin)
    {
        log_.refused = true;
        return {Reply::Action::send, *scenario_.refuseBegin, 0};
    }
    log_.begun = true;
    return {Reply::Action::send, kReplyAccepted, 0};
}

Reply UpdateSession::select(const std::uint8_t* d)
{
    if (!log_.begun)
        return fault("select before an accepted begin");
    const int k = d[kRecordNumberOffset];
    if (k < 1 || k > hidproto::kRecordCount)
        return fault("select of record " + std::to_string(k));
    expectZero(d, kRecordNumberOffset + 1);
    RecordLog& r = log_.records[k - 1];
    current_ = 0;
    const auto it = scenario_.selectReplies.find(k);
    if (it != scenario_.selectReplies.end())
    {
        r.skipped = true;
        return {Reply::Action::send, it->second, progress()};
    }
    if (!r.update)
        return fault("select of record " + std::to_string(k) + ", which is not to be updated");
    // A record selected again starts over.
    receivedBytes_ -= r.data.size();
    ++r.selects;
    r.clearData();
    r.chunks = 0;
    r.paddingOk = true;
    r.complete = r.size == 0;
    current_ = k;
    return {Reply::Action::send, kReplyGoOn, progress()};
}

Reply UpdateSession::data(const std::uint8_t* d)
{
    if (!log_.begun || current_ == 0)
        return fault("data report without a selected record");
    if (d[kRecordNumberOffset] != current_)
        return fault("data for record " + std::to_string(d[kRecordNumberOffset]) +
                     " while record " + std::to_string(current_) + " is selected");
    RecordLog& r = log_.records[current_ - 1];
    const std::size_t remaining = r.size - r.data.size();
    if (remaining == 0)
        return fault("more data than the " + std::to_string(r.size) + " bytes announced");
    const std::size_t take = std::min(remaining, kDataBytesPerReport);
    r.appendData(d + kDataOffset, take);
    ++r.chunks;
    receivedBytes_ += take;
    for (std::size_t i = kDataOffset + take; i < kReportSize; ++i)
        if (d[i] != kDataFill)
            r.paddingOk = false;
    if (r.data.size() < r.size)
        return {Reply::Action::send, kReplyGoOn, progress()};

    r.complete = true;
    current_ = 0;
    // A record that fails its check is refused, as a controller would refuse
    // to flash it.
    if (!r.paddingOk)
        return fault("record " + std::to_string(d[kRecordNumberOffset]) +
                     ": last data report not filled with 0xFF");
    if (r.receivedCrc() != r.crc)
        return fault("record " + std::to_string(d[kRecordNumberOffset]) + ": CRC-16 " +
                     hex(r.receivedCrc() >> 8) + hex(r.receivedCrc()) + ", announced " +
                     hex(r.crc >> 8) + hex(r.crc));
    return {Reply::Action::send, scenario_.lastChunkCode, progress()};
}

Reply UpdateSession::finish(const std::uint8_t* d)
{
    if (!log_.begun)
        return fault("finish before an accepted begin");
    expectZero(d, 1);
    ++log_.finishes;
    const auto& list = scenario_.finishPercents;
    const std::size_t n = static_cast<std::size_t>(log_.finishes);
    if (n >= list.size())
    {
        // Finished; a finish report after that is answered the same way.
        log_.finished = true;
        return {Reply::Action::send, kReplyComplete,
                list.empty() ? std::uint8_t{100} : list.back()};
    }
    const std::uint8_t percent = list[n - 1];
    return {Reply::Action::send, kReplyStillWorking, percent};
}

} // namespace tav::emu
