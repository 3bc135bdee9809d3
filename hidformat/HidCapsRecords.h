#pragma once

// The device library's records (HidDescriptor.h: HidCaps, HidValueCap) from
// what the Windows HID parser answers: HidP_GetCaps and HidP_GetValueCaps.
// On Linux the same records come from parsing the report descriptor; Windows
// keeps the descriptor to itself and hands out these structures instead, so
// this is where the two systems meet.
//
// The structures below carry the fields of HIDP_CAPS and HIDP_VALUE_CAPS
// (hidpi.h) under the same names in the project's spelling, so that this unit
// compiles, and is tested, on every system; platform/windows/HidTransport.cpp copies the
// system's structures into them field by field. Pure: no I/O, no globals.

#include "hidformat/HidDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tav::platform::hidp
{

// HIDP_CAPS. The byte lengths include the report-ID byte, also for a
// collection that declares no report IDs (ID 0 is then implied); 0 means no
// report of that kind. The three "DataIndices" counts have no record.
struct Caps
{
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
    std::uint16_t numberLinkCollectionNodes = 0;
    std::uint16_t numberInputButtonCaps = 0;
    std::uint16_t numberInputValueCaps = 0;
    std::uint16_t numberInputDataIndices = 0;
    std::uint16_t numberOutputButtonCaps = 0;
    std::uint16_t numberOutputValueCaps = 0;
    std::uint16_t numberOutputDataIndices = 0;
    std::uint16_t numberFeatureButtonCaps = 0;
    std::uint16_t numberFeatureValueCaps = 0;
    std::uint16_t numberFeatureDataIndices = 0;
};

// HIDP_VALUE_CAPS. The structure ends in a union of Range and NotRange; its
// first two words are kept here as they lie in memory, whichever member
// IsRange selects:
//   word 0: Range.UsageMin, or NotRange.Usage
//   word 1: Range.UsageMax, or NotRange.Reserved1 (meaningless then)
// The BOOLEAN fields are bytes on the system; any value but 0 is true.
struct ValueCaps
{
    std::uint16_t usagePage = 0;
    std::uint8_t reportId = 0;
    std::uint8_t isAlias = 0;
    std::uint16_t bitField = 0;
    std::uint16_t linkCollection = 0;
    std::uint16_t linkUsage = 0;
    std::uint16_t linkUsagePage = 0;
    std::uint8_t isRange = 0;
    std::uint8_t isStringRange = 0;
    std::uint8_t isDesignatorRange = 0;
    std::uint8_t isAbsolute = 0;
    std::uint8_t hasNull = 0;
    std::uint16_t bitSize = 0;
    std::uint16_t reportCount = 0;
    std::uint32_t unitsExp = 0;
    std::uint32_t units = 0;
    std::int32_t logicalMin = 0;
    std::int32_t logicalMax = 0;
    std::int32_t physicalMin = 0;
    std::int32_t physicalMax = 0;
    std::uint16_t usageWord0 = 0; // Range.UsageMin / NotRange.Usage
    std::uint16_t usageWord1 = 0; // Range.UsageMax / NotRange.Reserved1
};

// One report kind's value capabilities as HidP_GetValueCaps returned them:
// `count` entries at `caps` (caps may be nullptr when count is 0).
struct ValueCapsList
{
    const ValueCaps* caps = nullptr;
    std::size_t count = 0;
};

// The records of one top-level collection: out.caps from `caps`, and each
// value vector from its list in the order the parser returned it.
//
// What the records do not carry from the system's structures: IsAlias,
// IsStringRange, IsDesignatorRange, the string, designator and data indices,
// and the DataIndices counts. What the system's structures do not carry:
// HidValueCap::bitOffset, which stays 0 (the Windows parser does not say
// where in the report a field lies; reads and writes go through whole
// reports, and nothing in the library picks a value out of one).
//
// Fails, leaving `out` empty and a reason in the optional `error`, when a
// list disagrees with the count HIDP_CAPS gives for it (the parser returned
// fewer capabilities than it announced, or the caller passed the wrong list):
// the records promise vectors of exactly the announced size.
bool toRecords(const Caps& caps, ValueCapsList input, ValueCapsList output, ValueCapsList feature,
               HidCollectionInfo& out, std::string* error = nullptr);

// One value capability as a record. Pure.
HidValueCap toRecord(const ValueCaps& cap);

} // namespace tav::platform::hidp
