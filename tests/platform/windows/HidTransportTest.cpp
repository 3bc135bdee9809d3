// The Windows HID backend (SetupAPI and hid.dll) and the Windows source of
// the device tree, against the system they run on. What needs a HID device
// uses whichever the system lists, and says so and skips where it lists none
// (Wine's HID stack shows at most its own virtual mouse and keyboard, and no
// USB nodes); what can be checked without one (a successful listing, empty or
// not, a clear failure to open a path that is not there or not a HID device,
// a watch that starts and stops) runs everywhere.

#include "platform/HidTransport.h"
#include "hidformat/HidDescriptor.h"
#include "hidport/Backend.h"
#include "platform/DeviceTree.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using namespace tav::platform;
using namespace tav::platform::hid;

constexpr char kNoDevices[] = "no HID interface on this system";

// A HID interface path of the shape SetupAPI gives, for an interface that
// no system has: the target's vendor ID with an unassigned product ID.
constexpr char kAbsentPath[] =
    "\\\\?\\hid#vid_1209&pid_7ff7&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

std::vector<InterfaceInfo> listed()
{
    std::vector<InterfaceInfo> out;
    std::string error;
    EXPECT_TRUE(makeWindowsHidTransport()->enumerate(out, &error)) << error;
    return out;
}

TEST(WindowsHidEnumeration, SucceedsAndListsByPath)
{
    std::vector<InterfaceInfo> interfaces{InterfaceInfo{"stale", 1, 2, 3, 4}};
    std::string error;
    ASSERT_TRUE(makeWindowsHidTransport()->enumerate(interfaces, &error)) << error;
    // An empty list is an answer: no HID devices, not a failure.
    EXPECT_TRUE(std::none_of(interfaces.begin(), interfaces.end(),
                             [](const InterfaceInfo& i) { return i.path == "stale"; }));
    EXPECT_TRUE(std::is_sorted(interfaces.begin(), interfaces.end(),
                               [](const InterfaceInfo& a, const InterfaceInfo& b)
                               { return a.path < b.path; }));
    for (const InterfaceInfo& i : interfaces)
    {
        EXPECT_FALSE(i.path.empty());
        EXPECT_GE(i.interfaceNumber, -1);
        EXPECT_LE(i.interfaceNumber, 255);
    }
}

TEST(WindowsHidEnumeration, TheSystemTransportIsThisOne)
{
    std::vector<InterfaceInfo> viaSystem;
    std::string error;
    ASSERT_TRUE(systemTransport().enumerate(viaSystem, &error)) << error;
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (const InterfaceInfo& i : viaSystem)
        a.push_back(i.path);
    for (const InterfaceInfo& i : listed())
        b.push_back(i.path);
    EXPECT_EQ(a, b);
}

TEST(WindowsHidOpen, APathThatIsNotThereFailsClearly)
{
    const auto transport = makeWindowsHidTransport();
    struct Case
    {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"absent interface", kAbsentPath},
        {"empty path", ""},
        {"path with a NUL inside", std::string("\\\\?\\hid#vid_1209\0&pid_0001", 26)},
    };
    for (const Case& c : cases)
    {
        for (Access access : {Access::none, Access::read, Access::write})
        {
            std::string error;
            EXPECT_EQ(transport->open(c.path, access, false, &error), nullptr) << c.what;
            EXPECT_NE(error.find("not present"), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find(c.path.substr(0, c.path.find('\0'))), std::string::npos)
                << c.what << ": " << error;
        }
    }
}

// A file is no HID device: CreateFile opens it, the HID class calls that
// describe it fail, and no device is handed out.
TEST(WindowsHidOpen, AFileThatIsNoDeviceIsRefused)
{
    tav::testing::TempDir dir("tav-hidwin");
    const std::string file = dir.file("not-a-device");
    std::ofstream(file) << "not a HID device";
    std::string error;
    EXPECT_EQ(makeWindowsHidTransport()->open(file, Access::none, false, &error), nullptr);
    EXPECT_NE(error.find("HidD_"), std::string::npos) << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
}

TEST(WindowsHidDevice, EveryListedInterfaceDescribesItself)
{
    const std::vector<InterfaceInfo> interfaces = listed();
    if (interfaces.empty())
        GTEST_SKIP() << kNoDevices;
    const auto transport = makeWindowsHidTransport();
    for (const InterfaceInfo& info : interfaces)
    {
        std::string error;
        const auto device = transport->open(info.path, Access::none, false, &error);
        ASSERT_NE(device, nullptr) << info.path << ": " << error;
        Attributes a;
        ASSERT_TRUE(device->attributes(a));
        EXPECT_EQ(a.vendorId, info.vendorId) << info.path;
        EXPECT_EQ(a.productId, info.productId) << info.path;
        HidCollectionInfo records;
        ASSERT_TRUE(device->capabilities(records, &error)) << error;
        EXPECT_EQ(records.inputValues.size(), records.caps.numberInputValueCaps);
        EXPECT_EQ(records.outputValues.size(), records.caps.numberOutputValueCaps);
        std::vector<std::uint8_t> descriptor;
        EXPECT_FALSE(device->reportDescriptor(descriptor, &error));
        // Query-only: no reports either way.
        std::uint8_t buffer[8];
        std::size_t received = 0;
        EXPECT_EQ(device->read(buffer, sizeof buffer, received, 0), ReadStatus::failed);
        EXPECT_EQ(device->write(buffer, sizeof buffer, &error), -1);
    }
}

// The first listed interface with input reports that this user may read.
std::unique_ptr<Device> openReadable(Transport& transport)
{
    for (const InterfaceInfo& info : listed())
    {
        if (auto device = transport.open(info.path, Access::read, false))
            return device;
    }
    return nullptr;
}

TEST(WindowsHidDevice, ACancelEndsAWaitingReadAndTheNextOneAtOnce)
{
    const auto transport = makeWindowsHidTransport();
    const auto device = openReadable(*transport);
    if (!device)
        GTEST_SKIP() << kNoDevices << ", or none this user may read";
    std::uint8_t buffer[4096];
    std::size_t received = 0;
    // Armed before the read: the read returns at once.
    device->cancelRead();
    EXPECT_EQ(device->read(buffer, sizeof buffer, received, -1), ReadStatus::cancelled);
    // A device that sends nothing meanwhile times out; one that sends gives
    // a report. Neither may fail.
    const ReadStatus status = device->read(buffer, sizeof buffer, received, 50);
    EXPECT_TRUE(status == ReadStatus::timedOut || status == ReadStatus::report);
}

TEST(WindowsHidWatch, StartsAndStopsWithoutDevicesComingOrGoing)
{
    std::atomic<int> events{0};
    std::string error;
    auto watch = makeWindowsHidTransport()->watch(
        [&](HotplugEvent, const std::string&) { ++events; }, &error);
    ASSERT_NE(watch, nullptr) << error;
    watch.reset(); // joins the watch's thread
    EXPECT_EQ(events.load(), 0);
}

// The USB nodes the system keeps, present or not, each read back from its
// own hardware IDs.
TEST(WindowsDeviceTree, SystemNodesAreUsbNodes)
{
    std::vector<devtree::UsbNode> nodes;
    std::string error;
    ASSERT_TRUE(devtree::systemUsbNodes(nodes, &error)) << error;
    for (const devtree::UsbNode& node : nodes)
    {
        devtree::UsbNode back;
        EXPECT_TRUE(devtree::parseUsbHardwareId(devtree::hardwareIds(node).front(), back))
            << node.location;
        EXPECT_FALSE(node.location.empty());
    }
}

} // namespace
