#pragma once

// The reports of the HID update conversation, built and read as bytes: no
// I/O, no threads. Every output report is hidproto::kReportSize bytes; the
// device library puts the report ID in front of them. Bytes a builder does
// not name are 0, except where a builder says so. The values and the layout
// are the protocol's (product/HidProtocol.h); this is what the procedure makes
// of them.

#include "product/HidProtocol.h"

#include <cstddef>
#include <cstdint>

namespace tav::update
{

// The package's records as its check left them: per record its id, its
// update flag (1: sent), its data size and its CRC-16.
struct RecordTable
{
    const std::uint16_t* id = nullptr;
    const std::uint8_t* update = nullptr;
    const std::uint32_t* size = nullptr;
    const std::uint16_t* crc = nullptr;
};

// The 121 bytes of the record table, descriptor k at destination + 11 * k.
void buildRecordTable(const RecordTable& records, std::uint8_t* destination);

// Each builder fills all hidproto::kReportSize bytes of `report`.
// Begin: the version as its three low 4-bit groups (105 = 0x069 goes out as
// 0, 6, 9), the payload size little-endian, the record table.
void buildBeginReport(std::uint8_t* report, int packageVersion, std::uint32_t payloadSize,
                      const RecordTable& records);
// Select: record number k + 1.
void buildSelectReport(std::uint8_t* report, int k);
// Data: record number k + 1, then `count` (at most hidproto::kDataBytesPerReport)
// bytes of `data`, the rest of the report 0xFF.
void buildDataReport(std::uint8_t* report, int k, const std::uint8_t* data, std::size_t count);
void buildFinishReport(std::uint8_t* report);

// How many data reports a record of `size` bytes takes.
constexpr std::uint32_t dataReportCount(std::uint32_t size)
{
    return (size + hidproto::kDataBytesPerReport - 1) / hidproto::kDataBytesPerReport;
}

// Only the first two bytes of a reply mean anything: its code and a
// percentage.
struct Reply
{
    std::uint8_t code = 0;
    std::uint8_t percent = 0;
};
Reply readReply(const std::uint8_t* reply);

// What a reply means to the step that waited for it.
bool acceptsBegin(const Reply& reply);
bool acceptsSelect(const Reply& reply);
// A data report's reply; the last one of a record must say the record is done.
bool acceptsData(const Reply& reply, bool lastOfRecord);
enum class FinishReply
{
    working,
    complete,
    unexpected
};
FinishReply readFinishReply(const Reply& reply);

} // namespace tav::update
