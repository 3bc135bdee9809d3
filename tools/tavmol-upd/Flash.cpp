#include "tools/tavmol-upd/Flash.h"

#include "platform/Sockets.h"
#include "tools/tavmol-upd/CheckedPair.h"
#include "tools/tavmol-upd/InterruptWatch.h"
#include "tools/tavmol-upd/ProgressReport.h"
#include "tools/tavmol-upd/ScreenTexts.h"
#include "tools/tavmol-upd/Tool.h"
#include "updater/HidClientThread.h"
#include "updater/HidUpdate.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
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

int refuseFiles(const ScreenTexts& texts, const fs::path& dir)
{
    say(stderr, texts.text(msg::updateFileError));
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

// Follows a running attempt until its thread has ended: redraws the progress
// and answers Ctrl-C. The first one only warns; the second asks the attempt
// to stop and keeps waking whatever wait it is in until it has. Returns
// whether the user gave up.
bool followAttempt(tav::update::HidUpdate& attempt, tav::update::HidReplyLink& link,
                   InterruptWatch& watch, ProgressReport& progress)
{
    int interrupts = 0;
    bool givenUp = false;
    while (!attempt.waitForThreadToExit(0))
    {
        const int came = watch.wait(kRedrawMs);
        if (came > 0 && interrupts == 0)
        {
            progress.breakLine();
            say(stderr, "tavmol-upd: the update is running; stopping it now may leave the " +
                            std::string(tav::kModelName) + " unusable.");
            say(stderr, "tavmol-upd: press Ctrl-C again to give up the update.");
        }
        interrupts += came;
        if (interrupts >= 2 && !givenUp)
        {
            progress.breakLine();
            say(stderr, "tavmol-upd: giving up the update.");
            attempt.signalThreadShouldExit();
            givenUp = true;
        }
        // A wait for a reply ends at once; the attempt then stops at its
        // next check. Repeated, so that a wait it begins meanwhile (the
        // finish report's) does not hold the stop up either.
        if (givenUp)
            link.wake();
        progress.show(attempt.state().hidProgress, attempt.state().lcdProgress);
    }
    progress.show(attempt.state().hidProgress, attempt.state().lcdProgress);
    progress.breakLine();
    return givenUp;
}

bool outputIsTerminal()
{
#ifdef _WIN32
    return ::_isatty(::_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// Ends the process on SIGINT, as a program that a user interrupted does, so
// that a calling shell or script stops too.
[[noreturn]] void endInterrupted()
{
    say(stderr, "tavmol-upd: interrupted.");
    std::fflush(stdout);
#ifndef _WIN32
    // Windows' default for SIGINT ends with exit code 3, which is this
    // tool's "no controller": there the exit code alone says it.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
#endif
    std::_Exit(kExitInterrupted);
}

struct AttemptEnd
{
    AttemptResult result = AttemptResult::failed;
    UpdateError error = UpdateError::none;
    bool givenUp = false;
};

AttemptEnd runAttempt(const tav::update::Settings& settings, const tav::update::CheckedFiles& files,
                      tav::update::HidClientThread& client, const ScreenTexts& texts)
{
    Outcome outcome;
    tav::update::HidUpdate attempt(settings, files, client.replyLink(), outcome);
    ProgressReport progress(stdout, outputIsTerminal());
    // From here to the attempt's end Ctrl-C asks first.
    InterruptWatch watch;
    say(stdout, texts.text(msg::updatingHeading, {texts.model()}));
    say(stdout, texts.text(msg::pleaseWait));

    client.beginAttempt();
    attempt.setStartFacts(client.hidNumber(), client.firmwareVersion());
    {
        const BlockInterruptsInNewThreads blocked;
        if (!attempt.startThread())
            throw std::runtime_error("cannot start the update's thread");
    }
    AttemptEnd end;
    end.givenUp = followAttempt(attempt, client.replyLink(), watch, progress);
    end.result = outcome.result;
    end.error = attempt.state().errors.get();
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
        return refuseFiles(texts, options.dir);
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
    if (!client->connected())
        return reportNoController(texts);

    // What the ready screen shows before Start.
    const int firmware = client->firmwareVersion();
    say(stdout, texts.text(msg::readyHeading, {texts.model()}));
    say(stdout, texts.text(msg::currentVersion,
                           {ScreenTexts::major(firmware), ScreenTexts::minor(firmware)}));
    say(stdout, texts.text(msg::updateVersion, {ScreenTexts::major(pair.packageVersion),
                                                ScreenTexts::minor(pair.packageVersion)}));

    const AttemptEnd end = runAttempt(settings, files, *client, texts);
    client.reset();
    sayResult(texts, end.result, end.error);
    if (end.givenUp)
        endInterrupted();
    return end.result == AttemptResult::complete ? kExitOk : kExitFailedBase + code(end.error);
}

} // namespace tav::upd
