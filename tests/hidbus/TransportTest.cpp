// The emulated HID bus end to end: the transport of HidTransport.h against
// devices that EmulatedBusPresenter puts on a private bus directory, plus the
// contract's formats on bytes alone. The same cases run against both forms of
// the bus (Unix sockets on Linux, named pipes on Windows); the cases of what
// only one form has (file modes and FIFOs, socket addresses, the choice of
// backend) are marked.

#include "hidbus/Transport.h"
#include "hidbus/Contract.h"
#include "hidbus/Presenter.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "hidport/Backend.h"
#include "platform/HidTransport.h"
#include "product/UsbIds.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/common/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#ifdef _WIN32
#include "hidbus/windows/Bus.h"
#else
#include "hidbus/linux/Bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace
{

using namespace tav::platform::hid;
namespace emubus = tav::platform::hid::emubus;
using tav::testing::HotplugLog;
using tav::testing::TempDir;
using tav::tools::eventually;

constexpr std::size_t kReportSize = 1025;

std::vector<std::uint8_t> report(std::uint8_t tag, std::size_t size = kReportSize)
{
    std::vector<std::uint8_t> r(size);
    for (std::size_t i = 0; i < size; ++i)
        r[i] = static_cast<std::uint8_t>(tag + i * 7);
    r[0] = 0; // report ID
    if (size > 1)
        r[1] = tag;
    return r;
}

// What a presenter's handler received.
struct Sink
{
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> reports;

    EmulatedBusPresenter::OutputHandler handler()
    {
        return [this](const std::uint8_t* data, std::size_t size)
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(data, data + size);
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }
    std::vector<std::vector<std::uint8_t>> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
};

PresentedDevice controller(const std::string& port, std::uint16_t revision = 0x0103)
{
    return tav::testing::controllerDevice(port, revision);
}

// ---------------------------------------------------------------------------
// Formats

TEST(EmulatedBusFormat, InterfacePathIsBuiltFromPortAndIds)
{
    struct Case
    {
        const char* port;
        std::uint16_t vid, pid;
        int iface;
        const char* path;
    } cases[] = {
        {"port-1", 0x1209, 0x000E, 0, "emu:port-1/vid_1209&pid_000e&mi_00"},
        {"hub.2-3", 0xABCD, 0xEF01, 3, "emu:hub.2-3/vid_abcd&pid_ef01&mi_03"},
        {"p", 0x1209, 0x0001, -1, "emu:p/vid_1209&pid_0001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(emubus::interfacePath(c.port, c.vid, c.pid, c.iface), c.path);
    EXPECT_NE(emubus::interfacePath("x", tav::usb::kVendorId, tav::usb::kTargetProductId, 0)
                  .find(tav::usb::kTargetMatch),
              std::string::npos);
}

TEST(EmulatedBusFormat, PortNames)
{
    EXPECT_TRUE(emubus::isValidPortName("port-1"));
    EXPECT_TRUE(emubus::isValidPortName("A.b_c-9"));
    for (const char* bad : {"", ".hidden", "a/b", "a b", "caf\xc3\xa9", "x\n"})
        EXPECT_FALSE(emubus::isValidPortName(bad)) << bad;
    EXPECT_FALSE(emubus::isValidPortName(std::string(65, 'a')));
}

TEST(EmulatedBusFormat, MetadataRoundTrips)
{
    emubus::DeviceEntry in;
    in.path = "emu:port-1/vid_1209&pid_000e&mi_00";
    in.vendorId = 0x1209;
    in.productId = 0x000E;
    in.revision = 0x0103;
    in.interfaceNumber = 0;
    in.descriptor = tav::platform::controllerReportDescriptor();
    emubus::DeviceEntry out;
    std::string error;
    ASSERT_TRUE(emubus::parseMetadata(emubus::formatMetadata(in), out, &error)) << error;
    EXPECT_EQ(out.path, in.path);
    EXPECT_EQ(out.vendorId, in.vendorId);
    EXPECT_EQ(out.productId, in.productId);
    EXPECT_EQ(out.revision, in.revision);
    EXPECT_EQ(out.interfaceNumber, in.interfaceNumber);
    EXPECT_EQ(out.descriptor, in.descriptor);
    EXPECT_FALSE(out.connectAhead);
    in.connectAhead = true;
    ASSERT_TRUE(emubus::parseMetadata(emubus::formatMetadata(in), out, &error)) << error;
    EXPECT_TRUE(out.connectAhead);
}

TEST(EmulatedBusFormat, MetadataOfOtherWritersAndDamagedFiles)
{
    const std::string good = "format=1\npath=emu:a/vid_1209&pid_000e\nvendor=1209\nproduct=E\n"
                             "revision=0103\ninterface=-1\ndescriptor=0600FFc0\n";
    struct Case
    {
        const char* what;
        std::string text;
        bool ok;
        bool connectAhead = false;
    } cases[] = {
        {"as written by hand", good, true},
        {"connections made ahead welcome", good + "connect-ahead=1\n", true, true},
        {"connections made ahead not welcome", good + "connect-ahead=0\n", true},
        {"connect-ahead neither 0 nor 1", good + "connect-ahead=yes\n", false},
        {"connect-ahead twice", good + "connect-ahead=1\nconnect-ahead=1\n", false},
        {"comments, blank lines, CRLF, unknown keys",
         "# made by hand\r\n\nformat=1\r\nserial=42\npath=emu:a/x\nvendor=1\nproduct=2\n"
         "revision=3\ninterface=255\ndescriptor=\n",
         true},
        {"cut in the last line", good.substr(0, good.size() - 3), false},
        {"missing key", "format=1\npath=x\nvendor=1\nproduct=2\nrevision=3\ninterface=0\n", false},
        {"key twice", good + "vendor=1209\n", false},
        {"newer format", "format=2" + good.substr(8), false},
        {"odd descriptor",
         "format=1\npath=x\nvendor=1\nproduct=2\nrevision=3\ninterface=0\n"
         "descriptor=abc\n",
         false},
        {"not hex",
         "format=1\npath=x\nvendor=12g9\nproduct=2\nrevision=3\ninterface=0\n"
         "descriptor=\n",
         false},
        {"id too wide",
         "format=1\npath=x\nvendor=12090\nproduct=2\nrevision=3\ninterface=0\n"
         "descriptor=\n",
         false},
        {"empty path",
         "format=1\npath=\nvendor=1\nproduct=2\nrevision=3\ninterface=0\n"
         "descriptor=\n",
         false},
        {"interface out of range",
         "format=1\npath=x\nvendor=1\nproduct=2\nrevision=3\n"
         "interface=256\ndescriptor=\n",
         false},
        {"line without =", good + "junk\n", false},
    };
    for (const auto& c : cases)
    {
        emubus::DeviceEntry out;
        EXPECT_EQ(emubus::parseMetadata(c.text, out), c.ok) << c.what;
        if (c.ok)
        {
            EXPECT_EQ(out.connectAhead, c.connectAhead) << c.what;
        }
    }
}

TEST(EmulatedBusFormat, OpenRequests)
{
    struct Case
    {
        Access access;
        bool exclusive;
        const char* text;
    } cases[] = {
        {Access::none, false, "open none"},
        {Access::read, false, "open read"},
        {Access::write, true, "open write exclusive"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(emubus::formatOpenRequest(c.access, c.exclusive), c.text);
        Access a = Access::none;
        bool x = !c.exclusive;
        ASSERT_TRUE(emubus::parseOpenRequest(c.text, a, x)) << c.text;
        EXPECT_EQ(a, c.access);
        EXPECT_EQ(x, c.exclusive);
    }
    Access a;
    bool x;
    for (const char* bad :
         {"", "open", "open ", "open rw", "open read  exclusive", "OPEN read", "open exclusive"})
        EXPECT_FALSE(emubus::parseOpenRequest(bad, a, x)) << bad;
}

TEST(EmulatedBusFormat, PipeFilesNameOnlyLocalPipes)
{
    struct Case
    {
        const char* text;
        const char* name; // nullptr: refused
    } cases[] = {
        {"\\\\.\\pipe\\tav-hidbus-1\n", "\\\\.\\pipe\\tav-hidbus-1"},
        {"\\\\.\\pipe\\x\r\n", "\\\\.\\pipe\\x"},
        {"\\\\.\\pipe\\x", nullptr},                   // cut short
        {"\\\\.\\pipe\\\n", nullptr},                  // no name
        {"\\\\server\\pipe\\x\n", nullptr},            // another machine
        {"\\\\.\\pipe\\..\\..\\C:\\x\n", nullptr},     // out of the pipe namespace
        {"C:\\bus\\x\n", nullptr},                     // a file
        {"\\\\.\\pipe\\a\x01b\n", nullptr},            // control character
        {"\\\\.\\pipe\\x\n\\\\.\\pipe\\y\n", nullptr}, // two lines
    };
    for (const auto& c : cases)
    {
        std::string name;
        EXPECT_EQ(emubus::parsePipeFile(c.text, name), c.name != nullptr) << c.text;
        if (c.name)
        {
            EXPECT_EQ(name, c.name);
        }
    }
    const std::string longest =
        std::string(emubus::kPipeNamePrefix) + std::string(emubus::kMaxPipeNameLength, 'p');
    std::string name;
    EXPECT_TRUE(emubus::parsePipeFile(emubus::formatPipeFile(longest), name));
    EXPECT_EQ(name, longest);
    EXPECT_FALSE(emubus::parsePipeFile(emubus::formatPipeFile(longest + "p"), name));
}

// ---------------------------------------------------------------------------
// Transport and presenter on a private bus

class EmulatedBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        bus = makeEmulatedBusTransport(dir.path());
    }

    std::unique_ptr<EmulatedBusPresenter> present(const std::string& port, Sink* sink = nullptr)
    {
        auto p = std::make_unique<EmulatedBusPresenter>(
            dir.path(), controller(port),
            sink ? sink->handler() : [](const std::uint8_t*, std::size_t) {});
        std::string error;
        EXPECT_TRUE(p->plug(&error)) << error;
        return p;
    }

    std::vector<InterfaceInfo> list()
    {
        std::vector<InterfaceInfo> out;
        std::string error;
        EXPECT_TRUE(bus->enumerate(out, &error)) << error;
        return out;
    }

    std::unique_ptr<Device> open(const std::string& path, Access access, bool exclusive = false)
    {
        std::string error;
        auto d = bus->open(path, access, exclusive, &error);
        EXPECT_TRUE(d) << error;
        return d;
    }

    TempDir dir;
    std::unique_ptr<Transport> bus;
};

TEST_F(EmulatedBus, EnumeratesNoneOneAndTwoDevicesInPathOrder)
{
    EXPECT_TRUE(list().empty());

    auto second = present("port-2");
    auto devices = list();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, "emu:port-2/vid_1209&pid_000e&mi_00");
    EXPECT_EQ(devices[0].vendorId, tav::usb::kVendorId);
    EXPECT_EQ(devices[0].productId, tav::usb::kTargetProductId);
    EXPECT_EQ(devices[0].revision, 0x0103);
    EXPECT_EQ(devices[0].interfaceNumber, 0);

    auto first = present("port-1");
    devices = list();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, first->path());
    EXPECT_EQ(devices[1].path, second->path());

    std::vector<InterfaceInfo> out;
    EXPECT_FALSE(makeEmulatedBusTransport(dir.path() + "/missing")->enumerate(out));
}

TEST_F(EmulatedBus, OpenedDeviceDescribesItself)
{
    auto p = present("port-1");
    for (Access access : {Access::none, Access::read, Access::write})
    {
        auto d = open(p->path(), access);
        ASSERT_TRUE(d);
        Attributes a;
        ASSERT_TRUE(d->attributes(a));
        EXPECT_EQ(a.vendorId, tav::usb::kVendorId);
        EXPECT_EQ(a.productId, tav::usb::kTargetProductId);
        EXPECT_EQ(a.versionNumber, 0x0103);
        std::vector<std::uint8_t> descriptor;
        ASSERT_TRUE(d->reportDescriptor(descriptor));
        EXPECT_EQ(descriptor, tav::platform::controllerReportDescriptor());
    }
    std::string error;
    EXPECT_FALSE(bus->open("emu:nowhere/vid_1209&pid_000e&mi_00", Access::read, false, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(EmulatedBus, OutputReportsArriveWholeAndInOrderPerConnection)
{
    Sink sink;
    auto p = present("port-1", &sink);
    auto a = open(p->path(), Access::write);
    auto b = open(p->path(), Access::write);
    ASSERT_TRUE(a && b);
    constexpr int kPerWriter = 100;
    // Two writers at once; sizes vary so that a report cut or glued to the
    // next one shows.
    auto writeAll = [](Device* d, std::uint8_t base)
    {
        for (int i = 0; i < kPerWriter; ++i)
        {
            auto r = report(static_cast<std::uint8_t>(base + i), 2 + (i * 37) % kReportSize);
            r[1] = base;
            r[2 % r.size()] = static_cast<std::uint8_t>(i);
            ASSERT_EQ(d->write(r.data(), r.size()), static_cast<long>(r.size()));
        }
    };
    std::thread ta(writeAll, a.get(), 0x10);
    std::thread tb(writeAll, b.get(), 0x80);
    ta.join();
    tb.join();
    ASSERT_TRUE(eventually([&] { return sink.count() == 2 * kPerWriter; }));

    int next[2] = {0, 0};
    for (const auto& got : sink.all())
    {
        const int w = got[1] == 0x10 ? 0 : 1;
        const std::uint8_t base = w == 0 ? 0x10 : 0x80;
        auto expected =
            report(static_cast<std::uint8_t>(base + next[w]), 2 + (next[w] * 37) % kReportSize);
        expected[1] = base;
        expected[2 % expected.size()] = static_cast<std::uint8_t>(next[w]);
        EXPECT_EQ(got, expected) << "writer " << w << " report " << next[w];
        ++next[w];
    }
    EXPECT_EQ(next[0], kPerWriter);
    EXPECT_EQ(next[1], kPerWriter);
}

TEST_F(EmulatedBus, InputReportReachesEveryReaderAndNoWriter)
{
    auto p = present("port-1");
    auto r1 = open(p->path(), Access::read);
    auto r2 = open(p->path(), Access::read);
    auto w = open(p->path(), Access::write);
    ASSERT_TRUE(r1 && r2 && w);
    EXPECT_EQ(p->connections(Access::read), 2);
    EXPECT_EQ(p->connections(Access::write), 1);

    const auto in = report(0xF9);
    EXPECT_EQ(p->sendInput(in.data(), in.size()), 2);
    for (Device* d : {r1.get(), r2.get()})
    {
        std::vector<std::uint8_t> buf(2000);
        std::size_t got = 0;
        ASSERT_EQ(d->read(buf.data(), buf.size(), got, 20000), ReadStatus::report);
        buf.resize(got);
        EXPECT_EQ(buf, in);
    }
}

TEST_F(EmulatedBus, ReportLongerThanTheBufferIsCut)
{
    auto p = present("port-1");
    auto r = open(p->path(), Access::read);
    ASSERT_TRUE(r);
    const auto in = report(0x42);
    ASSERT_EQ(p->sendInput(in.data(), in.size()), 1);
    std::uint8_t buf[64];
    std::size_t got = 0;
    ASSERT_EQ(r->read(buf, sizeof buf, got, 20000), ReadStatus::report);
    ASSERT_EQ(got, sizeof buf);
    EXPECT_TRUE(std::equal(buf, buf + sizeof buf, in.begin()));
}

TEST_F(EmulatedBus, ExclusiveOpensAreRefusedAndReleased)
{
    struct Open
    {
        Access access;
        bool exclusive;
    };
    struct Case
    {
        const char* what;
        Open first, second;
        bool secondOpens;
    } cases[] = {
        {"exclusive reader, then writer", {Access::read, true}, {Access::write, false}, false},
        {"reader, then exclusive writer", {Access::read, false}, {Access::write, true}, false},
        {"exclusive, then exclusive", {Access::write, true}, {Access::read, true}, false},
        {"query, then exclusive reader", {Access::none, false}, {Access::read, true}, true},
        {"exclusive reader, then query", {Access::read, true}, {Access::none, false}, true},
        {"two shared", {Access::read, false}, {Access::write, false}, true},
    };
    auto p = present("port-1");
    for (const auto& c : cases)
    {
        auto first = open(p->path(), c.first.access, c.first.exclusive);
        ASSERT_TRUE(first) << c.what;
        std::string error;
        auto second = bus->open(p->path(), c.second.access, c.second.exclusive, &error);
        EXPECT_EQ(second != nullptr, c.secondOpens) << c.what << ": " << error;
        if (!second)
        {
            // Closing the first open frees the device again.
            first.reset();
            EXPECT_TRUE(eventually(
                [&]
                { return bus->open(p->path(), c.second.access, c.second.exclusive) != nullptr; }))
                << c.what;
        }
    }
}

// An open for one write leaves the connection, the open request and the
// answer to the write, which sends the request and the report in one go and
// ends its side of the connection: the presenter is done with it after one
// pass. Whatever keeps the open from being made fails the write, and nothing
// of it reaches the device.
TEST_F(EmulatedBus, AnOpenForOneWriteIsMadeByTheWriteAndRefusedAsAnyOpen)
{
#ifdef _WIN32
    GTEST_SKIP() << "the named-pipe form of the bus makes a write's open at open(), as any "
                    "transport without a one-write open does";
#endif
    struct Case
    {
        const char* what;
        std::function<void(EmulatedBusPresenter&, std::unique_ptr<Device>&)> inTheWay;
        bool written;
        const char* error;
    };
    std::unique_ptr<Device> holder;
    const Case cases[] = {
        {"nothing in the way", [](EmulatedBusPresenter&, std::unique_ptr<Device>&) {}, true, ""},
        {"an exclusive reader",
         [&](EmulatedBusPresenter& p, std::unique_ptr<Device>& h)
         { h = open(p.path(), Access::read, true); },
         false, "exclusively"},
        {"unplugged after the open",
         [](EmulatedBusPresenter& p, std::unique_ptr<Device>&) { p.unplug(); }, false, "connect"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Sink sink;
        auto p = present("port-1", &sink);
        std::string error;
        auto w = bus->openForWrite(p->path(), false, &error);
        ASSERT_TRUE(w) << error;
        c.inTheWay(*p, holder);
        const auto r = report(7);
        EXPECT_EQ(w->write(r.data(), r.size(), &error), c.written ? long(r.size()) : -1L);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.written)
        {
            ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
            EXPECT_EQ(sink.all().front(), r);
            // Done with the connection while the client still holds it.
            EXPECT_TRUE(eventually([&] { return p->connections(Access::write) == 0; }));
            EXPECT_EQ(w->write(r.data(), r.size()), -1) << "one report per open";
            continue;
        }
        // A report written after the refused one is the first the device sees.
        holder.reset();
        if (!p->plugged())
        {
            ASSERT_TRUE(p->plug());
        }
        const auto mark = report(9);
        ASSERT_TRUE(eventually(
            [&]
            {
                auto again = bus->openForWrite(p->path(), false);
                return again && again->write(mark.data(), mark.size()) == long(mark.size());
            }));
        ASSERT_TRUE(eventually([&] { return sink.count() >= 1; }));
        EXPECT_EQ(sink.all(), std::vector<std::vector<std::uint8_t>>{mark});
    }
}

TEST_F(EmulatedBus, CancelReadWakesABlockedReadAndAnEarlyCancelIsKept)
{
    auto p = present("port-1");
    auto r = open(p->path(), Access::read);
    ASSERT_TRUE(r);
    std::uint8_t buf[kReportSize];
    std::size_t got = 0;

    std::atomic<int> status{-1};
    std::thread reader(
        [&]
        {
            std::size_t n = 0;
            status = static_cast<int>(r->read(buf, sizeof buf, n, -1));
        });
    // Whether the cancel lands before or during the read, the read must end
    // with `cancelled`.
    r->cancelRead();
    reader.join();
    EXPECT_EQ(status, static_cast<int>(ReadStatus::cancelled));

    r->cancelRead();
    EXPECT_EQ(r->read(buf, sizeof buf, got, -1), ReadStatus::cancelled);
    // Consumed: the next read waits again.
    EXPECT_EQ(r->read(buf, sizeof buf, got, 0), ReadStatus::timedOut);
    const auto in = report(1);
    p->sendInput(in.data(), in.size());
    EXPECT_EQ(r->read(buf, sizeof buf, got, 20000), ReadStatus::report);
}

TEST_F(EmulatedBus, OperationsOutsideTheOpenedAccessFail)
{
    auto p = present("port-1");
    auto r = open(p->path(), Access::read);
    auto w = open(p->path(), Access::write);
    auto q = open(p->path(), Access::none);
    ASSERT_TRUE(r && w && q);
    std::uint8_t buf[kReportSize] = {};
    std::size_t got = 0;
    EXPECT_EQ(w->read(buf, sizeof buf, got, 0), ReadStatus::failed);
    EXPECT_EQ(q->read(buf, sizeof buf, got, 0), ReadStatus::failed);
    EXPECT_EQ(r->write(buf, sizeof buf), -1);
    EXPECT_EQ(q->write(buf, sizeof buf), -1);
    EXPECT_EQ(w->write(buf, 0), -1); // an empty message would read as a hang-up
}

TEST_F(EmulatedBus, SecondConcurrentReadFails)
{
    auto p = present("port-1");
    auto r = open(p->path(), Access::read);
    ASSERT_TRUE(r);
    std::uint8_t buf[kReportSize];
    std::atomic<bool> started{false};
    std::thread first(
        [&]
        {
            std::size_t n;
            started = true;
            // The probing reads below can make this one fail for an instant;
            // it tries again until the cancel ends it.
            while (r->read(buf, sizeof buf, n, -1) != ReadStatus::cancelled)
            {
            }
        });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The first read may not have begun yet when the second one looks, so
    // retry until the second sees it pending.
    std::uint8_t other[kReportSize];
    std::size_t n;
    EXPECT_TRUE(
        eventually([&] { return r->read(other, sizeof other, n, 0) == ReadStatus::failed; }));
    r->cancelRead();
    first.join();
}

TEST_F(EmulatedBus, UnplugEndsPendingReadsAndRemovesTheEntry)
{
    auto p = present("port-1");
    auto r = open(p->path(), Access::read);
    auto w = open(p->path(), Access::write);
    ASSERT_TRUE(r && w);
    std::atomic<int> status{-1};
    std::thread reader(
        [&]
        {
            std::uint8_t buf[kReportSize];
            std::size_t n;
            status = static_cast<int>(r->read(buf, sizeof buf, n, -1));
        });
    p->unplug();
    reader.join();
    EXPECT_EQ(status, static_cast<int>(ReadStatus::gone));

    std::uint8_t buf[kReportSize] = {};
    std::size_t n;
    EXPECT_EQ(r->read(buf, sizeof buf, n, 0), ReadStatus::gone);
    EXPECT_EQ(w->write(buf, sizeof buf), -1);
    EXPECT_TRUE(list().empty());
    EXPECT_FALSE(bus->open(p->path(), Access::read, false));
    EXPECT_FALSE(p->plugged());

    // Nothing of the entry is left behind in the bus directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              0);
}

TEST_F(EmulatedBus, ReplugOnTheSamePortKeepsThePath)
{
    auto p = present("port-1");
    const std::string before = list().at(0).path;
    p->unplug();
    ASSERT_TRUE(p->plug());
    EXPECT_EQ(list().at(0).path, before);

    // Another presenter object on the same port is the same port.
    p.reset();
    auto again = present("port-1");
    EXPECT_EQ(list().at(0).path, before);
    auto elsewhere = present("port-7");
    EXPECT_NE(elsewhere->path(), before);
}

// The transport remembers where it found a path, so that the open of every
// report written is not a scan of the whole bus. A device replugged on the
// same port is a new entry at the same socket path: an open must describe it
// as it is now, never as the entry found before was.
TEST_F(EmulatedBus, OpensAfterAReplugDescribeTheDeviceAsItIsNow)
{
    auto first = present("port-1");
    const std::string path = first->path();
    Attributes attributes;
    {
        auto w = open(path, Access::write);
        ASSERT_TRUE(w && w->attributes(attributes));
        EXPECT_EQ(attributes.versionNumber, 0x0103);
    }
    first.reset();
    auto descriptor = tav::platform::controllerReportDescriptor();
    descriptor.push_back(0xC0); // a descriptor that differs from the first
    auto device = controller("port-1", 0x0200);
    device.reportDescriptor = descriptor;
    EmulatedBusPresenter second(dir.path(), device, [](const std::uint8_t*, std::size_t) {});
    ASSERT_TRUE(second.plug());
    ASSERT_EQ(second.path(), path);

    for (const Access access : {Access::write, Access::read, Access::none})
    {
        auto d = open(path, access);
        ASSERT_TRUE(d);
        // The open for one write takes the entry the same way.
        if (access == Access::write)
            d = bus->openForWrite(path, false);
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->attributes(attributes));
        EXPECT_EQ(attributes.versionNumber, 0x0200);
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(d->reportDescriptor(got));
        EXPECT_EQ(got, descriptor);
    }
}

TEST_F(EmulatedBus, HotplugReportsArrivalAndRemovalWithTheirPaths)
{
    auto present1 = present("port-1"); // there before the watch: not reported
    HotplugLog log;
    std::string error;
    auto watch = bus->watch(log.callback(), &error);
    ASSERT_TRUE(watch) << error;

    auto p = present("port-2");
    ASSERT_EQ(log.waitFor(1).size(), 1u);
    // A replug faster than the watch can look still shows as a removal
    // followed by an arrival, so a listener drops its stale handle.
    p->unplug();
    ASSERT_TRUE(p->plug());
    present1->unplug();
    const auto events = log.waitFor(4);
    const std::vector<HotplugLog::Event> expected = {
        {HotplugEvent::added, p->path()},
        {HotplugEvent::removed, p->path()},
        {HotplugEvent::added, p->path()},
        {HotplugEvent::removed, present1->path()},
    };
    EXPECT_EQ(events, expected);
    watch.reset(); // returns only after the watch thread has ended
}

TEST_F(EmulatedBus, HotplugEventsOfADevicePairUpUnderChurn)
{
    HotplugLog log;
    auto watch = bus->watch(log.callback());
    ASSERT_TRUE(watch);
    auto churned = std::make_unique<EmulatedBusPresenter>(dir.path(), controller("port-3"),
                                                          [](const std::uint8_t*, std::size_t) {});
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(churned->plug());
        churned->unplug();
    }
    auto marker = present("port-4");
    ASSERT_TRUE(eventually(
        [&]
        {
            const auto events = log.snapshot();
            return !events.empty() && events.back().second == marker->path();
        }));
    // A device that came and went before the watch looked may be missed
    // altogether, but what is reported alternates, starting with an arrival
    // and ending with the removal.
    auto expect = HotplugEvent::added;
    for (const auto& [event, path] : log.snapshot())
    {
        if (path != churned->path())
            continue;
        EXPECT_EQ(event, expect);
        expect = expect == HotplugEvent::added ? HotplugEvent::removed : HotplugEvent::added;
    }
    EXPECT_EQ(expect, HotplugEvent::added);
}

#ifndef _WIN32
// Made with the POSIX form's flock; the Windows form's lock is the same rule.
TEST_F(EmulatedBus, HalfWrittenEntriesAreNeverSeen)
{
    HotplugLog log;
    auto watch = bus->watch(log.callback());
    ASSERT_TRUE(watch);

    emubus::DeviceEntry entry;
    entry.path = "emu:half/vid_1209&pid_000e&mi_00";
    entry.descriptor = tav::platform::controllerReportDescriptor();
    const std::string text = emubus::formatMetadata(entry);
    auto writeFile = [](const std::string& path, const std::string& content)
    {
        emubus::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(f.valid());
        ASSERT_EQ(::write(f.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
    };

    // Being built under a temporary name, as the contract says.
    const std::string building = dir.path() + "/.half.tmp";
    ASSERT_EQ(::mkdir(building.c_str(), 0755), 0);
    writeFile(building + "/device", text.substr(0, text.size() / 2));

    // Made in place against the contract, metadata still cut short, while
    // its writer holds the lock.
    const std::string inPlace = dir.path() + "/inplace.dev";
    ASSERT_EQ(::mkdir(inPlace.c_str(), 0755), 0);
    writeFile(inPlace + "/device", text.substr(0, text.size() - 5));
    emubus::Fd lock(::open((inPlace + "/device").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    EXPECT_TRUE(list().empty());

    // Events are delivered in order, so a real arrival that comes after them
    // would follow any event they had caused.
    auto p = present("port-1");
    const auto events = log.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], HotplugLog::Event(HotplugEvent::added, p->path()));
    ASSERT_EQ(list().size(), 1u);
}

#endif

TEST_F(EmulatedBus, EnumerationDuringPlugChurnSeesOnlyWholeEntries)
{
    auto p = std::make_unique<EmulatedBusPresenter>(dir.path(), controller("port-1"),
                                                    [](const std::uint8_t*, std::size_t) {});
    std::atomic<bool> done{false};
    std::thread churn(
        [&]
        {
            for (int i = 0; i < 300; ++i)
            {
                EXPECT_TRUE(p->plug());
                p->unplug();
            }
            done = true;
        });
    int seen = 0;
    while (!done)
    {
        std::vector<InterfaceInfo> out;
        ASSERT_TRUE(bus->enumerate(out));
        for (const auto& info : out)
        {
            ++seen;
            EXPECT_EQ(info.path, p->path());
            EXPECT_EQ(info.revision, 0x0103);
            // A device that is listed but gone by the time it is opened is
            // fine; one that opens must be whole.
            if (auto d = bus->open(info.path, Access::none, false))
            {
                std::vector<std::uint8_t> descriptor;
                ASSERT_TRUE(d->reportDescriptor(descriptor));
                EXPECT_EQ(descriptor, tav::platform::controllerReportDescriptor());
            }
        }
    }
    churn.join();
    RecordProperty("entries_seen", seen);
}

TEST_F(EmulatedBus, StaleEntryOfADeadPresenterIsSkippedAndReplaced)
{
    // What a presenter killed outright leaves: a whole entry whose metadata
    // nobody locks and whose socket or pipe nobody serves.
    const auto device = controller("port-1");
    const std::string entryDir = dir.path() + "/port-1_mi00.dev";
    ASSERT_TRUE(std::filesystem::create_directory(entryDir));
    emubus::DeviceEntry entry;
    entry.path = emubus::interfacePath("port-1", device.vendorId, device.productId, 0);
    entry.vendorId = device.vendorId;
    entry.productId = device.productId;
    entry.descriptor = device.reportDescriptor;
    const std::string text = emubus::formatMetadata(entry);
    std::ofstream(entryDir + "/device", std::ios::binary) << text;
#ifdef _WIN32
    std::ofstream(entryDir + "/pipe", std::ios::binary)
        << emubus::formatPipeFile(std::string(emubus::kPipeNamePrefix) + "tav-hidbus-dead");
#else
    {
        std::string error;
        ASSERT_TRUE(emubus::listenSocket(entryDir + "/sock", &error).valid()) << error;
    }
#endif
    EXPECT_TRUE(list().empty());

    auto p = present("port-1");
    ASSERT_TRUE(p->plugged());
    ASSERT_EQ(list().size(), 1u);
    EXPECT_TRUE(open(p->path(), Access::read));
}

TEST_F(EmulatedBus, APortServedByALivePresenterIsNotTaken)
{
    auto first = present("port-1");
    EmulatedBusPresenter second(dir.path(), controller("port-1", 0x0200),
                                [](const std::uint8_t*, std::size_t) {});
    std::string error;
    EXPECT_FALSE(second.plug(&error));
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].revision, 0x0103);

    EmulatedBusPresenter badPort(dir.path(), controller("../escape"),
                                 [](const std::uint8_t*, std::size_t) {});
    EXPECT_FALSE(badPort.plug());
}

#ifndef _WIN32
// File modes, FIFOs, symbolic links and socket backlogs of the POSIX form.
// What anyone who can write the bus directory may put there in an entry's
// place. The contract makes an entry a directory directly inside the bus
// directory, holding a regular file `device` and a socket `sock`; anything
// else under a ".dev" name is no device. A FIFO as `device` blocks a reader's
// open(2) until a writer comes (fifo(7)), and a symbolic link leads wherever
// it points: here, to a live device on another bus, which is just what a
// client that followed it would find and open.
TEST_F(EmulatedBus, EntriesNotMadeOfWhatTheContractSaysAreNoDevices)
{
    TempDir elsewhere;
    EmulatedBusPresenter real(elsewhere.path(), controller("real"),
                              [](const std::uint8_t*, std::size_t) {});
    ASSERT_TRUE(real.plug());
    const std::string realEntry = elsewhere.path() + "/real_mi00.dev";
    ASSERT_EQ(::access((realEntry + "/device").c_str(), F_OK), 0);

    // Each builds the entry's contents in `at`, which is then renamed into
    // place, so that the watch sees it whole, as it would see a presenter's.
    struct Case
    {
        const char* what;
        std::function<void(const std::string& at, std::vector<emubus::Fd>& held)> build;
    };
    const Case cases[] = {
        {"a FIFO as the metadata file",
         [](const std::string& at, std::vector<emubus::Fd>&)
         {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             ASSERT_EQ(::mkfifo((at + "/device").c_str(), 0644), 0);
         }},
        {"a link to an entry of another bus", [&](const std::string& at, std::vector<emubus::Fd>&)
         { ASSERT_EQ(::symlink(realEntry.c_str(), at.c_str()), 0); }},
        {"links as the metadata file and the socket",
         [&](const std::string& at, std::vector<emubus::Fd>&)
         {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             ASSERT_EQ(::symlink((realEntry + "/device").c_str(), (at + "/device").c_str()), 0);
             ASSERT_EQ(::symlink((realEntry + "/sock").c_str(), (at + "/sock").c_str()), 0);
         }},
        {"its own live metadata, a link as the socket",
         [&](const std::string& at, std::vector<emubus::Fd>& held)
         {
             ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
             emubus::DeviceEntry entry;
             entry.path = emubus::interfacePath("linked", tav::usb::kVendorId,
                                                tav::usb::kTargetProductId, 0);
             entry.descriptor = tav::platform::controllerReportDescriptor();
             const std::string text = emubus::formatMetadata(entry);
             emubus::Fd f(::open((at + "/device").c_str(), O_WRONLY | O_CREAT, 0644));
             ASSERT_EQ(::flock(f.get(), LOCK_EX), 0);
             ASSERT_EQ(::write(f.get(), text.data(), text.size()),
                       static_cast<ssize_t>(text.size()));
             held.push_back(std::move(f));
             ASSERT_EQ(::symlink((realEntry + "/sock").c_str(), (at + "/sock").c_str()), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir busDir;
        const auto hostileBus = makeEmulatedBusTransport(busDir.path());
        HotplugLog log;
        std::unique_ptr<HotplugWatch> watch = hostileBus->watch(log.callback());
        ASSERT_TRUE(watch);

        const std::string entry = busDir.path() + "/hostile-" + std::to_string(++n) + ".dev";
        std::vector<emubus::Fd> held;
        c.build(busDir.path() + "/.building", held);
        ASSERT_EQ(::rename((busDir.path() + "/.building").c_str(), entry.c_str()), 0);
        const auto unblock = [&] { tav::testing::openFifoForWriting(entry + "/device"); };

        std::vector<InterfaceInfo> listed;
        EXPECT_TRUE(tav::tools::returnsInTime([&] { hostileBus->enumerate(listed); }, unblock))
            << "enumeration hung";
        EXPECT_TRUE(listed.empty());

        // The watch neither reports it nor hangs on it: the next device is
        // the first thing it reports.
        EmulatedBusPresenter next(busDir.path(), controller("next"),
                                  [](const std::uint8_t*, std::size_t) {});
        ASSERT_TRUE(next.plug());
        const auto events = log.waitFor(1);
        ASSERT_FALSE(events.empty()) << "the watch hung";
        EXPECT_EQ(events[0], HotplugLog::Event(HotplugEvent::added, next.path()));
        EXPECT_TRUE(tav::tools::returnsInTime([&] { watch.reset(); }, unblock));
    }
}

TEST(EmulatedBusMessages, AnAnswerSentBeforeTheConnectionWasResetIsStillReceived)
{
    // A presenter may refuse an open once it has read the request, and close
    // the connection with the client's report still unread (the contract
    // drops it). The kernel then resets the client's end, and the client's
    // next receive reports the reset before the answer queued ahead of it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    emubus::Fd client(pair[0]);
    emubus::Fd presenter(pair[1]);
    const auto r = report(7);
    ASSERT_TRUE(emubus::sendMessage(client.get(), r.data(), r.size(), 1000, nullptr));
    ASSERT_TRUE(emubus::sendMessage(presenter.get(), emubus::kReplyBusy,
                                    std::strlen(emubus::kReplyBusy), 1000, nullptr));
    presenter.reset();
    char answer[emubus::kMaxHandshakeSize];
    std::string error;
    const long n = emubus::receiveMessage(client.get(), answer, sizeof answer, 1000, &error);
    ASSERT_GT(n, 0) << error;
    EXPECT_EQ(std::string(answer, static_cast<std::size_t>(n)), emubus::kReplyBusy);
    EXPECT_EQ(emubus::receiveMessage(client.get(), answer, sizeof answer, 1000, &error), 0)
        << "then the end of the connection";
}

TEST_F(EmulatedBus, AListenerThatNeverAcceptsCannotHangAnOpen)
{
    // A presenter that listens but never accepts: once its backlog is full,
    // connect(2) on a Unix socket waits for room for ever (unix(7)).
    const std::string building = dir.path() + "/.stuck";
    ASSERT_EQ(::mkdir(building.c_str(), 0755), 0);
    emubus::DeviceEntry entry;
    entry.path = emubus::interfacePath("stuck", tav::usb::kVendorId, tav::usb::kTargetProductId, 0);
    entry.descriptor = tav::platform::controllerReportDescriptor();
    const std::string text = emubus::formatMetadata(entry);
    emubus::Fd metadata(::open((building + "/device").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(::flock(metadata.get(), LOCK_EX), 0);
    ASSERT_EQ(::write(metadata.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string error;
    emubus::Fd listener = emubus::listenSocket(building + "/sock", &error);
    ASSERT_TRUE(listener.valid()) << error;
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::rename(building.c_str(), (dir.path() + "/stuck_mi00.dev").c_str()), 0);
    ASSERT_EQ(list().size(), 1u);
    // With a backlog of 0 one connection fits; this one fills it.
    emubus::Fd filler(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir.path() + "/stuck_mi00.dev/sock";
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    std::unique_ptr<Device> opened;
    const auto acceptAll = [&]
    {
        while (true)
        {
            const int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0)
                break;
            ::close(c);
        }
    };
    EXPECT_TRUE(tav::tools::returnsInTime(
        [&] { opened = bus->open(entry.path, Access::none, false, &error); }, acceptAll))
        << "the open waited for the listener for ever";
    EXPECT_FALSE(opened);
}

TEST_F(EmulatedBus, AConnectionMadeAheadForTheNextWriteIsNoOpen)
{
    // After a write the transport keeps a connection made ahead for the
    // next one. It has sent no request, so it holds the device for nothing:
    // an exclusive open elsewhere succeeds, and the next write is refused as
    // any open would be.
    Sink sink;
    auto p = present("port-1", &sink);
    const auto r = report(7);
    auto w = bus->openForWrite(p->path(), false);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->write(r.data(), r.size()), long(r.size()));
    ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
    EXPECT_TRUE(eventually([&] { return p->connections(Access::write) == 0; }));

    std::string error;
    auto exclusive = bus->open(p->path(), Access::read, true, &error);
    ASSERT_TRUE(exclusive) << error;
    auto refused = bus->openForWrite(p->path(), false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->write(r.data(), r.size(), &error), -1);
    EXPECT_NE(error.find("exclusively"), std::string::npos) << error;
    exclusive.reset();
    EXPECT_TRUE(eventually(
        [&]
        {
            auto again = bus->openForWrite(p->path(), false);
            return again && again->write(r.data(), r.size()) == long(r.size());
        }));
    EXPECT_TRUE(eventually([&] { return sink.count() == 2; })) << "the refused report came through";
}

// An entry made the way docs/emulated-hid-bus.md tells a presenter to make
// one (metadata under an exclusive flock, a listening socket, renamed into
// place), for tests that play the presenter themselves.
struct HandMadeEntry
{
    emubus::DeviceEntry entry;
    emubus::Fd metadata;
    emubus::Fd listener;
};

HandMadeEntry makeEntryByHand(const std::string& bus, const std::string& port, bool connectAhead)
{
    HandMadeEntry e;
    const std::string building = bus + "/." + port;
    EXPECT_EQ(::mkdir(building.c_str(), 0755), 0);
    e.entry.path = emubus::interfacePath(port, tav::usb::kVendorId, tav::usb::kTargetProductId, 0);
    e.entry.descriptor = tav::platform::controllerReportDescriptor();
    e.entry.connectAhead = connectAhead;
    const std::string text = emubus::formatMetadata(e.entry);
    e.metadata.reset(::open((building + "/device").c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(::flock(e.metadata.get(), LOCK_EX), 0);
    EXPECT_EQ(::write(e.metadata.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    std::string error;
    e.listener = emubus::listenSocket(building + "/sock", &error);
    EXPECT_TRUE(e.listener.valid()) << error;
    EXPECT_EQ(::rename(building.c_str(), (bus + "/" + port + "_mi00.dev").c_str()), 0);
    return e;
}

// Accepts one connection if one comes within waitMs.
emubus::Fd acceptWithin(int listener, int waitMs)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1)
        return emubus::Fd();
    return emubus::Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Plays a presenter's part for one write's connection: the request, the
// report and the client's end, answered "ok". Returns the report.
std::vector<std::uint8_t> serveOneWrite(emubus::Fd c)
{
    std::vector<std::uint8_t> buffer(emubus::kMaxReportSize);
    EXPECT_TRUE(c.valid()) << "no connection came";
    long n = emubus::receiveMessage(c.get(), buffer.data(), buffer.size(), 5000, nullptr);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + std::max(n, 0L)), "open write");
    n = emubus::receiveMessage(c.get(), buffer.data(), buffer.size(), 5000, nullptr);
    buffer.resize(static_cast<std::size_t>(std::max(n, 0L)));
    std::uint8_t end[1];
    EXPECT_EQ(emubus::receiveMessage(c.get(), end, sizeof end, 5000, nullptr), 0)
        << "the client ends its side after its report";
    EXPECT_TRUE(emubus::sendMessage(c.get(), emubus::kReplyOk, std::strlen(emubus::kReplyOk), 1000,
                                    nullptr));
    return buffer;
}

TEST_F(EmulatedBus, OnlyAPresenterThatWelcomesThemGetsConnectionsMadeAhead)
{
    // A presenter written before connections made ahead may wait for a new
    // connection's request before it does anything else; one made ahead
    // would stall it until the next write.
    for (const bool welcome : {false, true})
    {
        SCOPED_TRACE(welcome ? "connect-ahead=1" : "no connect-ahead");
        const std::string port = welcome ? "welcoming" : "plain";
        HandMadeEntry hand = makeEntryByHand(dir.path(), port, welcome);
        std::vector<std::uint8_t> received;
        std::thread presenter(
            [&] { received = serveOneWrite(acceptWithin(hand.listener.get(), 20000)); });
        const auto r = report(1);
        std::string error;
        auto w = bus->openForWrite(hand.entry.path, false, &error);
        ASSERT_TRUE(w) << error;
        EXPECT_EQ(w->write(r.data(), r.size(), &error), long(r.size())) << error;
        presenter.join();
        EXPECT_EQ(received, r);
        // The write has returned: a connection made ahead is there by now.
        EXPECT_EQ(acceptWithin(hand.listener.get(), 0).valid(), welcome);
    }
}

TEST_F(EmulatedBus, AConnectionMadeAheadThatThePresenterLetGoOfLeavesTheReportToANewOne)
{
    // The test plays a presenter that drops the connection made ahead
    // unused, as one that left and came back under an entry that looks the
    // same does. A send on it fails, and a failed send delivers nothing:
    // the next report goes out once, on a new connection.
    HandMadeEntry hand = makeEntryByHand(dir.path(), "forgetful", true);
    std::vector<std::vector<std::uint8_t>> received;
    std::atomic<bool> aheadDropped{false};
    std::thread presenter(
        [&]
        {
            received.push_back(serveOneWrite(acceptWithin(hand.listener.get(), 20000)));
            EXPECT_TRUE(acceptWithin(hand.listener.get(), 20000).valid())
                << "no connection made ahead";
            aheadDropped = true;
            received.push_back(serveOneWrite(acceptWithin(hand.listener.get(), 20000)));
        });
    const auto write = [&](std::uint8_t tag)
    {
        const auto r = report(tag);
        std::string error;
        auto w = bus->openForWrite(hand.entry.path, false, &error);
        ASSERT_TRUE(w) << error;
        EXPECT_EQ(w->write(r.data(), r.size(), &error), long(r.size())) << error;
    };
    write(1);
    EXPECT_TRUE(eventually([&] { return aheadDropped.load(); }));
    write(2);
    presenter.join();
    EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{report(1), report(2)}));
}

TEST_F(EmulatedBus, APresenterClearsWhatIsUnderItsNameWithoutFollowingIt)
{
    // Left under the name the presenter is about to use; neither is held by a
    // presenter, so it is in the way and goes, but only itself.
    TempDir victim;
    const std::string precious = victim.path() + "/precious";
    {
        emubus::Fd f(::open(precious.c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(f.valid());
    }
    const std::string name = dir.path() + "/port-1_mi00.dev";
    struct Case
    {
        const char* what;
        std::function<void()> build;
    };
    const Case cases[] = {
        {"a link to a directory of someone else's files",
         [&] { ASSERT_EQ(::symlink(victim.path().c_str(), name.c_str()), 0); }},
        {"an entry whose metadata file is a FIFO",
         [&]
         {
             ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
             ASSERT_EQ(::mkfifo((name + "/device").c_str(), 0644), 0);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.build();
        EmulatedBusPresenter p(dir.path(), controller("port-1"),
                               [](const std::uint8_t*, std::size_t) {});
        bool plugged = false;
        EXPECT_TRUE(
            tav::tools::returnsInTime([&] { plugged = p.plug(); },
                                      [&] { tav::testing::openFifoForWriting(name + "/device"); }))
            << "plug hung";
        EXPECT_TRUE(plugged);
        EXPECT_EQ(::access(precious.c_str(), F_OK), 0) << "deleted through the link";
        ASSERT_EQ(list().size(), 1u);
        EXPECT_EQ(list()[0].path, p.path());
    }
}

#endif

TEST_F(EmulatedBus, HandlerMayAnswerAndUnplugOnItsOwnThread)
{
    EmulatedBusPresenter* self = nullptr;
    EmulatedBusPresenter p(dir.path(), controller("port-1"),
                           [&](const std::uint8_t* data, std::size_t size)
                           {
                               if (data[1] == 0xEE)
                               {
                                   self->unplug();
                                   return;
                               }
                               std::vector<std::uint8_t> reply(data, data + size);
                               reply[1] = static_cast<std::uint8_t>(reply[1] + 1);
                               self->sendInput(reply.data(), reply.size());
                           });
    self = &p;
    ASSERT_TRUE(p.plug());
    auto r = open(p.path(), Access::read);
    auto w = open(p.path(), Access::write);
    ASSERT_TRUE(r && w);
    std::uint8_t buf[kReportSize];
    std::size_t got = 0;
    for (std::uint8_t i = 0; i < 20; ++i)
    {
        const auto out = report(i);
        ASSERT_EQ(w->write(out.data(), out.size()), static_cast<long>(out.size()));
        ASSERT_EQ(r->read(buf, sizeof buf, got, 20000), ReadStatus::report);
        EXPECT_EQ(got, kReportSize);
        EXPECT_EQ(buf[1], i + 1);
    }
    const auto last = report(0xEE);
    w->write(last.data(), last.size());
    EXPECT_EQ(r->read(buf, sizeof buf, got, 20000), ReadStatus::gone);
    EXPECT_TRUE(eventually([&] { return !p.plugged(); }));
    ASSERT_TRUE(p.plug()); // and it can come back
    EXPECT_EQ(list().size(), 1u);
}

#ifndef _WIN32
// sun_path's limit; a pipe name does not grow with the bus directory's path.
TEST_F(EmulatedBus, LongBusDirectoryPathsWork)
{
    // Deeper than a Unix socket address can name directly.
    std::string deep = dir.path();
    while (deep.size() < 150)
    {
        deep += "/a-rather-long-directory-name";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    auto deepBus = makeEmulatedBusTransport(deep);
    EmulatedBusPresenter p(deep, controller("port-1"), [](const std::uint8_t*, std::size_t) {});
    std::string error;
    ASSERT_TRUE(p.plug(&error)) << error;
    auto r = deepBus->open(p.path(), Access::read, false, &error);
    ASSERT_TRUE(r) << error;
    const auto in = report(3);
    EXPECT_EQ(p.sendInput(in.data(), in.size()), 1);
}

TEST(SystemTransport, UsesTheBusNamedByTheEnvironment)
{
    TempDir dir;
    ASSERT_EQ(::setenv("TAV_HID_BUS", dir.path().c_str(), 1), 0);
    EmulatedBusPresenter p(dir.path(), controller("port-1"),
                           [](const std::uint8_t*, std::size_t) {});
    ASSERT_TRUE(p.plug());
    std::vector<InterfaceInfo> out;
    ASSERT_TRUE(systemTransport().enumerate(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, p.path());
    EXPECT_EQ(&systemTransport(), &systemTransport());
    ::unsetenv("TAV_HID_BUS");
}

#endif

} // namespace
