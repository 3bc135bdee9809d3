// The device library on the hidraw backend, against a faked sysfs, udev and
// /dev (umockdev): the same hot-plug and report exchange the emulated-bus
// tests run, this time through udev enumeration, a udev monitor and
// /dev/hidrawN. Runs under the umockdev preload (umockdev-wrapper); without
// it every case skips. The test bed is laid out as in the hidraw backend's
// own tests (tests/support/UmockdevTestBed.h), with the kernel's framing
// played between node and device: the controller declares no report IDs, so
// it sends and receives its 1024 bytes of data without an ID byte.

#include "hidformat/HidDescriptorBuilder.h"
#include "hidport/hidport.h"
#include "product/HidProtocol.h"
#include "product/UsbIds.h"
#include "tests/hidport/HostWindow.h"
#include "tests/hidport/UmockdevController.h"
#include "tests/support/ProcessScratch.h"
#include "tests/support/UdevScanCount.h"
#include "tests/support/UmockdevTestBed.h"
#include "tools/common/Eventually.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace
{

using tav::testing::HostEvent;
using tav::testing::HostWindow;
using tav::testing::kArrivalMessage;
using tav::testing::kInputMessage;
using tav::testing::kRemovalMessage;
using tav::tools::eventually;

constexpr std::size_t kReportSize = 1025;     // a write(): ID byte 0 and the data
constexpr std::size_t kReportDataSize = 1024; // on the wire

using tav::testing::PluggedHid;
using tav::testing::UmockdevTestBed;

// The controller on a USB port, its hidraw node numbered `hidraw`.
PluggedHid plugController(UmockdevTestBed& bed, const std::string& port, std::uint16_t revision,
                          int hidraw)
{
    tav::testing::UsbHid controller;
    controller.port = port;
    controller.revision = revision;
    controller.hidraw = hidraw;
    return bed.plug(controller);
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return out;
}

TEST(HidrawBackend, HotplugAndReportExchangeThroughTheLibrary)
{
    UmockdevTestBed bed; // before the check: the test bed sets the mock environment up
    if (!UmockdevTestBed::preloaded())
        GTEST_SKIP() << tav::testing::kNeedsUmockdevPreload;

    PluggedHid device = plugController(bed, "1-1.2", 0x0102, 0);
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
        tav::testing::deviceSends(bed.master(device), in, tav::testing::Delivery::queuedOrTaken);
        ASSERT_TRUE(host.pumpUntil([&] { return host.sawInput(0); }));
        std::uint8_t data[1024];
        std::int32_t length = 0;
        HID_Input(0, data, &length);
        ASSERT_EQ(length, 1024);
        for (std::size_t k = 0; k < 1024; ++k)
            ASSERT_EQ(data[k], k < 54 ? in[k] : 0) << "byte " << k;

        const std::vector<std::uint8_t> out = pattern(1024, static_cast<std::uint8_t>(round + 50));
        ASSERT_EQ(HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())), 1);
        const tav::testing::KernelWrite got =
            tav::testing::deviceReceives(bed.master(device), kReportSize);
        EXPECT_EQ(got.written.at(0), 0) << "report ID";
        EXPECT_EQ(got.wire, out);

        if (round == 1)
            break;
        bed.unplug(device);
        const HostEvent removed{kRemovalMessage, 0, std::this_thread::get_id()};
        ASSERT_TRUE(host.pumpUntil([&] { return !host.changes().empty(); }));
        EXPECT_EQ(host.changes(), std::vector<HostEvent>{removed});
        // The kernel numbers the node anew; the path stays.
        device = plugController(bed, "1-1.2", 0x0103, 1);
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

// Each write opens the controller anew, from what the last refresh found:
// no enumeration of the PC's HID devices per report. A controller that was
// replugged since is not the device the refresh described, so a write to it
// fails until the next refresh, which finds it again under its HID number.
TEST(HidrawBackend, WritesGoToWhatTheLastRefreshFoundWithoutEnumerating)
{
    UmockdevTestBed bed; // before the check: the test bed sets the mock environment up
    if (!UmockdevTestBed::preloaded())
        GTEST_SKIP() << tav::testing::kNeedsUmockdevPreload;

    PluggedHid device = plugController(bed, "1-1.4", 0x0102, 0);
    tav::testing::UsbHid keyboard;
    keyboard.port = "1-5";
    keyboard.productId = 0x0005;
    keyboard.hidraw = 1;
    bed.plug(keyboard);
    HostWindow host;
    ASSERT_EQ(HID_Initialize(nullptr), 1);
    HID_SetCallback(host.window(), kInputMessage, kArrivalMessage, kRemovalMessage);
    HID_Start();
    std::int32_t numbers[HID_MAX_DEVICES];
    ASSERT_EQ(HID_EnumHIDno(numbers), 1);
    ASSERT_EQ(numbers[0], 0);

    const long scans = tav::testing::udevScans();
    for (int k = 0; k < 8; ++k)
    {
        const std::vector<std::uint8_t> out = pattern(1024, static_cast<std::uint8_t>(k));
        ASSERT_EQ(HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())), 1);
        EXPECT_EQ(tav::testing::deviceReceives(bed.master(device), kReportSize).wire, out);
    }
    EXPECT_EQ(tav::testing::udevScans(), scans) << "enumerations during 8 writes";

    // Replugged onto another node; nothing has pumped the library's window,
    // so no refresh has seen it yet.
    bed.unplug(device);
    device = plugController(bed, "1-1.4", 0x0102, 2);
    const std::vector<std::uint8_t> out = pattern(1024, 0x40);
    EXPECT_EQ(HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())), 0);

    ASSERT_EQ(HID_EnumHIDno(numbers), 1);
    EXPECT_EQ(numbers[0], 0);
    ASSERT_EQ(HID_Write(0, out.data(), static_cast<std::int32_t>(out.size())), 1);
    EXPECT_EQ(tav::testing::deviceReceives(bed.master(device), kReportSize).wire, out);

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
    for (int k = 0; k < tav::hidproto::kRecordCount; ++k)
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
    UmockdevTestBed bed; // before the check: the test bed sets the mock environment up
    if (!UmockdevTestBed::preloaded())
        GTEST_SKIP() << tav::testing::kNeedsUmockdevPreload;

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

    PluggedHid device = plugController(bed, "1-1.3", 0x0102, 0);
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

// hidraw, not an emulated bus; and a lock directory of this process's own.
[[maybe_unused]] const tav::testing::ProcessScratch& scratch =
    tav::testing::addProcessScratch(tav::testing::ProcessScratch::Bus::system);

} // namespace
