#pragma once

// The HID update conversation between the updater and the controller, as both
// sides read it: the updater's procedure builds and judges reports with these
// values, the emulator answers with them, the benches replay them. Spelled
// once so that a second spelling cannot drift from the first; because one
// misreading here would reach both sides at once, the golden tests of the
// reports and reply codes (tests/updater/HidReportsTest.cpp,
// tests/tools/TavmolEmuTest.cpp) write every byte out as a literal.
//
// Every report has kReportSize bytes. The device library puts report ID
// kReportId in front of an output report, and an input report arrives with it
// in front, so what crosses the HID transport is kWireReportSize bytes.

#include <cstddef>
#include <cstdint>

namespace tav::hidproto
{

constexpr std::size_t kReportSize = 1024;
constexpr std::uint8_t kReportId = 0;
constexpr std::size_t kWireReportSize = kReportSize + 1;

// Records of one update, each with a descriptor in the begin report.
constexpr int kRecordCount = 11;

// Report kinds: byte 0 of an output report.
constexpr std::uint8_t kBeginReport = 0xF0;
constexpr std::uint8_t kSelectReport = 0xF1;
constexpr std::uint8_t kFinishReport = 0xF2;
constexpr std::uint8_t kDataReport = 0xF3;

// Begin report. Bytes not named here are 0. The version goes out as its three
// low 4-bit groups, one per byte (105 = 0x069 as 0, 6, 9).
constexpr std::size_t kBeginVersionOffset = 2;
constexpr std::size_t kBeginPayloadSizeOffset = 6; // 32-bit little-endian
constexpr std::size_t kRecordTableOffset = 10;
constexpr std::size_t kRecordDescriptorSize = 11;
constexpr std::size_t kRecordTableSize = kRecordCount * kRecordDescriptorSize;

// One record descriptor: byte 0 is the record number (k + 1) with
// kDescriptorUpdateFlag set when the record is sent; its id goes out as four
// 4-bit groups, high first.
constexpr std::uint8_t kDescriptorUpdateFlag = 0x80;
constexpr std::size_t kDescriptorIdOffset = 1;
constexpr std::size_t kDescriptorSizeOffset = 5; // 32-bit little-endian
constexpr std::size_t kDescriptorCrcOffset = 9;  // CRC-16, little-endian

// Select and data reports name the record (k + 1) in byte 1; a data report's
// record bytes follow, and the last one of a record is filled up with
// kDataFill.
constexpr std::size_t kRecordNumberOffset = 1;
constexpr std::size_t kDataOffset = 2;
constexpr std::size_t kDataBytesPerReport = kReportSize - kDataOffset;
constexpr std::uint8_t kDataFill = 0xFF;

// Reply codes: byte 0 of an input report; byte 1 is a percentage, and nothing
// after it means anything.
constexpr std::uint8_t kReplyAccepted = 0xF8;      // begin: the update is accepted
constexpr std::uint8_t kReplyGoOn = 0xF9;          // select, and every data report but the last
constexpr std::uint8_t kReplyRecordDone = 0xFE;    // a record's last data report
constexpr std::uint8_t kReplyRecordDoneAlt = 0xFB; // the same, treated alike
constexpr std::uint8_t kReplyStillWorking = 0xF7;  // finish: not done yet
constexpr std::uint8_t kReplyComplete = 0xFC;      // finish: done

// Every code the controller answers with. A code that a test device adds of
// its own must stay out of this list (see isReplyCode).
constexpr std::uint8_t kReplyCodes[] = {
    kReplyAccepted,      kReplyGoOn,         kReplyRecordDone,
    kReplyRecordDoneAlt, kReplyStillWorking, kReplyComplete,
};
constexpr std::uint8_t kReportKinds[] = {kBeginReport, kSelectReport, kFinishReport, kDataReport};

constexpr bool isReplyCode(std::uint8_t code)
{
    for (const std::uint8_t c : kReplyCodes)
        if (c == code)
            return true;
    return false;
}

constexpr bool isReportKind(std::uint8_t code)
{
    for (const std::uint8_t c : kReportKinds)
        if (c == code)
            return true;
    return false;
}

// How long the updater waits for a reply: kDataReplyTimeoutMs after a data
// report, kReplyTimeoutMs after any other.
constexpr int kReplyTimeoutMs = 20000;
constexpr int kDataReplyTimeoutMs = 280000;

} // namespace tav::hidproto
