// Device-change registration on Windows. Wine's HID stack has no devices to
// plug in or out, so no arrival or removal of the system's can be seen here;
// the decoding of the system's messages is checked by the messaging tests,
// which send one by hand. What is left is registering and unregistering a
// real window, and the emulated bus, which the system does not report:
// its devices coming and going reach the window as posted messages.

#include "platform/DeviceNotify.h"
#include "hidbus/Presenter.h"
#include "hidbus/Transport.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{

using namespace tav::platform;

// The system reports the changes itself: a transport that is never asked.
class UnusedTransport final : public hid::Transport
{
public:
    bool systemReportsChanges() const override { return true; }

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

struct Change
{
    std::uintptr_t event;
    std::string path;
};
std::vector<Change> changes;

std::intptr_t recordingProc(TavWindow, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam)
{
    if (message == TAV_WM_DEVICECHANGE && lParam != 0)
        changes.push_back(
            {wParam, reinterpret_cast<const TavDevBroadcastInterface*>(lParam)->name});
    return 0;
}

// Pumps the thread's queue until `count` changes have come, or 10 s passed.
bool pumpForChanges(std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        TavMsg msg{};
        if (tavGetMessage(&msg, 100) == 1)
            tavDispatchMessage(&msg);
    }
    return changes.size() >= count;
}

TEST(DeviceNotify, EmulatedBusChangesArePostedToTheWindow)
{
    const tav::testing::TempDir dir("tav-devnotify-bus");
    ASSERT_FALSE(dir.path().empty());
    auto bus = hid::makeEmulatedBusTransport(dir.path());
    ASSERT_FALSE(bus->systemReportsChanges());
    ASSERT_EQ(tavRegisterClass("test.devnotify.bus", recordingProc), 1);
    const TavWindow window = tavCreateWindow("test.devnotify.bus", "HIDComunication", nullptr);
    ASSERT_NE(window, 0u);
    changes.clear();

    std::string error;
    const devnotify::DeviceNotifyHandle handle =
        devnotify::registerDeviceNotification(window, *bus, &error);
    ASSERT_NE(handle, nullptr) << error;
    {
        hid::EmulatedBusPresenter controller(dir.path(),
                                             tav::testing::controllerDevice("port-1", 0x0103),
                                             [](const std::uint8_t*, std::size_t) {});
        ASSERT_TRUE(controller.plug(&error)) << error;
        ASSERT_TRUE(pumpForChanges(1)) << "no arrival";
    }
    ASSERT_TRUE(pumpForChanges(2)) << "no removal";
    EXPECT_EQ(changes[0].event, TAV_DBT_DEVICEARRIVAL);
    EXPECT_EQ(changes[1].event, TAV_DBT_REMOVECOMPLETE);
    EXPECT_EQ(changes[0].path, changes[1].path);
    EXPECT_NE(changes[0].path.find("port-1"), std::string::npos) << changes[0].path;

    EXPECT_TRUE(devnotify::unregisterDeviceNotification(handle));
    EXPECT_EQ(tavDestroyWindow(window), 1);
    EXPECT_EQ(tavUnregisterClass("test.devnotify.bus"), 1);
}

} // namespace
