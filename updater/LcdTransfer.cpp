#include "updater/LcdTransfer.h"

#include "net/NetToolkit.h"
#include "product/NetSettings.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace tav::update
{

namespace
{
using Clock = std::chrono::steady_clock;

// Octets of the reference address that name its network.
constexpr int kDeviceNetworkOctets = 3;
constexpr int kLinkLocalOctets = 2;
constexpr char kPollRequest[] = "request";
// What the listener posts for an error report.
constexpr int kErrorReport = -1;

double progressOfReport(int value)
{
    return 0.5 + value / 200.0;
}
} // namespace

LcdTransfer::LcdTransfer(const Settings& attemptSettings, const CheckedFiles& checkedFiles,
                         AttemptState& attemptState)
    : settings(attemptSettings), files(checkedFiles), state(attemptState),
      netListen(std::make_unique<NetListen>()), lcdUpdate(std::make_unique<LcdUpdate>())
{
}

LcdTransfer::~LcdTransfer()
{
    // The transfer thread reaches the listener until it has ended.
    state.attemptOver = true;
    lcdUpdate->stopThread(-1);
    netListen->stopThread(-1);
}

const char* LcdTransfer::deviceAddressSetting() const
{
    return settings.deviceAddress != nullptr ? settings.deviceAddress : tav::net::kDeviceAddress;
}

const char* LcdTransfer::linkLocalSetting() const
{
    return settings.linkLocalReference != nullptr ? settings.linkLocalReference
                                                  : tav::net::kLinkLocalReference;
}

int LcdTransfer::checkDeviceNetwork(tav::WorkerThread& pauser)
{
    for (int pass = 0; pass < settings.startCheckPasses; ++pass)
    {
        if (tav::net::findLocalInterface(localAddress, sizeof localAddress, deviceAddressSetting(),
                                         kDeviceNetworkOctets) == 0)
        {
            deviceAddress = deviceAddressSetting();
            return 0;
        }
        if (tav::net::findLocalInterface(localAddress, sizeof localAddress, linkLocalSetting(),
                                         kLinkLocalOctets) == 0)
            return 0;
        pauser.wait(settings.startCheckPauseMs);
        if (pauser.threadShouldExit())
            break;
    }
    state.errors.record(UpdateError::noDeviceNetwork);
    return 1;
}

void LcdTransfer::start()
{
    lcdUpdate->owner = this;
    lcdUpdate->interrupt().reset();
    lcdUpdate->startThread();
}

void LcdTransfer::stop()
{
    lcdUpdate->signalThreadShouldExit();
    lcdUpdate->waitForThreadToExit(-1);
}

void LcdTransfer::lcdFinished(int result)
{
    if (state.attemptRunning)
    {
        state.lcdResult = result;
        state.lcdDoneEvent.signal();
    }
}

void LcdTransfer::listenReport(int value)
{
    if (state.attemptRunning)
    {
        listenValue = value;
        listenEvent.signal();
    }
}

bool LcdTransfer::lcdShouldStop() const
{
    return state.attemptOver || lcdUpdate->threadShouldExit();
}

bool LcdTransfer::lcdPause(int ms)
{
    lcdUpdate->wait(ms);
    return !lcdShouldStop();
}

int LcdTransfer::waitForDeviceNetwork()
{
    for (int pass = 0; pass < settings.networkWaitPasses; ++pass)
    {
        if (tav::net::findLocalInterface(localAddress, sizeof localAddress, deviceAddressSetting(),
                                         kDeviceNetworkOctets) == 0)
        {
            deviceAddress = deviceAddressSetting();
            return 0;
        }
        if (!lcdPause(settings.networkWaitPauseMs))
            break;
        state.lcdProgress = state.lcdProgress + 0.005;
    }
    state.errors.record(UpdateError::noDeviceNetwork);
    deviceAddress = deviceAddressSetting();
    return 1;
}

AttemptResult LcdTransfer::runTimedFallback(double base)
{
    state.errors.record(UpdateError::timedFallback);
    const std::time_t start = std::time(nullptr);
    do
    {
        if (!lcdPause(settings.timedPauseMs))
            return AttemptResult::failed;
        state.lcdProgress = tav::net::timedProgress(base, start);
    } while (state.lcdProgress > 0.0 && state.lcdProgress < 1.0);
    return state.lcdProgress >= 1.0 ? AttemptResult::complete : AttemptResult::failed;
}

int LcdTransfer::runLcdUpdate()
{
    tav::net::netStartup();
    state.hidProgress = 0.0;
    const auto* interrupt = &lcdUpdate->interrupt();
    const bool networkFound = waitForDeviceNetwork() == 0;
    AttemptResult result = deliverLcdImage(networkFound, interrupt);
    // Asked to stop part way: what was reached does not count as done.
    if (lcdShouldStop() && state.lcdProgress < 1.0)
        result = AttemptResult::failed;
    stopListener();
    tav::net::netCleanup();
    return code(result);
}

AttemptResult LcdTransfer::deliverLcdImage(bool networkFound,
                                           const tav::net::NetInterrupt* interrupt)
{
    // Only an image that passed its checks is ever sent.
    if (!files.usable || files.imageSize == 0)
    {
        state.errors.record(UpdateError::imageUnreadable);
        return AttemptResult::failed;
    }
    if (tav::net::connectAndSend(deviceAddress, tav::net::kImagePort, files.image,
                                 static_cast<std::uint32_t>(files.imageSize), &state.lcdProgress,
                                 interrupt) != 0)
    {
        // The display unit did not get its image: nothing it could report
        // later would make this attempt a success.
        state.errors.record(UpdateError::imageNotSent);
        state.lcdProgress = 0.0;
        return AttemptResult::failed;
    }
    state.imageBytesSent = files.imageSize;
    // From here on the display unit has its whole image. When it cannot be
    // followed (no address of ours on its network, or it never took our
    // address) it may still finish on its own: the bar runs on time.
    if (!networkFound || !handOverAddress(interrupt))
        return runTimedFallback(state.lcdProgress);
    if (!waitForRecordPhase())
        return AttemptResult::failed;
    if (!lcdPause(settings.afterHidDonePauseMs))
        return AttemptResult::failed;
    return followDisplayUnit(interrupt);
}

bool LcdTransfer::handOverAddress(const tav::net::NetInterrupt* interrupt)
{
    for (int attempt = 0; attempt < settings.handOverAttempts; ++attempt)
    {
        if (tav::net::connectAndSend(deviceAddress, tav::net::kAddressPort, localAddress,
                                     static_cast<std::uint32_t>(std::strlen(localAddress)), nullptr,
                                     interrupt) == 0)
            return true;
        if (!lcdPause(settings.handOverPauseMs))
            return false;
    }
    return false;
}

bool LcdTransfer::waitForRecordPhase()
{
    // The record phase has no time limit of its own; an HID side that
    // returned without one, the end of the attempt or a stop request end
    // this wait too.
    while (!state.hidDoneEvent.wait(100))
        if (state.hidSideOver || lcdShouldStop())
            return state.hidDoneEvent.wait(0);
    return true;
}

void LcdTransfer::startListening(const tav::net::NetInterrupt* interrupt)
{
    // Listening before the request goes out: the controller's answer may
    // come at once, and it may not try again.
    netListen->openPort(interrupt);
    if (!netListen->isThreadRunning())
    {
        netListen->interrupt().reset();
        netListen->startThread();
    }
}

AttemptResult LcdTransfer::followDisplayUnit(const tav::net::NetInterrupt* interrupt)
{
    const std::time_t start = std::time(nullptr);
    double base = state.lcdProgress;
    auto lastReport = Clock::now();
    const auto silenceLimit = std::chrono::milliseconds(settings.displaySilenceMs);
    // Reports are taken only from the controller itself.
    netListen->setAllowedPeer(tav::net::ipv4Address(deviceAddress));
    netListen->setPort(settings.reportPort);
    if (netListen->owner == nullptr)
        netListen->owner = this;
    while (state.lcdProgress > 0.0 && state.lcdProgress < 1.0)
    {
        if (lcdShouldStop())
            return AttemptResult::failed;
        startListening(interrupt);
        if (tav::net::connectAndSend(deviceAddress, tav::net::kPollPort, kPollRequest,
                                     sizeof kPollRequest - 1, nullptr, interrupt) != 0)
        {
            // A display unit that took its image and no longer answers may
            // be restarting with it: the bar runs on time while no report
            // has moved it.
            if (!lcdPause(settings.pollPauseMs))
                return AttemptResult::failed;
            state.lcdProgress = tav::net::timedProgress(base, start);
        }
        else if (listenEvent.wait(settings.pollReportWaitMs))
        {
            const int v = listenValue;
            if (v == kErrorReport)
                return AttemptResult::failed;
            lastReport = Clock::now();
            state.lcdProgress = progressOfReport(v);
            if (!lcdPause(settings.pollPauseMs))
                return state.lcdProgress >= 1.0 ? AttemptResult::complete : AttemptResult::failed;
            base = state.lcdProgress;
        }
        // One that keeps taking requests without ever reporting has not
        // confirmed anything; neither has one that fell silent part way.
        if (state.lcdProgress < 1.0 && Clock::now() - lastReport >= silenceLimit)
            return AttemptResult::failed;
    }
    return state.lcdProgress >= 1.0 ? AttemptResult::complete : AttemptResult::failed;
}

void LcdTransfer::stopListener()
{
    netListen->signalThreadShouldExit();
    netListen->waitForThreadToExit(-1);
    netListen->closePort();
}

} // namespace tav::update
