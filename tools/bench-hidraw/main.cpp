// bench-hidraw: what the update procedure's path costs per data report on the
// hidraw backend, against a bare client on the same node, with and without
// other HID devices on the PC. Runs under the umockdev preload
// (umockdev-wrapper; run.sh): the controller is a node of a faked sysfs,
// udev and /dev, laid out and framed as the kernel does it
// (tests/support/UmockdevTestBed.h), and the emulator's update session
// answers on the device's side of the node at once.
//
// Three sides, the same package, the same number of data reports:
//   bare       one node opened read-write, each report written (report ID 0,
//              1024 bytes) and its reply read straight off the node;
//   procedure  the update procedure (HidUpdate's record phase) through the
//              program's HID client and the device library, with only the
//              controller in the test bed;
//   +N others  the same with N other HID devices beside it (a keyboard, a
//              mouse and the like: other USB IDs, other nodes).
//
// The machine's load changes from one second to the next: the sides run in
// alternating rounds (bare, procedure, procedure with the others), and the
// figures are the medians over the rounds; the ratios are medians of the
// rounds' own ratios.
//
//   bench-hidraw [--rounds N] [--record-size BYTES] [--others N]
//
// Prints figures; asserts nothing. Exits 77 when it does not run under the
// preload.

#include "hid/HidUtil.h"
#include "product/HidProtocol.h"
#include "tests/hidport/UmockdevController.h"
#include "tests/support/UmockdevTestBed.h"
#include "updater/HidClientThread.h"
#include "updater/HidReports.h"
#include "updater/HidUpdate.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
namespace proto = tav::hidproto;
using tav::testing::PluggedHid;
using tav::testing::UmockdevTestBed;

// About 1 MiB of record data: some thousand data reports per side and round.
constexpr long kDefaultRecordSize = 95000;
constexpr int kDefaultOthers = 4;
constexpr int kControllerNode = 0;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- The package -----------------------------------------------------------------

struct Package
{
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> image;
    tav::PackageRecords records;
    int version = -1;
    int payloadSize = 0;
    long dataReports = 0;

    tav::update::RecordTable table() const
    {
        return {records.id, records.update, records.size, records.crc};
    }

    std::size_t dataOffset(int k) const
    {
        std::size_t offset = tav::kPackageHeaderSize + tav::kRecordHeaderSize;
        for (int i = 0; i < k; ++i)
            offset += records.size[i] + tav::kRecordOverhead;
        return offset;
    }
};

bool makePackage(long recordSize, Package& out)
{
    tav::PackageSpec spec;
    std::uint32_t seed = 7;
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        auto& record = spec.records[static_cast<std::size_t>(k)];
        record.data.resize(static_cast<std::size_t>(recordSize + (k - 5) * 100));
        for (auto& b : record.data)
        {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
    }
    out.bytes = tav::buildHidPackage(spec);
    tav::ImageSpec image;
    image.image.assign(1000, 0x5A);
    out.image = tav::buildLcdImage(image);
    out.payloadSize = tav::checkHidPackage(out.bytes.data(), out.bytes.size(), tav::kModelName,
                                           out.version, out.records.fields());
    out.dataReports = 0;
    for (int k = 0; k < tav::kRecordCount; ++k)
        if (out.records.update[k])
            out.dataReports += tav::update::dataReportCount(out.records.size[k]);
    return out.payloadSize > 0;
}

// --- (1) The bare client -----------------------------------------------------------

// Microseconds per data report, from the first data report to the last, or
// a negative value with `error` set.
class BareClient final
{
public:
    explicit BareClient(const std::string& devnode)
        : fd_(::open(devnode.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
    }
    ~BareClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    double run(const Package& p, std::string& error)
    {
        if (fd_ < 0)
        {
            error = "cannot open the node";
            return -1;
        }
        Clock::time_point first{}, last{};
        long sent = 0;
        tav::update::buildBeginReport(report_ + 1, p.version,
                                      static_cast<std::uint32_t>(p.payloadSize), p.table());
        if (!exchange(proto::kReplyAccepted, error))
            return -1;
        for (int k = 0; k < proto::kRecordCount; ++k)
        {
            if (!p.records.update[k])
                continue;
            tav::update::buildSelectReport(report_ + 1, k);
            if (!exchange(proto::kReplyGoOn, error))
                return -1;
            const std::uint32_t size = p.records.size[k];
            const std::uint8_t* data = p.bytes.data() + p.dataOffset(k);
            const std::uint32_t count = tav::update::dataReportCount(size);
            for (std::uint32_t j = 0; j < count; ++j)
            {
                last = Clock::now();
                if (sent++ == 0)
                    first = last;
                const std::size_t from = std::size_t{j} * proto::kDataBytesPerReport;
                tav::update::buildDataReport(
                    report_ + 1, k, data + from,
                    std::min<std::size_t>(proto::kDataBytesPerReport, size - from));
                const bool end = j + 1 == count;
                if (!exchange(end ? -1 : proto::kReplyGoOn, error))
                    return -1;
            }
        }
        tav::update::buildFinishReport(report_ + 1);
        for (;;)
        {
            if (!exchange(-1, error))
                return -1;
            if (reply_[0] == proto::kReplyComplete)
                break;
            if (reply_[0] != proto::kReplyStillWorking)
            {
                error = "finish refused";
                return -1;
            }
        }
        return std::chrono::duration<double, std::micro>(last - first).count() /
               static_cast<double>(sent - 1);
    }

private:
    // The kernel takes the ID byte first; the reply of a device without
    // report IDs comes as its 1024 bytes alone, which a pty may hand over
    // in pieces.
    bool exchange(int expected, std::string& error)
    {
        if (::write(fd_, report_, sizeof report_) != static_cast<ssize_t>(sizeof report_))
        {
            error = "write failed";
            return false;
        }
        std::size_t got = 0;
        while (got < sizeof reply_)
        {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, proto::kReplyTimeoutMs) <= 0)
            {
                error = "no reply";
                return false;
            }
            const ssize_t n = ::read(fd_, reply_ + got, sizeof reply_ - got);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
            {
                error = "read failed";
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        if (expected >= 0 && reply_[0] != expected)
        {
            error = "unexpected reply " + std::to_string(reply_[0]);
            return false;
        }
        return true;
    }

    int fd_;
    std::uint8_t report_[proto::kWireReportSize] = {proto::kReportId};
    std::uint8_t reply_[proto::kReportSize] = {};
};

// --- (2) The update procedure ------------------------------------------------------

// The lower bar's values in the order the worker sets them: the start, one
// before each data report, one per finish reply.
std::vector<Clock::time_point> stamps;
std::atomic<std::size_t> stampCount{0};

void observeProgress(double)
{
    const std::size_t i = stampCount.load(std::memory_order_relaxed);
    if (i < stamps.size())
        stamps[i] = Clock::now();
    stampCount.store(i + 1, std::memory_order_release);
}

class Listener final : public tav::update::AttemptListener
{
public:
    void attemptStarted() override {}
    void attemptEnded(tav::update::AttemptResult) override {}
};

double runProcedure(const Package& p, std::string& error)
{
    tav::update::CheckedFiles files;
    files.usable = true;
    files.packageVersion = p.version;
    files.imageVersion = p.version;
    files.payloadSize = p.payloadSize;
    files.records = p.table();
    files.package = p.bytes.data();
    files.packageSize = p.bytes.size();
    files.image = p.image.data();
    files.imageSize = p.image.size();
    tav::update::Settings settings;
    settings.hidProgressObserver = &observeProgress;
    stamps.assign(static_cast<std::size_t>(p.dataReports) + 64, Clock::time_point{});
    stampCount.store(0);

    tav::update::HidClientThread client;
    if (!client.connected())
    {
        error = "the device library found no controller";
        return -1;
    }
    Listener listener;
    tav::update::HidUpdate attempt(settings, files, client.replyLink(), listener);
    client.beginAttempt();
    // Only the record phase: the display unit's side is not what is measured.
    tav::update::AttemptResult result = tav::update::AttemptResult::failed;
    std::thread worker([&] { result = attempt.runHidUpdate(); });
    worker.join();
    if (result != tav::update::AttemptResult::complete)
    {
        error = "the record phase failed with error " +
                std::to_string(tav::update::code(attempt.state().errors.get()));
        return -1;
    }
    const std::size_t count = stampCount.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(p.dataReports);
    if (count < n + 2 || count > stamps.size())
    {
        error = "the lower bar was set " + std::to_string(count) + " times";
        return -1;
    }
    return std::chrono::duration<double, std::micro>(stamps[n] - stamps[1]).count() /
           static_cast<double>(n - 1);
}

// --- The test bed ------------------------------------------------------------------

// Other HID devices of a PC, each on a port and node of its own. Test IDs:
// never a real vendor's.
std::vector<PluggedHid> plugOthers(UmockdevTestBed& bed, int count, int& nextNode)
{
    std::vector<PluggedHid> out;
    for (int i = 0; i < count; ++i)
    {
        tav::testing::UsbHid d;
        d.port = "1-" + std::to_string(3 + i);
        d.productId = static_cast<std::uint16_t>(0x0005 + i);
        d.hidraw = nextNode++;
        out.push_back(bed.plug(d));
    }
    return out;
}

int usage()
{
    std::fprintf(stderr, "usage: bench-hidraw [--rounds N] [--record-size BYTES] [--others N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long rounds = 3;
    long recordSize = kDefaultRecordSize;
    long others = kDefaultOthers;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (arg == "--rounds")
            rounds = value;
        else if (arg == "--record-size")
            recordSize = value;
        else if (arg == "--others")
            others = value;
        else
            return usage();
    }
    if (rounds < 1 || rounds > 50 || recordSize < 10000 || recordSize > 16L * 1024 * 1024 ||
        others < 1 || others > 60)
    {
        std::fprintf(stderr, "bench-hidraw: --rounds 1..50, --record-size 10000..16777216, "
                             "--others 1..60\n");
        return 2;
    }
    Package package;
    if (!makePackage(recordSize, package))
    {
        std::fprintf(stderr, "bench-hidraw: the built package does not check\n");
        return 1;
    }

    // The named lock of the device library in a folder of our own, and the
    // system's HID backend rather than an emulated bus.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("tav-bench-hidraw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    ::setenv("TAV_LOCK_DIR", scratch.c_str(), 1);
    ::unsetenv("TAV_HID_BUS");

    int status = 0;
    std::vector<double> bare, alone, crowded;
    {
        UmockdevTestBed bed; // before the check: the test bed sets the mock environment up
        if (!UmockdevTestBed::preloaded())
        {
            std::fprintf(stderr, "bench-hidraw: skipped: %s\n",
                         tav::testing::kNeedsUmockdevPreload);
            std::filesystem::remove_all(scratch);
            return 77;
        }
        tav::testing::UsbHid controller;
        controller.hidraw = kControllerNode;
        const PluggedHid node = bed.plug(controller);
        // The device's side of a pty reads as hung up while nobody has the
        // node open, and the controller would take that for an unplug: an
        // open that never reads keeps the node up between the sides.
        const int keeper = ::open(::ptsname(bed.master(node)), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int nextNode = kControllerNode + 1;
        std::string error;
        for (long round = 0; round < rounds && status == 0; ++round)
        {
            // A session per side: each side is one whole update.
            double b = -1, a = -1, c = -1;
            {
                tav::testing::UmockdevController device(bed.master(node));
                BareClient client(node.devnode);
                b = client.run(package, error);
            }
            if (b > 0)
            {
                tav::testing::UmockdevController device(bed.master(node));
                a = runProcedure(package, error);
            }
            if (a > 0)
            {
                const std::vector<PluggedHid> plugged =
                    plugOthers(bed, static_cast<int>(others), nextNode);
                {
                    tav::testing::UmockdevController device(bed.master(node));
                    c = runProcedure(package, error);
                }
                for (const PluggedHid& o : plugged)
                    bed.unplug(o);
            }
            if (b <= 0 || a <= 0 || c <= 0)
            {
                std::fprintf(stderr, "bench-hidraw: round %ld: %s\n", round + 1, error.c_str());
                status = 1;
                break;
            }
            bare.push_back(b);
            alone.push_back(a);
            crowded.push_back(c);
            std::printf("round %ld: bare %.0f us, procedure %.0f us, with %ld others %.0f us\n",
                        round + 1, b, a, others, c);
            std::fflush(stdout);
        }
        if (keeper >= 0)
            ::close(keeper);
    }
    std::filesystem::remove_all(scratch);
    if (status != 0)
        return status;

    std::vector<double> ratioAlone, ratioCrowded, ratioOthers;
    for (std::size_t r = 0; r < bare.size(); ++r)
    {
        ratioAlone.push_back(alone[r] / bare[r]);
        ratioCrowded.push_back(crowded[r] / bare[r]);
        ratioOthers.push_back(crowded[r] / alone[r]);
    }
    std::printf("\npackage: %d bytes of record data, %ld data reports per side; the hidraw "
                "backend under umockdev; medians of %ld rounds\n\n",
                package.payloadSize, package.dataReports, rounds);
    std::printf("  %-44s %10s %10s\n", "per data report (first to last)", "us", "ratio");
    std::printf("  %-44s %10.0f %10s\n", "(1) bare client, one node read-write", median(bare), "");
    std::printf("  %-44s %10.0f %9.2fx\n", "(2) update procedure, controller alone", median(alone),
                median(ratioAlone));
    const std::string label =
        "(3) update procedure, " + std::to_string(others) + " other HID devices";
    std::printf("  %-44s %10.0f %9.2fx\n", label.c_str(), median(crowded), median(ratioCrowded));
    std::printf("  %-44s %10s %9.2fx\n", "(4) ratio (3)/(2)", "", median(ratioOthers));
    return 0;
}
