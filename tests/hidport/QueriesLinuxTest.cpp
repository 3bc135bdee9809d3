// The device library's driver, audio-endpoint and ASIO queries against
// registries, driver files and audio devices laid out by each test in the
// Linux stand-ins' backing data.

#include "hidport/Queries.h"
#include "platform/Registry.h"
#include "product/UsbIds.h"
#include "tests/hidport/QueriesTestSupport.h"
#include "tests/platform/linux/WinsysTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

namespace
{

using namespace tav::hidport;
using namespace tav::testing::queries;
using tav::platform::devtree::DeviceNode;
using tav::testing::WinsysFixture;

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

// "{0000000n-0000-...}" stores n in the first byte (little-endian group).
std::string guidText(std::uint8_t first)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-0000-0000-0000-000000000000}", first);
    return text;
}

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
