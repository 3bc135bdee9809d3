// The HID client with two controllers on an emulated HID bus, through the
// device library: which controller it keeps using when the one in use leaves,
// what the screen is told, and where reports go afterwards. The controllers
// are presented in-process on the bus's documented contract
// (docs/emulated-hid-bus.md), each with its own revision so that the version
// the client reads shows which one it took.

#include "hid/HidCtrl.h"
#include "hid/HidUtil.h"
#include "hidbus/Presenter.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/ProcessScratch.h"
#include "tools/common/MessagePump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

using tav::platform::hid::EmulatedBusPresenter;
using tav::platform::hid::PresentedDevice;

// A private bus and lock directory: the device library's system-wide lock
// and these controllers stay away from any real ones.
const tav::testing::ProcessScratch& scratch = tav::testing::addProcessScratch();

constexpr int kReportBytes = tav::platform::kControllerReportDataBytes;
constexpr int kControllerTypeIndex = 1;
// Long enough for a message the library posts to be dispatched; only used
// where the test must show that no event comes.
constexpr int kQuietMs = 300;

enum class Event
{
    removed,
    arrived,
    report
};

// What the client's state was when the screen heard of each event: the
// screen reads those fields in its handlers.
struct Heard
{
    Event event;
    int state;
    int firmwareVersion;
    int reportLength;
    std::uint8_t firstByte;
};

class RecordingScreen final : public HidHandler
{
public:
    explicit RecordingScreen(const HidCtrl& c) : ctrl(c) {}

    void deviceRemoved() override { note(Event::removed); }
    void deviceArrived() override { note(Event::arrived); }
    void reportReceived() override { note(Event::report); }

    std::vector<Event> events() const
    {
        std::vector<Event> out;
        for (const auto& h : heard)
            out.push_back(h.event);
        return out;
    }

    std::vector<Heard> heard;

private:
    void note(Event e)
    {
        heard.push_back(
            {e, ctrl.state.load(), ctrl.firmwareVersion, ctrl.reportLength, ctrl.report[0]});
    }

    const HidCtrl& ctrl;
};

// One controller on the bus: a 1024-byte input and output report without
// report IDs, so the wire carries a 0 report-ID byte before the data, and
// bcdDevice as its firmware version.
class Controller
{
public:
    Controller(const std::string& port, std::uint16_t bcdRevision) : revision(bcdRevision)
    {
        const PresentedDevice device = tav::testing::controllerDevice(port, bcdRevision);
        presenter = std::make_unique<EmulatedBusPresenter>(
            scratch.bus(), device,
            [this](const std::uint8_t* report, std::size_t size)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                received.emplace_back(report, report + size);
            });
    }

    bool plug() { return presenter->plug(); }
    void unplug() { presenter->unplug(); }

    // A device drops an input report that no reader is open for, so this
    // waits for the library's reader first.
    void sendInput(std::uint8_t firstDataByte)
    {
        EXPECT_TRUE(tav::tools::pumpUntil(
            [&] { return presenter->connections(tav::platform::hid::Access::read) > 0; }));
        std::vector<std::uint8_t> report(kReportBytes + 1, 0);
        report[1] = firstDataByte;
        presenter->sendInput(report.data(), report.size());
    }

    // The first data byte of every output report received so far.
    std::vector<std::uint8_t> outputs()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::uint8_t> firsts;
        for (const auto& r : received)
            firsts.push_back(r.size() > 1 ? r[1] : 0);
        return firsts;
    }

    // The version as the screen shows it: bcdDevice 0x0207 is 2.07, i.e. 207.
    int version() const
    {
        return (revision >> 12) * 1000 + ((revision >> 8) & 0xF) * 100 +
               ((revision >> 4) & 0xF) * 10 + (revision & 0xF);
    }

private:
    const std::uint16_t revision;
    std::unique_ptr<EmulatedBusPresenter> presenter;
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> received;
};

class HidCtrlTwoControllersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        first = std::make_unique<Controller>("port-1", 0x0103);
        second = std::make_unique<Controller>("port-2", 0x0207);
        ASSERT_TRUE(first->plug());
        ASSERT_TRUE(second->plug());
        ASSERT_TRUE(ctrl.open(&screen, kControllerTypeIndex));
        ASSERT_EQ(ctrl.state, 1);
        inUse = &controllerInUse();
        other = inUse == first.get() ? second.get() : first.get();
    }

    void TearDown() override
    {
        ctrl.close();
        first.reset();
        second.reset();
    }

    // Which presenter the client writes to: the one a report reaches.
    Controller& controllerInUse()
    {
        std::uint8_t probe[kReportBytes] = {0x5A};
        EXPECT_TRUE(ctrl.writeReport(probe, kReportBytes));
        tav::tools::pumpUntil([&]
                              { return !first->outputs().empty() || !second->outputs().empty(); });
        return first->outputs().empty() ? *second : *first;
    }

    bool waitForEvents(std::size_t count)
    {
        return tav::tools::pumpUntil([&] { return screen.heard.size() >= count; });
    }

    HidCtrl ctrl;
    RecordingScreen screen{ctrl};
    std::unique_ptr<Controller> first;
    std::unique_ptr<Controller> second;
    Controller* inUse = nullptr;
    Controller* other = nullptr;
};

TEST_F(HidCtrlTwoControllersTest, OtherControllerTakesOverWhenTheOneInUseLeavesBeforeTheTransfer)
{
    const int numberBefore = ctrl.util->getHidNumber();
    // The controller not in use has a report waiting when it takes over.
    other->sendInput(0xB2);
    tav::tools::pumpFor(kQuietMs);
    EXPECT_TRUE(screen.heard.empty()) << "a report of the controller not in use was passed on";

    inUse->unplug();
    ASSERT_TRUE(waitForEvents(1));
    tav::tools::pumpFor(kQuietMs);
    ASSERT_EQ(screen.events(), std::vector<Event>{Event::arrived});
    const Heard& heard = screen.heard[0];
    EXPECT_EQ(heard.state, 1);
    EXPECT_EQ(heard.firmwareVersion, other->version());
    EXPECT_EQ(heard.reportLength, kReportBytes);
    EXPECT_EQ(heard.firstByte, 0xB2) << "the new controller's last report was not read";
    EXPECT_NE(ctrl.util->getHidNumber(), numberBefore);
    EXPECT_GE(ctrl.util->getHidNumber(), 0);

    // Reports now go to and come from the controller that took over.
    const std::uint8_t start[kReportBytes] = {0xF0};
    EXPECT_TRUE(ctrl.sendReport(start, kReportBytes));
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return other->outputs().size() == 1; }));
    EXPECT_EQ(other->outputs(), std::vector<std::uint8_t>{0xF0});
    other->sendInput(0xF8);
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(screen.events(), (std::vector<Event>{Event::arrived, Event::report}));
    EXPECT_EQ(ctrl.report[0], 0xF8);
}

TEST_F(HidCtrlTwoControllersTest, ControllersComingAndGoingBesideTheOneInUseChangeNothing)
{
    const int number = ctrl.util->getHidNumber();
    other->unplug();
    tav::tools::pumpFor(kQuietMs);
    ASSERT_TRUE(other->plug());
    tav::tools::pumpFor(kQuietMs);
    EXPECT_TRUE(screen.heard.empty());
    EXPECT_EQ(ctrl.state, 1);
    EXPECT_EQ(ctrl.util->getHidNumber(), number);
}

TEST_F(HidCtrlTwoControllersTest, ControllerLeavingDuringTheTransferIsReportedGoneDespiteAnother)
{
    const std::uint8_t begin[kReportBytes] = {0xF0};
    ASSERT_TRUE(ctrl.sendReport(begin, kReportBytes));
    EXPECT_EQ(ctrl.state, 2);
    inUse->sendInput(0xF8);
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_EQ(ctrl.report[0], 0xF8);

    inUse->unplug();
    ASSERT_TRUE(waitForEvents(2));
    tav::tools::pumpFor(kQuietMs);
    ASSERT_EQ(screen.events(), (std::vector<Event>{Event::report, Event::removed}));
    const Heard& heard = screen.heard[1];
    EXPECT_EQ(heard.state, 0);
    EXPECT_EQ(heard.firmwareVersion, 0);
    EXPECT_EQ(heard.reportLength, 0);
    EXPECT_EQ(heard.firstByte, 0);
    EXPECT_EQ(ctrl.util->getHidNumber(), -1);

    // The attempt's next report goes nowhere, in particular not to the
    // controller that is still attached.
    const std::uint8_t data[kReportBytes] = {0xF3};
    EXPECT_FALSE(ctrl.sendReport(data, kReportBytes));
    tav::tools::pumpFor(kQuietMs);
    EXPECT_TRUE(other->outputs().empty());
}

} // namespace
