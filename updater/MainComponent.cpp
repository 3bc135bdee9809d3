#include "updater/MainComponent.h"

#include "hid/HidCtrl.h"
#include "hid/HidUtil.h"
#include "net/LcdUpdate.h"
#include "net/NetListen.h"
#include "net/NetSettings.h"
#include "net/NetToolkit.h"
#include "platform/StateLog.h"
#include "ui/AlineButton.h"
#include "ui/FontSubstitution.h"
#include "ui/ImageLoader.h"
#include "ui/LangLookAndFeel.h"
#include "ui/MirroredProgressBar.h"
#include "ui/PickReportingComboBox.h"
#include "ui/ProgressLookAndFeel.h"
#include "ui/TxtLoader.h"
#include "updater/UpdateFiles.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace
{
juce::File updateFileDirectoryOverride;

juce::File updateFileDirectory()
{
    if (updateFileDirectoryOverride != juce::File())
        return updateFileDirectoryOverride;
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
}

constexpr float textHeight = 13.0f;
constexpr int fixedLineHeight = 16;
constexpr float minimumHorizontalScale = 0.7f;

// The controller's button names are printed on the hardware in English.
constexpr char shiftButton[] = "SHIFT";
constexpr char syncButton[] = "SYNC";

const juce::String& text(int index)
{
    return TxtLoader::getInstance()->getText(index);
}

int currentLanguage()
{
    return TxtLoader::getInstance()->currentLanguage;
}
} // namespace

const juce::Colour MainComponent::backgroundColour(234, 234, 234);

void MainComponent::setUpdateFileDirectoryForTesting(const juce::File& directory)
{
    updateFileDirectoryOverride = directory;
}

MainComponent::MainComponent() : juce::Thread("MainComponent")
{
    TxtLoader::getInstance();
    ImageLoader::getInstance();

    langLookAndFeel = std::make_unique<LangLookAndFeel>();
    // Picking the language that is already current must refresh the screen
    // too, which the framework's box would not report.
    languageBox = std::make_unique<tav::ui::PickReportingComboBox>("langs");
    addAndMakeVisible(*languageBox);
    languageBox->setLookAndFeel(langLookAndFeel.get());
    languageBox->addListener(this);
    languageBox->setWantsKeyboardFocus(false);
    auto* loader = TxtLoader::getInstance();
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        if (loader->installed[i])
            languageBox->addItem(loader->getLanguageName(i), i + 1);
    languageBox->setSelectedId(loader->currentLanguage + 1, juce::dontSendNotification);

    progressLookAndFeel = std::make_unique<ProgressLookAndFeel>();
    hidProgressBar = std::make_unique<tav::ui::MirroredProgressBar>(hidProgress);
    lcdProgressBar = std::make_unique<tav::ui::MirroredProgressBar>(lcdProgress);
    for (auto* bar : {hidProgressBar.get(), lcdProgressBar.get()})
    {
        addAndMakeVisible(*bar);
        bar->setLookAndFeel(progressLookAndFeel.get());
        bar->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(61, 61, 61));
        bar->setColour(juce::ProgressBar::backgroundColourId, juce::Colour(8, 8, 8));
    }

    okButton = std::make_unique<AlineButton>("OK");
    cancelButton = std::make_unique<AlineButton>("Cancel");
    for (auto* button : {okButton.get(), cancelButton.get()})
    {
        addAndMakeVisible(*button);
        button->addListener(this);
        button->setFontStyle(juce::Font::bold);
        button->setColour(juce::TextButton::buttonColourId, backgroundColour);
        button->setColour(juce::TextButton::buttonOnColourId, backgroundColour);
    }
    // Tab stays among this screen's buttons, and a click on the background
    // gives the focus to the default button rather than to the first one.
    setFocusContainerType(juce::Component::FocusContainerType::keyboardFocusContainer);
    focusWatch = std::make_unique<FocusWatch>(*this);

    lcdUpdate = std::make_unique<LcdUpdate>();
    netListen = std::make_unique<NetListen>();
    localAddress = std::make_unique<char[]>(256);

    validateUpdateFiles();
    std::memset(replyBuffer, 0, sizeof replyBuffer);
    chunkPercent = 0.0;

    hidCtrl = std::make_unique<HidCtrl>();
    hidCtrl->open(this, modelIndex);

    setSize(screenWidth, screenHeight);
}

MainComponent::~MainComponent()
{
    // Normally closeProgram() has stopped the worker; a window torn down any
    // other way must not leave it running against freed members.
    std::memset(replyBuffer, 0, sizeof replyBuffer);
    replyEvent.signal();
    stopThread(-1);
    cancelPendingUpdate();

    languageBox.reset();
    hidProgressBar.reset();
    lcdProgressBar.reset();
    // Deleting the thread objects stops their threads; the listener's stops
    // before its buffer goes.
    // (Stopped before the pointers are cleared: the LCD thread reaches both
    // objects through them until it has ended.)
    attemptOver = true;
    lcdUpdate->stopThread(-1);
    netListen->stopThread(-1);
    lcdUpdate.reset();
    netListen.reset();
    localAddress.reset();
    okButton.reset();
    cancelButton.reset();
    langLookAndFeel.reset();
    progressLookAndFeel.reset();
    if (hidCtrl != nullptr)
        hidCtrl->close();
    hidCtrl.reset();
    ImageLoader::deleteInstance();
    TxtLoader::deleteInstance();
    textLayout.clear();
}

void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(backgroundColour);
    const int state = updateState;
    if ((state != stateLanguage && modelIndex == 0) || state == stateNotRecognized ||
        state == stateFailed)
    {
        if (const juce::Image* icon = ImageLoader::getInstance()->getImage(0))
            g.drawImage(*icon, 20, 15, 64, 64, 0, 0, icon->getWidth(), icon->getHeight());
    }
    g.setColour(juce::Colours::black);
    textLayout.draw(g);
}

void MainComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int y0 = (h - 20) / 2;
    refreshScreen();
    languageBox->setBounds(20, y0, w - 40, 20);
    lcdProgressBar->setBounds(20, y0, w - 40, 20);
    hidProgressBar->setBounds(20, y0 + 30, w - 40, 20);
    if (okButton->isVisible())
    {
        okButton->setBounds(w - 120, h - 40, 100, 20);
        cancelButton->setBounds(w - 230, h - 40, 100, 20);
    }
    else
    {
        cancelButton->setBounds(w - 120, h - 40, 100, 20);
    }
}

void MainComponent::handleAsyncUpdate()
{
    if (updateState <= stateLanguage)
        return;
    const juce::ScopedLock lock(stateLock);
    // A refresh can run after the value it was triggered for has already been
    // applied by an earlier one; there is nothing to apply then.
    if (pendingState >= 0)
        setState(pendingState);
    pendingState = -1;
}

namespace
{
MainComponent::Settings activeSettings;

const char* deviceAddressSetting()
{
    return activeSettings.deviceAddress != nullptr ? activeSettings.deviceAddress
                                                   : tav::net::kDeviceAddress;
}

const char* linkLocalSetting()
{
    return activeSettings.linkLocalReference != nullptr ? activeSettings.linkLocalReference
                                                        : tav::net::kLinkLocalReference;
}

constexpr std::uint8_t replyBegin = 0xF8;
constexpr std::uint8_t replyGoOn = 0xF9;
constexpr std::uint8_t replyRecordDone = 0xFE;
constexpr std::uint8_t replyRecordDoneAlt = 0xFB;
constexpr std::uint8_t replyWorking = 0xF7;
constexpr std::uint8_t replyComplete = 0xFC;
constexpr std::uint32_t dataBytesPerReport = 1022;
constexpr std::int64_t firstRecordDataOffset = 72;
// The attempt log: $XDG_STATE_HOME/tav-mol-update/attempts.log.
constexpr char attemptLogApplication[] = "tav-mol-update";
constexpr char attemptLogFile[] = "attempts.log";
} // namespace

void MainComponent::setSettingsForTesting(const Settings& settings)
{
    activeSettings = settings;
}

bool MainComponent::recordError(int code)
{
    int none = 0;
    return errorCode.compare_exchange_strong(none, code);
}

void MainComponent::postState(int state)
{
    const juce::ScopedLock lock(stateLock);
    pendingState = state;
    triggerAsyncUpdate();
}

void MainComponent::run()
{
    beginAttemptRecord();
    attemptOver = false;
    controllerChanged = false;
    attemptRunning = true;
    postState(stateUpdating);

    if (checkDeviceNetwork() != 0)
    {
        attemptOver = true;
        attemptRunning = false;
        postState(stateFailed);
        writeAttemptRecord(false);
        return;
    }

    hidSideOver = false;
    lcdUpdate->owner = this;
    lcdUpdate->interrupt().reset();
    lcdUpdate->startThread();

    const int hidResult = runHidUpdate();
    // A record phase that never began must not keep the LCD side waiting.
    hidSideOver = true;

    const int lcd = waitForLcdResult(hidResult == 4);
    // The attempt is over: the LCD side stops polling the controller and its
    // listener closes the port before the final screen shows.
    attemptOver = true;
    lcdUpdate->signalThreadShouldExit();
    lcdUpdate->waitForThreadToExit(-1);
    attemptRunning = false;
    const bool completed = hidResult == 4 && lcd == 4;
    postState(completed ? stateComplete : stateFailed);
    writeAttemptRecord(completed);
}

void MainComponent::beginAttemptRecord()
{
    attemptStartMs = juce::Time::getMillisecondCounterHiRes();
    recordBytesSent = 0;
    imageBytesSent = 0;
    attemptRecord = {};
    attemptRecord.startSeconds = juce::Time::currentTimeMillis() / 1000;
    const HidUtil* util = hidCtrl != nullptr ? hidCtrl->util : nullptr;
    attemptRecord.hidNumber = util != nullptr ? util->getHidNumber() : -1;
    attemptRecord.firmwareBefore = deviceVersion;
    attemptRecord.packageVersion = packageVersion;
    attemptRecord.imageVersion = checkedImageVersion;
}

void MainComponent::writeAttemptRecord(bool completed)
{
    attemptRecord.completed = completed;
    attemptRecord.errorCode = errorCode;
    attemptRecord.durationMs =
        static_cast<std::int64_t>(juce::Time::getMillisecondCounterHiRes() - attemptStartMs);
    attemptRecord.recordBytes = recordBytesSent;
    attemptRecord.imageBytes = imageBytesSent;
    // Written after the final state is posted, so a slow file system cannot
    // hold the screen; neither the result nor a lack of memory for the line
    // is looked at, since the attempt is what it was whether or not the log
    // could take it.
    try
    {
        tav::platform::statelog::appendLine(attemptLogApplication, attemptLogFile,
                                            tav::formatAttemptLine(attemptRecord));
    }
    catch (const std::bad_alloc&)
    {
    }
}

int MainComponent::waitForLcdResult(bool hidSucceeded)
{
    if (!hidSucceeded)
    {
        // The attempt has failed already; the display unit gets a short
        // while to finish what it is doing before it is stopped.
        for (int i = 0; i < activeSettings.lcdResultWaits && !threadShouldExit(); ++i)
            if (lcdDoneEvent.wait(activeSettings.lcdResultWaitMs))
                return lcdResult;
        return 5;
    }
    // Success needs the display unit's own result. Its transfer ends by
    // itself (every wait in it is bounded), but it may take minutes while the
    // display unit writes its flash; only a transfer that stops moving
    // altogether is given up.
    const auto stallTicks = juce::RelativeTime::milliseconds(activeSettings.lcdStallMs);
    auto lastMove = juce::Time::getCurrentTime();
    double lastProgress = lcdProgress;
    while (!threadShouldExit())
    {
        if (lcdDoneEvent.wait(activeSettings.lcdResultWaitMs))
            return lcdResult;
        const auto now = juce::Time::getCurrentTime();
        if (lcdProgress != lastProgress)
        {
            lastProgress = lcdProgress;
            lastMove = now;
        }
        else if (now - lastMove >= stallTicks || !lcdUpdate->isThreadRunning())
        {
            // A thread that ended has posted its result before, unless it
            // was stopped; what is still in the event is the answer.
            if (lcdDoneEvent.wait(0))
                return lcdResult;
            return 5;
        }
    }
    return 5;
}

MainComponent::Reply MainComponent::sendAndWait(int timeoutMs)
{
    if (controllerChanged)
        return Reply::controllerChanged;
    hidCtrl->sendReport(reportBuffer, static_cast<int>(sizeof reportBuffer));
    if (!replyEvent.wait(timeoutMs))
        return Reply::timedOut;
    replyEvent.reset();
    // A wake-up by a removal or arrival is not a reply from the controller,
    // even though the buffer reads like one (all zero).
    return controllerChanged ? Reply::controllerChanged : Reply::received;
}

void MainComponent::recordMissingReply(Reply reply)
{
    recordError(reply == Reply::timedOut ? 5 : 6);
}

void MainComponent::buildRecordTable(std::uint8_t* destination) const
{
    for (int k = 0; k < recordCount; ++k)
    {
        std::uint8_t* d = destination + 11 * k;
        const auto id = recordId[k];
        const auto size = recordSize[k];
        const auto crc = recordCrc[k];
        d[0] = static_cast<std::uint8_t>((recordUpdate[k] << 7) | (k + 1));
        d[1] = static_cast<std::uint8_t>((id >> 12) & 0x0F);
        d[2] = static_cast<std::uint8_t>((id >> 8) & 0x0F);
        d[3] = static_cast<std::uint8_t>((id >> 4) & 0x0F);
        d[4] = static_cast<std::uint8_t>(id & 0x0F);
        d[5] = static_cast<std::uint8_t>(size & 0xFF);
        d[6] = static_cast<std::uint8_t>((size >> 8) & 0xFF);
        d[7] = static_cast<std::uint8_t>((size >> 16) & 0xFF);
        d[8] = static_cast<std::uint8_t>((size >> 24) & 0xFF);
        d[9] = static_cast<std::uint8_t>(crc & 0xFF);
        d[10] = static_cast<std::uint8_t>((crc >> 8) & 0xFF);
    }
}

void MainComponent::setHidProgress(double value)
{
    hidProgress = value;
    if (activeSettings.hidProgressObserver != nullptr)
        activeSettings.hidProgressObserver(value);
}

int MainComponent::runHidUpdate()
{
    setHidProgress(0.0);
    bool ok = true;
    if (hidPayloadSize == 0)
    {
        recordError(2);
        return 5;
    }

    std::memset(reportBuffer, 0, sizeof reportBuffer);
    reportBuffer[0] = 0xF0;
    reportBuffer[2] = static_cast<std::uint8_t>((packageVersion >> 8) & 0x0F);
    reportBuffer[3] = static_cast<std::uint8_t>((packageVersion >> 4) & 0x0F);
    reportBuffer[4] = static_cast<std::uint8_t>(packageVersion & 0x0F);
    const auto total = static_cast<std::uint32_t>(hidPayloadSize);
    for (int i = 0; i < 4; ++i)
        reportBuffer[6 + i] = static_cast<std::uint8_t>((total >> (8 * i)) & 0xFF);
    buildRecordTable(reportBuffer + 10);
    if (const Reply reply = sendAndWait(activeSettings.replyTimeoutMs); reply != Reply::received)
    {
        recordMissingReply(reply);
        return 5;
    }
    if (replyBuffer[0] != replyBegin)
    {
        recordError(4);
        return 5;
    }

    std::int64_t dataOffset = 0;
    for (int k = 0; k < recordCount && ok; ++k)
    {
        const std::uint32_t size = recordSize[k];
        std::vector<std::uint8_t> record;
        try
        {
            record.assign(static_cast<std::size_t>(size) + 1, 0xFF);
        }
        catch (const std::bad_alloc&)
        {
            recordError(1);
            ok = false;
            break;
        }
        dataOffset = k == 0 ? firstRecordDataOffset : dataOffset + recordSize[k - 1] + 38;
        if (!copyRecord(k, dataOffset, record))
        {
            recordError(3);
            ok = false;
            break;
        }
        if (recordUpdate[k] == 0)
            continue;

        std::memset(reportBuffer, 0, sizeof reportBuffer);
        reportBuffer[0] = 0xF1;
        reportBuffer[1] = static_cast<std::uint8_t>(k + 1);
        if (const Reply reply = sendAndWait(activeSettings.replyTimeoutMs);
            reply != Reply::received)
        {
            recordMissingReply(reply);
            ok = false;
            break;
        }
        if (replyBuffer[0] != replyGoOn)
            continue;

        reportBuffer[0] = 0xF3;
        const std::uint32_t count = (size + dataBytesPerReport - 1) / dataBytesPerReport;
        for (std::uint32_t j = 0; j < count; ++j)
        {
            setHidProgress(chunkPercent / 100.0);
            const std::size_t from = static_cast<std::size_t>(j) * dataBytesPerReport;
            const std::size_t n = std::min<std::size_t>(dataBytesPerReport, size - from);
            std::memcpy(reportBuffer + 2, record.data() + from, n);
            if (n < dataBytesPerReport)
                std::memset(reportBuffer + 2 + n, 0xFF, dataBytesPerReport - n);
            if (const Reply reply = sendAndWait(activeSettings.dataReplyTimeoutMs);
                reply != Reply::received)
            {
                recordMissingReply(reply);
                ok = false;
                break;
            }
            // Answered, whatever the answer: the controller has these bytes.
            recordBytesSent += n;
            const std::uint8_t code = replyBuffer[0];
            const bool last = j == count - 1;
            if ((!last && code != replyGoOn) ||
                (last && code != replyRecordDone && code != replyRecordDoneAlt))
            {
                recordError(6);
                ok = false;
                break;
            }
            chunkPercent = replyBuffer[1];
        }
    }

    signalHidDone();

    std::memset(reportBuffer, 0, sizeof reportBuffer);
    reportBuffer[0] = 0xF2;
    for (;;)
    {
        if (const Reply reply = sendAndWait(activeSettings.replyTimeoutMs);
            reply != Reply::received)
        {
            recordMissingReply(reply);
            ok = false;
            break;
        }
        const std::uint8_t code = replyBuffer[0];
        if (code != replyComplete && code != replyWorking)
        {
            recordError(6);
            ok = false;
            break;
        }
        setHidProgress(replyBuffer[1] / 100.0);
        wait(activeSettings.finishPauseMs);
        if (code == replyComplete || threadShouldExit())
            break;
    }
    return ok ? 4 : 5;
}

bool MainComponent::copyRecord(int k, std::int64_t offset, std::vector<std::uint8_t>& record) const
{
    const auto size = static_cast<std::size_t>(recordSize[k]);
    if (size == 0)
        return true;
    // The package that passed its checks holds every record whole; anything
    // else is not the package that was checked, and nothing of it is sent.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > packageBytes.getSize() ||
        packageBytes.getSize() - static_cast<std::size_t>(offset) < size)
        return false;
    std::memcpy(record.data(), static_cast<const std::uint8_t*>(packageBytes.getData()) + offset,
                size);
    return true;
}

void MainComponent::signalHidDone()
{
    if (updating())
        hidDoneEvent.signal();
}

void MainComponent::lcdFinished(int result)
{
    if (updating())
    {
        lcdResult = result;
        lcdDoneEvent.signal();
    }
}

void MainComponent::listenReport(int value)
{
    if (updating())
    {
        listenValue = value;
        listenEvent.signal();
    }
}

int MainComponent::checkDeviceNetwork()
{
    for (int pass = 0; pass < activeSettings.startCheckPasses; ++pass)
    {
        if (tav::net::findLocalInterface(localAddress.get(), 256, deviceAddressSetting(), 3) == 0)
        {
            deviceAddress = deviceAddressSetting();
            return 0;
        }
        if (tav::net::findLocalInterface(localAddress.get(), 256, linkLocalSetting(), 2) == 0)
            return 0;
        wait(activeSettings.startCheckPauseMs);
        if (threadShouldExit())
            break;
    }
    recordError(9);
    return 1;
}

bool MainComponent::lcdShouldStop() const
{
    return attemptOver || lcdUpdate->threadShouldExit();
}

bool MainComponent::lcdPause(int ms)
{
    wait(ms);
    return !lcdShouldStop();
}

int MainComponent::waitForDeviceNetwork()
{
    for (int pass = 0; pass < activeSettings.networkWaitPasses; ++pass)
    {
        if (tav::net::findLocalInterface(localAddress.get(), 256, deviceAddressSetting(), 3) == 0)
        {
            deviceAddress = deviceAddressSetting();
            return 0;
        }
        if (!lcdPause(activeSettings.networkWaitPauseMs))
            break;
        lcdProgress = lcdProgress + 0.005;
    }
    recordError(9);
    deviceAddress = deviceAddressSetting();
    return 1;
}

int MainComponent::runTimedFallback(double base)
{
    recordError(10);
    const std::time_t start = std::time(nullptr);
    do
    {
        if (!lcdPause(activeSettings.timedPauseMs))
            return 5;
        lcdProgress = tav::net::timedProgress(base, start);
    } while (lcdProgress > 0.0 && lcdProgress < 1.0);
    return lcdProgress >= 1.0 ? 4 : 5;
}

int MainComponent::runLcdUpdate()
{
    tav::net::netStartup();
    hidProgress = 0.0;
    const auto* interrupt = &lcdUpdate->interrupt();
    const bool networkFound = waitForDeviceNetwork() == 0;
    int result = deliverLcdImage(networkFound, interrupt);
    // Asked to stop part way: what was reached does not count as done.
    if (lcdShouldStop() && lcdProgress < 1.0)
        result = 5;
    stopListener();
    tav::net::netCleanup();
    return result;
}

int MainComponent::deliverLcdImage(bool networkFound, const tav::net::NetInterrupt* interrupt)
{
    // Only an image that passed its checks is ever sent.
    if (modelIndex != 1 || imageBytes.isEmpty())
    {
        recordError(7);
        return 5;
    }
    if (tav::net::connectAndSend(deviceAddress, tav::net::kImagePort, imageBytes.getData(),
                                 static_cast<std::uint32_t>(imageBytes.getSize()), &lcdProgress,
                                 interrupt) != 0)
    {
        // The display unit did not get its image: nothing it could report
        // later would make this attempt a success.
        recordError(8);
        lcdProgress = 0.0;
        return 5;
    }
    imageBytesSent = imageBytes.getSize();
    // From here on the display unit has its whole image. When it cannot be
    // followed (no address of ours on its network, or it never took our
    // address) it may still finish on its own: the bar runs on time.
    if (!networkFound || !handOverAddress(interrupt))
        return runTimedFallback(lcdProgress);
    if (!waitForRecordPhase())
        return 5;
    if (!lcdPause(activeSettings.afterHidDonePauseMs))
        return 5;
    return followDisplayUnit(interrupt);
}

bool MainComponent::handOverAddress(const tav::net::NetInterrupt* interrupt)
{
    const char* address = localAddress.get();
    for (int attempt = 0; attempt < activeSettings.handOverAttempts; ++attempt)
    {
        if (tav::net::connectAndSend(deviceAddress, tav::net::kAddressPort, address,
                                     static_cast<std::uint32_t>(std::strlen(address)), nullptr,
                                     interrupt) == 0)
            return true;
        if (!lcdPause(activeSettings.handOverPauseMs))
            return false;
    }
    return false;
}

bool MainComponent::waitForRecordPhase()
{
    // The record phase has no time limit of its own; an HID side that
    // returned without one, the end of the attempt or a stop request end
    // this wait too.
    while (!hidDoneEvent.wait(100))
        if (hidSideOver || lcdShouldStop())
            return hidDoneEvent.wait(0);
    return true;
}

int MainComponent::followDisplayUnit(const tav::net::NetInterrupt* interrupt)
{
    const std::time_t start = std::time(nullptr);
    double base = lcdProgress;
    auto lastReport = juce::Time::getCurrentTime();
    const auto silenceLimit = juce::RelativeTime::milliseconds(activeSettings.displaySilenceMs);
    // Reports are taken only from the controller itself.
    netListen->setAllowedPeer(::inet_addr(deviceAddress));
    netListen->setPort(activeSettings.reportPort);
    if (netListen->owner == nullptr)
        netListen->owner = this;
    while (lcdProgress > 0.0 && lcdProgress < 1.0)
    {
        if (lcdShouldStop())
            return 5;
        // Listening before the request goes out: the controller's answer may
        // come at once, and it may not try again.
        netListen->openPort(interrupt);
        if (!netListen->isThreadRunning())
        {
            netListen->interrupt().reset();
            netListen->startThread();
        }
        static const char request[] = "request";
        if (tav::net::connectAndSend(deviceAddress, tav::net::kPollPort, request, 7, nullptr,
                                     interrupt) != 0)
        {
            // A display unit that took its image and no longer answers may
            // be restarting with it: the bar runs on time while no report
            // has moved it.
            if (!lcdPause(activeSettings.pollPauseMs))
                return 5;
            lcdProgress = tav::net::timedProgress(base, start);
        }
        else if (listenEvent.wait(activeSettings.pollReportWaitMs))
        {
            const int v = listenValue;
            if (v == -1)
                return 5;
            lastReport = juce::Time::getCurrentTime();
            lcdProgress = 0.5 + v / 200.0;
            if (!lcdPause(activeSettings.pollPauseMs))
                return lcdProgress >= 1.0 ? 4 : 5;
            base = lcdProgress;
        }
        // One that keeps taking requests without ever reporting has not
        // confirmed anything; neither has one that fell silent part way.
        if (lcdProgress < 1.0 && juce::Time::getCurrentTime() - lastReport >= silenceLimit)
            return 5;
    }
    return lcdProgress >= 1.0 ? 4 : 5;
}

void MainComponent::stopListener()
{
    netListen->signalThreadShouldExit();
    netListen->waitForThreadToExit(-1);
    netListen->closePort();
}

void MainComponent::setState(int newState)
{
    const int state = updateState;
    if ((state != stateLanguage && modelIndex == 0) || state == stateComplete ||
        state == stateFailed)
        return;
    updateState = newState;
    refreshScreen();
    if (newState != state)
        screenChanged();
}

void MainComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box != languageBox.get())
        return;
    const int id = languageBox->getSelectedId();
    if (id - 1 != currentLanguage() && id >= 1)
        TxtLoader::getInstance()->setLanguage(id - 1);
    refreshScreen();
}

void MainComponent::buttonClicked(juce::Button* button)
{
    if (button == okButton.get() && updateState == stateLanguage)
    {
        if (hidCtrl->state != 0)
        {
            deviceVersion = hidCtrl->firmwareVersion;
            setState(stateReady);
        }
        else
        {
            deviceVersion = -1;
            setState(stateNotRecognized);
        }
    }
    else if (button == okButton.get() && updateState == stateReady && modelIndex != 0)
    {
        replyEvent.reset();
        startThread();
    }
    else
    {
        closeProgram();
    }
}

void MainComponent::screenChanged()
{
    // A key let go of while no button had the focus (during an update) was
    // reported to the window only.
    forgetReleasedKeys();
    const auto now = Clock::now();
    okButton->holdOffPresses(now);
    cancelButton->holdOffPresses(now);
    focusDefaultButton();
}

AlineButton* MainComponent::getDefaultButton() const
{
    // The framework asks for it also while the destructor deletes the
    // buttons: a focused button that goes hands the focus to its parent.
    if (okButton != nullptr && okButton->isVisible())
        return okButton.get();
    if (cancelButton != nullptr && cancelButton->isVisible())
        return cancelButton.get();
    return nullptr;
}

AlineButton* MainComponent::escapeButton() const
{
    // Only where the button reads Cancel or Close: the final screens' OK is
    // the same button, but a user who presses Escape there has not read them.
    const int state = updateState;
    const bool fileError = state != stateLanguage && modelIndex == 0;
    const bool cancelOrClose =
        state == stateLanguage || state == stateNotRecognized || state == stateReady;
    if (fileError || !cancelOrClose || !cancelButton->isVisible())
        return nullptr;
    return cancelButton.get();
}

void MainComponent::focusDefaultButton()
{
    auto* button = getDefaultButton();
    auto* peer = getPeer();
    // Taking the focus while the window is inactive would activate it: a
    // controller plugged in must not pull the window in front of the user's
    // typing.
    if (button == nullptr || !button->isShowing() || peer == nullptr || !peer->isFocused())
    {
        defaultFocusOwed = true;
        return;
    }
    defaultFocusOwed = false;
    button->grabKeyboardFocus();
}

void MainComponent::windowFocusChanged(juce::Component* focused)
{
    auto* window = getTopLevelComponent();
    const bool inWindow = focused != nullptr && (focused == window || window->isParentOf(focused));
    if (!inWindow)
    {
        // Keys let go of elsewhere are never reported to this window.
        for (auto& key : heldKeys)
            key.down = false;
        return;
    }
    const bool onAButton =
        (focused == okButton.get() || focused == cancelButton.get()) && focused->isShowing();
    if (defaultFocusOwed || !onAButton)
        focusDefaultButton();
}

MainComponent::FocusWatch::FocusWatch(MainComponent& owner) : screen(owner)
{
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

MainComponent::FocusWatch::~FocusWatch()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
}

void MainComponent::FocusWatch::globalFocusChanged(juce::Component* focused)
{
    screen.windowFocusChanged(focused);
}

namespace
{
// The screen's buttons in the framework's order (left to right), with the
// screen's default button as the one a container without focus hands it to.
class ScreenFocusTraverser final : public juce::KeyboardFocusTraverser
{
public:
    explicit ScreenFocusTraverser(const MainComponent& owner) : screen(owner) {}

    juce::Component* getDefaultComponent(juce::Component* parent) override
    {
        if (parent == &screen)
            if (auto* button = screen.getDefaultButton())
                return button;
        return juce::KeyboardFocusTraverser::getDefaultComponent(parent);
    }

private:
    const MainComponent& screen;
};
} // namespace

std::unique_ptr<juce::ComponentTraverser> MainComponent::createKeyboardFocusTraverser()
{
    return std::make_unique<ScreenFocusTraverser>(*this);
}

MainComponent::Clock::time_point MainComponent::keyDownSince(int keyCode)
{
    for (auto& key : heldKeys)
    {
        if (key.keyCode != keyCode)
            continue;
        if (!key.down)
        {
            key.down = true;
            key.since = Clock::now();
        }
        return key.since;
    }
    return Clock::now();
}

void MainComponent::forgetReleasedKeys()
{
    for (auto& key : heldKeys)
        if (key.down && !juce::KeyPress::isKeyCurrentlyDown(key.keyCode))
            key.down = false;
}

bool MainComponent::keyStateChanged(bool)
{
    forgetReleasedKeys();
    return false;
}

bool MainComponent::pressWithKey(AlineButton* button, int keyCode)
{
    // Every press is noted, also one that presses nothing, so that its
    // repeats count from its first press.
    const auto began = keyDownSince(keyCode);
    if (button == nullptr || !button->isShowing())
        return false;
    if (button->takesPressBegunAt(began))
        buttonClicked(button);
    return true;
}

void MainComponent::stepLanguage(int step)
{
    const int index = languageBox->getSelectedItemIndex() + step;
    if (index >= 0 && index < languageBox->getNumItems())
        languageBox->setSelectedItemIndex(index, juce::sendNotificationSync);
}

bool MainComponent::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    if (mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown())
        return false;

    if (key.isKeyCode(juce::KeyPress::returnKey) || key.isKeyCode(juce::KeyPress::spaceKey))
    {
        const auto* focused = juce::Component::getCurrentlyFocusedComponent();
        AlineButton* button = getDefaultButton();
        for (auto* candidate : {okButton.get(), cancelButton.get()})
            if (focused == candidate)
                button = candidate;
        return pressWithKey(button, key.getKeyCode());
    }
    if (key.isKeyCode(juce::KeyPress::escapeKey))
        return pressWithKey(escapeButton(), key.getKeyCode());
    if (updateState == stateLanguage && languageBox->isVisible())
    {
        if (key.isKeyCode(juce::KeyPress::upKey))
        {
            stepLanguage(-1);
            return true;
        }
        if (key.isKeyCode(juce::KeyPress::downKey))
        {
            stepLanguage(1);
            return true;
        }
    }
    return false;
}

void MainComponent::closeProgram()
{
    std::memset(replyBuffer, 0, sizeof replyBuffer);
    replyEvent.signal();
    stopThread(-1);
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainComponent::deviceRemoved()
{
    deviceVersion = -1;
    if (updating())
    {
        std::memset(replyBuffer, 0, sizeof replyBuffer);
        controllerChanged = true;
        replyEvent.signal();
        return;
    }
    const juce::ScopedLock lock(stateLock);
    pendingState = stateNotRecognized;
    triggerAsyncUpdate();
}

void MainComponent::deviceArrived()
{
    deviceVersion = hidCtrl->firmwareVersion;
    if (updating())
    {
        std::memset(replyBuffer, 0, sizeof replyBuffer);
        controllerChanged = true;
        replyEvent.signal();
        return;
    }
    const juce::ScopedLock lock(stateLock);
    pendingState = stateReady;
    triggerAsyncUpdate();
}

void MainComponent::reportReceived()
{
    const int n = std::min(hidCtrl->reportLength, static_cast<int>(sizeof replyBuffer));
    if (n > 0)
        std::memcpy(replyBuffer, hidCtrl->report, static_cast<std::size_t>(n));
    if (updating())
        replyEvent.signal();
}

juce::String MainComponent::formatUtf8(const char* utf8, ...)
{
    va_list args;
    va_start(args, utf8);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, utf8, copy);
    va_end(copy);
    juce::String result;
    if (needed >= 0)
    {
        std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), utf8, args);
        result = juce::String::fromUTF8(buffer.data(), needed);
    }
    va_end(args);
    return result;
}

juce::String MainComponent::model() const
{
    return text(1 + modelIndex);
}

juce::Font MainComponent::screenFont(int style) const
{
    return juce::Font(currentFontName, textHeight, style);
}

void MainComponent::addFittedBlock(const juce::String& blockText, int style, int x, float y,
                                   int width)
{
    const float boxHeight = static_cast<float>(getHeight()) - y;
    const int maxLines = static_cast<int>(boxHeight / textHeight);
    const int first = textLayout.getNumGlyphs();
    textLayout.addFittedText(screenFont(style), blockText, static_cast<float>(x), y,
                             static_cast<float>(width), boxHeight, juce::Justification::topLeft,
                             maxLines, minimumHorizontalScale);
    textBlocks.push_back({blockText,
                          {static_cast<float>(x), y, static_cast<float>(width), boxHeight},
                          maxLines,
                          first,
                          textLayout.getNumGlyphs() - first});
}

void MainComponent::addFixedBlock(const juce::String& blockText, int style, int x, float y,
                                  int width, int lines)
{
    const float boxHeight = static_cast<float>(lines * fixedLineHeight);
    const int first = textLayout.getNumGlyphs();
    textLayout.addFittedText(screenFont(style), blockText, static_cast<float>(x), y,
                             static_cast<float>(width), boxHeight, juce::Justification::topLeft,
                             lines, minimumHorizontalScale);
    textBlocks.push_back({blockText,
                          {static_cast<float>(x), y, static_cast<float>(width), boxHeight},
                          lines,
                          first,
                          textLayout.getNumGlyphs() - first});
}

float MainComponent::textBottom() const
{
    const int count = textLayout.getNumGlyphs();
    if (count == 0)
        return 0.0f;
    return textLayout.getBoundingBox(count - 1, 1, true).getBottom();
}

void MainComponent::layoutRecoveryText(int x, int y, int language, bool withHeadline)
{
    const int w = getWidth() - (x + 15);
    const juce::String modelName = model();
    const char* name = modelName.toRawUTF8();
    float top = static_cast<float>(y);
    if (withHeadline)
        addFixedBlock(formatText(text(20), name), juce::Font::bold, x, top, w, 1);
    top += 16.0f;

    const bool cjk = language == 8 || language == 9 || language == 10;
    const int lines1 = cjk ? 1 : 2;
    addFixedBlock(formatText(text(21), name), juce::Font::plain, x, top, w, lines1);
    top += static_cast<float>(lines1 * 13 + 3);

    juce::String step2;
    int lines2 = 3;
    if (language >= 8 && language <= 11)
    {
        step2 = formatText(text(22), shiftButton, syncButton, name);
        lines2 = 2;
    }
    else
    {
        step2 = formatText(text(22), name, shiftButton, syncButton);
        lines2 = (language == 1 || language == 2 || language == 4 || language == 6) ? 4 : 3;
    }
    addFixedBlock(step2, juce::Font::plain, x, top, w, lines2);
    top += static_cast<float>(lines2 * 13 + 3);

    addFixedBlock(text(23), juce::Font::plain, x, top, w, 1);
}

void MainComponent::layoutModeHint(int x, int y, int language)
{
    const int w = getWidth() - (x + 20);
    const juce::String modelName = model();
    const char* name = modelName.toRawUTF8();
    juce::String hint;
    int lines = 3;
    if (language >= 8 && language <= 11)
    {
        hint = formatText(text(24), shiftButton, syncButton, name);
        lines = language <= 9 ? 1 : 2;
    }
    else
    {
        hint = formatText(text(24), name, shiftButton, syncButton);
        lines = language == 0 ? 2 : 3;
    }
    addFixedBlock(hint, juce::Font::plain, x, static_cast<float>(y), w, lines);
}

void MainComponent::layoutScreenText()
{
    const int w = getWidth();
    const int state = updateState;
    const int language = currentLanguage();
    const juce::String modelName = model();
    const char* name = modelName.toRawUTF8();

    if (state != stateLanguage && modelIndex == 0)
    {
        addFittedBlock(text(10), juce::Font::plain, 105, 20.0f, w - 125);
        return;
    }
    switch (state)
    {
    case stateLanguage:
        addFittedBlock(text(8) + "\n\n", juce::Font::bold, 20, 20.0f, w - 40);
        addFittedBlock(text(9), juce::Font::plain, 40, textBottom(), w - 60);
        break;
    case stateNotRecognized:
        layoutRecoveryText(105, 20, language, true);
        break;
    case stateReady:
        addFittedBlock(formatText(text(12), name) + "\n\n", juce::Font::bold, 20, 20.0f, w - 40);
        layoutModeHint(40, language == 6 ? 51 : 36, language);
        addFittedBlock(formatText(text(13), deviceVersion / 100, deviceVersion % 100) + "\n" +
                           formatText(text(14), packageVersion / 100, packageVersion % 100),
                       juce::Font::plain, 60, textBottom() + 5.0f, w - 60);
        break;
    case stateUpdating:
        addFittedBlock(formatText(text(15), name) + "\n\n", juce::Font::bold, 20, 20.0f, w - 40);
        addFittedBlock(text(16), juce::Font::plain, 40, textBottom(), w - 60);
        break;
    case stateComplete:
        addFittedBlock(formatText(text(17), name), juce::Font::plain, 20, 20.0f, w - 40);
        break;
    case stateFailed:
    {
        const int code = errorCode;
        if (code == 4 || code == 8 || code == 9)
        {
            addFittedBlock(text(18) + formatText(" ( %d )", code), juce::Font::plain, 105, 20.0f,
                           w - 125);
            layoutRecoveryText(105, 20, language, false);
        }
        else
        {
            addFittedBlock(text(18) + formatText(" ( %d )", code) + "\n" + text(19),
                           juce::Font::plain, 105, 20.0f, w - 125);
        }
        break;
    }
    default:
        break;
    }
}

void MainComponent::layoutButtons(const juce::String& fontName)
{
    const int w = getWidth();
    const int h = getHeight();
    const int state = updateState;
    okButton->setFontName(fontName);
    cancelButton->setFontName(fontName);

    auto place = [&](AlineButton& button, bool visible, int captionIndex, int x)
    {
        button.setVisible(visible);
        if (!visible)
            return;
        button.setCaption(text(captionIndex));
        button.setBounds(x, h - 40, 100, 20);
    };

    if (state != stateLanguage && modelIndex == 0)
    {
        place(*okButton, false, 0, 0);
        place(*cancelButton, true, 4, w - 120);
        return;
    }
    switch (state)
    {
    case stateLanguage:
        place(*okButton, true, 4, w - 120);
        place(*cancelButton, true, 6, w - 230);
        break;
    case stateNotRecognized:
        place(*okButton, false, 0, 0);
        place(*cancelButton, true, 7, w - 120);
        break;
    case stateReady:
        place(*okButton, true, 5, w - 120);
        place(*cancelButton, true, 7, w - 230);
        break;
    case stateUpdating:
        place(*okButton, false, 0, 0);
        place(*cancelButton, false, 0, 0);
        break;
    case stateComplete:
    case stateFailed:
        place(*okButton, false, 0, 0);
        place(*cancelButton, true, 4, w - 120);
        break;
    default:
        break;
    }
}

void MainComponent::refreshScreen()
{
    // The packs' Windows name cannot tell the two Chinese faces apart.
    const TxtLoader* loader = TxtLoader::getInstance();
    currentFontName =
        tav::fonts::screenFontName(loader->currentLanguage, loader->getCurrentFontName());
    juce::Font::setFallbackFontName(currentFontName);
    if (auto* parent = getParentComponent())
        parent->setName(text(3));

    textLayout.clear();
    textBlocks.clear();
    layoutScreenText();

    const int state = updateState;
    if (state == stateLanguage)
    {
        languageBox->setVisible(true);
        languageBox->setSelectedId(currentLanguage() + 1, juce::dontSendNotification);
        languageBox->resized();
    }
    else
    {
        languageBox->setVisible(false);
    }
    hidProgressBar->setVisible(state == stateUpdating);
    lcdProgressBar->setVisible(state == stateUpdating);

    layoutButtons(currentFontName);
    repaint();
}

void MainComponent::validateUpdateFiles()
{
    int packageVersionRead = -1;
    int imageVersion = -1;
    const int hidResult =
        loadHidPackage(tav::kPackageFileName, tav::kModelName, packageVersionRead);
    const int imageResult = loadLcdImage(tav::kImageFileName, imageVersion);
    if (tav::validatePair(packageVersionRead, hidResult, imageVersion, imageResult))
    {
        modelIndex = 1;
        packageVersion = packageVersionRead;
        checkedImageVersion = imageVersion;
        hidPayloadSize = hidResult;
    }
    else
    {
        modelIndex = 0;
        packageVersion = -1;
        checkedImageVersion = -1;
        hidPayloadSize = 0;
        packageBytes.reset();
        imageBytes.reset();
    }
}

MainComponent::ReadResult MainComponent::readBesideProgram(const char* fileName,
                                                           juce::MemoryBlock& out)
{
    const auto file = updateFileDirectory().getChildFile(fileName);
    if (!file.existsAsFile())
        return ReadResult::cannotOpen;
    std::unique_ptr<juce::FileInputStream> in(file.createInputStream());
    if (in == nullptr || in->failedToOpen())
        return ReadResult::cannotOpen;
    const auto length = in->getTotalLength();
    // The loaders report sizes as int; a larger file cannot be described.
    if (length < 0 || length > std::numeric_limits<int>::max())
        return ReadResult::cannotRead;
    try
    {
        out.setSize(static_cast<size_t>(length));
    }
    catch (const std::bad_alloc&)
    {
        return ReadResult::cannotRead;
    }
    if (in->read(out.getData(), static_cast<int>(length)) != length)
        return ReadResult::cannotRead;
    return ReadResult::ok;
}

int MainComponent::loadHidPackage(const char* fileName, const char* modelName, int& version)
{
    version = -1;
    packageBytes.reset();
    juce::MemoryBlock data;
    switch (readBesideProgram(fileName, data))
    {
    case ReadResult::cannotOpen:
        return -1;
    case ReadResult::cannotRead:
        return 0;
    case ReadResult::ok:
        break;
    }
    const int result =
        tav::checkHidPackage(static_cast<const std::uint8_t*>(data.getData()), data.getSize(),
                             modelName, version, {recordId, recordUpdate, recordSize, recordCrc});
    if (result > 0)
        packageBytes.swapWith(data);
    return result;
}

int MainComponent::loadLcdImage(const char* fileName, int& version)
{
    version = -1;
    imageBytes.reset();
    juce::MemoryBlock data;
    if (readBesideProgram(fileName, data) != ReadResult::ok)
        return 0;
    const int result = tav::checkLcdImage(static_cast<const std::uint8_t*>(data.getData()),
                                          data.getSize(), version, crcTable, crcTableReady);
    if (result > 0)
        imageBytes.swapWith(data);
    return result;
}

std::uint16_t MainComponent::crc16(const std::uint8_t* data, std::size_t length)
{
    return tav::crc16(data, length);
}

std::uint32_t MainComponent::crc32(const std::uint8_t* data, std::size_t length)
{
    return tav::crc32(data, length, crcTable, crcTableReady);
}

int MainComponent::hexDigitValue(char c)
{
    return tav::hexDigitValue(c);
}
