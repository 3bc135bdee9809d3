#include "updater/LcdTransfer.h"

#include "net/ControllerLink.h"
#include "net/NetToolkit.h"
#include "platform/ControllerNetwork.h"
#include "product/NetSettings.h"

#include <algorithm>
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

void LcdTransfer::noteProblem(NetworkProblem problem)
{
    auto none = NetworkProblem::none;
    state.networkProblem.compare_exchange_strong(none, problem);
}

LcdTransfer::Search LcdTransfer::searchDeviceNetwork(bool linkLocalCounts)
{
    using Outcome = tav::net::ControllerLinkSearch::Outcome;
    const tav::net::ControllerLinkSearch link =
        tav::net::findControllerLink(deviceAddressSetting(), linkLocalSetting(), linkLocalCounts);
    searchProblem = NetworkProblem::none;
    if (link.outcome == Outcome::notKnown)
    {
        // No interface of the controller is known: the first address of any
        // interface on its network, as the address table lists them.
        viaKnown = false;
        if (tav::net::findLocalInterface(localAddress, sizeof localAddress, deviceAddressSetting(),
                                         kDeviceNetworkOctets) == 0)
        {
            deviceAddress = deviceAddressSetting();
            return Search::found;
        }
        if (linkLocalCounts &&
            tav::net::findLocalInterface(localAddress, sizeof localAddress, linkLocalSetting(),
                                         kLinkLocalOctets) == 0)
            return Search::found;
        return Search::notFound;
    }
    state.setControllerInterface(link.interfaceName);
    if (link.outcome == Outcome::noAddress)
    {
        viaKnown = false;
        searchProblem = NetworkProblem::interfaceWithoutAddress;
        return Search::notFound;
    }
    // Where this process may not tie a socket to the interface, its
    // connections leave from the interface's address, and only the routing
    // table decides the way out: it must be this interface.
    if (!tav::net::mayBindToInterface(link.interfaceName))
    {
        std::string routeName;
        if (!tav::platform::controllernet::routeInterface(
                tav::net::ipv4Address(deviceAddressSetting()), routeName) ||
            routeName != link.interfaceName)
        {
            viaKnown = false;
            searchProblem = NetworkProblem::routeElsewhere;
            return Search::unusable;
        }
    }
    const std::size_t a = std::min(link.localAddress.size(), sizeof localAddress - 1);
    std::memcpy(localAddress, link.localAddress.data(), a);
    localAddress[a] = '\0';
    via = tav::net::localLinkOf(link);
    viaKnown = true;
    if (link.onDeviceNetwork)
        deviceAddress = deviceAddressSetting();
    return Search::found;
}

int LcdTransfer::checkDeviceNetwork(tav::WorkerThread& pauser)
{
    for (int pass = 0; pass < settings.startCheckPasses; ++pass)
    {
        const Search search = searchDeviceNetwork(true);
        if (search == Search::found)
            return 0;
        if (search == Search::unusable)
            break;
        pauser.wait(settings.startCheckPauseMs);
        if (pauser.threadShouldExit())
            break;
    }
    if (searchProblem != NetworkProblem::none)
        noteProblem(searchProblem);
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
    // The start check may have settled for the link-local network; its
    // link stays for the image send unless the device network turns up.
    const tav::net::LocalLink startLink = via;
    const bool startLinkKnown = viaKnown;
    for (int pass = 0; pass < settings.networkWaitPasses; ++pass)
    {
        const Search search = searchDeviceNetwork(false);
        if (search == Search::found)
            return 0;
        if (search == Search::unusable)
            break;
        if (!lcdPause(settings.networkWaitPauseMs))
            break;
        state.lcdProgress = state.lcdProgress + 0.005;
    }
    if (searchProblem != NetworkProblem::none)
        noteProblem(searchProblem);
    via = startLink;
    viaKnown = startLinkKnown;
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
                                 interrupt, viaLink()) != 0)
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
                                     interrupt, viaLink()) == 0)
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
    // Reports come in on the controller's interface; no other network needs
    // to find the port open.
    netListen->setLocalLink(viaLink());
    // Requests the controller took, and whether any report came back: all
    // taken and none back is a port that something drops.
    int requestsTaken = 0;
    bool reportHeard = false;
    if (netListen->owner == nullptr)
        netListen->owner = this;
    while (state.lcdProgress > 0.0 && state.lcdProgress < 1.0)
    {
        if (lcdShouldStop())
            return AttemptResult::failed;
        startListening(interrupt);
        if (tav::net::connectAndSend(deviceAddress, tav::net::kPollPort, kPollRequest,
                                     sizeof kPollRequest - 1, nullptr, interrupt, viaLink()) != 0)
        {
            // A display unit that took its image and no longer answers may
            // be restarting with it: the bar runs on time while no report
            // has moved it.
            if (!lcdPause(settings.pollPauseMs))
                return AttemptResult::failed;
            state.lcdProgress = tav::net::timedProgress(base, start);
        }
        else
        {
            ++requestsTaken;
            if (listenEvent.wait(settings.pollReportWaitMs))
            {
                reportHeard = true;
                const int v = listenValue;
                if (v == kErrorReport)
                    return AttemptResult::failed;
                lastReport = Clock::now();
                state.lcdProgress = progressOfReport(v);
                if (!lcdPause(settings.pollPauseMs))
                    return state.lcdProgress >= 1.0 ? AttemptResult::complete
                                                    : AttemptResult::failed;
                base = state.lcdProgress;
            }
        }
        // One that keeps taking requests without ever reporting has not
        // confirmed anything; neither has one that fell silent part way.
        if (state.lcdProgress < 1.0 && Clock::now() - lastReport >= silenceLimit)
        {
            if (requestsTaken > 0 && !reportHeard && netListen->isPortOpen())
                noteProblem(NetworkProblem::reportsBlocked);
            return AttemptResult::failed;
        }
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
