// The device library's queries that need nothing of the system: the
// Windows version classes, firmware revisions from device nodes, the key
// names built from device paths and registry values, and the DirectSound
// GUIDs of a HID number. Built and run on every system.

#include "hidport/Queries.h"
#include "product/UsbIds.h"
#include "tests/hidport/QueriesTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace
{

using namespace tav::hidport;
using namespace tav::testing::queries;
using tav::platform::devtree::DeviceNode;
using tav::platform::winver::WindowsVersionInfo;

// --- OsClass ---------------------------------------------------------------

TEST(OsClass, ClassifiesEveryVersion)
{
    struct Case
    {
        const char* what;
        std::optional<WindowsVersionInfo> version;
        int osClass;
    };
    using V = WindowsVersionInfo;
    const Case cases[] = {
        {"query fails", std::nullopt, 1},
        {"Win32s", V{0, 3, 10, ""}, 0},
        {"Win32s, any version", V{0, 9, 9, ""}, 0},
        {"95 family below 4", V{1, 3, 95, ""}, 0},
        {"95", V{1, 4, 0, ""}, 0},
        {"98 SE", V{1, 4, 10, " A "}, 2},
        {"98 SE, text is only the marker", V{1, 4, 10, " A"}, 2},
        {"98", V{1, 4, 10, ""}, 0},
        {"98, 'A' without the space", V{1, 4, 10, "A"}, 0},
        {"98, lower-case marker", V{1, 4, 10, " a"}, 0},
        {"98, other text", V{1, 4, 10, " B"}, 0},
        {"ME", V{1, 4, 90, ""}, 3},
        {"95 family, other minor", V{1, 4, 3, ""}, 1},
        {"95 family above 4", V{1, 5, 0, ""}, 1},
        {"NT 4", V{2, 4, 0, "Service Pack 6"}, 0},
        {"NT 3.51", V{2, 3, 51, ""}, 0},
        {"2000", V{2, 5, 0, "Service Pack 4"}, 4},
        {"XP", V{2, 5, 1, "Service Pack 2"}, 5},
        {"Server 2003", V{2, 5, 2, ""}, 1},
        {"Vista", V{2, 6, 0, ""}, 1},
        {"other platform", V{3, 5, 0, ""}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(osClass(c.version), c.osClass) << c.what;
}

// --- firmware revisions ----------------------------------------------------

constexpr std::uint16_t kVid = tav::usb::kVendorId;
constexpr std::uint16_t kTarget = tav::usb::kTargetProductId;

// A USB device with its device node and `interfaces` interface nodes, their
// hardware IDs spelled as Windows spells them for USB devices (most specific
// first; the interface nodes' IDs go on after the revision with "&MI_nn").
std::vector<DeviceNode> usbDevice(std::uint16_t pid, std::uint16_t revision, bool present = true,
                                  int interfaces = 2)
{
    char device[64];
    char withRevision[sizeof device + 16];
    std::snprintf(device, sizeof device, "USB\\VID_%04X&PID_%04X", kVid, pid);
    std::snprintf(withRevision, sizeof withRevision, "%s&REV_%04X", device, revision);
    std::vector<DeviceNode> nodes{DeviceNode{{withRevision, device}, present, ""}};
    for (int i = 0; i < interfaces; ++i)
    {
        char mi[8];
        std::snprintf(mi, sizeof mi, "&MI_%02X", i);
        nodes.push_back(
            DeviceNode{{withRevision + std::string(mi), device + std::string(mi)}, present, ""});
    }
    return nodes;
}

std::vector<DeviceNode> join(std::initializer_list<std::vector<DeviceNode>> parts)
{
    std::vector<DeviceNode> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

DeviceNode rawNode(std::vector<std::string> ids, bool present = true)
{
    return DeviceNode{std::move(ids), present, ""};
}

TEST(FirmwareVersion, TableHoldsTheBuildTimeIds)
{
    struct Case
    {
        int type;
        const char* prefix;
    };
    const Case cases[] = {
        {1, "USB\\VID_1209&PID_0001&REV_"},
        {2, "USB\\VID_1209&PID_0002&REV_"},
        {3, "USB\\VID_1209&PID_0003&REV_"},
        {4, "USB\\VID_1209&PID_0004&REV_"},
        {9, "USB\\VID_1209&PID_0009&REV_"},
        {10, "USB\\VID_1209&PID_000A&REV_"},
        {11, "USB\\VID_1209&PID_000B&REV_"},
        {12, "USB\\VID_1209&PID_000C&REV_"},
        {13, "USB\\VID_1209&PID_000D&REV_"},
        {14, "USB\\VID_1209&PID_000E&REV_"},
        {0, nullptr},
        {5, nullptr},
        {8, nullptr},
        {15, nullptr},
        {-1, nullptr},
    };
    if (kVid != 0x1209 || kTarget != 0x000E)
        GTEST_SKIP() << "built with other USB IDs";
    for (const Case& c : cases)
    {
        const char* prefix = firmwarePrefix(c.type);
        if (c.prefix == nullptr)
            EXPECT_EQ(prefix, nullptr) << c.type;
        else
            EXPECT_STREQ(prefix, c.prefix) << c.type;
    }
}

TEST(FirmwareVersion, RevisionsOfPresentDeviceNodes)
{
    const std::uint16_t orb = static_cast<std::uint16_t>(tav::usb::productIdOfType(1));
    struct Case
    {
        const char* what;
        int type;
        std::vector<DeviceNode> nodes;
        int count;
        std::vector<int> versions; // the whole array afterwards
        int stored;
    };
    const Case cases[] = {
        {"one controller with its interfaces", 14, usbDevice(kTarget, 0x0102), 1, {102}, 1},
        {"a node that is not present is skipped",
         14,
         join({usbDevice(kTarget, 0x0200, false), usbDevice(kTarget, 0x0102)}),
         1,
         {102},
         1},
        {"two controllers, count 1: the first in walk order",
         14,
         join({usbDevice(kTarget, 0x0102), usbDevice(kTarget, 0x0300)}),
         1,
         {102},
         1},
        {"two controllers, count 2",
         14,
         join({usbDevice(kTarget, 0x0102), usbDevice(kTarget, 0x0300)}),
         2,
         {102, 300},
         2},
        {"fewer devices than count: the rest stays 0",
         14,
         usbDevice(kTarget, 0x0102),
         3,
         {102, 0, 0},
         1},
        {"count 0 stores nothing", 14, usbDevice(kTarget, 0x0102), 0, {-7, -7}, 0},
        {"negative count stores nothing", 14, usbDevice(kTarget, 0x0102), -1, {-7, -7}, 0},
        {"revision 1A00 reads as 1", 14, usbDevice(kTarget, 0x1A00), 1, {1}, 1},
        {"revision F000 reads as 0", 14, usbDevice(kTarget, 0xF000), 1, {0}, 1},
        {"another model's device adds nothing", 14, usbDevice(orb, 0x0500), 1, {0}, 0},
        {"the other model's own row",
         1,
         join({usbDevice(orb, 0x0500), usbDevice(kTarget, 0x0102)}),
         1,
         {500},
         1},
        {"unknown type zeroes the array", 5, usbDevice(kTarget, 0x0102), 2, {0, 0}, 0},
        {"no nodes", 14, {}, 1, {0}, 0},
        {"IDs are upper-cased before matching",
         14,
         {rawNode({"usb\\vid_1209&pid_000e&rev_0102"})},
         1,
         {102},
         1},
        {"more text after the revision never matches",
         14,
         {rawNode({"USB\\VID_1209&PID_000E&REV_01020"})},
         1,
         {0},
         0},
        {"the list ends at an empty ID",
         14,
         {rawNode({"USB\\VID_1209&PID_000E", "", "USB\\VID_1209&PID_000E&REV_0102"})},
         1,
         {0},
         0},
        {"an empty first ID means no IDs",
         14,
         {rawNode({"", "USB\\VID_1209&PID_000E&REV_0102"})},
         1,
         {0},
         0},
        {"a later ID of a node can match",
         14,
         {rawNode({"USB\\VID_1209&PID_000E&REV_0102&MI_00", "USB\\VID_1209&PID_000E&REV_0042"})},
         1,
         {42},
         1},
    };
    if (kVid != 0x1209 || kTarget != 0x000E)
        GTEST_SKIP() << "built with other USB IDs";
    for (const Case& c : cases)
    {
        std::vector<int> versions(c.versions.size(), -7);
        int walks = 0;
        const int stored = getFirmwareVersion(c.type, versions.data(), c.count,
                                              [&](std::vector<DeviceNode>& out)
                                              {
                                                  ++walks;
                                                  out = c.nodes;
                                                  return true;
                                              });
        EXPECT_EQ(versions, c.versions) << c.what;
        EXPECT_EQ(stored, c.stored) << c.what;
        EXPECT_LE(walks, 1) << c.what;
    }
}

TEST(FirmwareVersion, PartialWalkStillCounts)
{
    int version = -1;
    getFirmwareVersion(tav::usb::kTargetDeviceType, &version, 1,
                       [](std::vector<DeviceNode>& out)
                       {
                           out = usbDevice(kTarget, 0x0102);
                           return false; // another source could not be asked
                       });
    EXPECT_EQ(version, 102);
}

// --- device instance key names ----------------------------------------------

const char16_t* const kWavePath =
    u"\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a3b4c5d&0&0000#{6994ad04-93ef-11d0-a3cc-"
    u"00a0c9223196}\\global";
const char* const kOrbKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0001&MI_08\\7&"
                            "2A3B4C5D&0&0008";

TEST(InstanceKeyName, FromWaveOutInterfacePaths)
{
    if (!defaultTokens())
        GTEST_SKIP() << "built with other product tokens";
    const std::u16string longest = u"\\\\?\\usb#pid_0001#" + std::u16string(241, u'a') + u"#";
    struct Case
    {
        const char* what;
        std::u16string path;
        std::string key; // empty: no key
    };
    const Case cases[] = {
        {"ORB-5500 path", kWavePath, kOrbKey},
        {"VEX-210 path", u"\\\\?\\usb#vid_1209&pid_0003&mi_01#6&1&0&1#{x}",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0003&MI_08\\6&1&0&8"},
        {"ORB-5500 token wins even when the VEX-210 one comes first",
         u"\\\\?\\usb#pid_0003&pid_0001#a#b#c",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0003&PID_0008\\8"},
        {"every unit from 0x60 up is lowered by 0x20", u"\\\\?\\usb#pid_0001`x#7&{\u00e9}~z#",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0001@8\\7&[\u00c9]^8"},
        {"the token's own last character can become the first '8'", u"\\\\?\\usb#pid_0001#a#",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0008\\8"},
        {"adjacent '#': the first one is the second '8'", u"\\\\?\\usb#pid_0001x##rest",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_000188"},
        {"259 units are taken", longest,
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0008\\" + std::string(240, 'A') + "8"},
        {"260 units are refused, not cut",
         u"\\\\?\\usb#pid_0001#" + std::u16string(242, u'a') + u"#", ""},
        {"no token", u"\\\\?\\usb#vid_1209&pid_000e&mi_00#7&1&0&0#{x}", ""},
        {"one '#' after the token", u"\\\\?\\usb#vid_1209&pid_0001&mi_00#7&1&0&0", ""},
        {"no '#' after the token", u"\\\\?\\usb#vid_1209&pid_0001", ""},
        {"unpaired surrogate in the key", u"\\\\?\\usb#pid_0001#\xdc00x#", ""},
        {"empty", u"", ""},
    };
    ASSERT_EQ(longest.size(), 259u);
    for (const Case& c : cases)
    {
        std::string key = "junk";
        EXPECT_EQ(audioInstanceKeyName(c.path, key), !c.key.empty()) << c.what;
        EXPECT_EQ(key, c.key) << c.what;
    }
}

TEST(InstanceKeyName, FromAsioRegistryValues)
{
    if (!defaultTokens())
        GTEST_SKIP() << "built with other product tokens";
    const std::string narrowWave =
        "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a3b4c5d&0&0000#{6994ad04-93ef-11d0-a3cc-"
        "00a0c9223196}\\global";
    struct Case
    {
        const char* what;
        int type;
        std::string value;
        std::string key; // empty: no key
    };
    const Case cases[] = {
        {"ORB-5500 value", 1, narrowWave, kOrbKey},
        {"VEX-210 value", 3, "\\\\?\\usb#vid_1209&pid_0003&mi_01#6&1&0&1#{x}",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0003&MI_08\\6&1&0&8"},
        {"only the type's own token counts", 3, narrowWave, ""},
        {"only bytes 0x60 to 0x7F are lowered", 1, "\\\\?\\usb#pid_0001`x#7&{\xc3\xa9}~z#",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0001@8\\7&[\xc3\xa9]^8"},
        {"259 bytes are taken", 1, "\\\\?\\usb#pid_0001#" + std::string(241, 'a') + "#",
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\PID_0008\\" + std::string(240, 'A') + "8"},
        {"260 bytes are refused", 1, "\\\\?\\usb#pid_0001#" + std::string(242, 'a') + "#", ""},
        {"one '#' after the token", 1, "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&1", ""},
        {"type 14 has no token", 14, "\\\\?\\usb#vid_1209&pid_000e&mi_00#7&1#x", ""},
        {"type 2 has no ASIO entry", 2, narrowWave, ""},
    };
    for (const Case& c : cases)
    {
        std::string key = "junk";
        EXPECT_EQ(asioInstanceKeyName(c.value.c_str(), c.type, key), !c.key.empty()) << c.what;
        EXPECT_EQ(key, c.key) << c.what;
    }
}

// --- DirectSound GUIDs of a HID number ------------------------------------------

TEST(DirectSoundGuid, CopiesTheEntrysGuidsAfterARefresh)
{
    struct Case
    {
        const char* what;
        int hidNo;
        bool primaryGiven;
        bool secondaryGiven;
        std::uint8_t primary;
        std::uint8_t secondary;
        int result;
        int refreshes;
    };
    const Case cases[] = {
        {"both GUIDs", 0, true, true, 0xA, 0xB, 1, 1},
        {"primary only", 0, true, false, 0xA, 0, 1, 1},
        {"null primary leaves both zero", 0, false, true, 0, 0, 1, 1},
        {"neither given", 0, false, false, 0, 0, 1, 1},
        {"entry without secondary", 1, true, true, 0xC, 0, 0, 1},
        {"HID number outside the list", 2, true, true, 0, 0, 0, 1},
        {"HID number above 127", 128, true, true, 0, 0, 0, 0},
        {"negative HID number", -1, true, true, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        TestDeviceList list({{1, kHidPath}, {1, kHidPath}});
        list.audio[0].primaryGuid = guidOf(0xA);
        list.audio[0].secondaryGuid = guidOf(0xB);
        list.audio[0].repeated = 1;
        list.audio[1].primaryGuid = guidOf(0xC);
        Guid primary = guidOf(0x55);
        Guid secondary = guidOf(0x55);
        const int result =
            getDirectSoundGuid(c.hidNo, c.primaryGiven ? &primary : nullptr,
                               c.secondaryGiven ? &secondary : nullptr, list.refresher());
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(list.refreshes, c.refreshes) << c.what;
        if (c.primaryGiven)
        {
            EXPECT_EQ(primary, guidOf(c.primary)) << c.what;
        }
        if (c.secondaryGiven)
        {
            EXPECT_EQ(secondary, guidOf(c.secondary)) << c.what;
        }
    }
}

} // namespace
