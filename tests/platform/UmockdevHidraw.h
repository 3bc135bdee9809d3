#pragma once

// The kernel's side of a faked hidraw node in a umockdev test bed, shared by
// the hidraw backend's tests and the device library's hidraw tests. umockdev
// fakes the node as a pty whose master side the test holds as the device;
// what sits between a USB HID device and /dev/hidrawN in the kernel is
// played here, from the kernel's documentation and sources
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
//    another; giveNodeThePtysNumber() makes the test bed agree with itself.
//
// A pty is a byte stream, not a report queue: only one report may be in
// flight at a time, and the device side must know how long a write is.

#include "tests/platform/BusTestSupport.h"

#include <umockdev.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace tav::testing::hidraw
{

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

inline std::string take(gchar* text)
{
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// Declares, for the hidraw node at `hidrawSyspath`, the device number of the
// pty that umockdev opened for it, as the kernel's uevent and /sys/dev/char
// would.
inline void giveNodeThePtysNumber(UMockdevTestbed* bed, const std::string& hidrawSyspath,
                                  const std::string& devnode)
{
    const int master = umockdev_testbed_get_dev_fd(bed, devnode.c_str());
    ASSERT_GE(master, 0) << devnode;
    struct stat st;
    ASSERT_EQ(::stat(::ptsname(master), &st), 0);
    const std::string majorText = std::to_string(major(st.st_rdev));
    const std::string minorText = std::to_string(minor(st.st_rdev));
    umockdev_testbed_set_property(bed, hidrawSyspath.c_str(), "MAJOR", majorText.c_str());
    umockdev_testbed_set_property(bed, hidrawSyspath.c_str(), "MINOR", minorText.c_str());
    umockdev_testbed_set_attribute(bed, hidrawSyspath.c_str(), "dev",
                                   (majorText + ":" + minorText).c_str());
    namespace fs = std::filesystem;
    const fs::path charDir = fs::path(take(umockdev_testbed_get_sys_dir(bed))) / "dev" / "char";
    fs::create_directories(charDir);
    const fs::path link = charDir / (majorText + ":" + minorText);
    fs::remove(link);
    // hidrawSyspath is "/sys/devices/...": relative to /sys/dev/char.
    fs::create_symlink("../.." + hidrawSyspath.substr(4), link);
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
    EXPECT_TRUE(eventually(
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
    eventually(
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

} // namespace tav::testing::hidraw
