// The device library's version, driver, audio-endpoint and ASIO queries
// against device trees, registries, driver files and audio devices laid out
// by each test.

#include "hidport/Queries.h"
#include "platform/Registry.h"
#include "platform/UsbIds.h"
#include "tests/platform/WinsysTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

namespace
{

using namespace tav::hidport;
using tav::platform::devtree::DeviceNode;
using tav::platform::devtree::renderNode;
using tav::platform::devtree::UsbNode;
using tav::platform::winver::WindowsVersionInfo;
using tav::testing::WinsysFixture;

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

// A USB device with its device node and `interfaces` interface nodes.
std::vector<DeviceNode> usbDevice(std::uint16_t pid, std::uint16_t revision, bool present = true,
                                  int interfaces = 2)
{
    std::vector<DeviceNode> nodes{renderNode(UsbNode{kVid, pid, revision, -1, present, ""})};
    for (int i = 0; i < interfaces; ++i)
        nodes.push_back(renderNode(UsbNode{kVid, pid, revision, i, present, ""}));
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

// --- driver versions -------------------------------------------------------

class DriverVersionTest : public WinsysFixture
{
protected:
    // Lays out one driver file below the Windows directory; a version of
    // "-" gives a file without version information.
    void driverFile(const std::string& relative, const std::string& version,
                    const char* language = "040904B0")
    {
        write("win/" + relative, "driver");
        if (version != "-")
            write("win/" + relative + ".version", std::string("\\StringFileInfo\\") + language +
                                                      "\\ProductVersion=" + version + "\n");
    }
};

const char* const kCdc = "System32/Drivers/ORBCdc.sys";
const char* const kAudio = "System32/Drivers/ORBAudio.sys";
const char* const kMidi = "System32/Drivers/KLMTMidi.sys";
const char* const kOrbAsio = "System32/ORB-5500_Asio.dll";
const char* const kVexAsio = "System32/VEX-210_Asio.dll";

TEST_F(DriverVersionTest, InstalledSetsAndTheirVersion)
{
    const char* const win2000 = "2 5 0 Service Pack 4";
    const char* const xp = "2 5 1 Service Pack 2";
    struct Case
    {
        const char* what;
        const char* windows; // null: the version query fails
        int type;
        std::map<std::string, std::string> files; // relative path -> version
        const char* version;
        int installed;
    };
    const std::map<std::string, std::string> orbSet = {
        {kCdc, "2.1.0"}, {kAudio, "2.1.0"}, {kMidi, "2.1.0"}, {kOrbAsio, "2.1.0"}};
    auto orbWith = [&](const char* file, const char* version)
    {
        auto set = orbSet;
        if (version)
            set[file] = version;
        else
            set.erase(file);
        return set;
    };
    const Case cases[] = {
        {"type 1, XP, all equal", xp, 1, orbSet, "2.1.0", 1},
        {"type 1, 2000, all equal", win2000, 1, orbSet, "2.1.0", 1},
        {"type 2 shares the set", xp, 2, orbSet, "2.1.0", 1},
        {"type 2, 2000, all equal", win2000, 2, orbSet, "2.1.0", 1},
        {"type 1, XP, Cdc and ASIO differ", xp, 1, orbWith(kOrbAsio, "2.0.0"), "", 1},
        {"type 1, 2000, Cdc and ASIO differ", win2000, 1, orbWith(kOrbAsio, "2.0.0"), "", 1},
        {"type 1, XP, audio differs", xp, 1, orbWith(kAudio, "2.0.9"), "", 1},
        {"type 1, the MIDI version is not compared", xp, 1, orbWith(kMidi, "9.9"), "2.1.0", 1},
        {"type 1, XP, no MIDI driver", xp, 1, orbWith(kMidi, nullptr), "2.1.0", 1},
        {"type 1, 2000, no MIDI driver", win2000, 1, orbWith(kMidi, nullptr), "", 0},
        {"type 1, 2000, no MIDI driver, parts differ",
         win2000,
         1,
         {{kCdc, "2.1.0"}, {kAudio, "2.1.0"}, {kOrbAsio, "2.0.0"}},
         "",
         0},
        {"type 1, version query fails, no MIDI driver", nullptr, 1, orbWith(kMidi, nullptr),
         "2.1.0", 1},
        {"type 1, XP, no ASIO driver", xp, 1, orbWith(kOrbAsio, nullptr), "", 0},
        {"type 1, XP, no Cdc driver", xp, 1, orbWith(kCdc, nullptr), "", 0},
        {"type 1, Cdc without version information", xp, 1, orbWith(kCdc, "-"), "", 0},
        {"type 1, nothing installed", xp, 1, {}, "", 0},
        {"type 3, 2000, ASIO only", win2000, 3, {{kVexAsio, "3.0.1"}}, "", 0},
        {"type 3, XP, ASIO only", xp, 3, {{kVexAsio, "3.0.1"}}, "3.0.1", 1},
        {"type 3, 2000, ASIO and MIDI",
         win2000,
         3,
         {{kVexAsio, "3.0.1"}, {kMidi, "1.0"}},
         "3.0.1",
         1},
        {"type 3, 2000, MIDI without version",
         win2000,
         3,
         {{kVexAsio, "3.0.1"}, {kMidi, "-"}},
         "",
         0},
        {"type 3, XP, no ASIO driver", xp, 3, {{kMidi, "1.0"}}, "", 0},
        {"type 3 ignores the other set", xp, 3, orbSet, "", 0},
        {"type 1 ignores the other set", xp, 1, {{kVexAsio, "3.0.1"}, {kMidi, "1.0"}}, "", 0},
        {"type 14 has no driver set", xp, 14, orbSet, "", 0},
    };
    for (const Case& c : cases)
    {
        std::filesystem::remove_all(root() / "win");
        makeDir("win");
        for (const auto& [file, version] : c.files)
            driverFile(file, version);
        setEnv("TAV_WINDOWS_DIR", (root() / "win").string());
        if (c.windows)
            setEnv("TAV_WINDOWS_VERSION", c.windows);
        else
            ::unsetenv("TAV_WINDOWS_VERSION");

        char version[256];
        std::memset(version, 'x', sizeof version);
        EXPECT_EQ(getDriverVersion(c.type, version), c.installed) << c.what;
        EXPECT_STREQ(version, c.version) << c.what;
    }
}

TEST_F(DriverVersionTest, ProductVersionFromEitherStringTable)
{
    driverFile("a.dll", "1.2.3");
    driverFile("neutral.dll", "4.5.6", "04090000");
    driverFile("german.dll", "7.8.9", "040704B0");
    driverFile("long.dll", std::string(300, '9'));
    write("win/both.dll", "x");
    write("win/both.dll.version", "\\StringFileInfo\\04090000\\ProductVersion=neutral\n"
                                  "\\StringFileInfo\\040904B0\\ProductVersion=unicode\n");
    write("win/orphan.dll.version", "\\StringFileInfo\\040904B0\\ProductVersion=1\n");

    const std::string win = (root() / "win").string();
    struct Case
    {
        const char* file;
        std::string version;
    };
    const Case cases[] = {
        {"a.dll", "1.2.3"},
        {"neutral.dll", "4.5.6"},
        {"both.dll", "unicode"},
        {"german.dll", ""},
        {"long.dll", std::string(255, '9')},
        {"orphan.dll", ""},
        {"missing.dll", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readProductVersion((win + "\\" + c.file).c_str()), c.version) << c.file;
}

// --- device instance key names ----------------------------------------------

const char16_t* const kWavePath =
    u"\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a3b4c5d&0&0000#{6994ad04-93ef-11d0-a3cc-"
    u"00a0c9223196}\\global";
const char* const kOrbKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0001&MI_08\\7&"
                            "2A3B4C5D&0&0008";

bool defaultTokens()
{
    return std::strcmp(tav::usb::kOrb5500ProductToken, "PID_0001") == 0 &&
           std::strcmp(tav::usb::kVex210ProductToken, "PID_0003") == 0;
}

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

// --- the device list the audio queries work on --------------------------------

struct TestDeviceList
{
    std::vector<std::string> paths;
    std::vector<int> types;
    std::vector<AudioFields> audio;
    int refreshes = 0;

    TestDeviceList(std::vector<std::pair<int, std::string>> entries)
    {
        for (auto& [type, path] : entries)
        {
            types.push_back(type);
            paths.push_back(std::move(path));
        }
        audio.resize(types.size());
    }

    std::vector<DeviceEntryView> view()
    {
        std::vector<DeviceEntryView> v;
        for (std::size_t i = 0; i < types.size(); ++i)
            v.push_back({paths[i].empty() ? nullptr : paths[i].c_str(), types[i], &audio[i]});
        return v;
    }

    DeviceListRefresh refresher()
    {
        return [this]
        {
            ++refreshes;
            return view();
        };
    }
};

Guid guidOf(std::uint8_t first)
{
    Guid g;
    g.bytes[0] = first;
    return g;
}

// "{0000000n-0000-...}" stores n in the first byte (little-endian group).
std::string guidText(std::uint8_t first)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-0000-0000-0000-000000000000}", first);
    return text;
}

const char* const kPrefix = "8&1f2e3d4c&0";
const std::string kHidPath =
    std::string("\\\\?\\hid#vid_1209&pid_0001&mi_03#") + kPrefix + "&0000#{4d1e55b2-f16f-11cf}";
const std::string kWaveText =
    "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a3b4c5d&0&0000#{6994ad04-93ef-11d0-a3cc-"
    "00a0c9223196}\\global";
const char* const kInstanceKey =
    "SYSTEM/CurrentControlSet/Enum/USB/VID_1209&PID_0001&MI_08/7&2A3B4C5D&0&0008";

std::string dsound(std::uint8_t guid, const std::string& description)
{
    return "dsound\t" + (guid ? guidText(guid) : std::string("-")) + "\t" + description +
           "\torbaudio.sys";
}

std::string waveout(const std::string& name, const std::string& path = kWaveText)
{
    return "waveout\t" + name + "\t" + path;
}

// --- audio association -------------------------------------------------------

class AudioAssociationTest : public WinsysFixture
{
};

TEST_F(AudioAssociationTest, DirectSoundDevicesLandInTheirHidEntries)
{
    if (!defaultTokens())
        GTEST_SKIP() << "built with other product tokens";
    const std::vector<std::string> waves = {waveout("ORB-5500 Audio"), waveout("ORB-5500 Out 3-4"),
                                            waveout("ORB-5500 Third")};
    auto with = [&](std::vector<std::string> ds)
    {
        std::vector<std::string> lines = waves;
        lines.insert(lines.end(), ds.begin(), ds.end());
        return lines;
    };
    struct Expected
    {
        std::uint8_t primary;
        const char* primaryDescription;
        std::uint8_t secondary;
        const char* secondaryDescription;
        int repeated;
    };
    const Expected none{0, "", 0, "", 0};
    struct Case
    {
        const char* what;
        const char* windows;
        std::vector<std::string> audio;
        std::optional<std::string> parentIdPrefix;
        Expected matching; // entries whose path has the prefix and whose type is at least 1
    };
    const char* const xp = "2 5 1 Service Pack 2";
    const Case cases[] = {
        {"first device goes to primary",
         xp,
         with({dsound(0xA, "ORB-5500 Audio")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0, "", 0}},
        {"Windows 2000 associates too",
         "2 5 0 Service Pack 4",
         with({dsound(0xA, "ORB-5500 Audio")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0, "", 0}},
        {"later NT versions associate too",
         "2 6 1",
         with({dsound(0xA, "ORB-5500 Audio")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0, "", 0}},
        {"another description goes to secondary",
         xp,
         with({dsound(0xA, "ORB-5500 Audio"), dsound(0xB, "ORB-5500 Out 3-4")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0xB, "ORB-5500 Out 3-4", 0}},
        {"the primary description again sets repeated",
         xp,
         with({dsound(0xA, "ORB-5500 Audio"), dsound(0xE, "ORB-5500 Audio")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0, "", 1}},
        {"the secondary description again sets repeated",
         xp,
         with({dsound(0xA, "ORB-5500 Audio"), dsound(0xB, "ORB-5500 Out 3-4"),
               dsound(0xE, "ORB-5500 Out 3-4")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0xB, "ORB-5500 Out 3-4", 1}},
        {"a third description is left out",
         xp,
         with({dsound(0xA, "ORB-5500 Audio"), dsound(0xB, "ORB-5500 Out 3-4"),
               dsound(0xC, "ORB-5500 Third")}),
         kPrefix,
         {0xA, "ORB-5500 Audio", 0xB, "ORB-5500 Out 3-4", 0}},
        {"a device without GUID is passed over",
         xp,
         with({dsound(0, "ORB-5500 Audio"), dsound(0xB, "ORB-5500 Out 3-4")}),
         kPrefix,
         {0xB, "ORB-5500 Out 3-4", 0, "", 0}},
        {"no waveOut device of that name", xp, with({dsound(0xA, "Speakers")}), kPrefix, none},
        {"names must match exactly", xp, with({dsound(0xA, "ORB-5500 audio")}), kPrefix, none},
        {"waveOut path of another model",
         xp,
         {waveout("ORB-5500 Audio", "\\\\?\\usb#vid_1209&pid_000e&mi_00#7&2a3b4c5d&0&0000#{x}"),
          dsound(0xA, "ORB-5500 Audio")},
         kPrefix,
         none},
        {"no ParentIdPrefix", xp, with({dsound(0xA, "ORB-5500 Audio")}), std::nullopt, none},
        {"empty ParentIdPrefix", xp, with({dsound(0xA, "ORB-5500 Audio")}), std::string(), none},
        {"ParentIdPrefix of another device", xp, with({dsound(0xA, "ORB-5500 Audio")}),
         std::string("8&99&0"), none},
        {"Windows ME does not associate", "1 4 90", with({dsound(0xA, "ORB-5500 Audio")}), kPrefix,
         none},
        {"NT 4 does not associate", "2 4 0 Service Pack 6", with({dsound(0xA, "ORB-5500 Audio")}),
         kPrefix, none},
        {"no association when the version query fails", nullptr,
         with({dsound(0xA, "ORB-5500 Audio")}), kPrefix, none},
        {"no audio devices", xp, {}, kPrefix, none},
    };
    const std::string otherPath = "\\\\?\\hid#vid_1209&pid_0001&mi_03#8&55&0&0000#{x}";
    for (const Case& c : cases)
    {
        std::filesystem::remove_all(root() / "registry");
        ::unsetenv("TAV_REGISTRY_ROOT");
        if (c.parentIdPrefix)
            registryValue("HKEY_LOCAL_MACHINE", kInstanceKey, "ParentIdPrefix", *c.parentIdPrefix);
        audioDevices(c.audio);
        if (c.windows)
            setEnv("TAV_WINDOWS_VERSION", c.windows);
        else
            ::unsetenv("TAV_WINDOWS_VERSION");

        TestDeviceList list({{1, kHidPath},
                             {14, kHidPath},
                             {1, otherPath},
                             {-1, kHidPath},
                             {0, kHidPath},
                             {1, ""}});
        for (AudioFields& a : list.audio)
        {
            // What a previous run left behind must go.
            a.primaryGuid = guidOf(0x77);
            a.secondaryGuid = guidOf(0x78);
            a.repeated = 1;
            std::strcpy(a.primaryDescription, "old");
            std::strcpy(a.secondaryDescription, "old");
        }
        runAudioAssociation(list.view());

        for (std::size_t i = 0; i < list.audio.size(); ++i)
        {
            const AudioFields& a = list.audio[i];
            const Expected& e = i < 2 ? c.matching : none;
            const std::string where = std::string(c.what) + ", entry " + std::to_string(i);
            EXPECT_EQ(a.primaryGuid, guidOf(e.primary)) << where;
            EXPECT_STREQ(a.primaryDescription, e.primaryDescription) << where;
            EXPECT_EQ(a.secondaryGuid, guidOf(e.secondary)) << where;
            EXPECT_STREQ(a.secondaryDescription, e.secondaryDescription) << where;
            EXPECT_EQ(a.repeated, e.repeated) << where;
        }
    }
}

TEST_F(AudioAssociationTest, OverlongWaveOutPathIsRefused)
{
    if (!defaultTokens())
        GTEST_SKIP() << "built with other product tokens";
    // The same instance key, reached through a path that is longer than 259
    // characters only after the part that the key name keeps.
    registryValue("HKEY_LOCAL_MACHINE", kInstanceKey, "ParentIdPrefix", kPrefix);
    setEnv("TAV_WINDOWS_VERSION", "2 5 1");
    for (const std::size_t tail : {std::size_t{0}, std::size_t{400}})
    {
        audioDevices({waveout("ORB-5500 Audio", kWaveText + std::string(tail, 'x')),
                      dsound(0xA, "ORB-5500 Audio")});
        TestDeviceList list({{1, kHidPath}});
        runAudioAssociation(list.view());
        EXPECT_EQ(list.audio[0].primaryGuid, guidOf(tail == 0 ? 0xA : 0)) << tail;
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

// --- HID number of an ASIO device ------------------------------------------------

class AsioLookupTest : public WinsysFixture
{
};

TEST_F(AsioLookupTest, FindsTheHidNumberOfTheAsioDevice)
{
    if (!defaultTokens())
        GTEST_SKIP() << "built with other product tokens";
    const char* const asioOrb = "SOFTWARE/ORB-5500 ASIO";
    const char* const asioVex = "SOFTWARE/VEX-210 ASIO";
    registryValue("HKEY_CURRENT_USER", asioOrb, "0", kWaveText);
    registryValue("HKEY_CURRENT_USER", asioOrb, "1",
                  "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&77&0&0000#{x}");
    registryValue("HKEY_CURRENT_USER", asioOrb, "2",
                  "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&66&0&0000#{x}");
    registryValue("HKEY_CURRENT_USER", asioOrb, "4",
                  "\\\\?\\usb#vid_1209&pid_0001&mi_00#7&55&0&0000#{x}");
    registryValue("HKEY_CURRENT_USER", asioOrb, "5",
                  "\\\\?\\usb#pid_0001#" + std::string(250, 'a') + "#");
    registryValue("HKEY_CURRENT_USER", asioVex, "3",
                  "\\\\?\\usb#vid_1209&pid_0003&mi_01#6&1&0&1#{x}");
    registryValue("HKEY_CURRENT_USER", asioVex, "5", kWaveText);
    registryValue("HKEY_LOCAL_MACHINE", kInstanceKey, "ParentIdPrefix", kPrefix);
    registryValue("HKEY_LOCAL_MACHINE",
                  "SYSTEM/CurrentControlSet/Enum/USB/VID_1209&PID_0001&MI_08/7&77&0&0008",
                  "ParentIdPrefix", "8&77&0");
    registryValue("HKEY_LOCAL_MACHINE",
                  "SYSTEM/CurrentControlSet/Enum/USB/VID_1209&PID_0001&MI_08/7&55&0&0008",
                  "ParentIdPrefix", "");
    registryValue("HKEY_LOCAL_MACHINE",
                  "SYSTEM/CurrentControlSet/Enum/USB/VID_1209&PID_0003&MI_08/6&1&0&8",
                  "ParentIdPrefix", "9&3&0");

    struct Case
    {
        const char* what;
        int type;
        unsigned asioNumber;
        int hidNo;
        bool readsRegistry;
        int refreshes;
    };
    const Case cases[] = {
        {"ORB-5500, ASIO number 0", 1, 0, 2, true, 1},
        {"ASIO numbers 0 and 1 share a value", 1, 1, 2, true, 1},
        {"VEX-210, ASIO number 7 reads value 3", 3, 7, 3, true, 1},
        {"VEX-210, ASIO number 6 reads value 3", 3, 6, 3, true, 1},
        {"no value of that name", 3, 0, -1, true, 0},
        {"the type must equal, not only the path", 1, 2, -1, true, 1},
        {"instance without ParentIdPrefix", 1, 4, -1, true, 0},
        {"empty ParentIdPrefix", 1, 8, -1, true, 0},
        {"value longer than 259 characters", 1, 10, -1, true, 0},
        {"value without the type's token", 3, 10, -1, true, 0},
        {"type 14 is no ASIO model", 14, 0, -1, false, 0},
        {"type 2 is no ASIO model", 2, 0, -1, false, 0},
        {"type -1 is no ASIO model", -1, 0, -1, false, 0},
        {"high ASIO numbers stay positive", 1, 0xFFFFFFFFu, -1, true, 0},
    };
    for (const Case& c : cases)
    {
        TestDeviceList list({{14, kHidPath},
                             {1, "\\\\?\\hid#vid_1209&pid_0001&mi_03#8&55&0&0000#{x}"},
                             {1, kHidPath},
                             {3, "\\\\?\\hid#vid_1209&pid_0003&mi_02#9&3&0&0000#{x}"},
                             {14, "\\\\?\\hid#vid_1209&pid_000e&mi_03#8&66&0&0000#{x}"},
                             {14, "\\\\?\\hid#vid_1209&pid_000e&mi_03#8&77&0&0000#{x}"}});
        const std::uint64_t before = tav::platform::registry::accessCount();
        EXPECT_EQ(hidNoForAsio(c.type, c.asioNumber, list.refresher()), c.hidNo) << c.what;
        EXPECT_EQ(tav::platform::registry::accessCount() != before, c.readsRegistry) << c.what;
        EXPECT_EQ(list.refreshes, c.refreshes) << c.what;
    }
}

// --- nothing laid out ----------------------------------------------------------

class NothingInstalledTest : public WinsysFixture
{
};

TEST_F(NothingInstalledTest, QueriesAnswerNothingThere)
{
    if (::access("/etc/tav-registry", F_OK) == 0)
        GTEST_SKIP() << "this system has a registry tree at the default root";
    EXPECT_EQ(currentOsClass(), 1);
    for (const int type : {1, 2, 3, 14})
    {
        char version[256] = "junk";
        EXPECT_EQ(getDriverVersion(type, version), 0) << type;
        EXPECT_STREQ(version, "") << type;
    }

    TestDeviceList list({{1, kHidPath}, {3, kHidPath}, {14, kHidPath}});
    for (const int type : {1, 3})
        EXPECT_EQ(hidNoForAsio(type, 0, list.refresher()), -1) << type;
    EXPECT_EQ(list.refreshes, 0);

    // Even on a version that would associate, there are no audio devices.
    setEnv("TAV_WINDOWS_VERSION", "2 5 1 Service Pack 2");
    runAudioAssociation(list.view());
    for (std::size_t i = 0; i < list.audio.size(); ++i)
    {
        Guid primary = guidOf(0x55);
        Guid secondary = guidOf(0x55);
        EXPECT_EQ(getDirectSoundGuid(static_cast<int>(i), &primary, &secondary,
                                     [&] { return list.view(); }),
                  0);
        EXPECT_TRUE(primary.isZero()) << i;
        EXPECT_TRUE(secondary.isZero()) << i;
    }

    int versions[2] = {5, 5};
    getFirmwareVersion(14, versions, 2,
                       [](std::vector<DeviceNode>& out)
                       {
                           out.clear();
                           return true;
                       });
    EXPECT_EQ(versions[0], 0);
    EXPECT_EQ(versions[1], 0);
}

} // namespace
