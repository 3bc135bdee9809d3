// The hidraw backend and the udev source of the device tree against a faked
// sysfs, udev and /dev built with umockdev. The program runs under the
// umockdev preload (umockdev-wrapper), which redirects /sys and /dev into the
// test bed and fakes the udev netlink socket; each test lays out
// USB device -> USB interface -> hid device (with its binary report_descriptor)
// -> hidraw node.
//
// What umockdev can and cannot fake here:
//  - The hidraw node is a pty: the test holds the master side, the backend
//    opens the slave as /dev/hidrawN. A pty is a byte stream, not a report
//    queue, so only one report is in flight at a time, and a test waits until
//    the whole report sits in the slave's queue before it reads.
//  - No ioctls (the backend uses none).
//  - Removing a device in the test bed neither sends a uevent nor hangs up the
//    pty, and it leaves links behind that block a replug under the same names.
//    unplug() does all three itself; a hung-up pty reads 0, as a gone hidraw
//    node reads EIO.

#include "platform/DeviceTree.h"
#include "platform/HidDescriptor.h"
#include "platform/HidDescriptorBuilder.h"
#include "platform/HidTransport.h"
#include "platform/UsbIds.h"
#include "tests/platform/BusTestSupport.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace tav::platform::hid;
namespace devtree = tav::platform::devtree;
using tav::testing::eventually;
using tav::testing::HotplugLog;

constexpr std::size_t kReportSize = 1025;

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
std::vector<std::uint8_t> report(std::uint8_t tag)
{
    std::vector<std::uint8_t> r(kReportSize);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(tag + i);
    r[0] = 0; // report ID
    return r;
}

struct UsbHid
{
    std::string port = "1-1.2"; // bus-port chain, the kernel's name of the USB device
    std::uint16_t vendorId = tav::usb::kVendorId;
    std::uint16_t productId = tav::usb::kTargetProductId;
    std::uint16_t revision = 0x0102;
    int interfaceNumber = 0;
    int hidraw = 0;
};

struct Plugged
{
    std::string usbDevice; // syspath; empty for a HID device on another bus
    std::string hid;       // syspath
    std::string hidraw;    // syspath
    std::string devnode;
};

class Umockdev : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "needs the umockdev preload library: run this program through "
                            "umockdev-wrapper (ctest does)";
    }

    void TearDown() override
    {
        if (bed_)
            g_object_unref(bed_);
    }

    static std::string take(gchar* text)
    {
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }

    Plugged plug(const UsbHid& d)
    {
        const std::string usb = take(umockdev_testbed_add_device(
            bed_, "usb", d.port.c_str(), nullptr, "idVendor", hex(d.vendorId, 4).c_str(),
            "idProduct", hex(d.productId, 4).c_str(), "bcdDevice", hex(d.revision, 4).c_str(),
            nullptr, "DEVTYPE", "usb_device", nullptr));
        const std::string interfaceName = d.port + ":1." + std::to_string(d.interfaceNumber);
        const std::string interface = take(umockdev_testbed_add_device(
            bed_, "usb", interfaceName.c_str(), usb.c_str(), "bInterfaceNumber",
            hex(static_cast<unsigned>(d.interfaceNumber), 2).c_str(), "bInterfaceClass", "03",
            nullptr, "DEVTYPE", "usb_interface", nullptr));
        Plugged p = addHid(interface, 3, d.vendorId, d.productId, d.hidraw);
        p.usbDevice = usb;
        return p;
    }

    // A HID device on another bus (Bluetooth here), with no USB nodes above.
    Plugged plugBluetooth(std::uint16_t vendor, std::uint16_t product, int hidraw)
    {
        return addHid("", 5, vendor, product, hidraw);
    }

    // A hid device below `parent` (a syspath; empty for the top), with the
    // controller's report descriptor, and its hidraw node.
    Plugged addHid(const std::string& parent, unsigned bus, std::uint16_t vendor,
                   std::uint16_t product, int hidraw)
    {
        const std::vector<std::uint8_t> descriptor = tav::platform::controllerReportDescriptor();
        const std::string name = upperHex(bus, 4) + ":" + upperHex(vendor, 4) + ":" +
                                 upperHex(product, 4) + "." + upperHex(++hidCount_, 4);
        const std::string hidId =
            upperHex(bus, 4) + ":" + upperHex(vendor, 8) + ":" + upperHex(product, 8);
        const std::string hid = take(umockdev_testbed_add_device(
            bed_, "hid", name.c_str(), parent.empty() ? nullptr : parent.c_str(), nullptr, "HID_ID",
            hidId.c_str(), nullptr));
        std::vector<guint8> bytes(descriptor.begin(), descriptor.end());
        umockdev_testbed_set_attribute_binary(bed_, hid.c_str(), "report_descriptor", bytes.data(),
                                              static_cast<gint>(bytes.size()));
        // Only a description with an N: line gets a device file (a pty).
        const std::string node = "hidraw" + std::to_string(hidraw);
        const std::string description = "P: " + hid.substr(4) + "/hidraw/" + node + "\nN: " + node +
                                        "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node +
                                        "\nA: dev=243:" + std::to_string(hidraw) + "\n";
        GError* error = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(bed_, description.c_str(), &error))
            << (error ? error->message : "");
        if (error)
            g_error_free(error);
        Plugged p;
        p.hid = hid;
        p.hidraw = hid + "/hidraw/" + node;
        p.devnode = "/dev/" + node;
        makeRaw(master(p));
        return p;
    }

    int master(const Plugged& p) { return umockdev_testbed_get_dev_fd(bed_, p.devnode.c_str()); }

    // The pty must pass every byte through untouched, as hidraw does.
    static void makeRaw(int master)
    {
        termios t;
        ASSERT_EQ(::tcgetattr(master, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &t), 0);
    }

    void unplug(const Plugged& p)
    {
        umockdev_testbed_uevent(bed_, p.hidraw.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, p.usbDevice.empty() ? p.hidraw.c_str()
                                                                 : p.usbDevice.c_str());
        // Closing the test bed's master hangs the node up. The test bed closes
        // that descriptor number again when it is destroyed, so /dev/null takes
        // its place instead of leaving it free for something else. The kernel
        // hands the pty's number to the next one, so the test bed's note of
        // it has to go too.
        const int m = master(p);
        std::string pty = ::ptsname(m);
        std::replace(pty.begin(), pty.end(), '/', '_');
        std::filesystem::remove(take(umockdev_testbed_get_root_dir(bed_)) + "/dev/.ptymap/" + pty);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, m);
        ::close(null);
        removeDanglingLinks();
    }

    void removeDanglingLinks()
    {
        namespace fs = std::filesystem;
        const std::string root = take(umockdev_testbed_get_sys_dir(bed_));
        std::vector<fs::path> dangling;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_symlink() && !fs::exists(entry.path()))
                dangling.push_back(entry.path());
        for (const fs::path& link : dangling)
            fs::remove(link);
    }

    // Writes a report as the device and waits until all of it is queued for
    // the reader, so that no read sees part of it.
    void sendAsDevice(const Plugged& p, const std::vector<std::uint8_t>& r)
    {
        const int m = master(p);
        ASSERT_EQ(::write(m, r.data(), r.size()), static_cast<ssize_t>(r.size()));
        const int slave = ::open(::ptsname(m), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        // The preload answers ioctl() on the faked node itself (as a hidraw
        // node would: not a tty), so ask the kernel directly.
        EXPECT_TRUE(eventually(
            [&]
            {
                int queued = 0;
                return ::syscall(SYS_ioctl, slave, FIONREAD, &queued) == 0 &&
                       queued == static_cast<int>(r.size());
            }));
        ::close(slave);
    }

    // Collects what the backend wrote to the device, until n bytes are there.
    std::vector<std::uint8_t> receiveAsDevice(const Plugged& p, std::size_t n)
    {
        std::vector<std::uint8_t> got;
        std::uint8_t buffer[4096];
        const int m = master(p);
        eventually(
            [&]
            {
                pollfd q{m, POLLIN, 0};
                if (::poll(&q, 1, 10) > 0)
                {
                    const ssize_t k = ::read(m, buffer, sizeof buffer);
                    if (k > 0)
                        got.insert(got.end(), buffer, buffer + k);
                }
                return got.size() >= n;
            });
        return got;
    }

    UMockdevTestbed* bed_ = nullptr;
    std::unique_ptr<Transport> transport_ = makeHidrawTransport();

private:
    unsigned hidCount_ = 0;
};

const std::string kTargetPath =
    std::string("hidraw:usb-1-1.2:1.0/") + tav::usb::kTargetMatch + "&mi_00";

TEST_F(Umockdev, EnumerationNamesInterfacesByTopologyAndReadsTheirIds)
{
    plug({});
    const Plugged receiver = plug({"2-3", tav::usb::kVendorId, 0x0003, 0x0200, 2, 1});
    plugBluetooth(0x046D, 0xB01A, 2);
    // A device paired to the receiver: a hid device below the receiver's.
    addHid(receiver.hid, 3, tav::usb::kVendorId, 0x0004, 3);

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
        EXPECT_EQ(receiveAsDevice(p, out.size()), out);

        const auto in = report(static_cast<std::uint8_t>(tag + 100));
        sendAsDevice(p, in);
        std::vector<std::uint8_t> buffer(2048);
        std::size_t received = 0;
        ASSERT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::report);
        buffer.resize(received);
        EXPECT_EQ(buffer, in);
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
    const auto in = report(7);
    sendAsDevice(p, in);
    reader->cancelRead();
    EXPECT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::cancelled);
    ASSERT_EQ(reader->read(buffer.data(), buffer.size(), received, -1), ReadStatus::report);
    EXPECT_EQ(received, kReportSize);
    EXPECT_EQ(buffer, in);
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
    EXPECT_EQ(receiveAsDevice(again, out.size()), out);

    watch.reset();
    EXPECT_EQ(log.snapshot().size(), expected.size());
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
    std::ifstream file(TAV_SOURCE_DIR "/packaging/70-tav-mol.rules");
    ASSERT_TRUE(file) << "packaging/70-tav-mol.rules missing";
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
