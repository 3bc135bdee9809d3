// The hidraw backend and the udev source of the device tree against a faked
// sysfs, udev and /dev built with umockdev (tests/support/UmockdevTestBed.h
// lays the devices out and plays the kernel between device and node). The
// program runs under the umockdev preload (umockdev-wrapper).
//
// What umockdev cannot fake here: the hidraw node is a pty, a byte stream
// rather than a report queue, so only one report is in flight at a time, and
// a test waits until the whole report sits in the slave's queue before it
// reads; and there are no ioctls (the backend uses none).

#include "platform/HidTransport.h"
#include "hidbus/Presenter.h"
#include "hidbus/Transport.h"
#include "hidformat/HidDescriptor.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "platform/DeviceTree.h"
#include "product/UsbIds.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/UdevScanCount.h"
#include "tests/support/UmockdevTestBed.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <linux/capability.h>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace tav::platform::hid;
namespace devtree = tav::platform::devtree;
using tav::testing::HotplugLog;
using tav::tools::eventually;
using Bytes = std::vector<std::uint8_t>;

// The controller's reports: a write() carries the ID byte 0 and the data, the
// device sends and receives the data alone.
constexpr std::size_t kReportSize = 1025;
constexpr std::size_t kReportDataSize = 1024;

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

std::string upperHex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Every byte value appears, so that a stand-in that translates or drops any
// byte is caught.
Bytes data(std::uint8_t tag, std::size_t size = kReportDataSize)
{
    Bytes d(size);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(tag + i);
    return d;
}

Bytes withId(std::uint8_t id, Bytes d)
{
    d.insert(d.begin(), id);
    return d;
}

// A report of the controller as HidTransport.h carries it: ID 0, then data.
Bytes report(std::uint8_t tag)
{
    return withId(0, data(tag));
}

// A device with numbered reports: input report 1 and output report 2, eight
// data bytes each.
constexpr std::uint8_t kNumberedInputId = 1;
constexpr std::uint8_t kNumberedOutputId = 2;
constexpr std::size_t kNumberedDataSize = 8;

Bytes numberedDescriptor()
{
    using namespace tav::platform;
    HidDescriptorBuilder b;
    b.usagePage(0xFF00)
        .usage(0x01)
        .collection(kHidApplication)
        .logicalMinimum(0)
        .logicalMaximum(255)
        .reportSize(8)
        .reportCount(kNumberedDataSize)
        .reportId(kNumberedInputId)
        .usage(0x01)
        .input(kHidVariable)
        .reportId(kNumberedOutputId)
        .usage(0x02)
        .output(kHidVariable)
        .endCollection();
    return b.bytes();
}

using Plugged = tav::testing::PluggedHid;
using tav::testing::UmockdevTestBed;
using tav::testing::UsbHid;

class Umockdev : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!UmockdevTestBed::preloaded())
            GTEST_SKIP() << tav::testing::kNeedsUmockdevPreload;
    }

    Plugged plug(const UsbHid& d) { return bed_.plug(d); }

    // A HID device on another bus (Bluetooth here), with no USB nodes above.
    Plugged plugBluetooth(std::uint16_t vendor, std::uint16_t product, int hidraw)
    {
        return bed_.addHid("", UmockdevTestBed::kBluetoothBus, vendor, product, hidraw);
    }

    Plugged addHid(const std::string& parent, unsigned bus, std::uint16_t vendor,
                   std::uint16_t product, int hidraw)
    {
        return bed_.addHid(parent, bus, vendor, product, hidraw);
    }

    int master(const Plugged& p) { return bed_.master(p); }
    void unplug(const Plugged& p) { bed_.unplug(p); }

    // The device sends one report: `wire` as it goes over its IN pipe.
    void sendAsDevice(const Plugged& p, const Bytes& wire)
    {
        tav::testing::deviceSends(master(p), wire);
    }

    // The next write() of `length` bytes as it reaches the device.
    tav::testing::KernelWrite receiveAsDevice(const Plugged& p, std::size_t length = kReportSize)
    {
        return tav::testing::deviceReceives(master(p), length);
    }

    std::unique_ptr<Transport> transport_ = makeHidrawTransport();
    UmockdevTestBed bed_;
};

const std::string kTargetPath =
    std::string("hidraw:usb-1-1.2:1.0/") + tav::usb::kTargetMatch + "&mi_00";

TEST_F(Umockdev, EnumerationNamesInterfacesByTopologyAndReadsTheirIds)
{
    plug({});
    const Plugged receiver = plug({"2-3", tav::usb::kVendorId, 0x0003, 0x0200, 2, 1});
    plugBluetooth(0x046D, 0xB01A, 2);
    // A device paired to the receiver: a hid device below the receiver's.
    addHid(receiver.hid, UmockdevTestBed::kUsbBus, tav::usb::kVendorId, 0x0004, 3);

    std::vector<InterfaceInfo> found;
    std::string error;
    ASSERT_TRUE(transport_->enumerate(found, &error)) << error;

    struct Expected
    {
        std::string path;
        std::uint16_t vendor, product, revision;
        int interfaceNumber;
    };
    const Expected expected[] = {
        {"hidraw:hid-0005:046D:B01A.0003/vid_046d&pid_b01a", 0x046D, 0xB01A, 0, -1},
        {kTargetPath, tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0102, 0},
        {"hidraw:usb-2-3:1.2/vid_1209&pid_0003&mi_02", 0x1209, 0x0003, 0x0200, 2},
        {"hidraw:usb-2-3:1.2/vid_1209&pid_0003&mi_02/0003:1209:0004.0004", 0x1209, 0x0003, 0x0200,
         2},
    };
    ASSERT_EQ(found.size(), std::size(expected));
    for (std::size_t i = 0; i < found.size(); ++i)
    {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(found[i].path, expected[i].path);
        EXPECT_EQ(found[i].vendorId, expected[i].vendor);
        EXPECT_EQ(found[i].productId, expected[i].product);
        EXPECT_EQ(found[i].revision, expected[i].revision);
        EXPECT_EQ(found[i].interfaceNumber, expected[i].interfaceNumber);
    }
}

TEST_F(Umockdev, QueryOnlyOpenGivesAttributesAndTheBinaryDescriptor)
{
    plug({});
    std::string error;
    auto device = transport_->open(kTargetPath, Access::none, false, &error);
    ASSERT_TRUE(device) << error;

    Attributes attributes;
    ASSERT_TRUE(device->attributes(attributes));
    EXPECT_EQ(attributes.vendorId, tav::usb::kVendorId);
    EXPECT_EQ(attributes.productId, tav::usb::kTargetProductId);
    EXPECT_EQ(attributes.versionNumber, 0x0102);

    std::vector<std::uint8_t> descriptor;
    ASSERT_TRUE(device->reportDescriptor(descriptor));
    EXPECT_EQ(descriptor, tav::platform::controllerReportDescriptor());
    tav::platform::HidDescriptorInfo info;
    ASSERT_EQ(tav::platform::parseReportDescriptor(descriptor.data(), descriptor.size(), info),
              tav::platform::ParseResult::ok);
    EXPECT_EQ(info.caps.inputReportByteLength, kReportSize);
    EXPECT_EQ(info.caps.outputReportByteLength, kReportSize);

    // No reports through a query-only device.
    std::uint8_t buffer[kReportSize];
    std::size_t received = 0;
    EXPECT_EQ(device->read(buffer, sizeof buffer, received, 0), ReadStatus::failed);
    EXPECT_EQ(device->write(buffer, sizeof buffer), -1);
}

TEST_F(Umockdev, OpenFailsForAPathThatIsNotPresent)
{
    plug({});
    for (Access access : {Access::none, Access::read, Access::write})
    {
        std::string error;
        EXPECT_FALSE(
            transport_->open("hidraw:usb-9-9:1.0/vid_1209&pid_000e&mi_00", access, false, &error));
        EXPECT_NE(error.find("not present"), std::string::npos) << error;
    }
}

TEST_F(Umockdev, WholeReportsTravelBothWaysOneInFlightAtATime)
{
    const Plugged p = plug({});
    std::string error;
    auto reader = transport_->open(kTargetPath, Access::read, false, &error);
    ASSERT_TRUE(reader) << error;
    auto writer = transport_->open(kTargetPath, Access::write, false, &error);
    ASSERT_TRUE(writer) << error;

    for (std::uint8_t tag : {1, 2, 3})
    {
        SCOPED_TRACE(static_cast<int>(tag));
        const auto out = report(tag);
        ASSERT_EQ(writer->write(out.data(), out.size(), &error), static_cast<long>(out.size()))
            << error;
        EXPECT_EQ(receiveAsDevice(p).wire, data(tag));

        const auto in = static_cast<std::uint8_t>(tag + 100);
        sendAsDevice(p, data(in));
        std::vector<std::uint8_t> buffer(2048);
        std::size_t received = 0;
        ASSERT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::report);
        buffer.resize(received);
        EXPECT_EQ(buffer, report(in));
    }

    // Each direction only through a device opened for it.
    std::uint8_t buffer[8];
    std::size_t received = 0;
    EXPECT_EQ(writer->read(buffer, sizeof buffer, received, 0), ReadStatus::failed);
    EXPECT_EQ(reader->write(buffer, sizeof buffer), -1);
}

TEST_F(Umockdev, ReadTimesOutOrIsCancelled)
{
    const Plugged p = plug({});
    auto reader = transport_->open(kTargetPath, Access::read, false);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> buffer(kReportSize);
    std::size_t received = 0;

    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, 0), ReadStatus::timedOut);

    // A cancel before the read ends the next read, once, however often it
    // was asked for.
    reader->cancelRead();
    reader->cancelRead();
    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::cancelled);
    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, 0), ReadStatus::timedOut);

    // From another thread, while the read waits without a limit.
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  std::vector<std::uint8_t> b(kReportSize);
                                  std::size_t n = 0;
                                  return reader->read(b.data(), b.size(), n, -1);
                              });
    reader->cancelRead();
    EXPECT_EQ(pending.get(), ReadStatus::cancelled);

    // A cancel wins over a report that is waiting; the report stays queued.
    sendAsDevice(p, data(7));
    reader->cancelRead();
    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::cancelled);
    ASSERT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::report);
    EXPECT_EQ(received, kReportSize);
    EXPECT_EQ(buffer, report(7));
}

TEST_F(Umockdev, ASecondReadWhileOneIsPendingFails)
{
    plug({});
    auto reader = transport_->open(kTargetPath, Access::read, false);
    ASSERT_TRUE(reader);
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  std::vector<std::uint8_t> b(kReportSize);
                                  std::size_t n = 0;
                                  return reader->read(b.data(), b.size(), n, -1);
                              });
    std::uint8_t buffer[kReportSize];
    std::size_t received = 0;
    // Until the first read has started, a second one merely times out.
    EXPECT_TRUE(eventually(
        [&] { return reader->read(buffer, sizeof buffer, received, 0) == ReadStatus::failed; }));
    reader->cancelRead();
    EXPECT_EQ(pending.get(), ReadStatus::cancelled);
}

TEST_F(Umockdev, UnplugEndsReadsAndWritesAsGone)
{
    const Plugged p = plug({});
    auto reader = transport_->open(kTargetPath, Access::read, false);
    auto writer = transport_->open(kTargetPath, Access::write, false);
    ASSERT_TRUE(reader && writer);
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  std::vector<std::uint8_t> b(kReportSize);
                                  std::size_t n = 0;
                                  return reader->read(b.data(), b.size(), n, -1);
                              });

    unplug(p);

    EXPECT_EQ(pending.get(), ReadStatus::gone);
    std::vector<std::uint8_t> buffer(kReportSize);
    std::size_t received = 0;
    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::gone);
    std::string error;
    EXPECT_EQ(writer->write(buffer.data(), buffer.size(), &error), -1);
    EXPECT_NE(error.find("gone"), std::string::npos) << error;
    // What was read at open stays answerable.
    Attributes attributes;
    EXPECT_TRUE(reader->attributes(attributes));
    EXPECT_EQ(attributes.productId, tav::usb::kTargetProductId);

    EXPECT_FALSE(transport_->open(kTargetPath, Access::write, false));
    std::vector<InterfaceInfo> found;
    ASSERT_TRUE(transport_->enumerate(found));
    EXPECT_TRUE(found.empty());
}

TEST_F(Umockdev, ExclusiveOpensShutOutOtherOpensWithANode)
{
    plug({});
    std::string error;
    auto exclusive = transport_->open(kTargetPath, Access::read, true, &error);
    ASSERT_TRUE(exclusive) << error;
    EXPECT_FALSE(transport_->open(kTargetPath, Access::write, false, &error));
    EXPECT_NE(error.find("exclusively"), std::string::npos) << error;
    EXPECT_FALSE(transport_->open(kTargetPath, Access::read, true));
    // A query-only open touches no node and so is never shut out.
    EXPECT_TRUE(transport_->open(kTargetPath, Access::none, false));
    exclusive.reset();

    auto shared = transport_->open(kTargetPath, Access::read, false);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(transport_->open(kTargetPath, Access::write, false));
    EXPECT_FALSE(transport_->open(kTargetPath, Access::none, true, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    shared.reset();
    EXPECT_TRUE(transport_->open(kTargetPath, Access::none, true));
}

TEST_F(Umockdev, HotplugKeepsThePathAcrossAReplugOnTheSamePort)
{
    const Plugged first = plug({});
    HotplugLog log;
    std::string error;
    auto watch = transport_->watch(log.callback(), &error);
    ASSERT_TRUE(watch) << error;

    unplug(first);
    // The kernel numbers the node anew; the path does not change.
    const Plugged again =
        plug({"1-1.2", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0103, 0, 1});
    plug({"1-1.3", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0102, 0, 2});

    const std::string otherPath =
        std::string("hidraw:usb-1-1.3:1.0/") + tav::usb::kTargetMatch + "&mi_00";
    const std::vector<HotplugLog::Event> expected = {
        {HotplugEvent::removed, kTargetPath},
        {HotplugEvent::added, kTargetPath},
        {HotplugEvent::added, otherPath},
    };
    EXPECT_EQ(log.waitFor(expected.size()), expected);

    // The path now leads to the new node.
    auto writer = transport_->open(kTargetPath, Access::write, false, &error);
    ASSERT_TRUE(writer) << error;
    Attributes attributes;
    ASSERT_TRUE(writer->attributes(attributes));
    EXPECT_EQ(attributes.versionNumber, 0x0103);
    const auto out = report(9);
    ASSERT_EQ(writer->write(out.data(), out.size()), static_cast<long>(out.size()));
    EXPECT_EQ(receiveAsDevice(again).wire, data(9));

    watch.reset();
    EXPECT_EQ(log.snapshot().size(), expected.size());
}

// One report off a device, as the transport hands it over.
Bytes readOne(Device& reader)
{
    Bytes buffer(4096);
    std::size_t received = 0;
    const int patienceMs =
        static_cast<int>(std::chrono::milliseconds(tav::tools::kPatience).count());
    EXPECT_EQ(reader.read(buffer.data(), buffer.size(), received, patienceMs), ReadStatus::report);
    buffer.resize(received);
    return buffer;
}

// The same device and conversation on the emulated bus (report-ID byte first
// both ways, docs/emulated-hid-bus.md) and on hidraw (the kernel's framing):
// the device library must get the same bytes from both, and each device the
// bytes its own side of the link carries.
TEST_F(Umockdev, EmulatedBusAndHidrawHandOverTheSameBytes)
{
    const struct
    {
        const char* name;
        Bytes descriptor;
        Bytes deviceSends; // over hidraw: on the device's IN pipe
        Bytes read;        // what both transports hand over
        Bytes written;     // what the library writes
        Bytes deviceGets;  // over hidraw: what reaches the device
    } cases[] = {
        {"no report IDs, data that could pass for an ID",
         tav::platform::controllerReportDescriptor(), data(0xF8), report(0xF8), report(0x10),
         data(0x10)},
        {"no report IDs, data starting with 0", tav::platform::controllerReportDescriptor(),
         data(0x00), report(0x00), report(0x00), data(0x00)},
        {"numbered reports", numberedDescriptor(),
         withId(kNumberedInputId, data(0x30, kNumberedDataSize)),
         withId(kNumberedInputId, data(0x30, kNumberedDataSize)),
         withId(kNumberedOutputId, data(0x40, kNumberedDataSize)),
         withId(kNumberedOutputId, data(0x40, kNumberedDataSize))},
    };

    tav::testing::TempDir busDir;
    ASSERT_FALSE(busDir.path().empty());
    const std::unique_ptr<Transport> bus = makeEmulatedBusTransport(busDir.path());
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++number;
        UsbHid usb;
        usb.port = "1-" + std::to_string(number);
        usb.hidraw = number;
        usb.descriptor = c.descriptor;
        const Plugged p = plug(usb);
        const std::string hidrawPath =
            "hidraw:usb-" + usb.port + ":1.0/" + std::string(tav::usb::kTargetMatch) + "&mi_00";

        std::mutex mutex;
        std::vector<Bytes> busGot;
        tav::platform::hid::PresentedDevice presented;
        presented.port = "port-" + std::to_string(number);
        presented.vendorId = tav::usb::kVendorId;
        presented.productId = tav::usb::kTargetProductId;
        presented.reportDescriptor = c.descriptor;
        tav::platform::hid::EmulatedBusPresenter presenter(
            busDir.path(), presented,
            [&](const std::uint8_t* r, std::size_t size)
            {
                std::lock_guard<std::mutex> lock(mutex);
                busGot.emplace_back(r, r + size);
            });
        std::string error;
        ASSERT_TRUE(presenter.plug(&error)) << error;

        auto hidrawReader = transport_->open(hidrawPath, Access::read, false, &error);
        ASSERT_TRUE(hidrawReader) << error;
        auto hidrawWriter = transport_->open(hidrawPath, Access::write, false, &error);
        ASSERT_TRUE(hidrawWriter) << error;
        auto busReader = bus->open(presenter.path(), Access::read, false, &error);
        ASSERT_TRUE(busReader) << error;
        auto busWriter = bus->open(presenter.path(), Access::write, false, &error);
        ASSERT_TRUE(busWriter) << error;

        sendAsDevice(p, c.deviceSends);
        ASSERT_EQ(presenter.sendInput(c.read.data(), c.read.size()), 1);
        const Bytes fromHidraw = readOne(*hidrawReader);
        EXPECT_EQ(fromHidraw, readOne(*busReader));
        EXPECT_EQ(fromHidraw, c.read);

        EXPECT_EQ(hidrawWriter->write(c.written.data(), c.written.size(), &error),
                  static_cast<long>(c.written.size()))
            << error;
        const tav::testing::KernelWrite arrived = receiveAsDevice(p, c.written.size());
        EXPECT_EQ(arrived.written, c.written);
        EXPECT_EQ(arrived.wire, c.deviceGets);
        EXPECT_EQ(busWriter->write(c.written.data(), c.written.size(), &error),
                  static_cast<long>(c.written.size()))
            << error;
        EXPECT_TRUE(eventually(
            [&]
            {
                std::lock_guard<std::mutex> lock(mutex);
                return !busGot.empty();
            }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(busGot, std::vector<Bytes>{c.written});
    }
}

// The kernel sends a non-zero ID to a device without report IDs as the first
// byte of its data; the backend refuses such a report rather than let the
// device take everything shifted by one.
TEST_F(Umockdev, AReportIdIsRefusedForADeviceWithoutReportIds)
{
    const Plugged p = plug({});
    std::string error;
    auto writer = transport_->open(kTargetPath, Access::write, false, &error);
    ASSERT_TRUE(writer) << error;
    const Bytes numbered = withId(1, data(5));
    EXPECT_EQ(writer->write(numbered.data(), numbered.size(), &error), -1);
    EXPECT_NE(error.find("report ID 1"), std::string::npos) << error;
    // Nothing reached the device: the next report arrives whole and alone.
    const Bytes out = report(6);
    ASSERT_EQ(writer->write(out.data(), out.size(), &error), static_cast<long>(out.size()));
    EXPECT_EQ(receiveAsDevice(p).wire, data(6));
}

// A node that udev described is opened by its name, which a device that
// came in the meantime may have taken, with the same minor number.
TEST_F(Umockdev, OpenRefusesANodeThatIsNotTheDeviceFound)
{
    const Plugged first = plug({});
    const Plugged second =
        plug({"1-1.3", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0102, 0, 1});
    const std::string secondPath =
        std::string("hidraw:usb-1-1.3:1.0/") + tav::usb::kTargetMatch + "&mi_00";
    const std::string sysDir = bed_.sysDir();
    struct stat st;
    ASSERT_EQ(::stat(::ptsname(master(first)), &st), 0);
    const std::string firstNumber =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    const auto expectRefused = [&](const char* why)
    {
        for (const auto& [access, exclusive] :
             {std::pair{Access::read, false}, {Access::write, false}, {Access::none, true}})
        {
            std::string error;
            EXPECT_FALSE(transport_->open(kTargetPath, access, exclusive, &error)) << why;
            EXPECT_NE(error.find("/dev/hidraw0"), std::string::npos) << why << ": " << error;
        }
        // Attributes and descriptor come from sysfs, not from the node.
        EXPECT_TRUE(transport_->open(kTargetPath, Access::none, false)) << why;
        EXPECT_TRUE(transport_->open(secondPath, Access::write, false)) << why;
    };

    // udev says the node is another device number than the one opened.
    umockdev_testbed_set_property(bed_.get(), first.hidraw.c_str(), "MINOR", "4095");
    expectRefused("device number differs");
    umockdev_testbed_set_property(bed_.get(), first.hidraw.c_str(), "MINOR",
                                  std::to_string(minor(st.st_rdev)).c_str());
    ASSERT_TRUE(transport_->open(kTargetPath, Access::write, false));

    // The number is the scanned one, but another device holds it now.
    const std::filesystem::path link = sysDir + "/dev/char/" + firstNumber;
    std::filesystem::remove(link);
    std::filesystem::create_symlink("../.." + second.hidraw.substr(4), link);
    expectRefused("number taken by another device");
}

// The device library opens the device for every report it writes. Finding
// the node again each time would scan every HID device of the PC per
// report; the node the last enumeration found is opened instead, checked by
// its device number and by the device that number belongs to.
TEST_F(Umockdev, AWriteOpensTheNodeTheLastEnumerationFoundWithoutScanning)
{
    const Plugged p = plug({});
    plug({"1-4", tav::usb::kVendorId, 0x0005, 0x0100, 0, 1}); // another HID device
    std::vector<InterfaceInfo> found;
    ASSERT_TRUE(transport_->enumerate(found));
    const long scans = tav::testing::udevScans();
    for (std::uint8_t k = 0; k < 5; ++k)
    {
        std::string error;
        auto writer = transport_->openForWrite(kTargetPath, false, &error);
        ASSERT_TRUE(writer) << error;
        const auto out = report(k);
        ASSERT_EQ(writer->write(out.data(), out.size(), &error), static_cast<long>(out.size()))
            << error;
        EXPECT_EQ(receiveAsDevice(p).wire, data(k));
    }
    EXPECT_EQ(tav::testing::udevScans(), scans);
}

// What a write's open has to notice between two enumerations: the device
// that was found is no longer behind the node. The write fails, without a
// scan of its own; the next enumeration finds the device where it is now.
// (umockdev cannot give a node's name to a second device, so a replug moves
// to a new node, and the renumbered node is udev's note of it changing.)
TEST_F(Umockdev, AWriteToADeviceThatChangedSinceTheLastEnumerationFailsUntilTheNext)
{
    const std::string sysDir = bed_.sysDir();
    const auto numberOf = [&](const Plugged& p)
    {
        struct stat st;
        EXPECT_EQ(::stat(::ptsname(master(p)), &st), 0);
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    };
    const auto setMinor = [&](const Plugged& p, const std::string& minorText)
    { umockdev_testbed_set_property(bed_.get(), p.hidraw.c_str(), "MINOR", minorText.c_str()); };
    const auto linkNumber = [&](const std::string& number, const Plugged& to)
    {
        const std::filesystem::path link = sysDir + "/dev/char/" + number;
        std::filesystem::remove(link);
        std::filesystem::create_symlink("../.." + to.hidraw.substr(4), link);
    };
    const Plugged other = plug({"1-9", tav::usb::kVendorId, 0x0005, 0x0100, 0, 9});

    struct Case
    {
        const char* what;
        // Before the first enumeration, and after it: returns the device
        // that carries the controller once the change is over.
        std::function<void(Plugged&)> before;
        std::function<Plugged(Plugged&)> change;
    };
    int nextNode = 0;
    const std::vector<Case> cases = {
        {"replugged onto another node", [](Plugged&) {},
         [&](Plugged& p)
         {
             unplug(p);
             return plug(
                 {"1-3", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0103, 0, nextNode++});
         }},
        {"its node renumbered", [&](Plugged& p) { setMinor(p, "4095"); },
         [&](Plugged& p)
         {
             setMinor(p, numberOf(p).substr(numberOf(p).find(':') + 1));
             return p;
         }},
        {"its number held by another device now", [](Plugged&) {},
         [&](Plugged& p)
         {
             linkNumber(numberOf(p), other);
             return p;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path =
            std::string("hidraw:usb-1-3:1.0/") + tav::usb::kTargetMatch + "&mi_00";
        Plugged controller =
            plug({"1-3", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0102, 0, nextNode++});
        const std::string devnode = controller.devnode;
        c.before(controller);
        std::vector<InterfaceInfo> found;
        ASSERT_TRUE(transport_->enumerate(found));

        Plugged now = c.change(controller);
        const long scans = tav::testing::udevScans();
        std::string error;
        auto stale = transport_->openForWrite(path, false, &error);
        const auto out = report(7);
        EXPECT_FALSE(stale &&
                     stale->write(out.data(), out.size(), &error) == static_cast<long>(out.size()))
            << "a write reached a device found before it changed";
        EXPECT_NE(error.find(devnode), std::string::npos) << error;
        EXPECT_EQ(tav::testing::udevScans(), scans);
        stale.reset();

        // The kernel's links as they are again, for the next enumeration.
        linkNumber(numberOf(now), now);
        ASSERT_TRUE(transport_->enumerate(found));
        auto writer = transport_->openForWrite(path, false, &error);
        ASSERT_TRUE(writer) << error;
        ASSERT_EQ(writer->write(out.data(), out.size(), &error), static_cast<long>(out.size()))
            << error;
        EXPECT_EQ(receiveAsDevice(now).wire, data(7));
        writer.reset();
        unplug(now);
    }
}

// Root passes every permission check through CAP_DAC_OVERRIDE (and
// CAP_DAC_READ_SEARCH for reading); without them in this thread's effective
// set a node's mode counts for root as it does for any user. Capabilities
// are per thread, and the open runs on the caller's.
class WithoutPermissionOverride final
{
public:
    WithoutPermissionOverride()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (changed_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Umockdev, AControllerTheUserMayNotOpenIsNamedOnceWithTheWayOut)
{
    const Plugged controller = plug({});
    const Plugged other = plug({"2-3", tav::usb::kVendorId, 0x0003, 0x0200, 0, 1});
    const std::string otherPath = "hidraw:usb-2-3:1.0/vid_1209&pid_0003&mi_00";
    for (const Plugged* p : {&controller, &other})
        ASSERT_EQ(::chmod(::ptsname(master(*p)), 0), 0);

    std::string output;
    {
        WithoutPermissionOverride asAUser;
        ::testing::internal::CaptureStderr();
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            std::string error;
            EXPECT_FALSE(transport_->open(kTargetPath, Access::read, false, &error));
            EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos) << error;
            EXPECT_FALSE(transport_->open(kTargetPath, Access::write, false));
            EXPECT_FALSE(transport_->open(otherPath, Access::read, false));
        }
        // Listing and describing need no permission on the node.
        EXPECT_TRUE(transport_->open(kTargetPath, Access::none, false));
        output = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(occurrences(output, "cannot open /dev/hidraw0"), 1u) << output;
    EXPECT_NE(output.find(kTargetPath), std::string::npos) << output;
    EXPECT_NE(output.find("udevadm control --reload"), std::string::npos) << output;
    EXPECT_NE(output.find("unplug the controller and plug it in again"), std::string::npos)
        << output;
    // The rule it names is the one that ships (the build makes it for its USB
    // IDs), installed where the install rules put it.
    std::smatch rule;
    ASSERT_TRUE(std::regex_search(output, rule, std::regex("packaging/(\\S+) (\\S+)/"))) << output;
    EXPECT_TRUE(
        std::filesystem::exists(std::string(TAV_GENERATED_DIR "/packaging/") + rule[1].str()))
        << rule[1];
    EXPECT_NE(rule[2].str().find("/lib/udev/rules.d"), std::string::npos) << rule[2];
    // Another device's node is not the controller's business.
    EXPECT_EQ(output.find("/dev/hidraw1"), std::string::npos) << output;
}

TEST_F(Umockdev, DeviceTreeListsUsbDeviceAndInterfaceNodes)
{
    const Plugged p =
        plug({"1-1.2", tav::usb::kVendorId, tav::usb::kTargetProductId, 0x0102, 1, 0});

    std::vector<devtree::DeviceNode> nodes;
    std::string error;
    ASSERT_TRUE(devtree::walkDeviceTree(nodes, &error)) << error;

    const std::string ids = std::string("USB\\VID_") + upperHex(tav::usb::kVendorId, 4) + "&PID_" +
                            upperHex(tav::usb::kTargetProductId, 4);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].hardwareIds, (std::vector<std::string>{ids + "&REV_0102", ids}));
    EXPECT_EQ(nodes[0].location, p.usbDevice);
    EXPECT_TRUE(nodes[0].present);
    EXPECT_EQ(nodes[1].hardwareIds,
              (std::vector<std::string>{ids + "&REV_0102&MI_01", ids + "&MI_01"}));
    EXPECT_EQ(nodes[1].location, p.usbDevice + "/1-1.2:1.1");
    EXPECT_TRUE(nodes[1].present);

    unplug(p);
    ASSERT_TRUE(devtree::walkDeviceTree(nodes, &error)) << error;
    EXPECT_TRUE(nodes.empty());
}

// The udev rule ships beside the program and must name the IDs the program
// is built for, and nothing wider.
TEST(UdevRule, GrantsTheSeatUserTheTargetsHidrawNodesOnly)
{
    std::ifstream file(TAV_GENERATED_DIR "/packaging/70-tav-mol.rules");
    ASSERT_TRUE(file) << "generated/packaging/70-tav-mol.rules missing";
    std::vector<std::string> rules;
    for (std::string line; std::getline(file, line);)
        if (line.find_first_not_of(" \t") != std::string::npos &&
            line[line.find_first_not_of(" \t")] != '#')
            rules.push_back(line);
    ASSERT_EQ(rules.size(), 1u);
    const std::string& rule = rules.front();
    EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("ATTRS{idVendor}==\"" + hex(tav::usb::kVendorId, 4) + "\""),
              std::string::npos)
        << rule;
    EXPECT_NE(rule.find("ATTRS{idProduct}==\"" + hex(tav::usb::kTargetProductId, 4) + "\""),
              std::string::npos)
        << rule;
    EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;
    EXPECT_FALSE(std::regex_search(rule, std::regex("MODE|GROUP|OWNER|\\*"))) << rule;
}

} // namespace
