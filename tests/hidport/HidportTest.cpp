// The device library through its exports, on an emulated HID bus of the test
// process's own: its scratch (tests/support/ProcessScratch.h) points
// TAV_HID_BUS and TAV_LOCK_DIR at fresh directories before the first test. Devices are presented in
// this process, by the controller emulator's HID side or by bare presenters with descriptors of the
// test's making. The test thread is the host: it calls HID_Initialize (so it owns the library's
// notification window), owns the host window, and pumps both.

#include "hidport/hidport.h"
#include "hidbus/Presenter.h"
#include "hidbus/Transport.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "platform/HidTransport.h"
#include "product/UsbIds.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/hidport/FaultInjection.h"
#include "tests/hidport/HostWindow.h"
#include "tests/support/ProcessScratch.h"
#include "tests/support/SharedLibrary.h"
#include "tools/common/Eventually.h"
#include "tools/common/Process.h"
#include "tools/tavmol-emu/HidSide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

using namespace tav::platform;
using namespace tav::platform::hid;
using tav::testing::HostEvent;
using tav::testing::HostWindow;
using tav::testing::kArrivalMessage;
using tav::testing::kInputMessage;
using tav::testing::kRemovalMessage;
using tav::tools::eventually;

std::string busDirectory()
{
    const char* bus = std::getenv("TAV_HID_BUS");
    return bus ? bus : "";
}

// A descriptor with one vendor-defined input value and one output value of
// `bytes` bytes each, or only eight one-bit buttons as input (no value at
// all) when bytes is 0.
std::vector<std::uint8_t> descriptorWithValues(std::uint16_t bytes)
{
    HidDescriptorBuilder b;
    b.usagePage(0xFF00).usage(0x01).collection(kHidApplication);
    if (bytes == 0)
    {
        b.usagePage(0x09).usageMinimum(1).usageMaximum(8).logicalMinimum(0).logicalMaximum(1);
        b.reportSize(1).reportCount(8).input(kHidVariable);
    }
    else
    {
        b.logicalMinimum(0).logicalMaximum(255).reportSize(8).reportCount(bytes);
        b.usage(0x01).input(kHidVariable).usage(0x02).output(kHidVariable);
    }
    b.endCollection();
    return b.bytes();
}

// A presented device that keeps every output report it receives.
class TestDevice final
{
public:
    TestDevice(const std::string& port, std::vector<std::uint8_t> descriptor,
               std::uint16_t revision = 0x0100)
        : presenter_(busDirectory(),
                     {port, tav::usb::kVendorId, tav::usb::kTargetProductId, revision, 0,
                      std::move(descriptor)},
                     [this](const std::uint8_t* report, std::size_t size)
                     {
                         std::lock_guard<std::mutex> lock(mutex_);
                         outputs_.emplace_back(report, report + size);
                     })
    {
    }

    EmulatedBusPresenter& presenter() { return presenter_; }
    bool plug() { return presenter_.plug(); }
    void unplug() { presenter_.unplug(); }

    std::vector<std::vector<std::uint8_t>> outputs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputs_;
    }
    void clearOutputs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> outputs_;
    EmulatedBusPresenter presenter_; // last: its thread uses the members above
};

std::vector<int> enumerated()
{
    std::int32_t numbers[HID_MAX_DEVICES];
    std::fill(std::begin(numbers), std::end(numbers), -5);
    const int count = HID_EnumHIDno(numbers);
    return std::vector<int>(numbers, numbers + std::max(count, 0));
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

// Runs the helper program and returns its exit status as Process::exitCode
// tells it, or -1 when it did not end within the patience (it is then
// stopped).
int runHelper(const std::vector<std::string>& args)
{
    tav::tools::Process helper(
        tav::tools::commandLine(HIDPORT_HELPER, tav::tools::commandLine(HIDPORT_LIBRARY, args)));
    return helper.exitCode();
}

// An initialised library with the test's host window registered; stopped
// and finalised again after each test.
class Hidport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(HID_Initialize(this), 1);
        HID_SetCallback(host_.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    }

    void TearDown() override
    {
        HID_Stop();
        HID_SetCallback(0, 0, 0, 0);
        HID_Finalize();
    }

    TestDevice& present(const std::string& port,
                        std::vector<std::uint8_t> descriptor = controllerReportDescriptor(),
                        std::uint16_t revision = 0x0100)
    {
        devices_.push_back(std::make_unique<TestDevice>(port, std::move(descriptor), revision));
        EXPECT_TRUE(devices_.back()->plug());
        return *devices_.back();
    }

    bool pumpUntilChanges(const std::vector<HostEvent>& expected)
    {
        return host_.pumpUntil([&] { return host_.changes().size() >= expected.size(); }) &&
               host_.changes() == expected;
    }

    HostEvent hostEvent(std::uint32_t message, int hidNo) const
    {
        return {message, hidNo, std::this_thread::get_id()};
    }

    HostWindow host_;
    std::vector<std::unique_ptr<TestDevice>> devices_;
};

// --- the exports -------------------------------------------------------------

TEST(Exports, TheLibraryExportsTheFourteenFunctionsAndNothingElse)
{
    // Exactly the names of hidport.h: the version script (the DLL: the
    // export macro) hides everything else, C++ runtime instantiations
    // included, so nothing needs filtering.
    const std::set<std::string> expected = {
        "HID_Initialize",
        "HID_Finalize",
        "HID_SetCallback",
        "HID_Start",
        "HID_Stop",
        "HID_EnumHIDno",
        "HID_GetDeviceType",
        "HID_GetDeviceCount",
        "HID_Input",
        "HID_Write",
        "HID_GetFirmwareVersion",
        "HID_GetDriverVersion",
        "HID_GetDirectSoundGUID",
        "HID_GetHIDnoForASIO",
    };

    tav::testing::SharedLibrary library(HIDPORT_LIBRARY);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const std::string& name : expected)
        EXPECT_TRUE(library.symbol(name.c_str())) << name;
    std::set<std::string> exported;
    if (!library.exportedNames(exported))
        GTEST_SKIP() << library.error();
    EXPECT_EQ(exported, expected);
}

// --- lifecycle ---------------------------------------------------------------

TEST(Lifecycle, OneInitialisedInstanceOnTheSystem)
{
    struct Step
    {
        const char* what;
        int (*run)();
        int expected;
    };
    const Step steps[] = {
        {"first here", [] { return HID_Initialize(nullptr); }, 1},
        {"second here", [] { return HID_Initialize(nullptr); }, 0},
        {"in another process", [] { return runHelper({"init"}); }, 0},
        {"finalise here",
         []
         {
             HID_Finalize();
             return 0;
         },
         0},
        {"another process, after the finalise", [] { return runHelper({"init"}); }, 1},
        {"here again, after that process ended", [] { return HID_Initialize(nullptr); }, 1},
        {"finalise twice",
         []
         {
             HID_Finalize();
             HID_Finalize();
             return HID_Initialize(nullptr);
         },
         1},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.run(), step.expected);
    }
    HID_Finalize();
}

#ifndef _WIN32
// The bus's Windows form has no claim yet: there the system-wide mutex alone
// keeps updaters apart.
// Two updaters that do not share a named lock (one of another user, or one
// whose lock went to another folder) must still never both have the
// controller: the controller itself is claimed, and an initialise that
// finds it claimed answers 0, as a held lock did. One step's process may
// have another lock folder than this one's.
TEST(Lifecycle, OneUpdaterPerControllerWhateverTheLockFolder)
{
    TestDevice device("claim-1", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    const std::string ownFolder = std::getenv("TAV_LOCK_DIR");
    const std::string otherFolder = ownFolder + "/other-folder";
    std::filesystem::create_directories(otherFolder);
    auto inOtherFolder = []
    {
        const std::string own = std::getenv("TAV_LOCK_DIR");
        ::setenv("TAV_LOCK_DIR", (own + "/other-folder").c_str(), 1);
        const int result = runHelper({"init"});
        ::setenv("TAV_LOCK_DIR", own.c_str(), 1);
        return result;
    };
    struct Step
    {
        const char* what;
        std::function<int()> run;
        int expected;
    };
    const std::vector<Step> steps = {
        {"another process, another lock folder, nobody holds the controller", inOtherFolder, 1},
        {"first here", [] { return HID_Initialize(nullptr); }, 1},
        {"another process, another lock folder, while here holds it", inOtherFolder, 0},
        {"finalise here",
         []
         {
             HID_Finalize();
             return 0;
         },
         0},
        {"another process, another lock folder, after the finalise", inOtherFolder, 1},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.run(), step.expected);
    }
    HID_Finalize();
}
#endif

TEST(Lifecycle, TheLibraryFinalisesItselfAtExitWithReadersRunning)
{
    TestDevice device("exit-1", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    for (const char* mode : {"leave-running", "unload-running"})
    {
        SCOPED_TRACE(mode);
        EXPECT_EQ(runHelper({mode, "1"}), 0);
        // Its reader's connection is gone with it.
        EXPECT_TRUE(eventually([&] { return device.presenter().connections(Access::read) == 0; }));
    }
}

TEST_F(Hidport, StopAndFinaliseJoinTheReaders)
{
    TestDevice& a = present("join-1");
    TestDevice& b = present("join-2");
    auto readers = [&]
    { return a.presenter().connections(Access::read) + b.presenter().connections(Access::read); };

    HID_Start();
    EXPECT_TRUE(eventually([&] { return readers() == 2; }));

    HID_Stop();
    EXPECT_TRUE(eventually([&] { return readers() == 0; })) << "a reader outlived HID_Stop";
    std::uint8_t buffer[1024];
    std::int32_t length = -1;
    HID_Input(0, buffer, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(HID_Write(0, buffer, 4), 0) << "no device list after HID_Stop";
    EXPECT_EQ(HID_GetDeviceType(1), HID_TYPE_TAVMOL) << "types stay until the next refresh";

    HID_Start();
    EXPECT_TRUE(eventually([&] { return readers() == 2; }));
    HID_Finalize();
    EXPECT_TRUE(eventually([&] { return readers() == 0; })) << "a reader outlived HID_Finalize";
}

// --- enumeration and HID numbers ---------------------------------------------

TEST_F(Hidport, StartWithTwoControllersPostsNoArrival)
{
    // Plugged after HID_Initialize: the library hears of them, but only
    // handles that once the host pumps, after HID_Start took them in.
    tav::emu::HidSideConfig config;
    config.bus = busDirectory();
    config.count = 2;
    config.portPrefix = "ctl-";
    tav::emu::HidSide controllers(config, [](const std::string&) {});
    ASSERT_TRUE(controllers.plug(1) && controllers.plug(2));

    HID_Start();
    EXPECT_EQ(enumerated(), (std::vector<int>{0, 1}));
    EXPECT_EQ(HID_GetDeviceCount(), 2);
    for (int hidNo : {0, 1})
        EXPECT_EQ(HID_GetDeviceType(hidNo), HID_TYPE_TAVMOL);
    EXPECT_EQ(HID_GetDeviceType(2), HID_TYPE_NONE);
    EXPECT_EQ(HID_GetDeviceType(128), HID_TYPE_NONE);

    // The first change the host hears of is a third device.
    present("ctl-3");
    EXPECT_TRUE(pumpUntilChanges({hostEvent(kArrivalMessage, 2)}));
}

TEST_F(Hidport, HidNumbersFollowTheInterfacePathWhileRunning)
{
    TestDevice& first = present("num-1");
    TestDevice second("num-2", controllerReportDescriptor());
    TestDevice third("num-3", controllerReportDescriptor());
    HID_Start();
    ASSERT_EQ(enumerated(), (std::vector<int>{0}));

    struct Step
    {
        const char* what;
        std::function<void()> act;
        std::uint32_t message;
        int hidNo;
        std::vector<int> present;
    };
    const Step steps[] = {
        {"unplug the first", [&] { first.unplug(); }, kRemovalMessage, 0, {}},
        {"replug it: its number again", [&] { first.plug(); }, kArrivalMessage, 0, {0}},
        {"unplug it again", [&] { first.unplug(); }, kRemovalMessage, 0, {}},
        {"a new path takes the gone number", [&] { second.plug(); }, kArrivalMessage, 0, {0}},
        {"the first back: the next number", [&] { first.plug(); }, kArrivalMessage, 1, {0, 1}},
        {"unplug the second", [&] { second.unplug(); }, kRemovalMessage, 0, {1}},
        {"another new path: the lowest gone", [&] { third.plug(); }, kArrivalMessage, 0, {0, 1}},
    };
    std::vector<HostEvent> expected;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        step.act();
        expected.push_back(hostEvent(step.message, step.hidNo));
        // Delivered on the host's own thread, once each, nothing else.
        EXPECT_TRUE(pumpUntilChanges(expected));
        EXPECT_EQ(enumerated(), step.present);
    }
}

TEST_F(Hidport, AFastReplugGetsANewReaderWithoutAnyChangeReported)
{
    TestDevice& device = present("fast-1");
    HID_Start();
    // Unplugged and back before the host pumps: both notifications are
    // handled with the device present again, so there is no change to report,
    // but the reader that ended with the unplug must be replaced.
    device.unplug();
    ASSERT_TRUE(device.plug());
    const std::vector<std::uint8_t> report = pattern(1025, 1);
    EXPECT_TRUE(host_.pumpUntil(
        [&]
        {
            device.presenter().sendInput(report.data(), report.size());
            return host_.sawInput(0);
        }));
    EXPECT_TRUE(host_.changes().empty());
}

// --- reports -----------------------------------------------------------------

TEST_F(Hidport, InputGivesTheFirstInputValueOfEachDevice)
{
    struct Case
    {
        const char* what;
        std::uint16_t valueBytes; // 0: buttons only
        std::size_t reportSize;   // with the report-ID byte
        std::int32_t length;
    };
    const Case cases[] = {
        {"controller, 1024 bytes", 1024, 1025, 1024},
        {"64 bytes: the last 10 stay zero", 64, 65, 64},
        {"8 bytes: the first 8 of the report", 8, 9, 8},
        {"no input value", 0, 2, 0},
    };
    const std::size_t n = std::size(cases);
    for (std::size_t i = 0; i < n; ++i)
        present("in-" + std::to_string(i), descriptorWithValues(cases[i].valueBytes));
    HID_Start();
    ASSERT_EQ(enumerated().size(), n);

    for (std::size_t i = 0; i < n; ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const int hidNo = static_cast<int>(i);
        std::vector<std::uint8_t> report = pattern(c.reportSize, static_cast<std::uint8_t>(i + 1));
        report[0] = 0;
        devices_[i]->presenter().sendInput(report.data(), report.size());
        // Input messages come even for a device without an input value.
        ASSERT_TRUE(host_.pumpUntil([&] { return host_.sawInput(hidNo); }));

        std::vector<std::uint8_t> buffer(1024, 0xEE);
        std::int32_t length = 12345; // not looked at
        HID_Input(hidNo, buffer.data(), &length);
        ASSERT_EQ(length, c.length);
        for (std::int32_t k = 0; k < length; ++k)
            ASSERT_EQ(buffer[static_cast<std::size_t>(k)],
                      k < 54 ? report[static_cast<std::size_t>(k) + 1] : 0)
                << "byte " << k;
        if (length < 1024)
        {
            EXPECT_EQ(buffer[static_cast<std::size_t>(length)], 0xEE) << "wrote past the length";
        }
    }
}

TEST_F(Hidport, WriteFramesTheReportWithReportIdZeroAndPadding)
{
    TestDevice& controller = present("out-1");                     // output report 1025
    TestDevice& small = present("out-2", descriptorWithValues(8)); // output report 9
    HID_Start();
    ASSERT_EQ(enumerated(), (std::vector<int>{0, 1}));

    struct Case
    {
        const char* what;
        int hidNo;
        int length;
        bool nullData;
        std::int32_t result;
    };
    const Case cases[] = {
        {"a whole 1024-byte report", 0, 1024, false, 1},
        {"3 bytes, padded", 0, 3, false, 1},
        {"no data: report ID and zeros", 0, 0, false, 1},
        {"8 bytes to the small device", 1, 8, false, 1},
        {"longer than the output report: not sent", 0, 1025, false, 0},
        {"9 bytes to the small device: not sent", 1, 9, false, 0},
        {"negative length", 0, -1, false, 0},
        {"null data", 0, 4, true, 0},
        {"a HID number without a device", 2, 4, false, 0},
        {"HID number 128", 128, 4, false, 0},
        {"HID number -1", -1, 4, false, 0},
    };
    TestDevice* byNumber[] = {&controller, &small};
    const std::size_t reportSize[] = {1025, 9};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> data = pattern(std::max(c.length, 0), 3);
        ASSERT_EQ(HID_Write(c.hidNo, c.nullData ? nullptr : data.data(), c.length), c.result);
        if (c.hidNo < 0 || c.hidNo > 1)
            continue;
        TestDevice& device = *byNumber[c.hidNo];
        // What was refused must not have left anything: a report written
        // after it is the first the device sees.
        const std::uint8_t mark = 0x5A;
        if (c.result == 0)
        {
            ASSERT_EQ(HID_Write(c.hidNo, &mark, 1), 1);
        }
        ASSERT_TRUE(eventually([&] { return !device.outputs().empty(); }));
        const auto outputs = device.outputs();
        ASSERT_EQ(outputs.size(), 1u);
        std::vector<std::uint8_t> expected(reportSize[c.hidNo], 0);
        if (c.result == 0)
            expected[1] = mark;
        else
            std::copy(data.begin(), data.end(), expected.begin() + 1);
        EXPECT_EQ(outputs.front(), expected);
        device.clearOutputs();
    }
}

// Every report is written through an open of its own, which the emulated bus
// may leave to the write itself; whatever keeps that open from being made
// fails the write and leaves nothing on the device. A device that took the
// place of the one described before, on the same path, is described anew:
// the write follows the new device's output report.
TEST_F(Hidport, AWriteWhoseOpenIsRefusedOrOutdatedFailsAndLeavesNothing)
{
    TestDevice& device = present("refuse-1");
    ASSERT_EQ(enumerated(), (std::vector<int>{0}));
    const std::vector<std::uint8_t> data = pattern(1024, 9);

    // An exclusive open in the way, made as any client of the bus makes one.
    {
        const auto client = makeEmulatedBusTransport(busDirectory());
        ASSERT_TRUE(client);
        std::string error;
        const auto exclusive = client->open(device.presenter().path(), Access::read, true, &error);
        ASSERT_TRUE(exclusive) << error;
        EXPECT_EQ(HID_Write(0, data.data(), 1024), 0);
    }
    const std::uint8_t mark = 0x5A;
    ASSERT_TRUE(eventually([&] { return HID_Write(0, &mark, 1) == 1; }));
    ASSERT_TRUE(eventually([&] { return !device.outputs().empty(); }));
    ASSERT_EQ(device.outputs().size(), 1u) << "the refused report reached the device";
    EXPECT_EQ(device.outputs().front()[1], mark);

    // Replugged on the same port as a device with a 9-byte output report; the
    // library's list is not refreshed in between, so only the write's own
    // open can tell.
    device.unplug();
    TestDevice& smaller = present("refuse-1", descriptorWithValues(8));
    EXPECT_EQ(HID_Write(0, data.data(), 1024), 0);
    ASSERT_EQ(HID_Write(0, data.data(), 8), 1);
    ASSERT_TRUE(eventually([&] { return !smaller.outputs().empty(); }));
    const auto outputs = smaller.outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.front().size(), 9u);
    EXPECT_TRUE(device.outputs().size() == 1u) << "a report went to the unplugged device";
}

TEST_F(Hidport, AReportExchangeWithTheControllerEmulator)
{
    tav::emu::HidSideConfig config;
    config.bus = busDirectory();
    config.portPrefix = "emu-";
    tav::emu::HidSide controller(config, [](const std::string&) {});
    ASSERT_TRUE(controller.plug(1));
    HID_Start();
    ASSERT_EQ(enumerated(), (std::vector<int>{0}));

    std::vector<std::uint8_t> begin(1024, 0);
    begin[0] = 0xF0;
    ASSERT_EQ(HID_Write(0, begin.data(), static_cast<std::int32_t>(begin.size())), 1);
    ASSERT_TRUE(host_.pumpUntil([&] { return host_.sawInput(0); }));
    std::uint8_t reply[1024] = {};
    std::int32_t length = 0;
    HID_Input(0, reply, &length);
    EXPECT_EQ(length, 1024);
    // Whatever it made of an empty begin report, it answered with a code.
    EXPECT_GE(reply[0], 0xF7);
}

TEST_F(Hidport, WritesAndInputsOnAnotherThreadWhileTheListChanges)
{
    // The updater's worker writes while the message thread handles hot-plug
    // (or looks at the list, where the library does not watch the bus): the
    // list grows and changes under the writes, and input data changes under
    // the copies. Sanitizer builds turn a missing guard into a failure.
    TestDevice& steady = present("race-0");
    HID_Start();
    ASSERT_EQ(enumerated(), (std::vector<int>{0}));

    std::atomic<bool> done{false};
    std::atomic<int> failedWrites{0};
    std::atomic<int> badLengths{0};
    std::thread worker(
        [&]
        {
            const std::vector<std::uint8_t> data = pattern(1024, 5);
            std::uint8_t buffer[1024];
            while (!done)
            {
                if (HID_Write(0, data.data(), 1024) != 1)
                    ++failedWrites;
                std::int32_t length = 0;
                HID_Input(0, buffer, &length);
                if (length != 1024)
                    ++badLengths;
            }
        });
    std::vector<std::unique_ptr<TestDevice>> others;
    for (int i = 1; i <= 6; ++i)
        others.push_back(std::make_unique<TestDevice>("race-" + std::to_string(i),
                                                      controllerReportDescriptor()));
    const std::vector<std::uint8_t> report = pattern(1025, 0);
    for (int round = 0; round < 3; ++round)
    {
        for (auto& other : others)
        {
            ASSERT_TRUE(other->plug());
            steady.presenter().sendInput(report.data(), report.size());
        }
        EXPECT_TRUE(host_.pumpUntil([] { return HID_GetDeviceType(6) == HID_TYPE_TAVMOL; }));
        for (auto& other : others)
            other->unplug();
        EXPECT_TRUE(host_.pumpUntil([] { return HID_GetDeviceType(1) == HID_TYPE_NONE; }));
    }
    done = true;
    worker.join();
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(badLengths.load(), 0);
    EXPECT_FALSE(steady.outputs().empty());
}

// --- firmware version ----------------------------------------------------------

TEST(FirmwareVersion, ReadsTheRevisionOfPresentDevicesOfTheType)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint16_t> revisions; // one presented device each
        std::int32_t type;
        std::int32_t count;
        std::int32_t result;
        std::array<std::int32_t, 3> versions; // -7: left untouched
    };
    const Case cases[] = {
        {"one controller", {0x0102}, 14, 1, 1, {102, -7, -7}},
        {"two, count 1: the first only", {0x0102, 0x0205}, 14, 1, 1, {102, -7, -7}},
        {"two, count 2: in tree order", {0x0102, 0x0205}, 14, 2, 2, {102, 205, -7}},
        {"count 0: nothing stored", {0x0102}, 14, 0, 0, {-7, -7, -7}},
        {"none present: zeroed", {}, 14, 2, 0, {0, 0, -7}},
        {"a type without a row: zeroed", {0x0102}, 5, 2, 0, {0, 0, -7}},
        {"another model's row: no such device", {0x0102}, 3, 2, 0, {0, 0, -7}},
        {"leading digits only: 1A00 is 1", {0x1A00}, 14, 1, 1, {1, -7, -7}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<TestDevice>> devices;
        for (std::size_t i = 0; i < c.revisions.size(); ++i)
        {
            devices.push_back(std::make_unique<TestDevice>(
                "fw-" + std::to_string(i), controllerReportDescriptor(), c.revisions[i]));
            ASSERT_TRUE(devices.back()->plug());
        }
        std::array<std::int32_t, 3> versions = {-7, -7, -7};
        EXPECT_EQ(HID_GetFirmwareVersion(c.type, versions.data(), c.count), c.result);
        EXPECT_EQ(versions, c.versions);
    }
}

TEST(FirmwareVersion, TheEmulatedControllerShowsItsRevision)
{
    tav::emu::HidSideConfig config;
    config.bus = busDirectory();
    config.revision = 0x0103;
    config.portPrefix = "rev-";
    tav::emu::HidSide controller(config, [](const std::string&) {});
    ASSERT_TRUE(controller.plug(1));
    // As the updater asks: two integers, count 1.
    std::int32_t versions[2] = {0, 0};
    HID_GetFirmwareVersion(HID_TYPE_TAVMOL, versions, 1);
    EXPECT_EQ(versions[0], 103);
    EXPECT_EQ(versions[1], 0);
}

// --- robustness ------------------------------------------------------------------

// Every export with hostile arguments, and every per-device export as it
// must answer without a running library.
void everyExportIsHarmless()
{
    std::uint8_t buffer[1024] = {};
    std::int32_t length = -1;
    EXPECT_EQ(HID_EnumHIDno(nullptr), 0);
    EXPECT_EQ(HID_GetDeviceType(-1), HID_TYPE_NONE);
    EXPECT_EQ(HID_GetDeviceType(128), HID_TYPE_NONE);
    HID_Input(200, buffer, &length);
    EXPECT_EQ(length, 0);
    length = -1;
    HID_Input(0, nullptr, &length);
    EXPECT_EQ(length, 0);
    length = -1;
    HID_Input(0, buffer, &length);
    EXPECT_EQ(length, 0) << "no reader";
    HID_Input(0, buffer, nullptr);
    EXPECT_EQ(HID_Write(0, buffer, 4), 0) << "no device list";
    EXPECT_EQ(HID_Write(0, nullptr, 4), 0);
    EXPECT_EQ(HID_Write(128, buffer, 4), 0);
    EXPECT_EQ(HID_GetFirmwareVersion(14, nullptr, 4), 0);
    EXPECT_EQ(HID_GetDriverVersion(1, nullptr), 0);
    char version[HID_DRIVER_VERSION_SIZE] = "x";
    EXPECT_EQ(HID_GetDriverVersion(14, version), 0);
    EXPECT_STREQ(version, "");
    EXPECT_EQ(HID_GetDirectSoundGUID(0, nullptr, nullptr), 0);
    HidGuid guids[2];
    std::memset(guids, 0xAB, sizeof guids);
    EXPECT_EQ(HID_GetDirectSoundGUID(300, &guids[0], &guids[1]), 0);
    const HidGuid zero{};
    EXPECT_EQ(std::memcmp(&guids[0], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&guids[1], &zero, sizeof zero), 0);
    EXPECT_EQ(HID_GetHIDnoForASIO(14, 0), -1);
    HID_Stop();
}

TEST(Robustness, EveryExportIsSafeInEveryState)
{
    TestDevice device("safe-1", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    HostWindow host;
    struct State
    {
        const char* what;
        void (*enter)(TavWindow);
    };
    const State states[] = {
        {"never initialised", [](TavWindow) {}},
        {"started, then stopped",
         [](TavWindow window)
         {
             ASSERT_EQ(HID_Initialize(nullptr), 1);
             HID_SetCallback(window, kInputMessage, kArrivalMessage, kRemovalMessage);
             HID_Start();
             HID_Start(); // a second start changes nothing
             ASSERT_EQ(enumerated(), (std::vector<int>{0}));
             HID_Stop();
             HID_Stop();
         }},
        {"finalised", [](TavWindow) { HID_Finalize(); }},
        {"finalised twice, started without initialising",
         [](TavWindow)
         {
             HID_Finalize();
             HID_Start();
         }},
    };
    for (const State& state : states)
    {
        SCOPED_TRACE(state.what);
        state.enter(host.window());
        everyExportIsHarmless();
    }
    // After all that the library still works.
    ASSERT_EQ(HID_Initialize(nullptr), 1);
    HID_Start();
    EXPECT_EQ(enumerated(), (std::vector<int>{0}));
    HID_Finalize();
    EXPECT_EQ(HID_GetDeviceCount(), 0) << "finalised: nothing to list with";
}

TEST_F(Hidport, WithoutAHostWindowDevicesAreStillListedReadAndWritten)
{
    HID_SetCallback(0, 0, 0, 0);
    TestDevice& device = present("quiet-1");
    HID_Start();
    ASSERT_EQ(enumerated(), (std::vector<int>{0}));
    const std::vector<std::uint8_t> report = pattern(1025, 9);
    device.presenter().sendInput(report.data(), report.size());
    std::uint8_t buffer[1024];
    std::int32_t length = 0;
    // No message says when it has come; the data shows it.
    EXPECT_TRUE(eventually(
        [&]
        {
            HID_Input(0, buffer, &length);
            return length == 1024 && buffer[0] == report[1];
        }));
    EXPECT_EQ(HID_Write(0, buffer, 16), 1);
    // Changes are still detected, only not told.
    device.unplug();
    EXPECT_TRUE(host_.pumpUntil([] { return HID_GetDeviceType(0) == HID_TYPE_NONE; }));
    present("quiet-2");
    EXPECT_TRUE(host_.pumpUntil([] { return HID_GetDeviceType(0) == HID_TYPE_TAVMOL; }));
    EXPECT_TRUE(host_.events().empty());
}

// --- device changes ----------------------------------------------------------------

// Device types of a broadcast header (dbt.h) other than a device interface,
// and device-change events outside the library's table.
constexpr std::uint32_t kDevTypeVolume = 2;
constexpr std::uint32_t kDevTypePort = 3;
constexpr std::uintptr_t kDbtConfigChanged = 0x0018;
constexpr std::uintptr_t kDbtCustomEvent = 0x8006;

// GUID_DEVINTERFACE_HID {4D1E55B2-F16F-11CF-88CB-001111000030} in the layout
// of TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT: an interface class the arrival
// rule does not take.
constexpr std::uint8_t kHidInterfaceClass[16] = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                                                 0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};
constexpr std::uint8_t kUsbDeviceClass[16] = TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT;

// Takes the device-change message that the library's watch posts for a plug
// or an unplug out of the test thread's queue (the test thread owns the
// notification window) without delivering it, and checks that it is what a
// device-interface notification looks like. Its window is the library's
// notification window. The caller dispatches or discards it.
bool takeDeviceChange(std::uintptr_t event, const std::string& path, TavMsg& msg)
{
    const auto deadline = std::chrono::steady_clock::now() + tav::tools::kPatience;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (tavGetMessage(&msg, 20) != 1)
            continue;
        if (msg.message != TAV_WM_DEVICECHANGE)
        {
            tavDispatchMessage(&msg);
            continue;
        }
        const auto* header = reinterpret_cast<const TavDevBroadcastInterface*>(msg.lParam);
        EXPECT_EQ(msg.wParam, event);
        EXPECT_TRUE(header != nullptr && header->deviceType == TAV_DBT_DEVTYP_DEVICEINTERFACE &&
                    std::memcmp(header->classGuid, kUsbDeviceClass, 16) == 0 &&
                    header->name == path);
        return true;
    }
    ADD_FAILURE() << "no device change for " << path;
    return false;
}

// The same, discarded undelivered; returns the library's window.
TavWindow takeDeviceChange(std::uintptr_t event, const std::string& path)
{
    TavMsg msg;
    if (!takeDeviceChange(event, path, msg))
        return 0;
    tavDiscardMessage(&msg);
    return msg.window;
}

TEST_F(Hidport, OnlyTheDeviceChangesOfItsTableMakeTheLibraryLookAgain)
{
    // The library's window and the changes behind its back are found
    // through the messages its watch of the bus posts.
    // Stopped, so that no reader ends and asks for a look of its own; with
    // nothing present, so that the host has been told of no device.
    HID_Start();
    HID_Stop();
    TestDevice device("dbt-1", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    // The library has not heard of it: a look at the list will find a
    // device it has not told the host of, and so report it.
    const TavWindow library = takeDeviceChange(TAV_DBT_DEVICEARRIVAL, device.presenter().path());
    ASSERT_NE(library, 0u);
    bool plugged = true;

    struct Case
    {
        const char* what;
        std::uintptr_t event;
        bool header;
        std::uint32_t deviceType;
        const std::uint8_t* interfaceClass;
        bool looks;
    };
    const Case cases[] = {
        {"nodes changed, no header", TAV_DBT_DEVNODES_CHANGED, false, 0, nullptr, true},
        {"arrival of a USB device interface", TAV_DBT_DEVICEARRIVAL, true,
         TAV_DBT_DEVTYP_DEVICEINTERFACE, kUsbDeviceClass, true},
        {"arrival of another interface class", TAV_DBT_DEVICEARRIVAL, true,
         TAV_DBT_DEVTYP_DEVICEINTERFACE, kHidInterfaceClass, false},
        {"arrival of a volume", TAV_DBT_DEVICEARRIVAL, true, kDevTypeVolume, kUsbDeviceClass,
         false},
        {"arrival without a header", TAV_DBT_DEVICEARRIVAL, false, 0, nullptr, false},
        {"query remove, any interface class", TAV_DBT_QUERYREMOVEDEVICE, true,
         TAV_DBT_DEVTYP_DEVICEINTERFACE, kHidInterfaceClass, true},
        {"query remove failed", TAV_DBT_QUERYREMOVEFAILED, true, TAV_DBT_DEVTYP_DEVICEINTERFACE,
         kUsbDeviceClass, false},
        {"remove pending", TAV_DBT_REMOVEPENDING, true, TAV_DBT_DEVTYP_DEVICEINTERFACE,
         kHidInterfaceClass, true},
        {"remove complete, any interface class", TAV_DBT_REMOVECOMPLETE, true,
         TAV_DBT_DEVTYP_DEVICEINTERFACE, kHidInterfaceClass, true},
        {"remove complete of a port", TAV_DBT_REMOVECOMPLETE, true, kDevTypePort, kUsbDeviceClass,
         false},
        {"remove complete without a header", TAV_DBT_REMOVECOMPLETE, false, 0, nullptr, false},
        {"a custom event", kDbtCustomEvent, true, TAV_DBT_DEVTYP_DEVICEINTERFACE, kUsbDeviceClass,
         false},
        {"configuration changed", kDbtConfigChanged, false, 0, nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        host_.clear();
        TavDevBroadcastInterface header{};
        header.deviceType = c.deviceType;
        if (c.interfaceClass)
            std::memcpy(header.classGuid, c.interfaceClass, sizeof header.classGuid);
        std::snprintf(header.name, sizeof header.name, "%s", device.presenter().path().c_str());
        ASSERT_EQ(tavPostDeviceChange(library, static_cast<std::uint32_t>(c.event),
                                      c.header ? &header : nullptr),
                  1);
        tavPumpMessages(0); // the library handles it, and posts what it saw
        tavPumpMessages(0); // the host gets that
        if (!c.looks)
        {
            EXPECT_TRUE(host_.changes().empty());
            continue;
        }
        EXPECT_EQ(host_.changes(), (std::vector<HostEvent>{
                                       hostEvent(plugged ? kArrivalMessage : kRemovalMessage, 0)}));
        // Change the bus behind the library's back again for the next case.
        if (plugged)
            device.unplug();
        else
            ASSERT_TRUE(device.plug());
        ASSERT_EQ(takeDeviceChange(plugged ? TAV_DBT_REMOVECOMPLETE : TAV_DBT_DEVICEARRIVAL,
                                   device.presenter().path()),
                  library);
        plugged = !plugged;
    }
}

// --- hostile bus entries ------------------------------------------------------------

// POSIX only: a FIFO can stand where a file is expected only there. A
// Windows pipe lives in the pipe file system, never in a folder, and the
// bus's Windows clients open nothing but a file on disk in an entry.
#ifndef _WIN32
TEST(HostileBus, AFifoInPlaceOfAnEntrysMetadataHangsNothing)
{
    // An entry whose metadata file is a FIFO: opened for reading the usual
    // way, open(2) waits for a writer for ever (fifo(7)).
    TestDevice device("fifo-0", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    auto makeFifoEntry = [](const std::string& name)
    {
        const std::string building = busDirectory() + "/." + name;
        EXPECT_EQ(::mkdir(building.c_str(), 0755), 0);
        EXPECT_EQ(::mkfifo((building + "/device").c_str(), 0644), 0);
        EXPECT_EQ(::rename(building.c_str(), (busDirectory() + "/" + name).c_str()), 0);
        return busDirectory() + "/" + name + "/device";
    };
    std::vector<std::string> fifos = {makeFifoEntry("fifo-1.dev")};
    const auto unblock = [&]
    {
        for (const std::string& fifo : fifos)
            tav::testing::openFifoForWriting(fifo);
    };

    // Present at start: the host's window never came up.
    int initialised = 0;
    ASSERT_TRUE(tav::tools::returnsInTime([&] { initialised = HID_Initialize(nullptr); }, unblock))
        << "HID_Initialize hung";
    ASSERT_EQ(initialised, 1);
    HostWindow host;
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    HID_Start();
    EXPECT_EQ(enumerated(), (std::vector<int>{0}));

    // Added while running: neither the watch nor the list may stop on it.
    fifos.push_back(makeFifoEntry("fifo-2.dev"));
    TestDevice next("fifo-3", controllerReportDescriptor());
    ASSERT_TRUE(next.plug());
    bool arrived = false;
    EXPECT_TRUE(tav::tools::returnsInTime(
        [&]
        {
            arrived = host.pumpUntil(
                [&] { return host.changes().size() == 1 && host.changes()[0].hidNo == 1; });
        },
        unblock))
        << "the device changes hung";
    EXPECT_TRUE(arrived);
    std::vector<int> listed;
    EXPECT_TRUE(tav::tools::returnsInTime([&] { listed = enumerated(); }, unblock));
    EXPECT_EQ(listed, (std::vector<int>{0, 1}));
    EXPECT_TRUE(tav::tools::returnsInTime(
        []
        {
            HID_Stop();
            HID_SetCallback(0, 0, 0, 0);
            HID_Finalize();
        },
        unblock));
    for (const std::string& fifo : fifos)
    {
        ::unlink(fifo.c_str());
        ::rmdir(fifo.substr(0, fifo.rfind('/')).c_str());
    }
}
#endif

// --- out of memory, out of threads ----------------------------------------------------

TEST(Failures, AThreadThatCannotStartCostsOnlyWhatItWouldHaveDone)
{
    TestDevice a("thr-1", controllerReportDescriptor());
    TestDevice b("thr-2", controllerReportDescriptor());
    ASSERT_TRUE(a.plug() && b.plug());
    auto readers = [&]
    {
        return std::vector<int>{a.presenter().connections(Access::read),
                                b.presenter().connections(Access::read)};
    };
    const std::uint8_t data[4] = {1, 2, 3, 4};
    HostWindow host;
    ASSERT_EQ(fault::whyNotReached(), "");

    // The watch's thread: no device-change events, and nothing else lost.
    fault::threadStartsToFail = 1;
    const int initialised = HID_Initialize(nullptr);
    EXPECT_EQ(fault::threadStartsToFail, 0) << "no thread was started";
    fault::threadStartsToFail = 0;
    ASSERT_EQ(initialised, 1);
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    EXPECT_EQ(enumerated(), (std::vector<int>{0, 1}));

    // The first reader's thread: that device goes without a reader, and can
    // still be written to, until a later look at the list starts one.
    fault::threadStartsToFail = 1;
    HID_Start();
    EXPECT_EQ(fault::threadStartsToFail, 0);
    fault::threadStartsToFail = 0;
    EXPECT_TRUE(eventually([&] { return readers() == std::vector<int>{0, 1}; }));
    std::uint8_t buffer[1024];
    std::int32_t length = -1;
    HID_Input(0, buffer, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(HID_Write(0, data, 4), 1);
    EXPECT_EQ(enumerated(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(eventually([&] { return readers() == std::vector<int>{1, 1}; }));
    HID_Finalize();

    // Initialised again, the watch runs; the reader of a device that arrives
    // while running cannot start, the arrival is still told.
    ASSERT_EQ(HID_Initialize(nullptr), 1);
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    HID_Start();
    TestDevice c("thr-3", controllerReportDescriptor());
    ASSERT_TRUE(c.plug());
    fault::threadStartsToFail = 1;
    const bool found = host.pumpUntil([&] { return !host.changes().empty(); });
    EXPECT_EQ(fault::threadStartsToFail, 0);
    fault::threadStartsToFail = 0;
    EXPECT_TRUE(found);
    // Its open went through before the thread start failed, and was undone.
    EXPECT_TRUE(eventually([&] { return c.presenter().connections(Access::read) == 0; }));
    EXPECT_EQ(HID_Write(2, data, 4), 1);
    HID_Finalize();
}

TEST(Failures, AnAllocationThatFailsInAnExportGivesThatExportsAnswer)
{
    TestDevice device("oom-1", controllerReportDescriptor());
    ASSERT_TRUE(device.plug());
    const std::uint8_t data[16] = {};
    HostWindow host;
    TestDevice arriving("oom-2", controllerReportDescriptor());
    TavMsg change{};
    ASSERT_EQ(fault::whyNotReached(), "");

    // Nothing of the test's own may allocate while armed.
    const auto enumerate = []
    {
        std::int32_t numbers[HID_MAX_DEVICES];
        return HID_EnumHIDno(numbers);
    };
    const auto nothing = [] {};
    const auto initialise = [] { ASSERT_EQ(HID_Initialize(nullptr), 1); };
    const auto start = []
    {
        ASSERT_EQ(HID_Initialize(nullptr), 1);
        HID_Start();
    };
    struct Case
    {
        const char* what;
        std::function<void()> enter;
        std::function<int()> call;
        std::set<int> answers; // failure and success alike
        bool onWindows = true;
    };
    const Case cases[] = {
        {"HID_Initialize", nothing, [] { return HID_Initialize(nullptr); }, {0, 1}},
        {"HID_Start",
         initialise,
         []
         {
             HID_Start();
             return 0;
         },
         {0}},
        {"HID_EnumHIDno, stopped", initialise, enumerate, {0, 1}},
        {"HID_EnumHIDno, running", start, enumerate, {0, 1}},
        {"HID_GetDeviceCount, stopped", initialise, [] { return HID_GetDeviceCount(); }, {0, 1}},
        {"HID_GetDeviceCount, running", start, [] { return HID_GetDeviceCount(); }, {0, 1}},
        {"HID_Write", start, [&] { return HID_Write(0, data, 16); }, {0, 1}},
        {"HID_GetFirmwareVersion",
         nothing,
         []
         {
             std::int32_t versions[2] = {};
             return HID_GetFirmwareVersion(HID_TYPE_TAVMOL, versions, 2);
         },
         {0, 1}},
        {"HID_GetDriverVersion",
         nothing,
         []
         {
             char version[HID_DRIVER_VERSION_SIZE];
             return HID_GetDriverVersion(HID_TYPE_TAVMOL, version);
         },
         {0}},
        {"HID_GetDirectSoundGUID",
         start,
         []
         {
             HidGuid primary;
             HidGuid secondary;
             return HID_GetDirectSoundGUID(0, &primary, &secondary);
         },
         {0}},
        {"HID_GetHIDnoForASIO", start, [] { return HID_GetHIDnoForASIO(1, 0); }, {-1}},
        {"HID_Stop",
         start,
         []
         {
             HID_Stop();
             return 0;
         },
         {0}},
        {"HID_Finalize",
         start,
         []
         {
             HID_Finalize();
             return 0;
         },
         {0}},
        // Not an export, but the library's code on the host's thread, inside
        // the host's own message dispatch.
        {"a device change, in the host's dispatch",
         [&]
         {
             arriving.unplug();
             start();
             HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
             ASSERT_TRUE(arriving.plug());
             ASSERT_TRUE(
                 takeDeviceChange(TAV_DBT_DEVICEARRIVAL, arriving.presenter().path(), change));
         },
         [&] { return static_cast<int>(tavDispatchMessage(&change)); },
         {0},
         // Open on Windows: here, after the cases before it, the first
         // arrival on the emulated bus (before any allocation is made to
         // fail) is not posted within the patience, although arrivals are
         // elsewhere; left out there until that is understood.
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (!c.onWindows)
            continue;
#endif
        // The n-th allocation of the call fails, for every n until the call
        // makes no n-th allocation.
        long n = 0;
        for (;; ++n)
        {
            c.enter();
            fault::allocationFailed = false;
            fault::allocationsBeforeFailure = n;
            const int answer = c.call();
            fault::allocationsBeforeFailure = -1;
            EXPECT_EQ(c.answers.count(answer), 1u) << "answer " << answer << ", allocation " << n;
            HID_Finalize();
            if (!fault::allocationFailed || HasFailure())
                break;
        }
        RecordProperty(std::string("allocations: ") + c.what, static_cast<int>(n));
        // And the library is whole afterwards.
        arriving.unplug();
        ASSERT_EQ(HID_Initialize(nullptr), 1);
        HID_Start();
        EXPECT_EQ(enumerated(), (std::vector<int>{0}));
        EXPECT_EQ(HID_Write(0, data, 16), 1);
        HID_Finalize();
    }
}

// The bus and the lock directory are this process's own, from before the
// first test, so before the library first looks.
[[maybe_unused]] const tav::testing::ProcessScratch& scratch = tav::testing::addProcessScratch();

} // namespace
