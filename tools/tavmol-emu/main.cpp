// tavmol-emu: plays the TAV-MOL controller for tests and demos. It presents
// controllers on the emulated HID bus, answers the update conversation as
// the scenario says, serves the network side of the cable when asked to, and
// writes what it received. Commands on stdin (and on an optional FIFO) plug
// and unplug controllers while it runs. See usage().

#include "product/ProductFacts.h"
#include "tools/tavmol-emu/CommandInput.h"
#include "tools/tavmol-emu/HidSide.h"
#include "tools/tavmol-emu/NetSide.h"
#include "tools/tavmol-emu/Scenario.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <getopt.h> // also in mingw-w64's C runtime
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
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
    "  --delay-reply SEL=MS  answer report SEL after MS milliseconds (1..60000); says\n"
    "                        \"delaying K MS\" when it begins to wait\n"
    "  --finish P,P,...      finish percentages: 0xF7 with all but the last, then\n"
    "                        0xFC with the last (default 100)\n"
    "  --last-code CODE      answer to an accepted last data report: fe (default) or fb\n"
    "\n"
    "Network side (ports " TAV_NET_IMAGE_PORT " image, " TAV_NET_ADDRESS_PORT
    " address, " TAV_NET_POLL_PORT " request; reports go to\n"
    "the handed-over PC address, port " TAV_NET_POLL_PORT "). Without --bus only this side runs.\n"
    "  --net                 serve it\n"
    "  --net-address A       listen address (default " TAV_NET_DEVICE_ADDRESS
    "; tests: 127.0.0.1)\n"
    "  --report-port P       the PC's report port (default " TAV_NET_POLL_PORT
    "; only for a PC on\n"
    "                        the same loopback, whose listener cannot share " TAV_NET_POLL_PORT
    ")\n"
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

// Exit codes: what a script starting the emulator tells apart.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // could not present a controller or its network side
constexpr int kExitUsage = 2;   // the command line or the scenario file is wrong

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
    return kExitUsage;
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

// ---------------------------------------------------------------------------
// The command line

// What the command line asks for. The fault options are kept as the scenario
// lines they stand for and applied after the scenario file.
struct Settings
{
    tav::emu::HidSideConfig hid;
    tav::emu::NetSideConfig net;
    std::string scenarioFile;
    std::string controlFifo;
    std::vector<std::string> scenarioLines;
    bool netEnabled = false;
    bool countGiven = false;
};

// Takes one option into the settings; returns why its argument is wrong, or
// an empty text.
using TakeOption = std::string (*)(Settings& settings, const char* name, const std::string& arg);

std::string takeBus(Settings& s, const char*, const std::string& arg)
{
    s.hid.bus = arg;
    return {};
}

std::string takeCount(Settings& s, const char*, const std::string& arg)
{
    if (!parseNumber(arg, 1, 64, s.hid.count))
        return "--count takes 1..64";
    s.countGiven = true;
    return {};
}

std::string takePortPrefix(Settings& s, const char*, const std::string& arg)
{
    s.hid.portPrefix = arg;
    return {};
}

std::string takeRevision(Settings& s, const char*, const std::string& arg)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(arg.c_str(), &end, 16);
    if (arg.empty() || arg.size() > 4 || *end != '\0')
        return "--revision takes four hex digits";
    s.hid.revision = static_cast<std::uint16_t>(v);
    return {};
}

std::string takeOut(Settings& s, const char*, const std::string& arg)
{
    s.hid.outDir = arg;
    return {};
}

std::string takeControl(Settings& s, const char*, const std::string& arg)
{
    s.controlFifo = arg;
    return {};
}

std::string takeScenarioFile(Settings& s, const char*, const std::string& arg)
{
    s.scenarioFile = arg;
    return {};
}

std::string takeNet(Settings& s, const char*, const std::string&)
{
    s.netEnabled = true;
    return {};
}

std::string takeNetAddress(Settings& s, const char*, const std::string& arg)
{
    s.net.address = arg;
    return {};
}

std::string takeReportPort(Settings& s, const char*, const std::string& arg)
{
    int port = 0;
    if (!parseNumber(arg, 1, 65535, port))
        return "--report-port takes 1..65535";
    s.net.reportPort = static_cast<std::uint16_t>(port);
    return {};
}

// "--no-reply data:3" is the scenario line "no-reply data:3"; a flag is the
// bare word, and an optional argument left out leaves the word alone.
std::string takeScenarioLine(Settings& s, const char* name, const std::string& arg)
{
    s.scenarioLines.push_back(std::string(name) + " " + arg);
    return {};
}

std::string takeScenarioFlag(Settings& s, const char* name, const std::string&)
{
    s.scenarioLines.push_back(name);
    return {};
}

// "K=CODE" and "SEL=CODE" become the scenario line's two words.
std::string takeScenarioPair(Settings& s, const char* name, const std::string& arg)
{
    std::string words = arg;
    const auto eq = words.find('=');
    if (eq != std::string::npos)
        words[eq] = ' ';
    return takeScenarioLine(s, name, words);
}

struct OptionRow
{
    const char* name;
    int argument; // getopt's no_argument, required_argument or optional_argument
    TakeOption take;
};

// In the order of the usage text. A fault option's name is the scenario word.
constexpr OptionRow kOptions[] = {
    {"bus", required_argument, takeBus},
    {"count", required_argument, takeCount},
    {"port-prefix", required_argument, takePortPrefix},
    {"revision", required_argument, takeRevision},
    {"out", required_argument, takeOut},
    {"control", required_argument, takeControl},
    {"scenario", required_argument, takeScenarioFile},
    {"refuse-begin", optional_argument, takeScenarioLine},
    {"select-reply", required_argument, takeScenarioPair},
    {"wrong-code", required_argument, takeScenarioPair},
    {"no-reply", required_argument, takeScenarioLine},
    {"unplug-at", required_argument, takeScenarioLine},
    {"delay-reply", required_argument, takeScenarioPair},
    {"finish", required_argument, takeScenarioLine},
    {"last-code", required_argument, takeScenarioLine},
    {"net", no_argument, takeNet},
    {"net-address", required_argument, takeNetAddress},
    {"report-port", required_argument, takeReportPort},
    {"lcd-progress", required_argument, takeScenarioLine},
    {"lcd-error", optional_argument, takeScenarioLine},
    {"lcd-silent", no_argument, takeScenarioFlag},
    {"lcd-prgress", no_argument, takeScenarioFlag},
    {"lcd-surplus", no_argument, takeScenarioFlag},
    {"lcd-long", no_argument, takeScenarioFlag},
    {"net-absent", no_argument, takeScenarioFlag},
    {"lcd-no-retry", no_argument, takeScenarioFlag},
    {"net-no-address", no_argument, takeScenarioFlag},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// getopt_long hands back the row's index plus this, clear of short options.
constexpr int kFirstOptionValue = 256;
constexpr int kHelpValue = kFirstOptionValue + static_cast<int>(kOptionCount);

enum class Parsed
{
    run,
    help,
    bad,
};

Parsed takeOptions(int argc, char** argv, Settings& s, std::string& error)
{
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < kOptionCount; ++i)
        longOptions.push_back({kOptions[i].name, kOptions[i].argument, nullptr,
                               kFirstOptionValue + static_cast<int>(i)});
    longOptions.push_back({"help", no_argument, nullptr, kHelpValue});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    for (int opt; (opt = ::getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1;)
    {
        if (opt == kHelpValue)
            return Parsed::help;
        if (opt < kFirstOptionValue || opt >= kHelpValue)
        {
            error = "unknown option";
            return Parsed::bad;
        }
        const OptionRow& row = kOptions[opt - kFirstOptionValue];
        error = row.take(s, row.name, optarg ? optarg : "");
        if (!error.empty())
            return Parsed::bad;
    }
    if (optind != argc)
    {
        error = std::string("unexpected argument: ") + argv[optind];
        return Parsed::bad;
    }
    return Parsed::run;
}

// Checks what the options say together and reads the scenario into the
// settings; false with the reason when that fails.
bool completeSettings(Settings& s, std::string& error)
{
    // The network side alone needs no bus: a namespace or a benchmark may
    // want only the cable's network interface.
    if (s.hid.bus.empty() && s.netEnabled && !s.countGiven)
        s.hid.count = 0;
    else if (s.hid.bus.empty())
    {
        error = "no bus directory: give --bus or set TAV_HID_BUS";
        return false;
    }
    std::error_code notFound;
    if (!s.hid.bus.empty() && !std::filesystem::is_directory(s.hid.bus, notFound))
    {
        error = "not a directory: " + s.hid.bus;
        return false;
    }
    if (!s.scenarioFile.empty())
    {
        std::ifstream in(s.scenarioFile);
        if (!in)
        {
            error = "cannot read " + s.scenarioFile;
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        if (!tav::emu::parseScenario(text.str(), s.hid.scenario, &error))
        {
            error = s.scenarioFile + ": " + error;
            return false;
        }
    }
    for (const auto& line : s.scenarioLines)
        if (!tav::emu::parseScenarioLine(line, s.hid.scenario, &error))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Running

bool plugAll(tav::emu::HidSide& hid)
{
    for (int k = 1; k <= hid.count(); ++k)
    {
        std::string error;
        if (!hid.plug(k, &error))
        {
            std::fprintf(stderr, "tavmol-emu: device %d: %s\n", k, error.c_str());
            return false;
        }
        say("device " + std::to_string(k) + " " + hid.path(k));
    }
    return true;
}

// Starts the network side when asked for one; once this returns true its
// ports listen.
bool startNet(Settings& s, std::unique_ptr<tav::emu::NetSide>& net)
{
    if (!s.netEnabled)
        return true;
    if (s.hid.scenario.lcd.netAbsent)
    {
        say("net absent");
        return true;
    }
    s.net.outDir = s.hid.outDir;
    s.net.scenario = s.hid.scenario.lcd;
    net = std::make_unique<tav::emu::NetSide>(s.net, say);
    std::string error;
    if (!net->start(&error))
    {
        std::fprintf(stderr, "tavmol-emu: net: %s\n", error.c_str());
        return false;
    }
    say("net " + s.net.address);
    return true;
}

// Runs commands from stdin and the control channel until quit, a stop
// request, or the end of stdin when there is no control channel (the parent
// went away, and stdin was the only way to be told to stop).
int serveCommands(tav::emu::HidSide& hid, const tav::emu::NetSide* net,
                  tav::emu::CommandInput& input)
{
    using Event = tav::emu::CommandInput::Event;
    for (;;)
    {
        std::vector<std::string> lines;
        const Event event = input.wait(lines);
        if (event == Event::stop)
            return kExitOk;
        if (event == Event::failed)
            return kExitFailure;
        if (event == Event::inputEnded && !input.hasControl())
            return kExitOk;
        for (const auto& line : lines)
            if (!command(hid, net, line))
                return kExitOk;
    }
}

// Presents the controllers and the network side, serves commands, and takes
// everything down again; "bye" once all results are written.
int run(Settings& s, tav::emu::CommandInput& input)
{
    int status = kExitOk;
    {
        tav::emu::HidSide hid(s.hid, say);
        if (!plugAll(hid))
            return kExitFailure;
        // Declared after the HID side, so it stops first.
        std::unique_ptr<tav::emu::NetSide> net;
        if (!startNet(s, net))
            return kExitFailure;
        say("ready");
        status = serveCommands(hid, net.get(), input);
        // ~NetSide drops what is in flight and writes its summary; then
        // ~HidSide unplugs everything and writes the final results.
    }
    say("bye");
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (const char* bus = std::getenv("TAV_HID_BUS"))
        settings.hid.bus = bus;
    std::string error;
    switch (takeOptions(argc, argv, settings, error))
    {
    case Parsed::help:
        std::fputs(kUsage, stdout);
        return kExitOk;
    case Parsed::bad:
        return usageError(error);
    case Parsed::run:
        break;
    }
    if (!completeSettings(settings, error))
        return usageError(error);

    // Before any thread starts (see CommandInput.h).
    std::unique_ptr<tav::emu::CommandInput> input;
    try
    {
        input = std::make_unique<tav::emu::CommandInput>();
    }
    catch (const std::system_error& e)
    {
        std::fprintf(stderr, "tavmol-emu: %s\n", e.what());
        return kExitFailure;
    }
    if (!settings.controlFifo.empty() && !input->openControl(settings.controlFifo, error))
    {
        std::fprintf(stderr, "tavmol-emu: %s\n", error.c_str());
        return kExitFailure;
    }
    return run(settings, *input);
}
