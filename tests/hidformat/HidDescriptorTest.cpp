// Report descriptors written out byte by byte, each line checked against the
// item encoding (prefix = tag << 4 | type << 2 | size code), and what the
// Windows HID parser reports for them, written down as compact text so that
// a failure shows every field at once.

#include "hidformat/HidDescriptor.h"
#include "hidformat/HidDescriptorBuilder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using tav::platform::HidCaps;
using tav::platform::HidCollectionInfo;
using tav::platform::HidDescriptorBuilder;
using tav::platform::HidDescriptorInfo;
using tav::platform::HidValueCap;
using tav::platform::parseReportDescriptor;
using tav::platform::ParseResult;
using tav::platform::parseResultName;
using Bytes = std::vector<std::uint8_t>;

// "page:usage[..max] id<report ID> <bit size>x<count> @<bit offset> [<logical
// min>..<max>] f<flags> abs|rel [null] link<node>=<page>:<usage>"
std::string describe(const HidValueCap& c)
{
    char text[200];
    char range[16] = "";
    if (c.isRange)
        std::snprintf(range, sizeof range, "..%04X", c.usageMax);
    else if (c.usageMax != c.usage)
        std::snprintf(range, sizeof range, "!max=%04X", c.usageMax);
    std::snprintf(text, sizeof text,
                  "%04X:%04X%s id%u %ux%u @%u [%d..%d] f%02X %s%s link%u=%04X:%04X", c.usagePage,
                  c.usage, range, c.reportId, c.bitSize, c.reportCount, c.bitOffset, c.logicalMin,
                  c.logicalMax, c.bitField, c.isAbsolute ? "abs" : "rel", c.hasNull ? " null" : "",
                  c.linkCollection, c.linkUsagePage, c.linkUsage);
    return text;
}

std::vector<std::string> describe(const std::vector<HidValueCap>& caps)
{
    std::vector<std::string> out;
    for (const HidValueCap& c : caps)
        out.push_back(describe(c));
    return out;
}

// "usage=<page>:<usage> len=<in>/<out>/<feature> links=<n> buttons=<in>/<out>/<feature>
// values=<in>/<out>/<feature>"
std::string describe(const HidCaps& c)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "usage=%04X:%04X len=%u/%u/%u links=%u buttons=%u/%u/%u values=%u/%u/%u",
                  c.usagePage, c.usage, c.inputReportByteLength, c.outputReportByteLength,
                  c.featureReportByteLength, c.numberLinkCollectionNodes, c.numberInputButtonCaps,
                  c.numberOutputButtonCaps, c.numberFeatureButtonCaps, c.numberInputValueCaps,
                  c.numberOutputValueCaps, c.numberFeatureValueCaps);
    return text;
}

void expectCollection(const HidCollectionInfo& info, const std::string& caps,
                      const std::vector<std::string>& input = {},
                      const std::vector<std::string>& output = {},
                      const std::vector<std::string>& feature = {})
{
    EXPECT_EQ(describe(info.caps), caps);
    EXPECT_EQ(describe(info.inputValues), input);
    EXPECT_EQ(describe(info.outputValues), output);
    EXPECT_EQ(describe(info.featureValues), feature);
}

HidDescriptorInfo parseOk(const Bytes& bytes)
{
    HidDescriptorInfo info;
    const ParseResult result = parseReportDescriptor(bytes.data(), bytes.size(), info);
    EXPECT_EQ(result, ParseResult::ok) << parseResultName(result) << " at " << info.errorOffset
                                       << ": " << (info.errorReason ? info.errorReason : "");
    return info;
}

// --- Golden descriptors ----------------------------------------------------

const Bytes kController = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x96, 0x00, 0x04, //   Report Count (1024)
    0x09, 0x01,       //   Usage (0x01)
    0x81, 0x02,       //   Input (Data,Var,Abs)
    0x09, 0x02,       //   Usage (0x02)
    0x91, 0x02,       //   Output (Data,Var,Abs)
    0xC0,             // End Collection
};

// The boot keyboard of the HID class definition, appendix B.1.
const Bytes kBootKeyboard = {
    0x05, 0x01, // Usage Page (Generic Desktop)
    0x09, 0x06, // Usage (Keyboard)
    0xA1, 0x01, // Collection (Application)
    0x05, 0x07, //   Usage Page (Keyboard)
    0x19, 0xE0, //   Usage Minimum (Left Control)
    0x29, 0xE7, //   Usage Maximum (Right GUI)
    0x15, 0x00, //   Logical Minimum (0)
    0x25, 0x01, //   Logical Maximum (1)
    0x75, 0x01, //   Report Size (1)
    0x95, 0x08, //   Report Count (8)
    0x81, 0x02, //   Input (Data,Var,Abs): modifier bits
    0x95, 0x01, //   Report Count (1)
    0x75, 0x08, //   Report Size (8)
    0x81, 0x01, //   Input (Cnst): reserved byte
    0x95, 0x05, //   Report Count (5)
    0x75, 0x01, //   Report Size (1)
    0x05, 0x08, //   Usage Page (LEDs)
    0x19, 0x01, //   Usage Minimum (Num Lock)
    0x29, 0x05, //   Usage Maximum (Kana)
    0x91, 0x02, //   Output (Data,Var,Abs): LED bits
    0x95, 0x01, //   Report Count (1)
    0x75, 0x03, //   Report Size (3)
    0x91, 0x01, //   Output (Cnst): LED padding
    0x95, 0x06, //   Report Count (6)
    0x75, 0x08, //   Report Size (8)
    0x15, 0x00, //   Logical Minimum (0)
    0x25, 0x65, //   Logical Maximum (101)
    0x05, 0x07, //   Usage Page (Keyboard)
    0x19, 0x00, //   Usage Minimum (0)
    0x29, 0x65, //   Usage Maximum (101)
    0x81, 0x00, //   Input (Data,Array,Abs): six key codes
    0xC0,       // End Collection
};

// The boot mouse of appendix B.2 with a wheel added to X and Y.
const Bytes kMouse = {
    0x05, 0x01, // Usage Page (Generic Desktop)
    0x09, 0x02, // Usage (Mouse)
    0xA1, 0x01, // Collection (Application)
    0x09, 0x01, //   Usage (Pointer)
    0xA1, 0x00, //   Collection (Physical)
    0x05, 0x09, //     Usage Page (Button)
    0x19, 0x01, //     Usage Minimum (1)
    0x29, 0x03, //     Usage Maximum (3)
    0x15, 0x00, //     Logical Minimum (0)
    0x25, 0x01, //     Logical Maximum (1)
    0x95, 0x03, //     Report Count (3)
    0x75, 0x01, //     Report Size (1)
    0x81, 0x02, //     Input (Data,Var,Abs): buttons
    0x95, 0x01, //     Report Count (1)
    0x75, 0x05, //     Report Size (5)
    0x81, 0x01, //     Input (Cnst): padding
    0x05, 0x01, //     Usage Page (Generic Desktop)
    0x09, 0x30, //     Usage (X)
    0x09, 0x31, //     Usage (Y)
    0x09, 0x38, //     Usage (Wheel)
    0x15, 0x81, //     Logical Minimum (-127)
    0x25, 0x7F, //     Logical Maximum (127)
    0x75, 0x08, //     Report Size (8)
    0x95, 0x03, //     Report Count (3)
    0x81, 0x06, //     Input (Data,Var,Rel)
    0xC0,       //   End Collection
    0xC0,       // End Collection
};

const Bytes kVendorWithReportIds = {
    0x06, 0x00, 0xFF, // Usage Page (Vendor 0xFF00)
    0x09, 0x01,       // Usage (0x01)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x85, 0x01,       //   Report ID (1)
    0x95, 0x3F,       //   Report Count (63)
    0x09, 0x01,       //   Usage (0x01)
    0x81, 0x02,       //   Input (Data,Var,Abs)
    0x85, 0x02,       //   Report ID (2)
    0x95, 0x07,       //   Report Count (7)
    0x09, 0x02,       //   Usage (0x02)
    0x81, 0x02,       //   Input (Data,Var,Abs)
    0x85, 0x03,       //   Report ID (3)
    0x95, 0x10,       //   Report Count (16)
    0x09, 0x03,       //   Usage (0x03)
    0xB1, 0x02,       //   Feature (Data,Var,Abs)
    0x95, 0x04,       //   Report Count (4)
    0x09, 0x04,       //   Usage (0x04)
    0xB1, 0x02,       //   Feature (Data,Var,Abs): same report, 20 bytes in all
    0x85, 0x04,       //   Report ID (4)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x05,       //   Usage (0x05)
    0xB1, 0x02,       //   Feature (Data,Var,Abs)
    0xC0,             // End Collection
};

const Bytes kTwoTopLevelCollections = {
    0x05, 0x01,       // Usage Page (Generic Desktop)
    0x09, 0x05,       // Usage (Game Pad)
    0xA1, 0x01,       // Collection (Application)           node 0
    0x85, 0x01,       //   Report ID (1)
    0x09, 0x01,       //   Usage (Pointer)
    0xA1, 0x00,       //   Collection (Physical)            node 1
    0x09, 0x30,       //     Usage (X)
    0x09, 0x31,       //     Usage (Y)
    0x15, 0x00,       //     Logical Minimum (0)
    0x26, 0xFF, 0x00, //     Logical Maximum (255)
    0x75, 0x08,       //     Report Size (8)
    0x95, 0x02,       //     Report Count (2)
    0x81, 0x02,       //     Input (Data,Var,Abs)
    0xC0,             //   End Collection
    0x05, 0x09,       //   Usage Page (Button)
    0x19, 0x01,       //   Usage Minimum (1)
    0x29, 0x08,       //   Usage Maximum (8)
    0x25, 0x01,       //   Logical Maximum (1)
    0x75, 0x01,       //   Report Size (1)
    0x95, 0x08,       //   Report Count (8)
    0x81, 0x02,       //   Input (Data,Var,Abs)
    0xC0,             // End Collection
    0x05, 0x0C,       // Usage Page (Consumer)
    0x09, 0x01,       // Usage (Consumer Control)
    0xA1, 0x01,       // Collection (Application)           node 2
    0x85, 0x02,       //   Report ID (2)
    0x09, 0x05,       //   Usage (Headphone)
    0xA1, 0x02,       //   Collection (Logical)             node 3
    0x09, 0xE0,       //     Usage (Volume)
    0x25, 0x64,       //     Logical Maximum (100)
    0x75, 0x07,       //     Report Size (7)
    0x95, 0x01,       //     Report Count (1)
    0x81, 0x02,       //     Input (Data,Var,Abs)
    0x75, 0x01,       //     Report Size (1)
    0x81, 0x03,       //     Input (Cnst,Var,Abs)
    0xC0,             //   End Collection
    0x09, 0xE0,       //   Usage (Volume)
    0x75, 0x10,       //   Report Size (16)
    0x91, 0x02,       //   Output (Data,Var,Abs)
    0xC0,             // End Collection
};

const Bytes kJoystick = {
    0x05, 0x01,                   // Usage Page (Generic Desktop)
    0x09, 0x04,                   // Usage (Joystick)
    0xA1, 0x01,                   // Collection (Application)
    0x15, 0x00,                   //   Logical Minimum (0)
    0x26, 0xFF, 0x00,             //   Logical Maximum (255)
    0x75, 0x08,                   //   Report Size (8)
    0x95, 0x01,                   //   Report Count (1)
    0xA4,                         //   Push
    0x05, 0x02,                   //     Usage Page (Simulation Controls)
    0x16, 0x00, 0xF8,             //     Logical Minimum (-2048)
    0x26, 0xFF, 0x07,             //     Logical Maximum (2047)
    0x75, 0x0C,                   //     Report Size (12)
    0x95, 0x02,                   //     Report Count (2)
    0x09, 0xBB,                   //     Usage (Throttle)
    0x09, 0xBA,                   //     Usage (Rudder)
    0x81, 0x02,                   //     Input (Data,Var,Abs)
    0xB4,                         //   Pop
    0x19, 0x30,                   //   Usage Minimum (X)
    0x29, 0x32,                   //   Usage Maximum (Z)
    0x95, 0x03,                   //   Report Count (3)
    0x81, 0x02,                   //   Input (Data,Var,Abs)
    0x75, 0x04,                   //   Report Size (4)
    0x95, 0x01,                   //   Report Count (1)
    0x81, 0x03,                   //   Input (Cnst,Var,Abs)
    0x05, 0x09,                   //   Usage Page (Button)
    0x0B, 0x35, 0x00, 0x01, 0x00, //   Usage (Generic Desktop: Rz), extended
    0x75, 0x08,                   //   Report Size (8)
    0x81, 0x02,                   //   Input (Data,Var,Abs)
    0x19, 0x01,                   //   Usage Minimum (1)
    0x29, 0x04,                   //   Usage Maximum (4)
    0x25, 0x01,                   //   Logical Maximum (1)
    0x75, 0x01,                   //   Report Size (1)
    0x95, 0x04,                   //   Report Count (4)
    0x81, 0x02,                   //   Input (Data,Var,Abs)
    0xC0,                         // End Collection
};

TEST(HidDescriptorGolden, ControllerHasOneValueOfEachDirectionWithReportIdByteCounted)
{
    const HidDescriptorInfo info = parseOk(kController);
    const char* caps = "usage=FF00:0001 len=1025/1025/0 links=1 buttons=0/0/0 values=1/1/0";
    const std::vector<std::string> input = {
        "FF00:0001 id0 8x1024 @0 [0..255] f02 abs link0=FF00:0001"};
    const std::vector<std::string> output = {
        "FF00:0002 id0 8x1024 @0 [0..255] f02 abs link0=FF00:0001"};
    expectCollection(info, caps, input, output);
    ASSERT_EQ(info.topLevelCollections.size(), 1u);
    expectCollection(info.topLevelCollections[0], caps, input, output);
}

TEST(HidDescriptorGolden, BootKeyboardHasOnlyButtons)
{
    // Input: 8 modifier bits, a reserved byte, six key bytes = 8 bytes + ID.
    // Output: 5 LED bits and 3 bits of padding = 1 byte + ID.
    const HidDescriptorInfo info = parseOk(kBootKeyboard);
    expectCollection(info, "usage=0001:0006 len=9/2/0 links=1 buttons=2/1/0 values=0/0/0");
}

TEST(HidDescriptorGolden, MouseGivesOneValuePerUsage)
{
    const HidDescriptorInfo info = parseOk(kMouse);
    expectCollection(info, "usage=0001:0002 len=5/0/0 links=2 buttons=1/0/0 values=3/0/0",
                     {"0001:0030 id0 8x1 @8 [-127..127] f06 rel link1=0001:0001",
                      "0001:0031 id0 8x1 @16 [-127..127] f06 rel link1=0001:0001",
                      "0001:0038 id0 8x1 @24 [-127..127] f06 rel link1=0001:0001"});
}

TEST(HidDescriptorGolden, ReportIdsSumFieldsPerReportAndTakeTheLongest)
{
    const HidDescriptorInfo info = parseOk(kVendorWithReportIds);
    expectCollection(info, "usage=FF00:0001 len=64/0/21 links=1 buttons=0/0/0 values=2/0/3",
                     {"FF00:0001 id1 8x63 @0 [0..255] f02 abs link0=FF00:0001",
                      "FF00:0002 id2 8x7 @0 [0..255] f02 abs link0=FF00:0001"},
                     {},
                     {"FF00:0003 id3 8x16 @0 [0..255] f02 abs link0=FF00:0001",
                      "FF00:0004 id3 8x4 @128 [0..255] f02 abs link0=FF00:0001",
                      "FF00:0005 id4 8x8 @0 [0..255] f02 abs link0=FF00:0001"});
}

TEST(HidDescriptorGolden, TwoTopLevelCollectionsAsOneNodeAndAsTwoDevices)
{
    const HidDescriptorInfo info = parseOk(kTwoTopLevelCollections);
    // The whole descriptor, as one hidraw node reads and writes it: link
    // collections numbered across the descriptor.
    expectCollection(info, "usage=0001:0005 len=4/3/0 links=4 buttons=1/0/0 values=3/1/0",
                     {"0001:0030 id1 8x1 @0 [0..255] f02 abs link1=0001:0001",
                      "0001:0031 id1 8x1 @8 [0..255] f02 abs link1=0001:0001",
                      "000C:00E0 id2 7x1 @0 [0..100] f02 abs link3=000C:0005"},
                     {"000C:00E0 id2 16x1 @0 [0..100] f02 abs link2=000C:0001"});
    // Each top-level collection as the device Windows would make of it.
    ASSERT_EQ(info.topLevelCollections.size(), 2u);
    expectCollection(info.topLevelCollections[0],
                     "usage=0001:0005 len=4/0/0 links=2 buttons=1/0/0 values=2/0/0",
                     {"0001:0030 id1 8x1 @0 [0..255] f02 abs link1=0001:0001",
                      "0001:0031 id1 8x1 @8 [0..255] f02 abs link1=0001:0001"});
    expectCollection(info.topLevelCollections[1],
                     "usage=000C:0001 len=2/3/0 links=2 buttons=0/0/0 values=1/1/0",
                     {"000C:00E0 id2 7x1 @0 [0..100] f02 abs link1=000C:0005"},
                     {"000C:00E0 id2 16x1 @0 [0..100] f02 abs link0=000C:0001"});
}

TEST(HidDescriptorGolden, ReportIdSharedByTwoTopLevelCollections)
{
    // Against the HID rules, but a device can send it: the node sees one
    // report of both collections' fields, each collection its own layout.
    const Bytes bytes = {
        0xA1, 0x01, // Collection (Application)
        0x85, 0x01, //   Report ID (1)
        0x75, 0x08, //   Report Size (8)
        0x95, 0x02, //   Report Count (2)
        0x09, 0x01, //   Usage (0x01)
        0x81, 0x02, //   Input (Data,Var,Abs)
        0xC0,       // End Collection
        0xA1, 0x01, // Collection (Application)
        0x09, 0x02, //   Usage (0x02)
        0x81, 0x02, //   Input (Data,Var,Abs): report ID 1 again
        0xC0,       // End Collection
    };
    const HidDescriptorInfo info = parseOk(bytes);
    expectCollection(info, "usage=0000:0000 len=5/0/0 links=2 buttons=0/0/0 values=2/0/0",
                     {"0000:0001 id1 8x2 @0 [0..0] f02 abs link0=0000:0000",
                      "0000:0002 id1 8x2 @16 [0..0] f02 abs link1=0000:0000"});
    ASSERT_EQ(info.topLevelCollections.size(), 2u);
    expectCollection(info.topLevelCollections[0],
                     "usage=0000:0000 len=3/0/0 links=1 buttons=0/0/0 values=1/0/0",
                     {"0000:0001 id1 8x2 @0 [0..0] f02 abs link0=0000:0000"});
    expectCollection(info.topLevelCollections[1],
                     "usage=0000:0000 len=3/0/0 links=1 buttons=0/0/0 values=1/0/0",
                     {"0000:0002 id1 8x2 @0 [0..0] f02 abs link0=0000:0000"});
}

// Whether reports carry their ID byte on the wire, which a hidraw node does
// not hide: any main item under a Report ID numbers the device's reports.
TEST(HidDescriptorGolden, NumberedReportsOnlyWhenAMainItemHasAReportId)
{
    const struct
    {
        const char* name;
        Bytes bytes;
        bool numbered;
    } cases[] = {
        {"controller", kController, false},
        {"boot keyboard", kBootKeyboard, false},
        {"vendor with report IDs", kVendorWithReportIds, true},
        {"two top-level collections", kTwoTopLevelCollections, true},
        {"buttons only",
         HidDescriptorBuilder()
             .collection(tav::platform::kHidApplication)
             .reportId(1)
             .reportSize(1)
             .reportCount(8)
             .input(tav::platform::kHidVariable)
             .endCollection()
             .bytes(),
         true},
        {"padding only",
         HidDescriptorBuilder()
             .collection(tav::platform::kHidApplication)
             .reportId(1)
             .reportSize(8)
             .reportCount(1)
             .output(tav::platform::kHidConstant)
             .endCollection()
             .bytes(),
         true},
        {"report ID with no main item after it",
         HidDescriptorBuilder()
             .collection(tav::platform::kHidApplication)
             .reportSize(8)
             .reportCount(1)
             .input(tav::platform::kHidVariable)
             .reportId(1)
             .endCollection()
             .bytes(),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseOk(c.bytes).numberedReports, c.numbered) << c.name;
}

TEST(HidDescriptorGolden, PushPopRangesAndExtendedUsages)
{
    // After Pop the page, extents and report size are the pushed ones again;
    // the extended usage keeps its own page although Button is current.
    const HidDescriptorInfo info = parseOk(kJoystick);
    expectCollection(info, "usage=0001:0004 len=9/0/0 links=1 buttons=1/0/0 values=4/0/0",
                     {"0002:00BB id0 12x1 @0 [-2048..2047] f02 abs link0=0001:0004",
                      "0002:00BA id0 12x1 @12 [-2048..2047] f02 abs link0=0001:0004",
                      "0001:0030..0032 id0 8x3 @24 [0..255] f02 abs link0=0001:0004",
                      "0001:0035 id0 8x1 @52 [0..255] f02 abs link0=0001:0004"});
}

// --- How main items split into capabilities --------------------------------

struct FieldCase
{
    const char* name;
    Bytes body; // wrapped in Collection (Application) ... End Collection
    std::string caps;
    std::vector<std::string> input;
};

void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HidDescriptorFieldRules : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(HidDescriptorFieldRules, MatchesTheWindowsSplit)
{
    const FieldCase& c = GetParam();
    Bytes bytes = {0xA1, 0x01};
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    bytes.push_back(0xC0);
    const HidDescriptorInfo info = parseOk(bytes);
    EXPECT_EQ(describe(info.caps), c.caps);
    EXPECT_EQ(describe(info.inputValues), c.input);
}

const FieldCase kFieldCases[] = {
    {"UsagePageDeclaredAfterUsage",
     {0x09, 0x30, 0x05, 0x01, 0x15, 0x00, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030 id0 8x1 @0 [0..127] f02 abs link0=0000:0000"}},
    {"LastUsageTakesTheRemainingFields",
     {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02},
     "usage=0000:0000 len=5/0/0 links=1 buttons=0/0/0 values=2/0/0",
     {"0001:0030 id0 8x1 @0 [0..0] f02 abs link0=0000:0000",
      "0001:0031 id0 8x3 @8 [0..0] f02 abs link0=0000:0000"}},
    {"UsagesBeyondTheCountAreDropped",
     {0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02},
     "usage=0000:0000 len=3/0/0 links=1 buttons=0/0/0 values=2/0/0",
     {"0001:0030 id0 8x1 @0 [0..0] f02 abs link0=0000:0000",
      "0001:0031 id0 8x1 @8 [0..0] f02 abs link0=0000:0000"}},
    {"NoUsageGivesUsageZero",
     {0x06, 0x00, 0xFF, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02},
     "usage=0000:0000 len=5/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"FF00:0000 id0 8x4 @0 [0..0] f02 abs link0=0000:0000"}},
    {"RangeLongerThanTheFieldsEndsAtTheLastField",
     {0x05, 0x01, 0x19, 0x30, 0x29, 0x38, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02},
     "usage=0000:0000 len=4/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030..0032 id0 8x3 @0 [0..0] f02 abs link0=0000:0000"}},
    {"OneByteLogicalMaximumIsSignExtended",
     {0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030 id0 8x1 @0 [0..-1] f02 abs link0=0000:0000"}},
    {"ConstantItemWithUsageIsPadding",
     {0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x03},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=0/0/0",
     {}},
    {"OneBitVariableOnVendorPageIsAButton",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=1/0/0 values=0/0/0",
     {}},
    {"MultiBitVariableOnButtonPageIsAValue",
     {0x05, 0x09, 0x09, 0x01, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0009:0001 id0 8x1 @0 [0..255] f02 abs link0=0000:0000"}},
    {"MultiBitArrayIsOneButtonPerUsage",
     {0x05, 0x07, 0x09, 0x04, 0x09, 0x05, 0x25, 0x65, 0x75, 0x08, 0x95, 0x02, 0x81, 0x00},
     "usage=0000:0000 len=3/0/0 links=1 buttons=2/0/0 values=0/0/0",
     {}},
    {"NullStateFlag",
     {0x05, 0x01, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0039 id0 4x1 @0 [0..7] f42 abs null link0=0000:0000"}},
    {"LongItemIsSkipped",
     {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030 id0 8x1 @0 [0..0] f02 abs link0=0000:0000"}},
    {"ReservedItemsAreSkipped", // reserved type, reserved main tag, reserved local tag
     {0x0C, 0xF1, 0x00, 0x05, 0x01, 0x09, 0x30, 0xE9, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
     "usage=0000:0000 len=2/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030 id0 8x1 @0 [0..0] f02 abs link0=0000:0000"}},
    {"DelimiterKeepsTheFirstUsageSet",
     {0x05, 0x01, 0xA9, 0x01, 0x09, 0x30, 0xA9, 0x00, 0xA9, 0x01,
      0x09, 0x31, 0xA9, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02},
     "usage=0000:0000 len=3/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0030 id0 8x2 @0 [0..0] f02 abs link0=0000:0000"}},
    {"ExtendedUsageRangeCarriesItsPage",
     {0x05, 0x09, 0x1B, 0x01, 0x00, 0x01, 0x00, 0x2B, 0x03, 0x00, 0x01, 0x00, 0x75, 0x08, 0x95,
      0x03, 0x81, 0x02},
     "usage=0000:0000 len=4/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0001:0001..0003 id0 8x3 @0 [0..0] f02 abs link0=0000:0000"}},
    {"LongestReportAllowed", // 65534 data bytes + ID = 65535
     {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x81, 0x02},
     "usage=0000:0000 len=65535/0/0 links=1 buttons=0/0/0 values=1/0/0",
     {"0000:0000 id0 8x65534 @0 [0..0] f02 abs link0=0000:0000"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HidDescriptorFieldRules, ::testing::ValuesIn(kFieldCases),
                         [](const auto& param) { return std::string(param.param.name); });

// --- Rejected descriptors --------------------------------------------------

Bytes repeated(const Bytes& prefix, const Bytes& unit, std::size_t times, const Bytes& suffix)
{
    Bytes out = prefix;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
}

struct RejectCase
{
    const char* name;
    Bytes bytes;
    ParseResult result;
    std::size_t offset; // of the offending item
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.name;
}

class HidDescriptorRejects : public ::testing::TestWithParam<RejectCase>
{
};

TEST_P(HidDescriptorRejects, FailsAndLeavesNothingBehind)
{
    const RejectCase& c = GetParam();
    HidDescriptorInfo info = parseOk(kTwoTopLevelCollections); // stale content to be cleared
    EXPECT_EQ(parseReportDescriptor(c.bytes.data(), c.bytes.size(), info), c.result);
    EXPECT_EQ(info.errorOffset, c.offset);
    EXPECT_NE(info.errorReason, nullptr);
    EXPECT_EQ(describe(info.caps), describe(HidCaps{}));
    EXPECT_TRUE(info.inputValues.empty() && info.outputValues.empty() &&
                info.featureValues.empty() && info.topLevelCollections.empty());
}

const RejectCase kRejectCases[] = {
    {"Empty", {}, ParseResult::malformed, 0},
    {"TruncatedOneByteItem", {0x05}, ParseResult::truncated, 0},
    {"TruncatedTwoByteItem", {0x05, 0x01, 0x06, 0x00}, ParseResult::truncated, 2},
    {"TruncatedFourByteItem", {0xA1, 0x01, 0x27, 0xFF, 0xFF}, ParseResult::truncated, 2},
    {"TruncatedLongItemHeader", {0xFE, 0x05}, ParseResult::truncated, 0},
    {"TruncatedLongItemData", {0xFE, 0x05, 0x10, 0x01, 0x02}, ParseResult::truncated, 0},
    {"EndCollectionWithoutCollection", {0x05, 0x01, 0xC0}, ParseResult::malformed, 2},
    {"CollectionNotClosed", {0x09, 0x02, 0xA1, 0x01, 0xA1, 0x00, 0xC0}, ParseResult::malformed, 7},
    {"NoCollection", {0x05, 0x01, 0x75, 0x08}, ParseResult::malformed, 4},
    {"FieldOutsideAnyCollection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, ParseResult::malformed, 4},
    {"NestingTooDeep", repeated({}, {0xA1, 0x00}, 33, {}), ParseResult::tooComplex, 64},
    {"PushStackOverflow", repeated({0xA1, 0x01}, {0xA4}, 17, {}), ParseResult::tooComplex, 18},
    {"PopOnEmptyStack", {0xA1, 0x01, 0xB4, 0xC0}, ParseResult::malformed, 2},
    {"EnormousReportCount",
     {0xA1, 0x01, 0x75, 0x08, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     9},
    {"EnormousReportSize",
     {0xA1, 0x01, 0x77, 0x00, 0x00, 0x01, 0x00, 0x95, 0x01, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     9},
    {"ReportOf65535DataBytes",
     {0xA1, 0x01, 0x75, 0x08, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     7},
    {"FieldsAddUpPast65535Bytes",
     {0xA1, 0x01, 0x75, 0x08, 0x96, 0x00, 0x80, 0x81, 0x02, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     9},
    {"ReportIdZero", {0xA1, 0x01, 0x85, 0x00, 0xC0}, ParseResult::malformed, 2},
    {"ReportIdAbove255", {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0}, ParseResult::malformed, 2},
    {"UsageMinimumWithoutMaximum",
     {0xA1, 0x01, 0x19, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     8},
    {"TwoUsageMinimums", {0xA1, 0x01, 0x19, 0x01, 0x19, 0x02, 0xC0}, ParseResult::malformed, 4},
    {"UsageMinimumAboveMaximum",
     {0xA1, 0x01, 0x19, 0x05, 0x29, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     10},
    {"UsageRangeAcrossPages",
     {0xA1, 0x01, 0x05, 0x01, 0x1B, 0x01, 0x00, 0x09, 0x00, 0x29, 0x05, 0x75, 0x08, 0x95, 0x01,
      0x81, 0x02, 0xC0},
     ParseResult::malformed,
     15},
    {"UsagePageOver16Bits",
     {0xA1, 0x01, 0x07, 0x00, 0x00, 0x01, 0x00, 0xC0},
     ParseResult::malformed,
     2},
    {"ReservedGlobalItem", {0xA1, 0x01, 0xC4, 0xC0}, ParseResult::malformed, 2},
    {"NestedDelimiter", {0xA1, 0x01, 0xA9, 0x01, 0xA9, 0x01, 0xC0}, ParseResult::malformed, 4},
    {"DelimiterLeftOpen",
     {0xA1, 0x01, 0xA9, 0x01, 0x09, 0x01, 0x81, 0x02, 0xC0},
     ParseResult::malformed,
     6},
    {"DescriptorOver65535Bytes", repeated({}, {0xA1, 0x00, 0xC0}, 21846, {}),
     ParseResult::tooComplex, 65535},
};

INSTANTIATE_TEST_SUITE_P(Cases, HidDescriptorRejects, ::testing::ValuesIn(kRejectCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HidDescriptorTruncation, EveryStrictPrefixOfAGoldenIsRejected)
{
    for (const Bytes* golden : {&kController, &kBootKeyboard, &kMouse, &kJoystick})
    {
        for (std::size_t size = 0; size < golden->size(); ++size)
        {
            // A copy of exactly this many bytes, so a read past it is caught
            // by the address sanitizer rather than landing in the golden.
            const Bytes prefix(golden->begin(),
                               golden->begin() + static_cast<std::ptrdiff_t>(size));
            HidDescriptorInfo info;
            EXPECT_NE(parseReportDescriptor(prefix.data(), prefix.size(), info), ParseResult::ok)
                << "prefix of " << size << " bytes";
        }
    }
}

TEST(HidDescriptorTruncation, NullDataWithSizeZeroIsRejected)
{
    HidDescriptorInfo info;
    EXPECT_EQ(parseReportDescriptor(nullptr, 0, info), ParseResult::malformed);
}

// --- Builder ---------------------------------------------------------------

TEST(HidDescriptorBuilder, ControllerDescriptorIsTheGolden)
{
    EXPECT_EQ(tav::platform::controllerReportDescriptor(), kController);
}

TEST(HidDescriptorBuilder, EncodesShortestItemsThatReadBackUnchanged)
{
    struct Case
    {
        HidDescriptorBuilder built;
        Bytes expected;
    };
    const Case cases[] = {
        {HidDescriptorBuilder().logicalMinimum(0), {0x15, 0x00}},
        {HidDescriptorBuilder().logicalMaximum(127), {0x25, 0x7F}},
        {HidDescriptorBuilder().logicalMaximum(128), {0x26, 0x80, 0x00}},
        {HidDescriptorBuilder().logicalMinimum(-127), {0x15, 0x81}},
        {HidDescriptorBuilder().logicalMinimum(-129), {0x16, 0x7F, 0xFF}},
        {HidDescriptorBuilder().physicalMaximum(70000), {0x47, 0x70, 0x11, 0x01, 0x00}},
        {HidDescriptorBuilder().reportCount(1024), {0x96, 0x00, 0x04}},
        {HidDescriptorBuilder().usagePage(0xFF00), {0x06, 0x00, 0xFF}},
        {HidDescriptorBuilder().usage(0x0001, 0x0035), {0x0B, 0x35, 0x00, 0x01, 0x00}},
        {HidDescriptorBuilder().usage(0x000C00E0), {0x0B, 0xE0, 0x00, 0x0C, 0x00}},
        {HidDescriptorBuilder().usageMinimum(0xE0).usageMaximum(0xE7), {0x19, 0xE0, 0x29, 0xE7}},
        {HidDescriptorBuilder().reportId(2).feature(0x102), {0x85, 0x02, 0xB2, 0x02, 0x01}},
        {HidDescriptorBuilder().push().pop().endCollection(), {0xA4, 0xB4, 0xC0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built.bytes(), c.expected);
}

} // namespace
