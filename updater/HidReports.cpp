#include "updater/HidReports.h"

#include <algorithm>
#include <cstring>

namespace tav::update
{

namespace
{
void putLittleEndian32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}
} // namespace

void buildRecordTable(const RecordTable& records, std::uint8_t* destination)
{
    for (int k = 0; k < kRecordCount; ++k)
    {
        std::uint8_t* d = destination + kRecordDescriptorSize * static_cast<std::size_t>(k);
        const auto id = records.id[k];
        const auto crc = records.crc[k];
        d[0] = static_cast<std::uint8_t>((records.update[k] << 7) | (k + 1));
        d[1] = static_cast<std::uint8_t>((id >> 12) & 0x0F);
        d[2] = static_cast<std::uint8_t>((id >> 8) & 0x0F);
        d[3] = static_cast<std::uint8_t>((id >> 4) & 0x0F);
        d[4] = static_cast<std::uint8_t>(id & 0x0F);
        putLittleEndian32(d + 5, records.size[k]);
        d[9] = static_cast<std::uint8_t>(crc & 0xFF);
        d[10] = static_cast<std::uint8_t>((crc >> 8) & 0xFF);
    }
}

void buildBeginReport(std::uint8_t* report, int packageVersion, std::uint32_t payloadSize,
                      const RecordTable& records)
{
    std::memset(report, 0, kReportSize);
    report[0] = kBeginReport;
    report[2] = static_cast<std::uint8_t>((packageVersion >> 8) & 0x0F);
    report[3] = static_cast<std::uint8_t>((packageVersion >> 4) & 0x0F);
    report[4] = static_cast<std::uint8_t>(packageVersion & 0x0F);
    putLittleEndian32(report + 6, payloadSize);
    buildRecordTable(records, report + kRecordTableOffset);
}

void buildSelectReport(std::uint8_t* report, int k)
{
    std::memset(report, 0, kReportSize);
    report[0] = kSelectReport;
    report[1] = static_cast<std::uint8_t>(k + 1);
}

void buildDataReport(std::uint8_t* report, int k, const std::uint8_t* data, std::size_t count)
{
    const std::size_t n = std::min<std::size_t>(count, kDataBytesPerReport);
    report[0] = kDataReport;
    report[1] = static_cast<std::uint8_t>(k + 1);
    if (n > 0)
        std::memcpy(report + 2, data, n);
    std::memset(report + 2 + n, 0xFF, kReportSize - 2 - n);
}

void buildFinishReport(std::uint8_t* report)
{
    std::memset(report, 0, kReportSize);
    report[0] = kFinishReport;
}

Reply readReply(const std::uint8_t* reply)
{
    return {reply[0], reply[1]};
}

bool acceptsBegin(const Reply& reply)
{
    return reply.code == kReplyBegin;
}

bool acceptsSelect(const Reply& reply)
{
    return reply.code == kReplyGoOn;
}

bool acceptsData(const Reply& reply, bool lastOfRecord)
{
    if (!lastOfRecord)
        return reply.code == kReplyGoOn;
    return reply.code == kReplyRecordDone || reply.code == kReplyRecordDoneAlt;
}

FinishReply readFinishReply(const Reply& reply)
{
    if (reply.code == kReplyComplete)
        return FinishReply::complete;
    if (reply.code == kReplyWorking)
        return FinishReply::working;
    return FinishReply::unexpected;
}

} // namespace tav::update
