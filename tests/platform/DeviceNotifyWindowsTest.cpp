// Device-change registration on Windows. Wine's HID stack has no devices to
// plug in or out, so no arrival or removal can be seen here; the decoding of
// the system's messages is checked by the messaging tests, which send one
// by hand. What is left is registering and unregistering a real window.

#include "platform/DeviceNotify.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace tav::platform;

// The system reports the changes itself: a transport that is never asked.
class UnusedTransport final : public hid::Transport
{
public:
    bool enumerate(std::vector<hid::InterfaceInfo>&, std::string*) override
    {
        ADD_FAILURE() << "asked to enumerate";
        return false;
    }
    std::unique_ptr<hid::Device> open(const std::string&, hid::Access, bool, std::string*) override
    {
        ADD_FAILURE() << "asked to open";
        return nullptr;
    }
    std::unique_ptr<hid::HotplugWatch>
    watch(std::function<void(hid::HotplugEvent, const std::string&)>, std::string*) override
    {
        ADD_FAILURE() << "asked to watch";
        return nullptr;
    }
};

std::intptr_t quietProc(TavWindow, std::uint32_t, std::uintptr_t, std::intptr_t)
{
    return 0;
}

TEST(DeviceNotify, RealWindowRegistersAndUnregisters)
{
    ASSERT_EQ(tavRegisterClass("test.devnotify", quietProc), 1);
    const TavWindow window = tavCreateWindow("test.devnotify", "HIDComunication", nullptr);
    ASSERT_NE(window, 0u);
    UnusedTransport transport;

    std::string error;
    const devnotify::DeviceNotifyHandle handle =
        devnotify::registerDeviceNotification(window, transport, &error);
    EXPECT_NE(handle, nullptr) << error;
    EXPECT_TRUE(devnotify::unregisterDeviceNotification(handle));
    EXPECT_FALSE(devnotify::unregisterDeviceNotification(nullptr));

    EXPECT_EQ(tavDestroyWindow(window), 1);
    EXPECT_EQ(tavUnregisterClass("test.devnotify"), 1);
}

TEST(DeviceNotify, MissingWindowsAreRefused)
{
    UnusedTransport transport;
    ASSERT_EQ(tavRegisterClass("test.devnotify.gone", quietProc), 1);
    const TavWindow gone = tavCreateWindow("test.devnotify.gone", nullptr, nullptr);
    ASSERT_EQ(tavDestroyWindow(gone), 1);
    EXPECT_EQ(tavUnregisterClass("test.devnotify.gone"), 1);

    struct Case
    {
        TavWindow window;
        const char* error;
    };
    for (const Case c : {Case{0, "no window"}, Case{gone, "no such window"}})
    {
        std::string error;
        EXPECT_EQ(devnotify::registerDeviceNotification(c.window, transport, &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
