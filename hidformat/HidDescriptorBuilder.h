#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// Writes HID report descriptors item by item, for tests and for the emulated
// controller, so that a descriptor reads like its listing:
//
//     HidDescriptorBuilder b;
//     b.usagePage(0xFF00).usage(0x01).collection(kHidApplication) ... .endCollection();
//
// Every item is a short item in its shortest encoding, but never with zero
// data bytes when it carries a value (tools and listings write "15 00", not
// "14"). Signed items (logical and physical extents) are encoded so that a
// parser that sign-extends reads them back unchanged: 255 becomes "26 FF 00".
// Header-only, no state beyond the bytes written so far.
namespace tav::platform
{

// Main item data flags.
constexpr std::uint32_t kHidConstant = 0x01;
constexpr std::uint32_t kHidVariable = 0x02;
constexpr std::uint32_t kHidRelative = 0x04;
constexpr std::uint32_t kHidNullState = 0x40;

// Collection types.
constexpr std::uint8_t kHidPhysical = 0x00;
constexpr std::uint8_t kHidApplication = 0x01;
constexpr std::uint8_t kHidLogical = 0x02;

class HidDescriptorBuilder final
{
public:
    // Global items.
    HidDescriptorBuilder& usagePage(std::uint16_t page) { return unsignedItem(0x04, page); }
    HidDescriptorBuilder& logicalMinimum(std::int32_t v) { return signedItem(0x14, v); }
    HidDescriptorBuilder& logicalMaximum(std::int32_t v) { return signedItem(0x24, v); }
    HidDescriptorBuilder& physicalMinimum(std::int32_t v) { return signedItem(0x34, v); }
    HidDescriptorBuilder& physicalMaximum(std::int32_t v) { return signedItem(0x44, v); }
    HidDescriptorBuilder& unitExponent(std::uint32_t v) { return unsignedItem(0x54, v); }
    HidDescriptorBuilder& unit(std::uint32_t v) { return unsignedItem(0x64, v); }
    HidDescriptorBuilder& reportSize(std::uint32_t bits) { return unsignedItem(0x74, bits); }
    HidDescriptorBuilder& reportId(std::uint8_t id) { return unsignedItem(0x84, id); }
    HidDescriptorBuilder& reportCount(std::uint32_t n) { return unsignedItem(0x94, n); }
    HidDescriptorBuilder& push() { return emptyItem(0xA4); }
    HidDescriptorBuilder& pop() { return emptyItem(0xB4); }

    // Local items. A usage above 0xFFFF is an extended usage (page in the high
    // 16 bits) and is always written in four bytes; so is the two-argument form.
    HidDescriptorBuilder& usage(std::uint32_t u) { return usageItem(0x08, u); }
    HidDescriptorBuilder& usage(std::uint16_t page, std::uint16_t id)
    {
        return sizedItem(0x08, (std::uint32_t{page} << 16) | id, 4);
    }
    HidDescriptorBuilder& usageMinimum(std::uint32_t u) { return usageItem(0x18, u); }
    HidDescriptorBuilder& usageMaximum(std::uint32_t u) { return usageItem(0x28, u); }

    // Main items.
    HidDescriptorBuilder& input(std::uint32_t flags) { return unsignedItem(0x80, flags); }
    HidDescriptorBuilder& output(std::uint32_t flags) { return unsignedItem(0x90, flags); }
    HidDescriptorBuilder& feature(std::uint32_t flags) { return unsignedItem(0xB0, flags); }
    HidDescriptorBuilder& collection(std::uint8_t type) { return unsignedItem(0xA0, type); }
    HidDescriptorBuilder& endCollection() { return emptyItem(0xC0); }

    // Any bytes, for descriptors that break the rules on purpose.
    HidDescriptorBuilder& raw(std::initializer_list<std::uint8_t> bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    // typeTag is the prefix byte with its two size bits clear.
    HidDescriptorBuilder& sizedItem(std::uint8_t typeTag, std::uint32_t v, std::size_t size)
    {
        bytes_.push_back(static_cast<std::uint8_t>(typeTag | (size == 4 ? 3u : size)));
        for (std::size_t i = 0; i < size; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }

    HidDescriptorBuilder& emptyItem(std::uint8_t typeTag) { return sizedItem(typeTag, 0, 0); }

    HidDescriptorBuilder& unsignedItem(std::uint8_t typeTag, std::uint32_t v)
    {
        return sizedItem(typeTag, v, v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4);
    }

    HidDescriptorBuilder& signedItem(std::uint8_t typeTag, std::int32_t v)
    {
        const std::size_t size = (v >= -128 && v <= 127) ? 1 : (v >= -32768 && v <= 32767) ? 2 : 4;
        return sizedItem(typeTag, static_cast<std::uint32_t>(v), size);
    }

    HidDescriptorBuilder& usageItem(std::uint8_t typeTag, std::uint32_t u)
    {
        return sizedItem(typeTag, u, u <= 0xFF ? 1 : u <= 0xFFFF ? 2 : 4);
    }

    std::vector<std::uint8_t> bytes_;
};

// The controller's reports: one input and one output report of this many data
// bytes each, without report IDs, so that every report on the wire is one
// report-ID byte of 0 followed by the data.
constexpr std::uint16_t kControllerReportDataBytes = 1024;
constexpr std::uint16_t kControllerUsagePage = 0xFF00; // vendor-defined
constexpr std::uint16_t kControllerUsage = 0x01;
constexpr std::uint16_t kControllerInputUsage = 0x01;
constexpr std::uint16_t kControllerOutputUsage = 0x02;

// The controller's report descriptor: one vendor-defined application
// collection with a 1024-byte input value and a 1024-byte output value, so a
// host reports input and output lengths of 1025 and one value capability of
// 8 bits by 1024 for each direction.
inline std::vector<std::uint8_t> controllerReportDescriptor()
{
    HidDescriptorBuilder b;
    b.usagePage(kControllerUsagePage)
        .usage(kControllerUsage)
        .collection(kHidApplication)
        .logicalMinimum(0)
        .logicalMaximum(255)
        .reportSize(8)
        .reportCount(kControllerReportDataBytes)
        .usage(kControllerInputUsage)
        .input(kHidVariable)
        .usage(kControllerOutputUsage)
        .output(kHidVariable)
        .endCollection();
    return b.bytes();
}

} // namespace tav::platform
