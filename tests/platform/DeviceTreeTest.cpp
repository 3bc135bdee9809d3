// The device tree's pure core: hardware IDs rendered from numbers and read
// back, and the walk over sources. The udev source is tested under umockdev
// (tests/platform/linux/HidTransportTest.cpp), the SetupAPI source in
// tests/platform/windows/HidTransportTest.cpp.

#include "platform/DeviceTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{

using namespace tav::platform::devtree;

TEST(DeviceTreeIds, RenderedAsWindowsHardwareIds)
{
    struct Case
    {
        const char* what;
        UsbNode node;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"device node",
         {0x1209, 0x000E, 0x0102, -1, true, ""},
         {"USB\\VID_1209&PID_000E&REV_0102", "USB\\VID_1209&PID_000E"}},
        {"hex digits upper case, zero-padded",
         {0x00ab, 0x0c0d, 0x1a00, -1, true, ""},
         {"USB\\VID_00AB&PID_0C0D&REV_1A00", "USB\\VID_00AB&PID_0C0D"}},
        {"extremes",
         {0xFFFF, 0x0000, 0xFFFF, -1, true, ""},
         {"USB\\VID_FFFF&PID_0000&REV_FFFF", "USB\\VID_FFFF&PID_0000"}},
        {"interface 0",
         {0x1209, 0x000E, 0x0102, 0, true, ""},
         {"USB\\VID_1209&PID_000E&REV_0102&MI_00", "USB\\VID_1209&PID_000E&MI_00"}},
        {"interface number in hex",
         {0x1209, 0x000E, 0x0102, 0x1f, true, ""},
         {"USB\\VID_1209&PID_000E&REV_0102&MI_1F", "USB\\VID_1209&PID_000E&MI_1F"}},
        {"interface 255",
         {0x1209, 0x000E, 0x0102, 255, true, ""},
         {"USB\\VID_1209&PID_000E&REV_0102&MI_FF", "USB\\VID_1209&PID_000E&MI_FF"}},
        {"out-of-range interface counts as device",
         {0x1209, 0x000E, 0x0102, 256, true, ""},
         {"USB\\VID_1209&PID_000E&REV_0102", "USB\\VID_1209&PID_000E"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hardwareIds(c.node), c.ids) << c.what;
}

TEST(DeviceTreeIds, RenderNodeKeepsPresenceAndLocation)
{
    const DeviceNode gone = renderNode({0x1209, 0x000E, 0x0100, -1, false, "emu:port-1"});
    EXPECT_FALSE(gone.present);
    EXPECT_EQ(gone.location, "emu:port-1");
    EXPECT_EQ(gone.hardwareIds.front(), "USB\\VID_1209&PID_000E&REV_0100");
}

// The most specific hardware ID of a node as the system spells it: the USB
// bus driver's form USB\VID_v&PID_p&REV_r, &MI_nn on an interface node of a
// composite device (Microsoft, "Standard USB Identifiers").
TEST(DeviceTreeIds, ReadBackFromTheirText)
{
    struct Case
    {
        const char* id;
        bool ok;
        UsbNode node; // present and location stay at their defaults
    };
    const Case cases[] = {
        {"USB\\VID_1209&PID_000E&REV_0102", true, {0x1209, 0x000E, 0x0102, -1, true, ""}},
        {"USB\\VID_1209&PID_000E&REV_0102&MI_00", true, {0x1209, 0x000E, 0x0102, 0, true, ""}},
        {"USB\\VID_1209&PID_000E&REV_0102&MI_FF", true, {0x1209, 0x000E, 0x0102, 255, true, ""}},
        {"usb\\vid_00ab&pid_0c0d&rev_1a00&mi_1f", true, {0x00AB, 0x0C0D, 0x1A00, 0x1F, true, ""}},
        {"USB\\VID_1209&PID_000E", false, {}},
        {"USB\\VID_1209&PID_000E&MI_00", false, {}},
        {"USB\\ROOT_HUB30&VID8086&PID9D2F&REV0021", false, {}},
        {"HID\\VID_1209&PID_000E&REV_0102&MI_00", false, {}},
        {"USB\\VID_1209&PID_000E&REV_0102&MI_00&Col01", false, {}},
        {"USB\\VID_1209&PID_000E&REV_010", false, {}},
        {"USB\\VID_12G9&PID_000E&REV_0102", false, {}},
        {"USB\\VID_1209&PID_000E&REV_0102&MI_0", false, {}},
        {"USB\\VID_1209&PID_000E&REV_0102&MI_0G", false, {}},
        {"USB\\VID_1209&PID_000E&REV_0102x", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases)
    {
        UsbNode got{0x1111, 0x2222, 0x3333, 7, false, "untouched"};
        const UsbNode before = got;
        EXPECT_EQ(parseUsbHardwareId(c.id, got), c.ok) << c.id;
        const UsbNode& want = c.ok ? c.node : before;
        EXPECT_EQ(got.vendorId, want.vendorId) << c.id;
        EXPECT_EQ(got.productId, want.productId) << c.id;
        EXPECT_EQ(got.revision, want.revision) << c.id;
        EXPECT_EQ(got.interfaceNumber, want.interfaceNumber) << c.id;
        EXPECT_EQ(got.present, want.present) << c.id;
        EXPECT_EQ(got.location, want.location) << c.id;
    }
}

NodeSource fixed(std::vector<UsbNode> nodes)
{
    return [nodes](std::vector<UsbNode>& out, std::string*)
    {
        out = nodes;
        return true;
    };
}

NodeSource failing(const char* reason)
{
    return [reason](std::vector<UsbNode>& out, std::string* error)
    {
        out.push_back({0x1209, 0x0001, 0x0001, -1, true, "must not be used"});
        if (error)
            *error = reason;
        return false;
    };
}

std::vector<std::string> firstIds(const std::vector<DeviceNode>& nodes)
{
    std::vector<std::string> ids;
    for (const DeviceNode& n : nodes)
        ids.push_back(n.hardwareIds.front());
    return ids;
}

TEST(DeviceTreeWalk, SourcesInOrderAndAFailingOneAddsNothing)
{
    std::vector<DeviceNode> out{renderNode({})}; // replaced, not appended to
    std::string error;
    const bool complete = collectNodes(
        {fixed({{0x1209, 0x000E, 0x0102, -1, true, "a"}, {0x1209, 0x000E, 0x0102, 0, true, "a:0"}}),
         failing("bus unreadable"), fixed({{0x1209, 0x0003, 0x0200, -1, false, "b"}})},
        out, &error);
    EXPECT_FALSE(complete);
    EXPECT_EQ(error, "bus unreadable");
    EXPECT_EQ(firstIds(out), (std::vector<std::string>{"USB\\VID_1209&PID_000E&REV_0102",
                                                       "USB\\VID_1209&PID_000E&REV_0102&MI_00",
                                                       "USB\\VID_1209&PID_0003&REV_0200"}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].present);
    EXPECT_FALSE(out[2].present);

    EXPECT_TRUE(collectNodes({fixed({})}, out, &error));
    EXPECT_TRUE(out.empty());
}

TEST(DeviceTreeWalk, ReasonsOfSeveralFailuresAreKept)
{
    std::vector<DeviceNode> out;
    std::string error;
    EXPECT_FALSE(collectNodes({failing("first"), NodeSource(), failing("second")}, out, &error));
    EXPECT_TRUE(out.empty());
    EXPECT_NE(error.find("first"), std::string::npos);
    EXPECT_NE(error.find("second"), std::string::npos);
}

// The registered sources come after the system's own nodes, whatever this
// machine has plugged in, so only the tail of the walk is looked at.
TEST(DeviceTreeRegistry, RegisteredSourcesFollowTheSystemNodes)
{
    const UsbNode a{0x1209, 0x000E, 0x0102, -1, true, "registry-test-a"};
    const UsbNode b{0x1209, 0x000E, 0x0102, 0, false, "registry-test-b"};
    const int first = addNodeSource(fixed({a}));
    const int second = addNodeSource(fixed({b}));
    EXPECT_NE(first, second);

    std::vector<DeviceNode> out;
    walkDeviceTree(out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2].location, "registry-test-a");
    EXPECT_EQ(out.back().location, "registry-test-b");
    EXPECT_EQ(out.back().hardwareIds, hardwareIds(b));
    EXPECT_FALSE(out.back().present);

    removeNodeSource(first);
    removeNodeSource(first); // unknown ids are ignored
    walkDeviceTree(out);
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const DeviceNode& n) { return n.location == "registry-test-a"; }),
              0);
    EXPECT_EQ(out.back().location, "registry-test-b");
    removeNodeSource(second);
}

// A source that is removed while a walk runs on another thread is not called
// once removeNodeSource has returned: what it refers to may then be freed.
TEST(DeviceTreeRegistry, RemovedSourceIsNeverCalledAgain)
{
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    const int id = addNodeSource(
        [&](std::vector<UsbNode>& out, std::string*)
        {
            if (removed.load())
                calledAfterRemoval = true;
            out.clear();
            return true;
        });
    std::atomic<bool> stop{false};
    std::thread walker(
        [&]
        {
            std::vector<DeviceNode> out;
            while (!stop.load())
                walkDeviceTree(out);
        });
    std::vector<DeviceNode> out;
    walkDeviceTree(out);
    removeNodeSource(id);
    removed = true;
    walkDeviceTree(out);
    stop = true;
    walker.join();
    EXPECT_FALSE(calledAfterRemoval.load());
}

} // namespace
