// bench-hidupdate: how fast the real update procedure moves a package of
// several megabytes to the controller emulator over the emulated HID bus,
// against a bare client that sends the same 1024-byte reports over the same
// kind of bus straight through the HID transport and waits for each reply,
// and the ratio of the two. The emulator answers every report at once, so
// the difference is what the procedure's path adds per report: the device
// library's write and reader thread, the hop of each reply through the
// message thread (HidHandler::reportReceived) and the wake-up of the update
// worker, plus the procedure's re-reading of each record from the file.
//
// The procedure runs in-process, hosted the way the update tests host it,
// and its message loop is pumped in one or both of two ways:
//   app    as the program's own loop does: block in the event loop until
//          something is readable (the figure that matters for the product);
//   tests  as the tests' pumpUntil does: dispatch what is pending, else nap
//          2 ms, so every reply may wait up to one nap on the message thread.
//
//   bench-hidupdate [--emulator PATH] [--record-size BYTES] [--pump app|tests|both]
//                   [--rounds N] [--emulator-out]
//
// --emulator-out has every emulator write what it received (tavmol-emu
// --out) into the scratch folder, so the figures include the emulator's
// recording: the summary it replaces after every report and the record files.
//
// The machine's load changes from one second to the next, and a single run
// of each side swings by a tenth or more: the sides run in N rounds (3 by
// default), each a bare client run and then the procedure, and the figures
// are the medians over the rounds, the ratio the median of the rounds' own
// ratios. PATH defaults to tavmol-emu beside this program. Needs a display: run.sh
// starts a private Xvfb. Prints figures; asserts nothing.

#include "hidbus/Transport.h"
#include "platform/HidTransport.h"
#include "product/HidProtocol.h"
#include "tools/common/MessagePump.h"
#include "tools/common/Process.h"
#include "ui/AlineButton.h"
#include "ui/FontSubstitution.h"
#include "ui/TxtLoader.h"
#include "updater/HidReports.h"
#include "updater/MainComponent.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
namespace hid = tav::platform::hid;
namespace proto = tav::hidproto;

constexpr int kAttemptLimitMs = 600000; // only a guard against a hang
// The default record size makes 11 records of about 4 MiB in all.
constexpr std::uint32_t kDefaultRecordSize = 381300;
constexpr std::size_t kLcdImageBytes = 50000;

// --emulator-out: where the emulators write their results, else empty.
std::string emulatorOutDir;

enum class Pump
{
    app,
    tests
};

const char* pumpName(Pump pump)
{
    return pump == Pump::app ? "app loop" : "tests' pumpUntil";
}

// Two spans of one transfer, measured at the same points on both sides:
// `whole` from just before the begin report until the finish reply is in
// (begin, 11 selects, every data report, finish); `data` from just before
// the first data report until just before the last one (dataReports - 1
// round trips and the selects between them).
struct Timing
{
    double wholeSeconds = 0;
    double dataSeconds = 0;
};

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// --- The package ---------------------------------------------------------------

tav::PackageSpec makePackage(std::uint32_t recordSize)
{
    tav::PackageSpec spec;
    std::uint32_t seed = 7;
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        auto& record = spec.records[static_cast<std::size_t>(k)];
        const char hex[] = "0123456789abcdef";
        record.id = {'1', hex[k], 'a', 'F'};
        // Sizes around the given one, so that the last data reports of the
        // records carry different amounts; the total stays 11 x recordSize.
        const auto size = static_cast<std::int64_t>(recordSize) + (k - 5) * 1000;
        record.data.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
        for (auto& b : record.data)
        {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(seed >> 16);
        }
    }
    return spec;
}

// What the procedure takes from the package, read the way it reads it.
struct PackageView
{
    const std::vector<std::uint8_t>* bytes = nullptr;
    int version = -1;
    int payloadSize = 0;
    tav::PackageRecords records;
    long dataReports = 0;

    // File offset of record k's data, by the procedure's rule.
    std::size_t dataOffset(int k) const
    {
        std::size_t offset = tav::kPackageHeaderSize + tav::kRecordHeaderSize;
        for (int i = 0; i < k; ++i)
            offset += records.size[i] + tav::kRecordOverhead;
        return offset;
    }
};

bool viewPackage(const std::vector<std::uint8_t>& bytes, PackageView& view)
{
    view.bytes = &bytes;
    view.payloadSize = tav::checkHidPackage(bytes.data(), bytes.size(), tav::kModelName,
                                            view.version, view.records.fields());
    view.dataReports = 0;
    for (int k = 0; k < tav::kRecordCount; ++k)
        if (view.records.update[k])
            view.dataReports += tav::update::dataReportCount(view.records.size[k]);
    return view.payloadSize > 0;
}

bool writeBytes(const juce::File& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file.getFullPathName().toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// --- The emulator --------------------------------------------------------------

// One tavmol-emu process presenting one controller on `bus`. It is told to
// read commands from a FIFO so that whatever our standard input is (a
// terminal, /dev/null) never ends it; it is ended by PID when this goes.
class Emulator final
{
public:
    Emulator(const std::string& program, const juce::File& bus, const juce::File& fifo,
             bool withNet)
    {
        std::vector<std::string> args{
            program, "--bus",     bus.getFullPathName().toStdString(), "--revision",
            "0103",  "--control", fifo.getFullPathName().toStdString()};
        if (withNet)
            for (const char* a : {"--net", "--net-address", "127.0.0.1", "--report-port", "10012"})
                args.emplace_back(a);
        if (!emulatorOutDir.empty())
        {
            static int run = 0;
            args.emplace_back("--out");
            args.emplace_back(emulatorOutDir + "/run-" + std::to_string(++run));
        }
        child = std::make_unique<tav::tools::Process>(args, tav::tools::Process::Input::inherit,
                                                      tav::tools::Process::Output::pipe);
    }

    // The controller's path on the bus once the emulator is ready, else empty.
    std::string waitUntilReady()
    {
        if (!child->started() || !child->waitForLine("ready"))
            return {};
        for (const auto& line : child->lines())
            if (line.rfind("device 1 ", 0) == 0)
                return line.substr(9);
        return {};
    }

private:
    std::unique_ptr<tav::tools::Process> child;
};

// --- (2) The bare client ----------------------------------------------------------

// The procedure's report sequence written straight to the transport: begin,
// then per record flagged for update a select and its data reports, then
// finish (repeated while the controller says it is still working). One
// report outstanding at a time, as in the procedure.
class BareClient final
{
public:
    BareClient(hid::Device& writerIn, hid::Device& readerIn) : writer(writerIn), reader(readerIn) {}

    bool run(const PackageView& view, Timing& timing, std::string& error)
    {
        Clock::time_point firstData{}, lastData{};
        long sent = 0;
        const auto start = Clock::now();

        const tav::update::RecordTable records{view.records.id, view.records.update,
                                               view.records.size, view.records.crc};
        tav::update::buildBeginReport(report + 1, view.version,
                                      static_cast<std::uint32_t>(view.payloadSize), records);
        if (!exchange("begin", {proto::kReplyAccepted}, error))
            return false;

        for (int k = 0; k < proto::kRecordCount; ++k)
        {
            if (!view.records.update[k])
                continue;
            tav::update::buildSelectReport(report + 1, k);
            if (!exchange("select", {proto::kReplyGoOn}, error))
                return false;
            const std::uint32_t size = view.records.size[k];
            const std::uint8_t* data = view.bytes->data() + view.dataOffset(k);
            const std::uint32_t count = tav::update::dataReportCount(size);
            for (std::uint32_t j = 0; j < count; ++j)
            {
                const auto now = Clock::now();
                if (sent++ == 0)
                    firstData = now;
                lastData = now;
                const std::size_t from = std::size_t{j} * proto::kDataBytesPerReport;
                const std::size_t n =
                    std::min<std::size_t>(proto::kDataBytesPerReport, size - from);
                tav::update::buildDataReport(report + 1, k, data + from, n);
                const bool last = j + 1 == count;
                if (!exchange(
                        "data",
                        last ? std::vector<int>{proto::kReplyRecordDone, proto::kReplyRecordDoneAlt}
                             : std::vector<int>{proto::kReplyGoOn},
                        error))
                    return false;
            }
        }

        tav::update::buildFinishReport(report + 1);
        for (;;)
        {
            if (!exchange("finish", {proto::kReplyComplete, proto::kReplyStillWorking}, error))
                return false;
            if (reply[1] == proto::kReplyComplete)
                break;
        }
        const auto end = Clock::now();
        timing.wholeSeconds = seconds(start, end);
        timing.dataSeconds = seconds(firstData, lastData);
        if (sent != view.dataReports)
        {
            error = "sent " + std::to_string(sent) + " data reports, expected " +
                    std::to_string(view.dataReports);
            return false;
        }
        return true;
    }

private:
    bool exchange(const char* what, const std::vector<int>& accepted, std::string& error)
    {
        std::string why;
        if (writer.write(report, sizeof report, &why) != static_cast<long>(sizeof report))
        {
            error = std::string("writing a ") + what + " report: " + why;
            return false;
        }
        std::size_t received = 0;
        const auto status = reader.read(reply, sizeof reply, received, proto::kReplyTimeoutMs);
        if (status != hid::ReadStatus::report || received < 2)
        {
            error = std::string("no reply to a ") + what + " report";
            return false;
        }
        if (std::find(accepted.begin(), accepted.end(), reply[1]) == accepted.end())
        {
            char text[80];
            std::snprintf(text, sizeof text, "reply 0x%02X to a %s report", reply[1], what);
            error = text;
            return false;
        }
        return true;
    }

    hid::Device& writer;
    hid::Device& reader;
    // The report ID stays in front, as the device library puts it there;
    // the builders fill the report after it.
    std::uint8_t report[proto::kWireReportSize] = {proto::kReportId};
    std::uint8_t reply[proto::kWireReportSize] = {};
};

bool runBareClient(const std::string& emulatorPath, const juce::File& scratch,
                   const PackageView& view, Timing& timing, std::string& error)
{
    // A bus of its own: the procedure's transport is bound to the other one
    // for the life of the process.
    const auto bus = scratch.getChildFile("bus-bare");
    bus.createDirectory();
    Emulator emulator(emulatorPath, bus, scratch.getChildFile("control-bare"), false);
    const std::string path = emulator.waitUntilReady();
    if (path.empty())
    {
        error = "the emulator did not start";
        return false;
    }
    auto transport = hid::makeEmulatedBusTransport(bus.getFullPathName().toStdString());
    std::string why;
    auto writer = transport->open(path, hid::Access::write, false, &why);
    auto reader = writer ? transport->open(path, hid::Access::read, false, &why) : nullptr;
    if (!writer || !reader)
    {
        error = "opening " + path + ": " + why;
        return false;
    }
    BareClient client(*writer, *reader);
    return client.run(view, timing, error);
}

// --- (1) The update procedure -----------------------------------------------------

// Time stamps of the lower bar's values, in the order the update worker
// gives them: one at the start of the HID transfer, one before each data
// report, one per finish reply. Written only by the worker; read after the
// component (and so its thread) is gone.
std::vector<Clock::time_point> stamps;
std::atomic<std::size_t> stampCount{0};

void observeProgress(double)
{
    const std::size_t i = stampCount.load(std::memory_order_relaxed);
    if (i < stamps.size())
        stamps[i] = Clock::now();
    stampCount.store(i + 1, std::memory_order_release);
}

// The program's loop: blocks in the event loop until a descriptor is
// readable, so a reply is dispatched as soon as it is posted. The worker
// always ends by posting its final state, so this cannot block for ever.
bool runLikeTheApp(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (Clock::now() >= end)
            return false;
        juce::dispatchNextMessageOnSystemQueue(false);
    }
    return true;
}

bool runProcedure(Pump pump, const std::string& emulatorPath, const juce::File& scratch,
                  const PackageView& view, Timing& timing, std::string& error)
{
    static int attempt = 0;
    const auto fifo = scratch.getChildFile("control-update-" + juce::String(++attempt));
    Emulator emulator(emulatorPath, scratch.getChildFile("bus-update"), fifo, true);
    if (emulator.waitUntilReady().empty())
    {
        error = "the emulator did not start (are ports 10000-10002 on 127.0.0.1 taken?)";
        return false;
    }

    MainComponent::Settings settings;
    settings.deviceAddress = "127.0.0.1";
    // Controller and PC share this host, so the PC listens for reports on
    // another port than the controller's own poll port.
    settings.reportPort = "10012";
    // The product's 280 s limit only matters when something hangs.
    settings.dataReplyTimeoutMs = proto::kReplyTimeoutMs;
    // Shorter pauses after the record phase; they lie outside the spans.
    settings.afterHidDonePauseMs = 50;
    settings.lcdResultWaitMs = 200;
    settings.pollPauseMs = 50;
    settings.hidProgressObserver = &observeProgress;
    stamps.assign(static_cast<std::size_t>(view.dataReports) + 64, Clock::time_point{});
    stampCount.store(0);
    MainComponent::setSettingsForTesting(settings);

    int state = -1, errorCode = 0;
    bool ended = false;
    {
        auto screen = std::make_unique<MainComponent>();
        screen->buttonClicked(&screen->getOkButton());
        if (screen->getUpdateState() == MainComponent::stateReady)
        {
            screen->buttonClicked(&screen->getOkButton()); // Start
            const auto done = [&]
            { return screen->getUpdateState() >= MainComponent::stateComplete; };
            ended = pump == Pump::app ? runLikeTheApp(done, kAttemptLimitMs)
                                      : tav::tools::pumpUntil(done, kAttemptLimitMs);
        }
        state = screen->getUpdateState();
        errorCode = tav::update::code(screen->getErrorCode());
    }
    MainComponent::setSettingsForTesting({});

    if (state != MainComponent::stateComplete)
    {
        error = state < MainComponent::stateUpdating
                    ? "the ready screen did not come (state " + std::to_string(state) + ")"
                : !ended ? "the attempt did not end (state " + std::to_string(state) + ")"
                         : "the attempt ended in state " + std::to_string(state) + " with error " +
                               std::to_string(errorCode);
        return false;
    }
    const std::size_t count = stampCount.load(std::memory_order_acquire);
    const auto n = static_cast<std::size_t>(view.dataReports);
    // start, n data reports, at least one finish reply
    if (count < n + 2 || count > stamps.size())
    {
        error = "the lower bar was set " + std::to_string(count) + " times, expected " +
                std::to_string(n + 2);
        return false;
    }
    timing.wholeSeconds = seconds(stamps[0], stamps[count - 1]);
    timing.dataSeconds = seconds(stamps[1], stamps[n]);
    return true;
}

// --- Output ---------------------------------------------------------------------

void printRow(const char* label, const Timing& t, long reports)
{
    std::printf("  %-40s %8.3f s %8.0f /s    %8.3f s %8.0f /s\n", label, t.wholeSeconds,
                static_cast<double>(reports) / t.wholeSeconds, t.dataSeconds,
                static_cast<double>(reports - 1) / t.dataSeconds);
}

int usage()
{
    std::fprintf(stderr, "usage: bench-hidupdate [--emulator PATH] [--record-size BYTES] "
                         "[--pump app|tests|both] [--rounds N] [--emulator-out]\n");
    return 2;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians of both spans over the rounds.
Timing medianOf(const std::vector<Timing>& rounds)
{
    std::vector<double> whole, data;
    for (const Timing& t : rounds)
    {
        whole.push_back(t.wholeSeconds);
        data.push_back(t.dataSeconds);
    }
    return {median(whole), median(data)};
}

} // namespace

int main(int argc, char** argv)
{
    std::string emulatorPath;
    long recordSize = kDefaultRecordSize;
    long rounds = 3;
    std::vector<Pump> pumps{Pump::app, Pump::tests};
    bool withEmulatorOut = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--emulator-out")
        {
            withEmulatorOut = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--emulator")
            emulatorPath = value;
        else if (arg == "--record-size")
            recordSize = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--rounds")
            rounds = std::strtol(value.c_str(), nullptr, 10);
        else if (arg == "--pump" && value == "app")
            pumps = {Pump::app};
        else if (arg == "--pump" && value == "tests")
            pumps = {Pump::tests};
        else if (arg == "--pump" && value == "both")
            pumps = {Pump::app, Pump::tests};
        else
            return usage();
    }
    // Records of at least two data reports each keep the data span non-empty.
    if (recordSize < 10000 || recordSize > 64L * 1024 * 1024)
    {
        std::fprintf(stderr, "bench-hidupdate: --record-size takes 10000..67108864\n");
        return 2;
    }
    if (rounds < 1 || rounds > 50)
    {
        std::fprintf(stderr, "bench-hidupdate: --rounds takes 1..50\n");
        return 2;
    }
    if (emulatorPath.empty())
        emulatorPath = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                           .getSiblingFile("tavmol-emu")
                           .getFullPathName()
                           .toStdString();
    struct stat st;
    if (::stat(emulatorPath.c_str(), &st) != 0 || !(st.st_mode & S_IXUSR))
    {
        std::fprintf(stderr, "bench-hidupdate: no emulator at %s (give --emulator)\n",
                     emulatorPath.c_str());
        return 1;
    }

    const auto spec = makePackage(static_cast<std::uint32_t>(recordSize));
    const auto package = tav::buildHidPackage(spec);
    PackageView view;
    if (!viewPackage(package, view))
    {
        std::fprintf(stderr, "bench-hidupdate: the built package does not check\n");
        return 1;
    }

    // The transport and the named lock read these once, before JUCE starts.
    const auto scratch = juce::File::createTempFile("tav-bench-hidupdate");
    scratch.createDirectory();
    ::setenv("TAV_LOCK_DIR", scratch.getFullPathName().toRawUTF8(), 1);
    if (withEmulatorOut)
        emulatorOutDir = scratch.getChildFile("emulator-out").getFullPathName().toStdString();
    const auto bus = scratch.getChildFile("bus-update");
    bus.createDirectory();
    ::setenv("TAV_HID_BUS", bus.getFullPathName().toRawUTF8(), 1);
    const auto files = scratch.getChildFile("files");
    files.createDirectory();
    tav::ImageSpec image;
    image.image.resize(kLcdImageBytes);
    for (std::size_t i = 0; i < image.image.size(); ++i)
        image.image[i] = static_cast<std::uint8_t>(i * 31);
    if (!writeBytes(files.getChildFile(tav::kPackageFileName), package) ||
        !writeBytes(files.getChildFile(tav::kImageFileName), tav::buildLcdImage(image)))
    {
        std::fprintf(stderr, "bench-hidupdate: cannot write the update files\n");
        scratch.deleteRecursively();
        return 1;
    }
    MainComponent::setUpdateFileDirectoryForTesting(files);

    int status = 0;
    std::vector<Timing> bare;
    std::vector<std::pair<Pump, std::vector<Timing>>> procedure;
    for (const Pump pump : pumps)
        procedure.emplace_back(pump, std::vector<Timing>{});
    {
        juce::ScopedJuceInitialiser_GUI gui;
        tav::fonts::ScopedFontSubstitution fonts;
        std::string error;
        for (long round = 0; round < rounds && status == 0; ++round)
        {
            Timing b;
            if (!runBareClient(emulatorPath, scratch, view, b, error))
            {
                std::fprintf(stderr, "bench-hidupdate: bare client: %s\n", error.c_str());
                status = 1;
                break;
            }
            bare.push_back(b);
            for (auto& [pump, runs] : procedure)
            {
                Timing t;
                if (!runProcedure(pump, emulatorPath, scratch, view, t, error))
                {
                    std::fprintf(stderr, "bench-hidupdate: update procedure (%s): %s\n",
                                 pumpName(pump), error.c_str());
                    status = 1;
                    break;
                }
                runs.push_back(t);
            }
        }
        MainComponent::setUpdateFileDirectoryForTesting({});
        TxtLoader::deleteInstance();
    }
    scratch.deleteRecursively();
    if (status != 0)
        return status;

    std::printf("package: %d records, %d bytes of record data, %ld data reports of %zu bytes\n"
                "(%zu record bytes each); emulator answering at once%s; medians of %ld rounds\n\n",
                proto::kRecordCount, view.payloadSize, view.dataReports, proto::kReportSize,
                proto::kDataBytesPerReport, withEmulatorOut ? ", writing its results (--out)" : "",
                rounds);
    std::printf("  %-40s %-22s    %s\n", "", "begin -> finish reply", "first -> last data report");
    std::printf("  %-40s %10s %11s    %10s %11s\n", "", "wall time", "reports", "wall time",
                "reports");
    for (const auto& [pump, runs] : procedure)
    {
        const std::string label = std::string("(1) update procedure, ") + pumpName(pump);
        printRow(label.c_str(), medianOf(runs), view.dataReports);
    }
    printRow("(2) bare client on HidTransport", medianOf(bare), view.dataReports);
    for (const auto& [pump, runs] : procedure)
    {
        std::vector<double> whole, data;
        for (std::size_t r = 0; r < runs.size(); ++r)
        {
            whole.push_back(runs[r].wholeSeconds / bare[r].wholeSeconds);
            data.push_back(runs[r].dataSeconds / bare[r].dataSeconds);
        }
        const std::string label = std::string("(3) ratio (1)/(2), ") + pumpName(pump);
        std::printf("  %-40s %8.2f x %11s    %8.2f x\n", label.c_str(), median(whole), "",
                    median(data));
        std::printf("      rounds' ratios (data span):");
        for (const double d : data)
            std::printf(" %.2f", d);
        std::printf("\n");
    }
    return 0;
}
