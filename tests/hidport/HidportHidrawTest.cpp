// The device library on the hidraw backend, against a faked sysfs, udev and
// /dev (umockdev): the same hot-plug and report exchange the emulated-bus
// tests run, this time through udev enumeration, a udev monitor and
// /dev/hidrawN. Runs under the umockdev preload (umockdev-wrapper); without
// it every case skips. The test bed is laid out as in the hidraw backend's
// own tests: USB device -> USB interface -> hid device (with its binary
// report_descriptor) -> hidraw node, the node being a pty whose master side
// the test holds as the device, with the kernel's framing played between
// them (tests/platform/UmockdevHidraw.h): the controller declares no report
// IDs, so it sends and receives its 1024 bytes of data without an ID byte.

#include "hidport/hidport.h"
#include "platform/HidDescriptorBuilder.h"
#include "platform/UsbIds.h"
#include "tests/hidport/HostWindow.h"
#include "tests/hidport/UmockdevController.h"
#include "tests/platform/BusTestSupport.h"
#include "tests/platform/UmockdevHidraw.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <unistd.h>

namespace
{

using tav::testing::eventually;
using tav::testing::HostEvent;
using tav::testing::HostWindow;
using tav::testing::kArrivalMessage;
using tav::testing::kInputMessage;
using tav::testing::kRemovalMessage;
using tav::testing::hidraw::take;
namespace hidraw = tav::testing::hidraw;

constexpr std::size_t kReportSize = 1025;     // a write(): ID byte 0 and the data
constexpr std::size_t kReportDataSize = 1024; // on the wire

std::string hex(unsigned value, int digits, bool upper = false)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

struct Plugged
{
    std::string usbDevice;
    std::string hidraw;
    std::string devnode;
};

class Bed final
{
public:
    Bed() : bed_(umockdev_testbed_new()) {}
    ~Bed() { g_object_unref(bed_); }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    // The controller on a USB port, its hidraw node numbered `hidraw`.
    Plugged plug(const std::string& port, std::uint16_t revision, int hidraw)
    {
        const std::string usb = take(umockdev_testbed_add_device(
            bed_, "usb", port.c_str(), nullptr, "idVendor", hex(tav::usb::kVendorId, 4).c_str(),
            "idProduct", hex(tav::usb::kTargetProductId, 4).c_str(), "bcdDevice",
            hex(revision, 4).c_str(), nullptr, "DEVTYPE", "usb_device", nullptr));
        const std::string interface = take(umockdev_testbed_add_device(
            bed_, "usb", (port + ":1.0").c_str(), usb.c_str(), "bInterfaceNumber", "00",
            "bInterfaceClass", "03", nullptr, "DEVTYPE", "usb_interface", nullptr));
        const std::string name = "0003:" + hex(tav::usb::kVendorId, 4, true) + ":" +
                                 hex(tav::usb::kTargetProductId, 4, true) + "." +
                                 hex(static_cast<unsigned>(++hidCount_), 4, true);
        const std::string hidId = "0003:" + hex(tav::usb::kVendorId, 8, true) + ":" +
                                  hex(tav::usb::kTargetProductId, 8, true);
        const std::string hid =
            take(umockdev_testbed_add_device(bed_, "hid", name.c_str(), interface.c_str(), nullptr,
                                             "HID_ID", hidId.c_str(), nullptr));
        std::vector<guint8> bytes = tav::platform::controllerReportDescriptor();
        umockdev_testbed_set_attribute_binary(bed_, hid.c_str(), "report_descriptor", bytes.data(),
                                              static_cast<gint>(bytes.size()));
        const std::string node = "hidraw" + std::to_string(hidraw);
        const std::string description = "P: " + hid.substr(4) + "/hidraw/" + node + "\nN: " + node +
                                        "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node +
                                        "\nA: dev=243:" + std::to_string(hidraw) + "\n";
        GError* error = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(bed_, description.c_str(), &error))
            << (error ? error->message : "");
        if (error)
            g_error_free(error);
        Plugged p{usb, hid + "/hidraw/" + node, "/dev/" + node};
        hidraw::giveNodeThePtysNumber(bed_, p.hidraw, p.devnode);
        termios t;
        EXPECT_EQ(::tcgetattr(master(p), &t), 0);
        ::cfmakeraw(&t);
        EXPECT_EQ(::tcsetattr(master(p), TCSANOW, &t), 0);
        return p;
    }

    // What the test bed does not do on its own: the uevent, hanging up the
    // node (a hung-up pty reads 0, as a gone hidraw node reads EIO), and
    // clearing the names a replug needs again.
    void unplug(const Plugged& p)
    {
        umockdev_testbed_uevent(bed_, p.hidraw.c_str(), "remove");
        umockdev_testbed_remove_device(bed_, p.usbDevice.c_str());
        const int m = master(p);
        std::string pty = ::ptsname(m);
        std::replace(pty.begin(), pty.end(), '/', '_');
        std::filesystem::remove(take(umockdev_testbed_get_root_dir(bed_)) + "/dev/.ptymap/" + pty);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, m);
        ::close(null);
        namespace fs = std::filesystem;
        std::vector<fs::path> dangling;
        for (const auto& entry :
             fs::recursive_directory_iterator(take(umockdev_testbed_get_sys_dir(bed_))))
            if (entry.is_symlink() && !fs::exists(entry.path()))
                dangling.push_back(entry.path());
        for (const fs::path& link : dangling)
            fs::remove(link);
    }

    // The pty master side of the node: the device's end.
    int master(const Plugged& p) { return umockdev_testbed_get_dev_fd(bed_, p.devnode.c_str()); }

private:
    UMockdevTestbed* bed_;
    unsigned hidCount_ = 0;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return out;
}

TEST(HidrawBackend, HotplugAndReportExchangeThroughTheLibrary)
{
    Bed bed; // before the check: the test bed sets the mock environment up
    if (!umockdev_in_mock_environment())
        GTEST_SKIP() << "needs the umockdev preload library: run this program through "
                        "umockdev-wrapper (ctest does)";

    Plugged device = bed.plug("1-1.2", 0x0102, 0);
    HostWindow host;
    ASSERT_EQ(HID_Initialize(nullptr), 1);
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    HID_Start();
    std::int32_t numbers[HID_MAX_DEVICES];
    ASSERT_EQ(HID_EnumHIDno(numbers), 1);
    EXPECT_EQ(numbers[0], 0);
    std::int32_t version = 0;
    HID_GetFirmwareVersion(HID_TYPE_TAVMOL, &version, 1);
    EXPECT_EQ(version, 102);

    // Twice: as first plugged, and again after a replug on the same port,
    // which must give the same HID number and a new reader on the new node.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "first plug" : "after the replug");
        host.clear();
        // The first data byte is the one a report-ID byte would take.
        const std::vector<std::uint8_t> in =
            pattern(kReportDataSize, static_cast<std::uint8_t>(round + 0xF8));
        hidraw::deviceSends(bed.master(device), in, hidraw::Delivery::queuedOrTaken);
        ASSERT_TRUE(host.pumpUntil([&] { return host.sawInput(0); }));
        std::uint8_t data[1024];
        std::int32_t length = 0;
        HID_Input(0, data, &length);
        ASSERT_EQ(length, 1024);
        for (std::size_t k = 0; k < 1024; ++k)
            ASSERT_EQ(data[k], k < 54 ? in[k] : 0) << "byte " << k;

        const std::vector<std::uint8_t> out = pattern(1024, static_cast<std::uint8_t>(round + 50));
        ASSERT_EQ(HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())), 1);
        const hidraw::KernelWrite got = hidraw::deviceReceives(bed.master(device), kReportSize);
        EXPECT_EQ(got.written.at(0), 0) << "report ID";
        EXPECT_EQ(got.wire, out);

        if (round == 1)
            break;
        bed.unplug(device);
        const HostEvent removed{kRemovalMessage, 0, std::this_thread::get_id()};
        ASSERT_TRUE(host.pumpUntil([&] { return !host.changes().empty(); }));
        EXPECT_EQ(host.changes(), std::vector<HostEvent>{removed});
        // The kernel numbers the node anew; the path stays.
        device = bed.plug("1-1.2", 0x0103, 1);
        const HostEvent arrived{kArrivalMessage, 0, std::this_thread::get_id()};
        ASSERT_TRUE(host.pumpUntil([&] { return host.changes().size() >= 2; }));
        EXPECT_EQ(host.changes(), (std::vector<HostEvent>{removed, arrived}));
        HID_GetFirmwareVersion(HID_TYPE_TAVMOL, &version, 1);
        EXPECT_EQ(version, 103);
    }

    HID_Stop();
    HID_SetCallback(0, 0, 0, 0);
    HID_Finalize();
}

// The begin report for a checked package: code, version digits, total size
// and the eleven record descriptors.
std::vector<std::uint8_t> beginReport(int version, std::uint32_t total,
                                      const tav::PackageRecords& records)
{
    std::vector<std::uint8_t> r(1024, 0);
    r[0] = 0xF0;
    r[2] = static_cast<std::uint8_t>(version / 100 % 10);
    r[3] = static_cast<std::uint8_t>(version / 10 % 10);
    r[4] = static_cast<std::uint8_t>(version % 10);
    for (int i = 0; i < 4; ++i)
        r[6 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    for (int k = 0; k < tav::emu::kRecords; ++k)
    {
        std::uint8_t* e = r.data() + 10 + 11 * k;
        e[0] = static_cast<std::uint8_t>((records.update[k] ? 0x80 : 0) | (k + 1));
        for (int i = 0; i < 4; ++i)
            e[1 + i] = static_cast<std::uint8_t>((records.id[k] >> (12 - 4 * i)) & 0x0F);
        for (int i = 0; i < 4; ++i)
            e[5 + i] = static_cast<std::uint8_t>(records.size[k] >> (8 * i));
        e[9] = static_cast<std::uint8_t>(records.crc[k]);
        e[10] = static_cast<std::uint8_t>(records.crc[k] >> 8);
    }
    return r;
}

TEST(HidrawBackend, UpdateConversationWithTheEmulatedController)
{
    Bed bed; // before the check: the test bed sets the mock environment up
    if (!umockdev_in_mock_environment())
        GTEST_SKIP() << "needs the umockdev preload library: run this program through "
                        "umockdev-wrapper (ctest does)";

    // A tiny package: record 1 with 100 bytes, the others empty and not updated.
    tav::PackageSpec spec;
    spec.records[0].data = pattern(100, 7);
    for (int k = 1; k < tav::kRecordCount; ++k)
        spec.records[k].update = false;
    const std::vector<std::uint8_t> package = tav::buildHidPackage(spec);
    tav::PackageRecords records;
    int version = 0;
    const int total = tav::checkHidPackage(package.data(), package.size(), tav::kModelName, version,
                                           records.fields());
    ASSERT_GT(total, 0);
    ASSERT_EQ(records.size[0], 100u);
    ASSERT_EQ(records.update[0], 1);

    Plugged device = bed.plug("1-1.3", 0x0102, 0);
    HostWindow host;
    ASSERT_EQ(HID_Initialize(nullptr), 1);
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    HID_Start();
    std::int32_t numbers[HID_MAX_DEVICES];
    ASSERT_EQ(HID_EnumHIDno(numbers), 1);
    ASSERT_EQ(numbers[0], 0);

    {
        tav::testing::UmockdevController controller(bed.master(device));

        // Sends one output report and returns the code the controller answered.
        const auto exchange = [&](const std::vector<std::uint8_t>& out) -> int
        {
            host.clear();
            if (HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())) != 1)
                return -1;
            if (!host.pumpUntil([&] { return host.sawInput(0); }))
                return -2;
            std::uint8_t data[1024];
            std::int32_t length = 0;
            HID_Input(0, data, &length);
            return length == 1024 ? data[0] : -3;
        };

        EXPECT_EQ(exchange(beginReport(version, static_cast<std::uint32_t>(total), records)), 0xF8);
        std::vector<std::uint8_t> select(1024, 0);
        select[0] = 0xF1;
        select[1] = 1;
        EXPECT_EQ(exchange(select), 0xF9);
        const std::vector<std::uint8_t>& data = spec.records[0].data;
        for (std::size_t at = 0; at < data.size(); at += 1022)
        {
            std::vector<std::uint8_t> chunk(1024, 0xFF);
            chunk[0] = 0xF3;
            chunk[1] = 1;
            const std::size_t n = std::min<std::size_t>(1022, data.size() - at);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin() + 2);
            EXPECT_EQ(exchange(chunk), at + n < data.size() ? 0xF9 : 0xFE);
        }
        std::vector<std::uint8_t> finish(1024, 0);
        finish[0] = 0xF2;
        EXPECT_EQ(exchange(finish), 0xFC);

        const tav::emu::SessionLog log = controller.log();
        EXPECT_TRUE(log.records[0].ok());
        EXPECT_EQ(log.records[0].data, data);
        EXPECT_TRUE(log.verdictOk());
        EXPECT_TRUE(log.errors.empty()) << (log.errors.empty() ? "" : log.errors.front());
        EXPECT_EQ(log.version, (version / 100 % 10) << 8 | (version / 10 % 10) << 4 | version % 10);
        EXPECT_EQ(controller.writeErrors(), 0);
    }

    HID_Stop();
    HID_SetCallback(0, 0, 0, 0);
    HID_Finalize();
}

} // namespace

int main(int argc, char** argv)
{
    // hidraw, not an emulated bus; and a lock directory of this process's own.
    ::unsetenv("TAV_HID_BUS");
    tav::testing::TempDir locks;
    ::setenv("TAV_LOCK_DIR", locks.path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
