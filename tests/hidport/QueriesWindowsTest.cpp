// The device library's driver, audio-endpoint and ASIO queries on Windows,
// against the real system: its version, its Windows directory, its registry
// and its audio devices. A system with the drivers of the models installed
// answers otherwise; there the cases that expect nothing skip.

#include "hidport/Queries.h"
#include "platform/FileVersion.h"
#include "platform/Registry.h"
#include "platform/WindowsVersion.h"
#include "tests/hidport/QueriesTestSupport.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace
{

using namespace tav::hidport;
using namespace tav::testing::queries;
namespace registry = tav::platform::registry;

std::string binDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return std::filesystem::path(std::wstring(path, n)).parent_path().u8string();
}

bool driverFilePresent(const char* relative)
{
    return tav::platform::fileversion::canOpenForReading(
        (tav::platform::winver::windowsDirectory() + relative).c_str());
}

bool asioKeyPresent(const char* name)
{
    registry::Key key;
    return registry::openKey(registry::Root::currentUser,
                             (std::string("SOFTWARE\\") + name).c_str(),
                             key) == registry::Status::ok;
}

TEST(QueriesOnWindows, VersionClassOfTheRunningWindows)
{
    // Everything since Vista is class 1: only Windows 2000 changes a result.
    EXPECT_EQ(currentOsClass(), 1);
}

TEST(QueriesOnWindows, ProductVersionOfARealVersionResource)
{
    // The probe carries the device library's own resource (tests/platform).
    const std::string bin = binDirectory();
    EXPECT_EQ(readProductVersion((bin + "\\version_probe_hidport.dll").c_str()), "0.7.1.0");
    EXPECT_EQ(readProductVersion((bin + "\\missing.dll").c_str()), "");
    EXPECT_EQ(readProductVersion(bin.c_str()), "") << "a directory is no file";
}

TEST(QueriesOnWindows, NoDriverSetInstalled)
{
    for (const char* file : {"\\System32\\Drivers\\ORBCdc.sys", "\\System32\\VEX-210_Asio.dll"})
        if (driverFilePresent(file))
            GTEST_SKIP() << "this system has " << file;
    for (const int type : {1, 2, 3, 14})
    {
        char version[256];
        std::memset(version, 'x', sizeof version);
        EXPECT_EQ(getDriverVersion(type, version), 0) << type;
        EXPECT_STREQ(version, "") << type;
    }
}

TEST(QueriesOnWindows, NoAsioDevices)
{
    if (asioKeyPresent("ORB-5500 ASIO") || asioKeyPresent("VEX-210 ASIO"))
        GTEST_SKIP() << "this system has ASIO settings of the models";
    TestDeviceList list({{1, kHidPath}, {3, kHidPath}, {14, kHidPath}});
    for (const int type : {1, 3})
    {
        const std::uint64_t before = registry::accessCount();
        EXPECT_EQ(hidNoForAsio(type, 0, list.refresher()), -1) << type;
        EXPECT_NE(registry::accessCount(), before) << type;
    }
    EXPECT_EQ(list.refreshes, 0) << "no prefix, no refresh";
}

TEST(QueriesOnWindows, AudioAssociationRunsOnTheSystemsDevices)
{
    // A HID path no audio device of this system can share a prefix with.
    const std::string path = "\\\\?\\hid#vid_1209&pid_0001&mi_03#tav-test-no-device&0000#{x}";
    TestDeviceList list({{1, path}, {14, path}});
    for (AudioFields& a : list.audio)
    {
        // What a previous run left behind must go.
        a.primaryGuid = guidOf(0x77);
        a.repeated = 1;
        std::strcpy(a.primaryDescription, "old");
    }
    runAudioAssociation(list.view());
    for (const AudioFields& a : list.audio)
    {
        EXPECT_TRUE(a.primaryGuid.isZero());
        EXPECT_TRUE(a.secondaryGuid.isZero());
        EXPECT_EQ(a.repeated, 0);
        EXPECT_STREQ(a.primaryDescription, "");
    }
}

} // namespace
