#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What a HID report descriptor says about a device, in the terms the Windows
// HID parser uses for HidP_GetCaps and HidP_GetValueCaps, so that code written
// against those numbers (report buffers sized from the byte lengths, value
// tables filled from the value capabilities) behaves the same on any HID layer
// that can hand over the raw descriptor (on Linux, the hid device's sysfs
// attribute `report_descriptor`).
//
// A pure function over bytes: no I/O, no globals, no state between calls.
// Safe on any input: it never reads outside [data, data +
// size) and bounds every stack and length it keeps.
namespace tav::platform
{

// One value capability: the fields of one Input, Output or Feature main item
// that carry a usage, as HIDP_VALUE_CAPS describes them.
//
// Which fields are values (everything else is a button, or padding):
//  - Constant main items are padding: they count toward the report length and
//    produce no capability at all.
//  - Array main items are buttons, whatever their report size.
//  - Variable main items of report size 1 are buttons, on every usage page
//    (keyboard modifiers and LEDs included).
//  - Variable main items of report size 2 or more are values, on every usage
//    page (a pressure-sensitive key on the Button page included).
//  - Items of report size 0 or report count 0 hold no field and produce none.
//
// How one main item splits into capabilities: as the Windows parser does, one
// capability per usage (or usage range) declared for the item, in declaration
// order. A single usage covers one field and a range as many fields as it has
// usages; the last usage (or range) also covers every field left over, and
// usages beyond the item's report count are dropped. So Usage X, Usage Y,
// Report Size 8, Report Count 2 gives two capabilities of report count 1, and
// one usage with Report Count 1024 gives one capability of report count 1024.
// An item without any usage gives one capability of usage 0.
struct HidValueCap
{
    std::uint16_t usagePage = 0;
    std::uint8_t reportId = 0; // 0 when the descriptor declares no report IDs
    bool isRange = false;
    std::uint16_t usage = 0;    // the usage, or the usage minimum of a range
    std::uint16_t usageMax = 0; // equals usage when not a range
    std::uint16_t bitField = 0; // the main item's data flags (bit 1 Variable...)
    bool isAbsolute = false;
    bool hasNull = false;
    std::uint16_t bitSize = 0; // report size of one field
    std::uint16_t reportCount = 0;
    // Where the first field starts, in bits from the start of the report's data
    // (the byte after the report-ID byte), in the layout of the view it is in
    // (see HidDescriptorInfo). Not part of HIDP_VALUE_CAPS; it is what a
    // caller needs to pick the value out of a report.
    std::uint32_t bitOffset = 0;
    // Index of the innermost enclosing collection among the link collection
    // nodes (0 is the top-level collection), with that collection's usage.
    std::uint16_t linkCollection = 0;
    std::uint16_t linkUsage = 0;
    std::uint16_t linkUsagePage = 0;
    // Sign-extended from the item's data size, as Windows does: a one-byte
    // Logical Maximum of 0xFF is -1, so 255 has to be written in two bytes.
    std::int32_t logicalMin = 0;
    std::int32_t logicalMax = 0;
    std::int32_t physicalMin = 0;
    std::int32_t physicalMax = 0;
    std::uint32_t units = 0;
    std::uint32_t unitsExp = 0;
};

// The numbers of HIDP_CAPS that this project's HID layer needs.
struct HidCaps
{
    // The top-level collection's usage.
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    // The longest report of each kind in bytes, the report-ID byte included
    // (also when the descriptor declares no report IDs: report ID 0 is then
    // implied and still occupies the first byte); 0 when there is no report of
    // that kind. Fields are packed across main items of one report ID and the
    // total is rounded up to whole bytes.
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
    std::uint16_t numberLinkCollectionNodes = 0;
    // Button capabilities are split per usage like value capabilities, except
    // that an array item gives one per declared usage (or range) whatever its
    // report count.
    std::uint16_t numberInputButtonCaps = 0;
    std::uint16_t numberInputValueCaps = 0;
    std::uint16_t numberOutputButtonCaps = 0;
    std::uint16_t numberOutputValueCaps = 0;
    std::uint16_t numberFeatureButtonCaps = 0;
    std::uint16_t numberFeatureValueCaps = 0;
};

// HidP_GetCaps and HidP_GetValueCaps for one set of collections. The value
// vectors hold exactly caps.numberInputValueCaps (and so on) entries, in the
// order HidP_GetValueCaps returns them: main items in descriptor order.
struct HidCollectionInfo
{
    HidCaps caps;
    std::vector<HidValueCap> inputValues;
    std::vector<HidValueCap> outputValues;
    std::vector<HidValueCap> featureValues;
};

// The whole descriptor. Windows makes one device of every top-level
// collection; one hidraw node delivers the reports of all of them. So:
//  - the inherited caps and value vectors describe the whole descriptor as one
//    device (what the node reads and writes): usage and usage page of the
//    first top-level collection, report lengths over every report, link
//    collections numbered across the descriptor in declaration order;
//  - topLevelCollections holds, per top-level collection in descriptor order,
//    what Windows would report for the device made of it.
// For the usual descriptor with one top-level collection the two agree.
struct HidDescriptorInfo : HidCollectionInfo
{
    std::vector<HidCollectionInfo> topLevelCollections;
    // Whether any main item lies under a Report ID. The HID rules then put
    // the ID byte in front of every report on the wire, in both directions;
    // without report IDs reports travel as bare data. (A Windows-style layer
    // hides this behind report ID 0; hidraw does not.)
    bool numberedReports = false;
    // After a failure: the byte offset of the item that made the parse fail
    // (the descriptor's size when the fault is at its end) and a short reason,
    // for a debugger or a test message. nullptr on success.
    std::size_t errorOffset = 0;
    const char* errorReason = nullptr;
};

enum class ParseResult
{
    ok,
    truncated,  // an item runs past the end of the bytes
    malformed,  // breaks the HID item rules, or a report longer than 65535 bytes
    tooComplex, // within the rules but beyond this parser's bounds (nesting,
                // push depth, a descriptor over 65535 bytes)
};

// Parses size bytes at data (data may be nullptr when size is 0). Replaces
// everything in out; on any result but ok, out holds only the error fields.
// Does not block; the caller owns data and out.
//
// Beyond the item encoding, a descriptor must have at least one collection,
// every Input/Output/Feature item must sit inside one, collections must be
// balanced, report IDs must be 1..255, a usage range needs both ends on one
// usage page, and no report may exceed 65535 bytes (the report-ID byte
// included) nor any field's report size or count 65535.
ParseResult parseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                  HidDescriptorInfo& out);

// A fixed English name of a result ("ok", "truncated", ...), for messages.
const char* parseResultName(ParseResult result);

} // namespace tav::platform
