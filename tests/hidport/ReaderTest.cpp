// One reader on its own, driven through the library's internals: how it
// ends when nobody cancels its read and no report comes.

#include "hidbus/Presenter.h"
#include "hidbus/Transport.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "hidport/Readers.h"
#include "product/UsbIds.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{

using namespace tav::hidport;
using namespace tav::platform::hid;
using tav::tools::eventually;

TEST(Reader, EndsWithoutAReportArriving)
{
    struct Case
    {
        const char* what;
        std::function<void(ReaderSlot&, EmulatedBusPresenter&)> end;
        bool ended; // ended on its own, to be reaped
        int lost;   // "device went away" calls
    };
    const Case cases[] = {
        // No cancel: the reader has to notice the flag between its read steps.
        {"its stop flag alone", [](ReaderSlot& slot, EmulatedBusPresenter&) { slot.stop = true; },
         false, 0},
        {"its device goes away", [](ReaderSlot&, EmulatedBusPresenter& device) { device.unplug(); },
         true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        tav::testing::TempDir bus;
        const auto transport = makeEmulatedBusTransport(bus.path());
        EmulatedBusPresenter device(bus.path(),
                                    {"reader-1", tav::usb::kVendorId, tav::usb::kTargetProductId,
                                     0x0100, 0, tav::platform::controllerReportDescriptor()},
                                    [](const std::uint8_t*, std::size_t) {});
        ASSERT_TRUE(device.plug());

        ReaderSlot slot;
        std::atomic<int> reports{0};
        std::atomic<int> lost{0};
        const ReaderEvents events{[&](int) { ++reports; }, [&] { ++lost; }};
        ASSERT_TRUE(startReader(*transport, slot, device.path(), 3, events));
        ASSERT_TRUE(eventually([&] { return device.connections(Access::read) == 1; }));
        // Give the reader time to be inside a read step, where the flag
        // alone has to be noticed; the outcome must not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        c.end(slot, device);
        std::atomic<bool> joined{false};
        std::thread joiner(
            [&]
            {
                slot.thread.join();
                joined = true;
            });
        const bool ended = eventually([&] { return joined.load(); });
        if (!ended)
            slot.device.handle->cancelRead(); // let the test end
        joiner.join();
        EXPECT_TRUE(ended) << "the reader did not end";
        EXPECT_EQ(slot.ended.load(), c.ended);
        EXPECT_EQ(lost.load(), c.lost);
        EXPECT_EQ(reports.load(), 0);
        stopReader(slot);
        EXPECT_FALSE(slot.device.isOpen());
    }
}

} // namespace
