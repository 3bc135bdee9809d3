#pragma once

// A faked sysfs, udev and /dev for the hidraw tests (umockdev), laid out as
// the kernel lays out a USB HID device: USB device -> USB interface -> hid
// device (with its binary report_descriptor) -> hidraw node. The program runs
// under the umockdev preload (umockdev-wrapper), which redirects /sys and
// /dev into the test bed and fakes the udev netlink socket. The node is a pty
// whose master side the test holds as the device.
//
// What sits between a USB HID device and /dev/hidrawN in the kernel is played
// here, from the kernel's documentation and sources
// (Documentation/hid/hidraw.rst; drivers/hid/hidraw.c, hidraw_send_report
// and hidraw_report_event; drivers/hid/usbhid/hid-core.c,
// usbhid_output_report and usbhid_set_raw_report):
//
//  - input: read() returns each report exactly as the device sent it on its
//    interrupt IN pipe. A device whose report descriptor declares no report
//    IDs sends bare data, one with report IDs sends the ID byte first (HID
//    1.11, 5.6). Nothing is added: deviceSends() writes the wire bytes.
//  - output: write() takes the report-ID byte first. An ID of 0 is stripped
//    before the report goes to the device (usbhid: "Don't send the Report
//    ID"); any other ID goes out as the report's first byte. write() returns
//    the whole count, the ID byte included. deviceReceives() applies that.
//  - the node's device number: udev reports the MAJOR/MINOR of the node's
//    uevent, and fstat() of the open node gives the same number;
//    /sys/dev/char/MAJOR:MINOR links to the node's sysfs directory. umockdev
//    declares the number given in the description but opens a pty of
//    another; plugging gives the node the pty's number so that the test bed
//    agrees with itself.
//  - unplugging: removing a device in the test bed neither sends a uevent
//    nor hangs up the pty, and it leaves links behind that block a replug
//    under the same names (sysfs links, and the node with its notes below
//    /dev). unplug() does all three; a hung-up pty reads 0, as a gone hidraw
//    node reads EIO, and the node's name is free for the next device, as
//    the kernel's is.
//
// A pty is a byte stream, not a report queue: only one report may be in
// flight at a time, and the device side must know how long a write is.

#include "hidformat/HidDescriptorBuilder.h"
#include "product/UsbIds.h"
#include "tools/common/Eventually.h"

#include <umockdev.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace tav::testing
{

// Why a hidraw test skips when the preload is missing.
constexpr char kNeedsUmockdevPreload[] =
    "needs the umockdev preload library: run this program through umockdev-wrapper (ctest does)";

// What the kernel strips from an output report on its way to the device.
constexpr std::uint8_t kStrippedReportId = 0;

// One write() of the program as it reaches the device.
struct KernelWrite
{
    std::vector<std::uint8_t> written; // what write() took, ID byte first
    std::vector<std::uint8_t> wire;    // what the device received
};

// The kernel's rule for an output report (see above).
inline KernelWrite kernelOutput(std::vector<std::uint8_t> written)
{
    KernelWrite w;
    w.written = std::move(written);
    const bool strip = !w.written.empty() && w.written[0] == kStrippedReportId;
    w.wire.assign(w.written.begin() + (strip ? 1 : 0), w.written.end());
    return w;
}

enum class Delivery
{
    queued,        // wait until all of it waits for the reader
    queuedOrTaken, // ... or a reader that is already waiting took it
};

// The device sends one report on its interrupt IN pipe. Returns once the
// whole report has reached the node, so that no read sees part of it.
inline void deviceSends(int master, const std::vector<std::uint8_t>& wire,
                        Delivery delivery = Delivery::queued)
{
    ASSERT_EQ(::write(master, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    const int slave = ::open(::ptsname(master), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    // The preload answers ioctl() on the faked node itself (as a hidraw node
    // would: not a tty), so ask the kernel directly.
    EXPECT_TRUE(tav::tools::eventually(
        [&]
        {
            int queued = 0;
            return ::syscall(SYS_ioctl, slave, FIONREAD, &queued) == 0 &&
                   (queued == static_cast<int>(wire.size()) ||
                    (queued == 0 && delivery == Delivery::queuedOrTaken));
        }));
    ::close(slave);
}

// The device receives the program's next write() of `writeLength` bytes.
inline KernelWrite deviceReceives(int master, std::size_t writeLength)
{
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[4096];
    tav::tools::eventually(
        [&]
        {
            pollfd q{master, POLLIN, 0};
            if (::poll(&q, 1, 10) > 0)
            {
                const std::size_t want = std::min(sizeof buffer, writeLength - got.size());
                const ssize_t k = ::read(master, buffer, want);
                if (k > 0)
                    got.insert(got.end(), buffer, buffer + k);
            }
            return got.size() >= writeLength;
        });
    return kernelOutput(std::move(got));
}

// A USB HID interface as the test plugs it; by default the target
// controller's first interface.
struct UsbHid
{
    std::string port = "1-1.2"; // bus-port chain, the kernel's name of the USB device
    std::uint16_t vendorId = tav::usb::kVendorId;
    std::uint16_t productId = tav::usb::kTargetProductId;
    std::uint16_t revision = 0x0102;
    int interfaceNumber = 0;
    int hidraw = 0; // the node's number: /dev/hidrawN
    std::vector<std::uint8_t> descriptor = tav::platform::controllerReportDescriptor();
};

// Where a plugged device sits in the test bed.
struct PluggedHid
{
    std::string usbDevice; // syspath; empty for a HID device on another bus
    std::string hid;       // syspath
    std::string hidraw;    // syspath
    std::string devnode;
};

class UmockdevTestBed final
{
public:
    // The bus numbers of the kernel's hid device names (BUS_USB, BUS_BLUETOOTH
    // in include/uapi/linux/input.h).
    static constexpr unsigned kUsbBus = 3;
    static constexpr unsigned kBluetoothBus = 5;

    UmockdevTestBed() : bed_(umockdev_testbed_new()) {}
    ~UmockdevTestBed() { g_object_unref(bed_); }
    UmockdevTestBed(const UmockdevTestBed&) = delete;
    UmockdevTestBed& operator=(const UmockdevTestBed&) = delete;

    // Whether the program runs under the preload; only known once a test bed
    // exists, since making one sets the mock environment up.
    static bool preloaded() { return umockdev_in_mock_environment(); }

    UMockdevTestbed* get() const { return bed_; }

    // Takes a string umockdev hands over.
    static std::string take(gchar* text)
    {
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }

    std::string sysDir() const { return take(umockdev_testbed_get_sys_dir(bed_)); }

    PluggedHid plug(const UsbHid& d)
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
        PluggedHid p = addHid(interface, kUsbBus, d.vendorId, d.productId, d.hidraw, d.descriptor);
        p.usbDevice = usb;
        return p;
    }

    // A hid device below `parent` (a syspath; empty for the top), with its
    // report descriptor, and its hidraw node numbered `hidraw`.
    PluggedHid addHid(
        const std::string& parent, unsigned bus, std::uint16_t vendor, std::uint16_t product,
        int hidraw,
        const std::vector<std::uint8_t>& descriptor = tav::platform::controllerReportDescriptor())
    {
        const std::string name = hex(bus, 4, true) + ":" + hex(vendor, 4, true) + ":" +
                                 hex(product, 4, true) + "." + hex(++hidCount_, 4, true);
        const std::string hidId =
            hex(bus, 4, true) + ":" + hex(vendor, 8, true) + ":" + hex(product, 8, true);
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
        PluggedHid p;
        p.hid = hid;
        p.hidraw = hid + "/hidraw/" + node;
        p.devnode = "/dev/" + node;
        giveNodeThePtysNumber(p);
        makeRaw(master(p));
        return p;
    }

    // The pty master side of the node: the device's end.
    int master(const PluggedHid& p) const
    {
        return umockdev_testbed_get_dev_fd(bed_, p.devnode.c_str());
    }

    // What the test bed does not do on its own (see above): the uevent,
    // hanging up the node, and clearing the names a replug needs again.
    void unplug(const PluggedHid& p)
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
        const std::string root = take(umockdev_testbed_get_root_dir(bed_));
        std::filesystem::remove(root + "/dev/.ptymap/" + pty);
        // The note of the node's name below /dev, which a replug onto the
        // same node (the kernel hands out the lowest free number) makes again.
        std::string name = p.devnode.substr(std::string("/dev/").size());
        std::replace(name.begin(), name.end(), '/', '_');
        std::filesystem::remove(root + "/dev/.node/" + name);
        std::filesystem::remove(root + p.devnode);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, m);
        ::close(null);
        removeDanglingLinks();
    }

private:
    static std::string hex(unsigned value, int digits, bool upper = false)
    {
        char text[16];
        std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
        return text;
    }

    // The pty must pass every byte through untouched, as hidraw does.
    static void makeRaw(int master)
    {
        termios t;
        ASSERT_EQ(::tcgetattr(master, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &t), 0);
    }

    // Declares, for the node, the device number of the pty that umockdev
    // opened for it, as the kernel's uevent and /sys/dev/char would.
    void giveNodeThePtysNumber(const PluggedHid& p)
    {
        const int m = master(p);
        ASSERT_GE(m, 0) << p.devnode;
        struct stat st;
        ASSERT_EQ(::stat(::ptsname(m), &st), 0);
        const std::string majorText = std::to_string(major(st.st_rdev));
        const std::string minorText = std::to_string(minor(st.st_rdev));
        umockdev_testbed_set_property(bed_, p.hidraw.c_str(), "MAJOR", majorText.c_str());
        umockdev_testbed_set_property(bed_, p.hidraw.c_str(), "MINOR", minorText.c_str());
        umockdev_testbed_set_attribute(bed_, p.hidraw.c_str(), "dev",
                                       (majorText + ":" + minorText).c_str());
        namespace fs = std::filesystem;
        const fs::path charDir = fs::path(sysDir()) / "dev" / "char";
        fs::create_directories(charDir);
        const fs::path link = charDir / (majorText + ":" + minorText);
        fs::remove(link);
        // The hidraw syspath is "/sys/devices/...": relative to /sys/dev/char.
        fs::create_symlink("../.." + p.hidraw.substr(4), link);
    }

    void removeDanglingLinks()
    {
        namespace fs = std::filesystem;
        std::vector<fs::path> dangling;
        for (const auto& entry : fs::recursive_directory_iterator(sysDir()))
            if (entry.is_symlink() && !fs::exists(entry.path()))
                dangling.push_back(entry.path());
        for (const fs::path& link : dangling)
            fs::remove(link);
    }

    UMockdevTestbed* bed_;
    unsigned hidCount_ = 0;
};

} // namespace tav::testing
