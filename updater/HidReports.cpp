#include "updater/HidReports.h"

#include <algorithm>
#include <cstring>

namespace tav::update
{

using namespace hidproto;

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
        d[0] = static_cast<std::uint8_t>((records.update[k] ? kDescriptorUpdateFlag : 0) | (k + 1));
        std::uint8_t* idGroups = d + kDescriptorIdOffset;
        idGroups[0] = static_cast<std::uint8_t>((id >> 12) & 0x0F);
        idGroups[1] = static_cast<std::uint8_t>((id >> 8) & 0x0F);
        idGroups[2] = static_cast<std::uint8_t>((id >> 4) & 0x0F);
        idGroups[3] = static_cast<std::uint8_t>(id & 0x0F);
        putLittleEndian32(d + kDescriptorSizeOffset, records.size[k]);
        d[kDescriptorCrcOffset] = static_cast<std::uint8_t>(crc & 0xFF);
        d[kDescriptorCrcOffset + 1] = static_cast<std::uint8_t>((crc >> 8) & 0xFF);
    }
}

void buildBeginReport(std::uint8_t* report, int packageVersion, std::uint32_t payloadSize,
                      const RecordTable& records)
{
    std::memset(report, 0, kReportSize);
    report[0] = kBeginReport;
    std::uint8_t* version = report + kBeginVersionOffset;
    version[0] = static_cast<std::uint8_t>((packageVersion >> 8) & 0x0F);
    version[1] = static_cast<std::uint8_t>((packageVersion >> 4) & 0x0F);
    version[2] = static_cast<std::uint8_t>(packageVersion & 0x0F);
    putLittleEndian32(report + kBeginPayloadSizeOffset, payloadSize);
    buildRecordTable(records, report + kRecordTableOffset);
}

void buildSelectReport(std::uint8_t* report, int k)
{
    std::memset(report, 0, kReportSize);
    report[0] = kSelectReport;
    report[kRecordNumberOffset] = static_cast<std::uint8_t>(k + 1);
}

void buildDataReport(std::uint8_t* report, int k, const std::uint8_t* data, std::size_t count)
{
    const std::size_t n = std::min<std::size_t>(count, kDataBytesPerReport);
    report[0] = kDataReport;
    report[kRecordNumberOffset] = static_cast<std::uint8_t>(k + 1);
    if (n > 0)
        std::memcpy(report + kDataOffset, data, n);
    std::memset(report + kDataOffset + n, kDataFill, kDataBytesPerReport - n);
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
    return reply.code == kReplyAccepted;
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
    if (reply.code == kReplyStillWorking)
        return FinishReply::working;
    return FinishReply::unexpected;
}

} // namespace tav::update
