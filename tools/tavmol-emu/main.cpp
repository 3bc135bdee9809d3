// tavmol-emu: plays the TAV-MOL controller for tests and demos. It presents
// controllers on the emulated HID bus, answers the update conversation as
// the scenario says, serves the network side of the cable when asked to, and
// writes what it received. Commands on stdin (and on an optional FIFO) plug
// and unplug controllers while it runs. See usage().

#include "tools/tavmol-emu/HidSide.h"
#include "tools/tavmol-emu/NetSide.h"
#include "tools/tavmol-emu/Scenario.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kUsage[] =
    "usage: tavmol-emu [--bus DIR] [--net] [options]\n"
    "\n"
    "Presents TAV-MOL controllers on the emulated HID bus and answers the\n"
    "firmware update conversation; with --net also the controller's network side.\n"
    "\n"
    "  --bus DIR             bus directory (default: $TAV_HID_BUS)\n"
    "  --count N             controllers to present, on ports <prefix>1..<prefix>N (default 1)\n"
    "  --port-prefix NAME    port name prefix (default \"port-\")\n"
    "  --revision HHHH       bcdDevice, four hex digits: the firmware version the\n"
    "                        host reads (default 0100)\n"
    "  --out DIR             write what controller K received in its S-th plug-in to\n"
    "                        DIR/devK/session-S/ (summary.txt, record-NN.bin)\n"
    "  --control FIFO        read commands from this FIFO too (made if missing); stdin\n"
    "                        reaching its end then no longer ends the program\n"
    "  --scenario FILE       scenario lines, one per line (the options below are the\n"
    "                        same lines, applied after the file):\n"
    "  --refuse-begin[=CODE] answer begin reports with CODE (default fa)\n"
    "  --select-reply K=CODE answer the select of record K (1..11) with CODE\n"
    "  --wrong-code SEL=CODE answer report SEL with CODE instead\n"
    "  --no-reply SEL        take report SEL without answering it\n"
    "  --unplug-at SEL       unplug instead of taking report SEL\n"
    "  --finish P,P,...      finish percentages: 0xF7 with all but the last, then\n"
    "                        0xFC with the last (default 100)\n"
    "  --last-code CODE      answer to an accepted last data report: fe (default) or fb\n"
    "\n"
    "Network side (ports 10000 image, 10001 address, 10002 request; reports go to\n"
    "the handed-over PC address, port 10002). Without --bus only this side runs.\n"
    "  --net                 serve it\n"
    "  --net-address A       listen address (default 192.168.77.1; tests: 127.0.0.1)\n"
    "  --report-port P       the PC's report port (default 10002; only for a PC on\n"
    "                        the same loopback, whose listener cannot share 10002)\n"
    "  --lcd-progress V,V,.. report values, one per request in turn (default 50,100)\n"
    "  --lcd-error[=N]       error report from the Nth report on (default 1)\n"
    "  --lcd-silent          take requests, never report\n"
    "  --lcd-prgress         report with the \"prgress \" keyword\n"
    "  --lcd-surplus         text after the number (\"progress 40 done\\r\\n\")\n"
    "  --lcd-long            300 filler bytes after the report (over 256 in all)\n"
    "  --net-absent          do not serve the network side at all\n"
    "  --lcd-no-retry        give a report up when the PC refuses its first connect\n"
    "  --net-no-address      refuse the address hand-over (no listener on its port)\n"
    "  With --out DIR it writes DIR/lcd-image.bin (the last whole image) and\n"
    "  DIR/lcd.txt (key=value summary).\n"
    "\n"
    "SEL is N, report:N, begin:N, select:N, data:N or finish:N (the Nth report, or\n"
    "the Nth of that kind, since the plug-in; from 1). CODE is hex.\n"
    "\n"
    "Commands, one per line: plug K | unplug K | status [K] | quit\n"
    "Output: \"device K PATH\" per controller, \"net ADDRESS\" or \"net absent\" with\n"
    "--net, then \"ready\"; then \"plugged K PATH\", \"unplugged K\", \"unplugged K\n"
    "scenario\", \"device K ... (status)\", \"net ...\" (events and status), \"error\n"
    "TEXT\", and \"bye\" at the end.\n";

std::mutex outputMutex;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usageError(const std::string& why)
{
    std::fprintf(stderr, "tavmol-emu: %s\n\n%s", why.c_str(), kUsage);
    return 2;
}

bool parseNumber(const std::string& text, int min, int max, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Collects lines from a descriptor that poll() found readable.
struct LineReader
{
    int fd = -1;
    std::string pending;

    // Appends complete lines to out; false at end of input.
    bool read(std::vector<std::string>& out)
    {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;)
        {
            out.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return true;
    }
};

std::string netStatus(const tav::emu::NetSide& net)
{
    const tav::emu::NetLog log = net.log();
    return "net images=" + std::to_string(log.images) +
           " image_size=" + std::to_string(log.imageSize) +
           " address_ok=" + (log.addressOk ? "1" : "0") +
           " requests=" + std::to_string(log.requests) + " reports=" + std::to_string(log.reports) +
           " errors=" + std::to_string(log.errorCount) +
           " verdict=" + (log.verdictOk() ? "ok" : "fail");
}

// Runs one command; returns false for quit.
bool command(tav::emu::HidSide& hid, const tav::emu::NetSide* net, const std::string& line)
{
    std::istringstream in(line);
    std::string what;
    in >> what;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    if (what.empty())
        return true;
    if (what == "quit" && args.empty())
        return false;
    int k = 0;
    if (what == "status" && args.empty())
    {
        for (int d = 1; d <= hid.count(); ++d)
            say(hid.status(d));
        if (net)
            say(netStatus(*net));
        return true;
    }
    if (args.size() != 1 || !parseNumber(args[0], 1, hid.count(), k))
    {
        say("error bad command: " + line);
        return true;
    }
    if (what == "plug")
    {
        std::string error;
        if (hid.plug(k, &error))
            say("plugged " + std::to_string(k) + " " + hid.path(k));
        else
            say("error plug " + std::to_string(k) + ": " + error);
    }
    else if (what == "unplug")
    {
        hid.unplug(k);
        say("unplugged " + std::to_string(k));
    }
    else if (what == "status")
    {
        say(hid.status(k));
    }
    else
    {
        say("error bad command: " + line);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    tav::emu::HidSideConfig config;
    if (const char* bus = std::getenv("TAV_HID_BUS"))
        config.bus = bus;
    std::string scenarioFile;
    std::string controlFifo;
    std::vector<std::string> scenarioLines;
    bool netEnabled = false;
    bool countGiven = false;
    tav::emu::NetSideConfig netConfig;

    enum
    {
        kBus = 256,
        kCount,
        kPortPrefix,
        kRevision,
        kOut,
        kControl,
        kScenario,
        kRefuseBegin,
        kSelectReply,
        kWrongCode,
        kNoReply,
        kUnplugAt,
        kFinish,
        kLastCode,
        kNet,
        kNetAddress,
        kReportPort,
        kLcdProgress,
        kLcdError,
        kLcdSilent,
        kLcdPrgress,
        kLcdSurplus,
        kLcdLong,
        kNetAbsent,
        kLcdNoRetry,
        kNetNoAddress,
        kHelp,
    };
    static const option options[] = {
        {"bus", required_argument, nullptr, kBus},
        {"count", required_argument, nullptr, kCount},
        {"port-prefix", required_argument, nullptr, kPortPrefix},
        {"revision", required_argument, nullptr, kRevision},
        {"out", required_argument, nullptr, kOut},
        {"control", required_argument, nullptr, kControl},
        {"scenario", required_argument, nullptr, kScenario},
        {"refuse-begin", optional_argument, nullptr, kRefuseBegin},
        {"select-reply", required_argument, nullptr, kSelectReply},
        {"wrong-code", required_argument, nullptr, kWrongCode},
        {"no-reply", required_argument, nullptr, kNoReply},
        {"unplug-at", required_argument, nullptr, kUnplugAt},
        {"finish", required_argument, nullptr, kFinish},
        {"last-code", required_argument, nullptr, kLastCode},
        {"net", no_argument, nullptr, kNet},
        {"net-address", required_argument, nullptr, kNetAddress},
        {"report-port", required_argument, nullptr, kReportPort},
        {"lcd-progress", required_argument, nullptr, kLcdProgress},
        {"lcd-error", optional_argument, nullptr, kLcdError},
        {"lcd-silent", no_argument, nullptr, kLcdSilent},
        {"lcd-prgress", no_argument, nullptr, kLcdPrgress},
        {"lcd-surplus", no_argument, nullptr, kLcdSurplus},
        {"lcd-long", no_argument, nullptr, kLcdLong},
        {"net-absent", no_argument, nullptr, kNetAbsent},
        {"lcd-no-retry", no_argument, nullptr, kLcdNoRetry},
        {"net-no-address", no_argument, nullptr, kNetNoAddress},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    // "K=CODE" and "SEL=CODE" become the scenario line's two words.
    auto pair = [](const char* name, const std::string& arg)
    {
        std::string words = arg;
        const auto eq = words.find('=');
        if (eq != std::string::npos)
            words[eq] = ' ';
        return std::string(name) + " " + words;
    };
    for (int opt; (opt = ::getopt_long(argc, argv, "", options, nullptr)) != -1;)
    {
        const std::string arg = optarg ? optarg : "";
        switch (opt)
        {
        case kBus:
            config.bus = arg;
            break;
        case kCount:
            if (!parseNumber(arg, 1, 64, config.count))
                return usageError("--count takes 1..64");
            countGiven = true;
            break;
        case kPortPrefix:
            config.portPrefix = arg;
            break;
        case kRevision:
        {
            char* end = nullptr;
            const unsigned long v = std::strtoul(arg.c_str(), &end, 16);
            if (arg.empty() || arg.size() > 4 || *end != '\0')
                return usageError("--revision takes four hex digits");
            config.revision = static_cast<std::uint16_t>(v);
            break;
        }
        case kOut:
            config.outDir = arg;
            break;
        case kControl:
            controlFifo = arg;
            break;
        case kScenario:
            scenarioFile = arg;
            break;
        case kRefuseBegin:
            scenarioLines.push_back("refuse-begin " + arg);
            break;
        case kSelectReply:
            scenarioLines.push_back(pair("select-reply", arg));
            break;
        case kWrongCode:
            scenarioLines.push_back(pair("wrong-code", arg));
            break;
        case kNoReply:
            scenarioLines.push_back("no-reply " + arg);
            break;
        case kUnplugAt:
            scenarioLines.push_back("unplug-at " + arg);
            break;
        case kFinish:
            scenarioLines.push_back("finish " + arg);
            break;
        case kLastCode:
            scenarioLines.push_back("last-code " + arg);
            break;
        case kNet:
            netEnabled = true;
            break;
        case kNetAddress:
            netConfig.address = arg;
            break;
        case kReportPort:
        {
            int port = 0;
            if (!parseNumber(arg, 1, 65535, port))
                return usageError("--report-port takes 1..65535");
            netConfig.reportPort = static_cast<std::uint16_t>(port);
            break;
        }
        case kLcdProgress:
            scenarioLines.push_back("lcd-progress " + arg);
            break;
        case kLcdError:
            scenarioLines.push_back("lcd-error " + arg);
            break;
        case kLcdSilent:
            scenarioLines.push_back("lcd-silent");
            break;
        case kLcdPrgress:
            scenarioLines.push_back("lcd-prgress");
            break;
        case kLcdSurplus:
            scenarioLines.push_back("lcd-surplus");
            break;
        case kLcdLong:
            scenarioLines.push_back("lcd-long");
            break;
        case kNetAbsent:
            scenarioLines.push_back("net-absent");
            break;
        case kLcdNoRetry:
            scenarioLines.push_back("lcd-no-retry");
            break;
        case kNetNoAddress:
            scenarioLines.push_back("net-no-address");
            break;
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        default:
            return usageError("unknown option");
        }
    }
    if (optind != argc)
        return usageError(std::string("unexpected argument: ") + argv[optind]);
    // The network side alone needs no bus: a namespace or a benchmark may
    // want only the cable's network interface.
    if (config.bus.empty() && netEnabled && !countGiven)
        config.count = 0;
    else if (config.bus.empty())
        return usageError("no bus directory: give --bus or set TAV_HID_BUS");
    struct stat st;
    if (!config.bus.empty() && (::stat(config.bus.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return usageError("not a directory: " + config.bus);
    if (!scenarioFile.empty())
    {
        std::ifstream in(scenarioFile);
        if (!in)
            return usageError("cannot read " + scenarioFile);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!tav::emu::parseScenario(text.str(), config.scenario, &error))
            return usageError(scenarioFile + ": " + error);
    }
    for (const auto& line : scenarioLines)
    {
        std::string error;
        if (!tav::emu::parseScenarioLine(line, config.scenario, &error))
            return usageError(error);
    }

    // Blocked before any thread starts, so every thread inherits the mask
    // and the signals arrive only through the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    // stdin stays blocking: its file description is shared with whoever
    // started us, and one read after poll() said it is readable never blocks.
    LineReader stdinReader{STDIN_FILENO, {}};
    LineReader fifoReader;
    if (!controlFifo.empty())
    {
        if (::mkfifo(controlFifo.c_str(), 0600) < 0 && errno != EEXIST)
        {
            std::fprintf(stderr, "tavmol-emu: mkfifo %s: %s\n", controlFifo.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // Opened for writing too, so that the FIFO never reads as ended when
        // one writer closes it.
        fifoReader.fd = ::open(controlFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifoReader.fd < 0)
        {
            std::fprintf(stderr, "tavmol-emu: open %s: %s\n", controlFifo.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    int status = 0;
    {
        tav::emu::HidSide hid(config, say);
        for (int k = 1; k <= hid.count(); ++k)
        {
            std::string error;
            if (!hid.plug(k, &error))
            {
                std::fprintf(stderr, "tavmol-emu: device %d: %s\n", k, error.c_str());
                return 1;
            }
            say("device " + std::to_string(k) + " " + hid.path(k));
        }
        // Beside the HID side and on its own thread; declared after it, so it
        // stops first. "ready" means its ports listen.
        std::unique_ptr<tav::emu::NetSide> net;
        if (netEnabled && config.scenario.lcd.netAbsent)
            say("net absent");
        else if (netEnabled)
        {
            netConfig.outDir = config.outDir;
            netConfig.scenario = config.scenario.lcd;
            net = std::make_unique<tav::emu::NetSide>(netConfig, say);
            std::string error;
            if (!net->start(&error))
            {
                std::fprintf(stderr, "tavmol-emu: net: %s\n", error.c_str());
                return 1;
            }
            say("net " + netConfig.address);
        }
        say("ready");

        bool stdinOpen = true;
        bool running = true;
        while (running)
        {
            std::vector<pollfd> fds;
            fds.push_back({signalFd, POLLIN, 0});
            fds.push_back({stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
            fds.push_back({fifoReader.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            {
                status = 1;
                break;
            }
            if (fds[0].revents & POLLIN)
                break;
            std::vector<std::string> lines;
            if (stdinOpen && fds[1].revents != 0 && !stdinReader.read(lines))
            {
                stdinOpen = false;
                // Without a FIFO, stdin is the only way to be told to stop,
                // so its end (the parent went away) ends the program.
                if (fifoReader.fd < 0)
                    running = false;
            }
            if (fifoReader.fd >= 0 && fds[2].revents != 0)
                fifoReader.read(lines);
            for (const auto& line : lines)
                if (running && !command(hid, net.get(), line))
                    running = false;
        }
        // ~NetSide drops what is in flight and writes its summary; then
        // ~HidSide unplugs everything and writes the final results.
    }
    say("bye");
    if (fifoReader.fd >= 0)
        ::close(fifoReader.fd);
    return status;
}
