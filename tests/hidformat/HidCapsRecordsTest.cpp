// The records of the device library from what the Windows HID parser
// answers (HidCapsRecords.h), on every system. The parser's answers below are
// written from Microsoft's documentation of HIDP_CAPS and HIDP_VALUE_CAPS
// (hidpi.h): report byte lengths include the report-ID byte, which is 0 when
// the collection declares no report IDs; LinkCollection 0 is the top-level
// collection, whose usage LinkUsage then names; the union's Range member is
// read when IsRange is TRUE, NotRange otherwise (its Reserved1 word is no
// usage); LogicalMin/Max are signed LONGs; BOOLEAN is any non-zero byte.

#include "hidformat/HidCapsRecords.h"
#include "hidformat/HidDescriptor.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "platform/HidTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace tav::platform;
using hidp::Caps;
using hidp::ValueCaps;
using hidp::ValueCapsList;

ValueCapsList listOf(const std::vector<ValueCaps>& caps)
{
    return {caps.data(), caps.size()};
}

// Every field the Windows parser gives as well, so all but bitOffset, which
// it does not give.
void expectSameValue(const HidValueCap& got, const HidValueCap& want, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.usagePage, want.usagePage);
    EXPECT_EQ(got.reportId, want.reportId);
    EXPECT_EQ(got.isRange, want.isRange);
    EXPECT_EQ(got.usage, want.usage);
    EXPECT_EQ(got.usageMax, want.usageMax);
    EXPECT_EQ(got.bitField, want.bitField);
    EXPECT_EQ(got.isAbsolute, want.isAbsolute);
    EXPECT_EQ(got.hasNull, want.hasNull);
    EXPECT_EQ(got.bitSize, want.bitSize);
    EXPECT_EQ(got.reportCount, want.reportCount);
    EXPECT_EQ(got.linkCollection, want.linkCollection);
    EXPECT_EQ(got.linkUsage, want.linkUsage);
    EXPECT_EQ(got.linkUsagePage, want.linkUsagePage);
    EXPECT_EQ(got.logicalMin, want.logicalMin);
    EXPECT_EQ(got.logicalMax, want.logicalMax);
    EXPECT_EQ(got.physicalMin, want.physicalMin);
    EXPECT_EQ(got.physicalMax, want.physicalMax);
    EXPECT_EQ(got.units, want.units);
    EXPECT_EQ(got.unitsExp, want.unitsExp);
}

void expectSameCaps(const HidCaps& got, const HidCaps& want)
{
    EXPECT_EQ(got.usage, want.usage);
    EXPECT_EQ(got.usagePage, want.usagePage);
    EXPECT_EQ(got.inputReportByteLength, want.inputReportByteLength);
    EXPECT_EQ(got.outputReportByteLength, want.outputReportByteLength);
    EXPECT_EQ(got.featureReportByteLength, want.featureReportByteLength);
    EXPECT_EQ(got.numberLinkCollectionNodes, want.numberLinkCollectionNodes);
    EXPECT_EQ(got.numberInputButtonCaps, want.numberInputButtonCaps);
    EXPECT_EQ(got.numberInputValueCaps, want.numberInputValueCaps);
    EXPECT_EQ(got.numberOutputButtonCaps, want.numberOutputButtonCaps);
    EXPECT_EQ(got.numberOutputValueCaps, want.numberOutputValueCaps);
    EXPECT_EQ(got.numberFeatureButtonCaps, want.numberFeatureButtonCaps);
    EXPECT_EQ(got.numberFeatureValueCaps, want.numberFeatureValueCaps);
}

void expectSameRecords(const HidCollectionInfo& got, const HidCollectionInfo& want)
{
    expectSameCaps(got.caps, want.caps);
    ASSERT_EQ(got.inputValues.size(), want.inputValues.size());
    ASSERT_EQ(got.outputValues.size(), want.outputValues.size());
    ASSERT_EQ(got.featureValues.size(), want.featureValues.size());
    for (std::size_t k = 0; k < got.inputValues.size(); ++k)
        expectSameValue(got.inputValues[k], want.inputValues[k], "input " + std::to_string(k));
    for (std::size_t k = 0; k < got.outputValues.size(); ++k)
        expectSameValue(got.outputValues[k], want.outputValues[k], "output " + std::to_string(k));
    for (std::size_t k = 0; k < got.featureValues.size(); ++k)
        expectSameValue(got.featureValues[k], want.featureValues[k],
                        "feature " + std::to_string(k));
}

HidCollectionInfo parsed(const std::vector<std::uint8_t>& descriptor)
{
    HidDescriptorInfo info;
    EXPECT_EQ(parseReportDescriptor(descriptor.data(), descriptor.size(), info), ParseResult::ok);
    return info;
}

// One variable, absolute value of the controller's vendor collection, as the
// parser describes a Report Size 8 field with no report ID.
ValueCaps controllerValue(std::uint16_t usage, std::uint16_t count)
{
    ValueCaps v;
    v.usagePage = kControllerUsagePage;
    v.reportId = 0;
    v.bitField = kHidVariable;
    v.linkCollection = 0;
    v.linkUsage = kControllerUsage;
    v.linkUsagePage = kControllerUsagePage;
    v.isRange = 0;
    v.isAbsolute = 1;
    v.bitSize = 8;
    v.reportCount = count;
    v.logicalMin = 0;
    v.logicalMax = 255;
    v.usageWord0 = usage; // NotRange.Usage
    return v;
}

// The same device seen by both systems: the controller's descriptor parsed
// here, and what the Windows parser answers for it. 1024 data bytes without
// report IDs make reports of 1025 bytes, the implied ID 0 first.
TEST(HidCapsRecords, ControllerGivesTheRecordsItsDescriptorGives)
{
    Caps caps;
    caps.usage = kControllerUsage;
    caps.usagePage = kControllerUsagePage;
    caps.inputReportByteLength = kControllerReportDataBytes + 1;
    caps.outputReportByteLength = kControllerReportDataBytes + 1;
    caps.featureReportByteLength = 0;
    caps.numberLinkCollectionNodes = 1;
    caps.numberInputValueCaps = 1;
    caps.numberInputDataIndices = 1;
    caps.numberOutputValueCaps = 1;
    caps.numberOutputDataIndices = 1;
    const std::vector<ValueCaps> input{
        controllerValue(kControllerInputUsage, kControllerReportDataBytes)};
    const std::vector<ValueCaps> output{
        controllerValue(kControllerOutputUsage, kControllerReportDataBytes)};

    HidCollectionInfo records;
    std::string error;
    ASSERT_TRUE(hidp::toRecords(caps, listOf(input), listOf(output), {}, records, &error)) << error;
    expectSameRecords(records, parsed(controllerReportDescriptor()));
    EXPECT_EQ(records.caps.outputReportByteLength, 1025);
}

// With report IDs the ID byte is the report's own, and still counted.
// Usage X, Usage Y, Report Count 2 gives one capability per usage.
TEST(HidCapsRecords, NumberedReportsGiveTheRecordsTheirDescriptorGives)
{
    constexpr std::uint16_t kDesktop = 0x01, kJoystick = 0x04, kX = 0x30, kY = 0x31;
    constexpr std::uint8_t kReportId = 3;
    HidDescriptorBuilder b;
    b.usagePage(kDesktop)
        .usage(kJoystick)
        .collection(kHidApplication)
        .reportId(kReportId)
        .usage(kX)
        .usage(kY)
        .logicalMinimum(-127)
        .logicalMaximum(127)
        .reportSize(8)
        .reportCount(2)
        .input(kHidVariable)
        .endCollection();

    Caps caps;
    caps.usage = kJoystick;
    caps.usagePage = kDesktop;
    caps.inputReportByteLength = 3; // ID 3, X, Y
    caps.numberLinkCollectionNodes = 1;
    caps.numberInputValueCaps = 2;
    caps.numberInputDataIndices = 2;
    std::vector<ValueCaps> input(2);
    for (ValueCaps& v : input)
    {
        v.usagePage = kDesktop;
        v.reportId = kReportId;
        v.bitField = kHidVariable;
        v.linkUsage = kJoystick;
        v.linkUsagePage = kDesktop;
        v.isAbsolute = 1;
        v.bitSize = 8;
        v.reportCount = 1;
        v.logicalMin = -127;
        v.logicalMax = 127;
    }
    input[0].usageWord0 = kX;
    input[1].usageWord0 = kY;

    HidCollectionInfo records;
    ASSERT_TRUE(hidp::toRecords(caps, listOf(input), {}, {}, records));
    expectSameRecords(records, parsed(b.bytes()));
}

TEST(HidCapsRecords, ValueCapabilityFields)
{
    struct Case
    {
        const char* what;
        ValueCaps in;
        bool isRange;
        std::uint16_t usage;
        std::uint16_t usageMax;
    };
    ValueCaps single;
    single.usageWord0 = 0x30;
    single.usageWord1 = 0xBEEF; // NotRange.Reserved1: whatever lies there
    ValueCaps range;
    range.isRange = 1;
    range.usageWord0 = 0x30;
    range.usageWord1 = 0x32;
    ValueCaps trueByte = range;
    trueByte.isRange = 0xFF;
    const Case cases[] = {
        {"NotRange: a single usage is a range of one, Reserved1 ignored", single, false, 0x30,
         0x30},
        {"Range: UsageMin and UsageMax", range, true, 0x30, 0x32},
        {"a BOOLEAN of 0xFF is TRUE", trueByte, true, 0x30, 0x32},
    };
    for (const Case& c : cases)
    {
        const HidValueCap r = hidp::toRecord(c.in);
        EXPECT_EQ(r.isRange, c.isRange) << c.what;
        EXPECT_EQ(r.usage, c.usage) << c.what;
        EXPECT_EQ(r.usageMax, c.usageMax) << c.what;
    }

    ValueCaps full;
    full.usagePage = 0x0D;
    full.reportId = 0xFF;
    full.bitField = 0x0142; // two bytes of main-item flags: buffered bytes, null state, variable
    full.linkCollection = 2;
    full.linkUsage = 0x22;
    full.linkUsagePage = 0x0D;
    full.isAbsolute = 0;
    full.hasNull = 1;
    full.bitSize = 12;
    full.reportCount = 5;
    full.unitsExp = 0x0E;
    full.units = 0x11;
    full.logicalMin = -2048;
    full.logicalMax = 2047;
    full.physicalMin = -100000;
    full.physicalMax = 100000;
    full.usageWord0 = 0x30;
    const HidValueCap r = hidp::toRecord(full);
    EXPECT_EQ(r.usagePage, 0x0D);
    EXPECT_EQ(r.reportId, 0xFF);
    EXPECT_EQ(r.bitField, 0x0142);
    EXPECT_EQ(r.linkCollection, 2);
    EXPECT_EQ(r.linkUsage, 0x22);
    EXPECT_EQ(r.linkUsagePage, 0x0D);
    EXPECT_FALSE(r.isAbsolute);
    EXPECT_TRUE(r.hasNull);
    EXPECT_EQ(r.bitSize, 12);
    EXPECT_EQ(r.reportCount, 5);
    EXPECT_EQ(r.unitsExp, 0x0Eu);
    EXPECT_EQ(r.units, 0x11u);
    EXPECT_EQ(r.logicalMin, -2048);
    EXPECT_EQ(r.logicalMax, 2047);
    EXPECT_EQ(r.physicalMin, -100000);
    EXPECT_EQ(r.physicalMax, 100000);
    EXPECT_EQ(r.bitOffset, 0u);
}

// The lists keep the parser's order, report kind by report kind.
TEST(HidCapsRecords, ListsKeepTheirOrderAndKind)
{
    Caps caps;
    caps.numberInputValueCaps = 2;
    caps.numberOutputValueCaps = 1;
    caps.numberFeatureValueCaps = 1;
    std::vector<ValueCaps> input(2), output(1), feature(1);
    input[0].usageWord0 = 0x31;
    input[1].usageWord0 = 0x30;
    output[0].usageWord0 = 0x40;
    feature[0].usageWord0 = 0x50;
    HidCollectionInfo records;
    ASSERT_TRUE(hidp::toRecords(caps, listOf(input), listOf(output), listOf(feature), records));
    ASSERT_EQ(records.inputValues.size(), 2u);
    EXPECT_EQ(records.inputValues[0].usage, 0x31);
    EXPECT_EQ(records.inputValues[1].usage, 0x30);
    ASSERT_EQ(records.outputValues.size(), 1u);
    EXPECT_EQ(records.outputValues[0].usage, 0x40);
    ASSERT_EQ(records.featureValues.size(), 1u);
    EXPECT_EQ(records.featureValues[0].usage, 0x50);
}

// HidP_GetValueCaps may return fewer entries than HIDP_CAPS announces; the
// records promise exactly the announced number, so that is no description.
TEST(HidCapsRecords, ListsThatDisagreeWithTheCountsAreRefused)
{
    struct Case
    {
        const char* what;
        std::uint16_t announcedInput;
        std::size_t givenInput;
        std::uint16_t announcedFeature;
        std::size_t givenFeature;
    };
    const Case cases[] = {
        {"fewer input capabilities than announced", 2, 1, 0, 0},
        {"more input capabilities than announced", 0, 1, 0, 0},
        {"feature capabilities missing", 0, 0, 1, 0},
    };
    const std::vector<ValueCaps> some(2);
    for (const Case& c : cases)
    {
        Caps caps;
        caps.inputReportByteLength = 9;
        caps.numberInputValueCaps = c.announcedInput;
        caps.numberFeatureValueCaps = c.announcedFeature;
        HidCollectionInfo records;
        records.caps.inputReportByteLength = 99; // replaced, also on failure
        records.outputValues.resize(1);
        std::string error;
        EXPECT_FALSE(hidp::toRecords(caps, {some.data(), c.givenInput}, {},
                                     {some.data(), c.givenFeature}, records, &error))
            << c.what;
        EXPECT_NE(error.find("announces"), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(records.caps.inputReportByteLength, 0) << c.what;
        EXPECT_TRUE(records.outputValues.empty()) << c.what;
    }
}

// A collection with no reports of a kind has length 0 there, not 1: the
// report-ID byte belongs to a report, and there is none.
TEST(HidCapsRecords, NoReportsOfAKindStayZero)
{
    Caps caps;
    caps.usage = 0x06;
    caps.usagePage = 0x01;
    caps.inputReportByteLength = 9;
    caps.numberInputButtonCaps = 2;
    caps.numberLinkCollectionNodes = 1;
    HidCollectionInfo records;
    ASSERT_TRUE(hidp::toRecords(caps, {}, {}, {}, records));
    EXPECT_EQ(records.caps.inputReportByteLength, 9);
    EXPECT_EQ(records.caps.outputReportByteLength, 0);
    EXPECT_EQ(records.caps.featureReportByteLength, 0);
    EXPECT_EQ(records.caps.numberInputButtonCaps, 2);
    EXPECT_TRUE(records.inputValues.empty());
}

// A device of a layer that hands out its report descriptor, and nothing more.
class DescriptorOnlyDevice final : public hid::Device
{
public:
    explicit DescriptorOnlyDevice(std::vector<std::uint8_t> descriptor)
        : descriptor_(std::move(descriptor))
    {
    }
    bool attributes(hid::Attributes&, std::string*) override { return false; }
    bool reportDescriptor(std::vector<std::uint8_t>& out, std::string*) override
    {
        out = descriptor_;
        return true;
    }
    hid::ReadStatus read(std::uint8_t*, std::size_t, std::size_t&, int) override
    {
        return hid::ReadStatus::failed;
    }
    void cancelRead() override {}
    long write(const std::uint8_t*, std::size_t, std::string*) override { return -1; }

private:
    std::vector<std::uint8_t> descriptor_;
};

TEST(DeviceCapabilities, ByDefaultTheRecordsOfTheReportDescriptor)
{
    DescriptorOnlyDevice device(controllerReportDescriptor());
    HidCollectionInfo records;
    ASSERT_TRUE(device.capabilities(records));
    expectSameRecords(records, parsed(controllerReportDescriptor()));

    std::vector<std::uint8_t> cut = controllerReportDescriptor();
    cut.resize(cut.size() - 2); // End Collection and the Output item's data byte
    ASSERT_EQ(cut.back(), 0x91);
    DescriptorOnlyDevice broken(cut);
    std::string error;
    EXPECT_FALSE(broken.capabilities(records, &error));
    EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    EXPECT_EQ(records.caps.inputReportByteLength, 0);
}

} // namespace
