// The update conversation's reports as bytes: each builder against golden
// bytes written out field by field from the report layout, what each reply
// code means to the step that waits for it, and the protocol's codes, sizes
// and time limits against its table.

#include "updater/HidReports.h"
#include "product/HidProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

using namespace tav::hidproto;
using namespace tav::update;

using Bytes = std::vector<std::uint8_t>;

Bytes reportOf(const std::uint8_t* report)
{
    return Bytes(report, report + kReportSize);
}

// A package's records as its check leaves them: record 1 (k = 0) of 0x1A2F
// with 0x0123 4567 bytes and CRC 0xBEEF, flagged; record 11 (k = 10) of 0xF00D
// with 3 bytes and CRC 0x0102, not flagged; the rest empty.
struct Records
{
    std::uint16_t id[kRecordCount] = {0x1A2F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF00D};
    std::uint8_t update[kRecordCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    std::uint32_t size[kRecordCount] = {0x01234567, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    std::uint16_t crc[kRecordCount] = {0xBEEF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0102};
    RecordTable table() const { return {id, update, size, crc}; }
};

TEST(HidReports, BeginReportCarriesVersionNibblesSizeAndRecordTable)
{
    const Records records;
    std::uint8_t report[kReportSize];
    std::fill(report, report + kReportSize, 0xAA); // every byte is written
    buildBeginReport(report, 0x1069, 0x00012345, records.table());

    Bytes expected(kReportSize, 0x00);
    expected[0] = 0xF0;
    // Version 0x1069: only its three low 4-bit groups go out.
    expected[2] = 0x00;
    expected[3] = 0x06;
    expected[4] = 0x09;
    // Payload size, little-endian.
    expected[6] = 0x45;
    expected[7] = 0x23;
    expected[8] = 0x01;
    expected[9] = 0x00;
    // Descriptor of record 1 at byte 10: flag and number, id nibbles, size
    // little-endian, CRC little-endian.
    const Bytes first{0x81, 0x01, 0x0A, 0x02, 0x0F, 0x67, 0x45, 0x23, 0x01, 0xEF, 0xBE};
    std::copy(first.begin(), first.end(), expected.begin() + 10);
    // Records 2..10: flagged, empty.
    for (int k = 1; k < 10; ++k)
        expected[10 + 11 * static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(0x80 | (k + 1));
    // Record 11 at byte 120: not flagged.
    const Bytes last{0x0B, 0x0F, 0x00, 0x00, 0x0D, 0x03, 0x00, 0x00, 0x00, 0x02, 0x01};
    std::copy(last.begin(), last.end(), expected.begin() + 120);

    EXPECT_EQ(reportOf(report), expected);

    // The table on its own is the same 121 bytes.
    std::uint8_t table[kRecordCount * kRecordDescriptorSize] = {};
    buildRecordTable(records.table(), table);
    EXPECT_EQ(Bytes(table, table + sizeof table),
              Bytes(expected.begin() + 10, expected.begin() + 131));
}

TEST(HidReports, SelectAndFinishReportsAreOneOrTwoBytesThenZeros)
{
    std::uint8_t report[kReportSize];
    std::fill(report, report + kReportSize, 0xAA);
    buildSelectReport(report, 10);
    Bytes expected(kReportSize, 0x00);
    expected[0] = 0xF1;
    expected[1] = 11;
    EXPECT_EQ(reportOf(report), expected);

    std::fill(report, report + kReportSize, 0xAA);
    buildFinishReport(report);
    expected[0] = 0xF2;
    expected[1] = 0x00;
    EXPECT_EQ(reportOf(report), expected);
}

TEST(HidReports, DataReportCarriesUpTo1022BytesThenFillsWithFF)
{
    Bytes data(1023);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    struct Case
    {
        const char* what;
        std::size_t count;
    };
    for (const Case c : {Case{"a full report", 1022}, Case{"one byte", 1}, Case{"none", 0},
                         Case{"more than a report holds is cut", 1023}})
    {
        SCOPED_TRACE(c.what);
        std::uint8_t report[kReportSize] = {};
        buildDataReport(report, 2, data.data(), c.count);
        const std::size_t n = std::min<std::size_t>(c.count, 1022);
        Bytes expected{0xF3, 0x03};
        expected.insert(expected.end(), data.begin(), data.begin() + static_cast<long>(n));
        expected.resize(kReportSize, 0xFF);
        EXPECT_EQ(reportOf(report), expected);
    }
    EXPECT_EQ(dataReportCount(0), 0u);
    EXPECT_EQ(dataReportCount(1022), 1u);
    EXPECT_EQ(dataReportCount(1023), 2u);
}

TEST(HidReports, WhatEachReplyCodeMeansToEachStep)
{
    std::uint8_t raw[kReportSize] = {0xF7, 42, 0x99};
    const Reply reply = readReply(raw);
    EXPECT_EQ(reply.code, 0xF7);
    EXPECT_EQ(reply.percent, 42);

    struct Case
    {
        std::uint8_t code;
        bool begin, select, data, lastData;
        FinishReply finish;
    };
    const Case cases[] = {
        {0xF8, true, false, false, false, FinishReply::unexpected},
        {0xF9, false, true, true, false, FinishReply::unexpected},
        {0xFE, false, false, false, true, FinishReply::unexpected},
        {0xFB, false, false, false, true, FinishReply::unexpected},
        {0xF7, false, false, false, false, FinishReply::working},
        {0xFC, false, false, false, false, FinishReply::complete},
        // What a wake-up without a reply reads like.
        {0x00, false, false, false, false, FinishReply::unexpected},
    };
    for (const auto& c : cases)
    {
        const Reply r{c.code, 0};
        SCOPED_TRACE(static_cast<int>(c.code));
        EXPECT_EQ(acceptsBegin(r), c.begin);
        EXPECT_EQ(acceptsSelect(r), c.select);
        EXPECT_EQ(acceptsData(r, false), c.data);
        EXPECT_EQ(acceptsData(r, true), c.lastData);
        EXPECT_EQ(readFinishReply(r), c.finish);
    }
}

// Both sides take these from the one header, so only a table written from the
// protocol's own can catch a misreading there. A code the controller gains
// goes into this table first.
TEST(HidProtocol, CodesSizesAndLimitsAreTheProtocolTablesOnes)
{
    const std::vector<int> replyCodes{0xF7, 0xF8, 0xF9, 0xFB, 0xFC, 0xFE};
    const std::vector<int> reportKinds{0xF0, 0xF1, 0xF2, 0xF3};
    for (int code = 0; code <= 0xFF; ++code)
    {
        SCOPED_TRACE(code);
        const auto c = static_cast<std::uint8_t>(code);
        const auto listed = [code](const std::vector<int>& codes)
        { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
        EXPECT_EQ(isReplyCode(c), listed(replyCodes));
        EXPECT_EQ(isReportKind(c), listed(reportKinds));
    }

    struct Case
    {
        const char* what;
        long value, expected;
    };
    const Case cases[] = {
        {"report bytes", static_cast<long>(kReportSize), 1024},
        {"report ID", kReportId, 0},
        {"bytes on the wire", static_cast<long>(kWireReportSize), 1025},
        {"record bytes per data report", static_cast<long>(kDataBytesPerReport), 1022},
        {"records", kRecordCount, 11},
        {"reply time limit (ms)", kReplyTimeoutMs, 20000},
        {"data reply time limit (ms)", kDataReplyTimeoutMs, 280000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.what;
}

} // namespace
