#include "tools/tavmol-upd/Flash.h"

#include "net/NetToolkit.h"
#include "platform/ControllerNetwork.h"
#include "platform/Sockets.h"
#include "product/NetSettings.h"
#include "tools/tavmol-upd/CheckedPair.h"
#include "tools/tavmol-upd/InterruptWatch.h"
#include "tools/tavmol-upd/NetworkAdvice.h"
#include "tools/tavmol-upd/ProgressReport.h"
#include "tools/tavmol-upd/ScreenTexts.h"
#include "tools/tavmol-upd/Tool.h"
#include "updater/AccessNotice.h"
#include "updater/EndRequests.h"
#include "updater/HidClientThread.h"
#include "updater/HidUpdate.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tav::upd
{

namespace
{
namespace msg = tav::lang::msg;
using tav::update::AttemptResult;
using tav::update::UpdateError;

// How often the progress is redrawn while nothing else happens.
constexpr int kRedrawMs = 100;
// The controller's button names are printed on the hardware in English.
constexpr char kShiftButton[] = "SHIFT";
constexpr char kSyncButton[] = "SYNC";

struct FlashOptions
{
    fs::path dir;
    // Empty: the product's settings.
    std::string deviceAddress;
    std::string reportPort;
};

std::string optionValue(const std::vector<std::string_view>& args, std::size_t& i)
{
    if (i + 1 >= args.size())
        throw UsageError(std::string(args[i]) + " needs a value");
    return std::string(args[++i]);
}

FlashOptions parseFlash(const std::vector<std::string_view>& args)
{
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw UsageError("flash: missing DIR");
    FlashOptions o;
    o.dir = fs::u8path(args[1]);
    for (std::size_t i = 2; i < args.size(); ++i)
    {
        const std::string_view option = args[i];
        if (option == "--device-address")
        {
            o.deviceAddress = optionValue(args, i);
            std::uint32_t parsed = 0;
            if (!tav::platform::sockets::parseAddress(o.deviceAddress.c_str(), parsed))
                throw UsageError("bad device address '" + o.deviceAddress + "'");
        }
        else if (option == "--report-port")
        {
            o.reportPort = optionValue(args, i);
            unsigned port = 0;
            const char* end = o.reportPort.data() + o.reportPort.size();
            const auto [ptr, ec] = std::from_chars(o.reportPort.data(), end, port);
            if (o.reportPort.empty() || ec != std::errc() || ptr != end || port == 0 ||
                port > 65535)
                throw UsageError("bad report port '" + o.reportPort + "'");
        }
        else
            throw UsageError("flash: unexpected argument '" + std::string(option) + "'");
    }
    return o;
}

void say(std::FILE* out, const std::string& line)
{
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

// The three steps that get a controller into update mode, as the window
// shows them under its headline.
void sayRecoverySteps(std::FILE* out, const ScreenTexts& texts)
{
    say(out, texts.text(msg::recoveryStep1, {texts.model()}));
    say(out, texts.text(msg::recoveryStep2, {texts.model(), kShiftButton, kSyncButton}));
    say(out, texts.text(msg::recoveryStep3));
}

int refuseFiles(const ScreenTexts& texts, const fs::path& dir, const CheckedPair& pair)
{
    say(stderr, texts.text(msg::updateFileError));
    for (const std::string& line : pair.notReadLines(dir))
        say(stderr, "tavmol-upd: " + line);
    say(stderr, "tavmol-upd: the update files in " + dir.u8string() +
                    " do not pass their checks; nothing was sent (tavmol-upd check tells more)");
    return kExitInvalid;
}

int reportNoController(const ScreenTexts& texts)
{
    say(stderr, texts.text(msg::notRecognized, {texts.model()}));
    sayRecoverySteps(stderr, texts);
    return kExitNoController;
}

// The controller is there but another updater has it: the cable and the
// update mode are fine, so the recovery steps would send the user the wrong
// way.
int reportInUse(const ScreenTexts& texts)
{
    say(stderr, "tavmol-upd: your " + texts.model() +
                    " is in use by another updater; nothing was sent. Let that update end,"
                    " or close the other updater, then try again.");
    return kExitInUse;
}

// The controller is there but this user may not open it: the cable, the
// update mode and the files are fine, and an attempt could only time out.
int reportNoAccess(const std::vector<tav::platform::hid::DeniedNode>& denied)
{
    tav::update::tellDeniedNodes("tavmol-upd", denied);
    say(stderr, "tavmol-upd: nothing was sent.");
    return kExitNoAccess;
}

// Whether the failed text adds the recovery steps: a cause the user can
// remedy at the controller, its cable or its network (as the window does).
bool showsRecoverySteps(UpdateError error)
{
    return error == UpdateError::beginRefused || error == UpdateError::imageNotSent ||
           error == UpdateError::noDeviceNetwork;
}

void sayResult(const ScreenTexts& texts, AttemptResult result, UpdateError error)
{
    if (result == AttemptResult::complete)
    {
        say(stdout, texts.text(msg::complete, {texts.model()}));
        return;
    }
    say(stdout, texts.text(msg::errorOccurred) + " ( " + std::to_string(code(error)) + " )");
    if (showsRecoverySteps(error))
        sayRecoverySteps(stdout, texts);
    else
        say(stdout, texts.text(msg::notUpdated));
}

// Hears the attempt's end, on the attempt's thread.
class Outcome final : public tav::update::AttemptListener
{
public:
    void attemptStarted() override {}
    void attemptEnded(AttemptResult ended) override { result = ended; }

    std::atomic<AttemptResult> result{AttemptResult::failed};
};

using tav::update::EndAnswer;
using tav::update::EndRequest;

const char* requestName(EndRequest request)
{
    switch (request)
    {
    case EndRequest::interrupt:
        return "Ctrl-C";
    case EndRequest::terminate:
#ifdef _WIN32
        return "Ctrl-Break";
#else
        return "SIGTERM";
#endif
    case EndRequest::hangup:
        return "SIGHUP";
    case EndRequest::closing:
        return "the console closing";
    }
    return "?";
}

// Tells what a request to end means for the running attempt (EndRequests.h).
// On a terminal that has gone these lines go nowhere, harmlessly.
void sayAnswer(EndRequest request, EndAnswer answer, ProgressReport& progress)
{
    switch (answer)
    {
    case EndAnswer::goOn:
        progress.breakLine();
        say(stderr, "tavmol-upd: the terminal went away (SIGHUP); the update goes on to its end.");
        return;
    case EndAnswer::warn:
        progress.breakLine();
        if (request != EndRequest::interrupt)
            say(stderr, std::string("tavmol-upd: asked to end (") + requestName(request) +
                            "); the update goes on, and the tool ends after it.");
        say(stderr, "tavmol-upd: the update is running; stopping it now may leave the " +
                        std::string(tav::kModelName) + " unusable.");
        say(stderr, request == EndRequest::interrupt
                        ? "tavmol-upd: press Ctrl-C again to give up the update."
                        : std::string("tavmol-upd: ask again (") + requestName(request) +
                              " or Ctrl-C) to give up the update.");
        return;
    case EndAnswer::giveUp:
        progress.breakLine();
        say(stderr, "tavmol-upd: giving up the update.");
        return;
    case EndAnswer::endNow:
    case EndAnswer::givingUp:
        return;
    }
}

// Follows a running attempt until its thread has ended: redraws the progress
// and answers the requests to end. Returns once the attempt's thread, and
// with it the attempt-log line, is done.
void followAttempt(tav::update::HidUpdate& attempt, tav::update::HidReplyLink& link,
                   InterruptWatch& watch, ProgressReport& progress,
                   tav::update::EndRequests& requests)
{
    while (!attempt.waitForThreadToExit(0))
    {
        for (const EndRequest request : watch.wait(kRedrawMs))
        {
            const EndAnswer answer = requests.take(request, true);
            sayAnswer(request, answer, progress);
            if (answer == EndAnswer::giveUp)
                attempt.signalThreadShouldExit();
        }
        // A wait for a reply ends at once; the attempt then stops at its
        // next check. Repeated, so that a wait it begins meanwhile (the
        // finish report's) does not hold the stop up either.
        if (requests.givenUp())
            link.wake();
        progress.show(attempt.state().hidProgress, attempt.state().lcdProgress);
    }
    progress.show(attempt.state().hidProgress, attempt.state().lcdProgress);
    progress.breakLine();
}

bool outputIsTerminal()
{
#ifdef _WIN32
    return ::_isatty(::_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// Ends the process by the signal that gave the attempt up, as a program that
// was interrupted or terminated does, so that a calling shell, script or
// service manager sees how it ended.
[[noreturn]] void endGivenUp(EndRequest request)
{
    say(stderr, "tavmol-upd: interrupted.");
    std::fflush(stdout);
#ifndef _WIN32
    const int signal = request == EndRequest::terminate ? SIGTERM : SIGINT;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
#else
    // Windows' default for SIGINT ends with exit code 3, which is this
    // tool's "no controller": there the exit code alone says it.
    (void)request;
#endif
    std::_Exit(kExitInterrupted);
}

struct AttemptEnd
{
    AttemptResult result = AttemptResult::failed;
    UpdateError error = UpdateError::none;
    tav::update::NetworkProblem networkProblem = tav::update::NetworkProblem::none;
    std::string controllerInterface;
};

// What the attempt found wrong on the network side, and the way out; the
// window keeps its codes, the tool says more.
void sayNetworkProblem(const AttemptEnd& end, const tav::update::Settings& settings)
{
    using tav::update::NetworkProblem;
    const std::string deviceAddress =
        settings.deviceAddress != nullptr ? settings.deviceAddress : tav::net::kDeviceAddress;
    std::vector<std::string> lines;
    switch (end.networkProblem)
    {
    case NetworkProblem::none:
        return;
    case NetworkProblem::interfaceWithoutAddress:
        lines = adviceNoAddress(end.controllerInterface);
        break;
    case NetworkProblem::routeElsewhere:
    {
        std::string routeName;
        tav::platform::controllernet::routeInterface(tav::net::ipv4Address(deviceAddress.c_str()),
                                                     routeName);
        lines = adviceRouteElsewhere(end.controllerInterface, routeName, deviceAddress);
        break;
    }
    case NetworkProblem::reportsBlocked:
        lines = adviceReportsBlocked(
            std::atoi(settings.reportPort != nullptr ? settings.reportPort : tav::net::kPollPort),
            end.controllerInterface, deviceAddress);
        break;
    }
    for (const std::string& line : lines)
        say(stderr, "tavmol-upd: " + line);
}

AttemptEnd runAttempt(const tav::update::Settings& settings, const tav::update::CheckedFiles& files,
                      tav::update::HidClientThread& client, const ScreenTexts& texts,
                      InterruptWatch& watch, tav::update::EndRequests& requests)
{
    Outcome outcome;
    tav::update::HidUpdate attempt(settings, files, client.replyLink(), outcome);
    ProgressReport progress(stdout, outputIsTerminal());
    say(stdout, texts.text(msg::updatingHeading, {texts.model()}));
    say(stdout, texts.text(msg::pleaseWait));

    client.beginAttempt();
    attempt.setStartFacts(client.hidNumber(), client.firmwareVersion());
    {
        const BlockInterruptsInNewThreads blocked;
        if (!attempt.startThread())
            throw std::runtime_error("cannot start the update's thread");
    }
    followAttempt(attempt, client.replyLink(), watch, progress, requests);
    AttemptEnd end;
    end.result = outcome.result;
    end.error = attempt.state().errors.get();
    end.networkProblem = attempt.state().networkProblem;
    end.controllerInterface = attempt.state().controllerInterfaceName();
    return end;
}
} // namespace

int runFlash(const std::vector<std::string_view>& args)
{
    const FlashOptions options = parseFlash(args);
    const ScreenTexts texts;
    // Output that nobody reads any more (a pager or head(1) that has ended)
    // must not end an update half way: writes to it fail quietly instead.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Nothing is sent unless both files pass, and only the bytes that did.
    const CheckedPair pair = readCheckedPair(options.dir);
    if (!pair.valid())
        return refuseFiles(texts, options.dir, pair);
    const tav::update::CheckedFiles files = pair.attemptFiles();

    tav::update::Settings settings;
    settings.programName = "tavmol-upd";
    if (!options.deviceAddress.empty())
        settings.deviceAddress = options.deviceAddress.c_str();
    if (!options.reportPort.empty())
        settings.reportPort = options.reportPort.c_str();

    std::unique_ptr<tav::update::HidClientThread> client;
    {
        const BlockInterruptsInNewThreads blocked;
        client = std::make_unique<tav::update::HidClientThread>();
    }
    const std::vector<tav::platform::hid::DeniedNode> denied = client->deniedNodes();
    if (!denied.empty())
        return reportNoAccess(denied);
    if (client->inUseElsewhere())
        return reportInUse(texts);
    if (!client->connected())
        return reportNoController(texts);

    // What the ready screen shows before Start.
    const int firmware = client->firmwareVersion();
    say(stdout, texts.text(msg::readyHeading, {texts.model()}));
    say(stdout, texts.text(msg::currentVersion,
                           {ScreenTexts::major(firmware), ScreenTexts::minor(firmware)}));
    say(stdout, texts.text(msg::updateVersion, {ScreenTexts::major(pair.packageVersion),
                                                ScreenTexts::minor(pair.packageVersion)}));

    // From here until the result is said, a request to end asks first, and a
    // hang-up changes nothing: an attempt that is cut leaves the controller
    // half way and no line in the log.
    tav::update::EndRequests requests;
    InterruptWatch watch;
    const AttemptEnd end = runAttempt(settings, files, *client, texts, watch, requests);
    client.reset();
    sayResult(texts, end.result, end.error);
    sayNetworkProblem(end, settings);
    if (requests.givenUp())
        endGivenUp(requests.endingRequest());
    return end.result == AttemptResult::complete ? kExitOk : kExitFailedBase + code(end.error);
}

} // namespace tav::upd
