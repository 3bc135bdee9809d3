#include "updater/MainComponent.h"

#include "hid/HidCtrl.h"
#include "hid/HidUtil.h"
#include "platform/UserFile.h"
#include "ui/AlineButton.h"
#include "ui/ImageLoader.h"
#include "ui/LangLookAndFeel.h"
#include "ui/MirroredProgressBar.h"
#include "ui/PickReportingComboBox.h"
#include "ui/ProgressLookAndFeel.h"
#include "ui/ScreenFonts.h"
#include "ui/TxtLoader.h"
#include "updater/AccessNotice.h"
#include "updater/HidReplyLink.h"
#include "updater/HidUpdate.h"
#include "updater/UpdateFiles.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace
{
juce::File updateFileDirectoryOverride;
// The settings the next screen's attempt takes.
MainComponent::Settings activeSettings;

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

namespace msg = tav::lang::msg;
namespace languages = tav::lang::language;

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

MainComponent::MainComponent()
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
    // Reports go out through the HID client; its replies come back on this
    // thread (reportReceived).
    replyLink = std::make_unique<tav::update::HidReplyLink>(
        [this](const std::uint8_t* report, int size) { hidCtrl->sendReport(report, size); });
    attempt =
        std::make_unique<tav::update::HidUpdate>(activeSettings, checkedFiles, *replyLink, *this);
    progressPoller = std::make_unique<tav::ui::ProgressPoller>();
    hidProgressBar = std::make_unique<tav::ui::MirroredProgressBar>(attempt->state().hidProgress,
                                                                    *progressPoller);
    lcdProgressBar = std::make_unique<tav::ui::MirroredProgressBar>(attempt->state().lcdProgress,
                                                                    *progressPoller);
    for (auto* bar : {hidProgressBar.get(), lcdProgressBar.get()})
    {
        addAndMakeVisible(*bar);
        bar->setLookAndFeel(progressLookAndFeel.get());
        bar->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(61, 61, 61));
        bar->setColour(juce::ProgressBar::backgroundColourId, juce::Colour(8, 8, 8));
    }

    makeButtons();
    focusWatch = std::make_unique<FocusWatch>(*this);

    validateUpdateFiles();

    hidCtrl = std::make_unique<HidCtrl>();
    hidCtrl->open(this, modelIndex);
    tellDeniedNodes();
    tellInUse();
    inUseRecheck = std::make_unique<InUseRecheck>(*this);
    // The update-file error screen is final: nothing to offer there.
    if (hidCtrl->inUseElsewhere && modelIndex != 0)
        inUseRecheck->startTimer(inUseRecheckMs);

    setSize(screenWidth, screenHeight);
}

void MainComponent::makeButtons()
{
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
}

MainComponent::~MainComponent()
{
    // Normally closeProgram() has stopped the worker; a window torn down any
    // other way must not leave it running against freed members.
    stopAttempt();
    cancelPendingUpdate();

    languageBox.reset();
    hidProgressBar.reset();
    lcdProgressBar.reset();
    progressPoller.reset();
    okButton.reset();
    cancelButton.reset();
    langLookAndFeel.reset();
    progressLookAndFeel.reset();
    inUseRecheck.reset();
    if (hidCtrl != nullptr)
        hidCtrl->close();
    hidCtrl.reset();
    // The client raises no more events: the attempt (whose destructor stops
    // the display unit's threads) and its reply channel can go.
    attempt.reset();
    replyLink.reset();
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

void MainComponent::setSettingsForTesting(const Settings& settings)
{
    activeSettings = settings;
}

void MainComponent::postState(int state)
{
    const juce::ScopedLock lock(stateLock);
    pendingState = state;
    triggerAsyncUpdate();
}

void MainComponent::attemptStarted()
{
    postState(stateUpdating);
}

void MainComponent::attemptEnded(tav::update::AttemptResult result)
{
    postState(result == tav::update::AttemptResult::complete ? stateComplete : stateFailed);
}

bool MainComponent::updating() const
{
    return attempt->state().attemptRunning || updateState == stateUpdating;
}

tav::update::UpdateError MainComponent::getErrorCode() const
{
    return attempt->state().errors.get();
}

double MainComponent::getHidProgress() const
{
    return attempt->state().hidProgress;
}

double MainComponent::getLcdProgress() const
{
    return attempt->state().lcdProgress;
}

void MainComponent::run()
{
    attempt->runAttempt();
}

bool MainComponent::waitForThreadToExit(int timeoutMs)
{
    return attempt->waitForThreadToExit(timeoutMs);
}

bool MainComponent::isThreadRunning() const
{
    return attempt->isThreadRunning();
}

int MainComponent::runHidUpdate()
{
    return tav::update::code(attempt->runHidUpdate());
}

void MainComponent::buildRecordTable(std::uint8_t* destination) const
{
    tav::update::buildRecordTable(checkedFiles.records, destination);
}

int MainComponent::checkDeviceNetwork()
{
    return attempt->checkDeviceNetwork();
}

int MainComponent::waitForDeviceNetwork()
{
    return attempt->lcdTransfer().waitForDeviceNetwork();
}

int MainComponent::runLcdUpdate()
{
    return attempt->lcdTransfer().runLcdUpdate();
}

void MainComponent::signalHidDone()
{
    attempt->signalHidDone();
}

void MainComponent::lcdFinished(int result)
{
    attempt->lcdTransfer().lcdFinished(result);
}

void MainComponent::listenReport(int value)
{
    attempt->lcdTransfer().listenReport(value);
}

void MainComponent::stopAttempt()
{
    // A wait for a reply ends at once; the attempt then stops at its next
    // check.
    replyLink->wake();
    attempt->stopThread(-1);
}

void MainComponent::giveUpAttempt()
{
    // The stop request, then the wake-up of a wait for a reply: the attempt
    // stops at its next check and still tells the controller that the
    // records are over.
    attempt->signalThreadShouldExit();
    replyLink->wake();
}

void MainComponent::whenAttemptOver(std::function<void()> then)
{
    // A final screen that shows already means the attempt is over but for
    // its line, which the window's end waits for.
    const int state = updateState;
    if (!updating() || state == stateComplete || state == stateFailed)
    {
        if (then)
            then();
        return;
    }
    afterAttempt = std::move(then);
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
    if ((newState == stateComplete || newState == stateFailed) && afterAttempt)
    {
        // The final screen shows; the attempt's thread writes its line and
        // ends, and the window's end waits for that (stopAttempt).
        auto then = std::move(afterAttempt);
        afterAttempt = nullptr;
        then();
    }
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
        // The ready screen offers Start: only for a controller this user can
        // open for reading and writing, or the attempt could only time out.
        hidCtrl->checkAccess();
        tellDeniedNodes();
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
        const HidUtil* util = hidCtrl->util;
        replyLink->beginAttempt();
        attempt->setStartFacts(util != nullptr ? util->getHidNumber() : -1, deviceVersion);
        attempt->startThread();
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
    stopAttempt();
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainComponent::tellDeniedNodes()
{
    tav::update::tellDeniedNodes("TAV-MOLUpdate", hidCtrl->deniedNodes);
}

void MainComponent::tellInUse()
{
    tav::update::tellControllerInUse("TAV-MOLUpdate", hidCtrl->inUseElsewhere);
}

void MainComponent::recheckInUse()
{
    if (hidCtrl == nullptr || !hidCtrl->inUseElsewhere || updating())
    {
        inUseRecheck->stopTimer();
        return;
    }
    // A new start of the client is the library's own test, the one that
    // refused: the named lock and the claim, nothing else.
    hidCtrl->close();
    hidCtrl->open(this, modelIndex);
    tellDeniedNodes();
    tellInUse();
    if (hidCtrl->inUseElsewhere)
        return;
    inUseRecheck->stopTimer();
    // open() takes a controller that is there into use without an event;
    // the screen hears of it as of an arrival.
    if (hidCtrl->state != 0)
        deviceArrived();
}

void MainComponent::deviceRemoved()
{
    deviceVersion = -1;
    tellDeniedNodes();
    if (updating())
    {
        replyLink->controllerChanged();
        return;
    }
    const juce::ScopedLock lock(stateLock);
    pendingState = stateNotRecognized;
    triggerAsyncUpdate();
}

void MainComponent::deviceArrived()
{
    deviceVersion = hidCtrl->firmwareVersion;
    tellDeniedNodes();
    if (updating())
    {
        replyLink->controllerChanged();
        return;
    }
    const juce::ScopedLock lock(stateLock);
    pendingState = stateReady;
    triggerAsyncUpdate();
}

void MainComponent::reportReceived()
{
    replyLink->replyArrived(hidCtrl->report, hidCtrl->reportLength, updating());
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
    return text(msg::modelUnknown + modelIndex);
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
                          style,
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
                          style,
                          first,
                          textLayout.getNumGlyphs() - first});
}

float MainComponent::textBottom() const
{
    const int count = textLayout.getNumGlyphs();
    if (count == 0)
        return 0.0f;
    // The glyph's own bottom, not its box's: a line break's glyph may have no
    // width (the Windows fonts give it none), and the box of a glyph without
    // width is empty.
    return (textLayout.end() - 1)->getBottom();
}

void MainComponent::layoutRecoveryText(int x, int y, int language, bool withHeadline)
{
    const int w = getWidth() - (x + 15);
    const juce::String modelName = model();
    const char* name = modelName.toRawUTF8();
    float top = static_cast<float>(y);
    if (withHeadline)
        addFixedBlock(formatText(text(msg::notRecognized), name), juce::Font::bold, x, top, w, 1);
    top += 16.0f;

    // Chinese and Korean fit step 1 on one line.
    const bool oneLine = tav::lang::isChinese(language) || language == languages::korean;
    const int lines1 = oneLine ? 1 : 2;
    addFixedBlock(formatText(text(msg::recoveryStep1), name), juce::Font::plain, x, top, w, lines1);
    top += static_cast<float>(lines1 * 13 + 3);

    juce::String step2;
    int lines2 = 3;
    if (tav::lang::isCjk(language))
    {
        step2 = formatText(text(msg::recoveryStep2), shiftButton, syncButton, name);
        lines2 = 2;
    }
    else
    {
        step2 = formatText(text(msg::recoveryStep2), name, shiftButton, syncButton);
        lines2 = (language == languages::french || language == languages::german ||
                  language == languages::italian || language == languages::russian)
                     ? 4
                     : 3;
    }
    addFixedBlock(step2, juce::Font::plain, x, top, w, lines2);
    top += static_cast<float>(lines2 * 13 + 3);

    addFixedBlock(text(msg::recoveryStep3), juce::Font::plain, x, top, w, 1);
}

void MainComponent::layoutModeHint(int x, int y, int language)
{
    const int w = getWidth() - (x + 20);
    const juce::String modelName = model();
    const char* name = modelName.toRawUTF8();
    juce::String hint;
    int lines = 3;
    if (tav::lang::isCjk(language))
    {
        hint = formatText(text(msg::updateModeHint), shiftButton, syncButton, name);
        lines = tav::lang::isChinese(language) ? 1 : 2;
    }
    else
    {
        hint = formatText(text(msg::updateModeHint), name, shiftButton, syncButton);
        lines = language == languages::english ? 2 : 3;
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
        addFittedBlock(text(msg::updateFileError), juce::Font::plain, 105, 20.0f, w - 125);
        return;
    }
    switch (state)
    {
    case stateLanguage:
        addFittedBlock(text(msg::languageHeading) + "\n\n", juce::Font::bold, 20, 20.0f, w - 40);
        addFittedBlock(text(msg::languagePrompt), juce::Font::plain, 40, textBottom(), w - 60);
        break;
    case stateNotRecognized:
        layoutRecoveryText(105, 20, language, true);
        break;
    case stateReady:
        addFittedBlock(formatText(text(msg::readyHeading), name) + "\n\n", juce::Font::bold, 20,
                       20.0f, w - 40);
        layoutModeHint(40, language == languages::russian ? 51 : 36, language);
        addFittedBlock(
            formatText(text(msg::currentVersion), deviceVersion / 100, deviceVersion % 100) + "\n" +
                formatText(text(msg::updateVersion), packageVersion / 100, packageVersion % 100),
            juce::Font::plain, 60, textBottom() + 5.0f, w - 60);
        break;
    case stateUpdating:
        addFittedBlock(formatText(text(msg::updatingHeading), name) + "\n\n", juce::Font::bold, 20,
                       20.0f, w - 40);
        addFittedBlock(text(msg::pleaseWait), juce::Font::plain, 40, textBottom(), w - 60);
        break;
    case stateComplete:
        addFittedBlock(formatText(text(msg::complete), name), juce::Font::plain, 20, 20.0f, w - 40);
        break;
    case stateFailed:
        layoutFailedText(language);
        break;
    default:
        break;
    }
}

void MainComponent::layoutFailedText(int language)
{
    const int w = getWidth();
    const auto error = getErrorCode();
    const int code = tav::update::code(error);
    if (showsRecoverySteps(error, attempt->state().errors.controllerChanged()))
    {
        addFittedBlock(text(msg::errorOccurred) + formatText(" ( %d )", code), juce::Font::plain,
                       105, 20.0f, w - 125);
        layoutRecoveryText(105, 20, language, false);
    }
    else
    {
        addFittedBlock(text(msg::errorOccurred) + formatText(" ( %d )", code) + "\n" +
                           text(msg::notUpdated),
                       juce::Font::plain, 105, 20.0f, w - 125);
    }
}

bool MainComponent::showsRecoverySteps(tav::update::UpdateError error, bool controllerChanged)
{
    using tav::update::UpdateError;
    // A controller pulled out (or replugged) during the attempt is shown as
    // error 6 like a wrong reply, but only the steps get it going again.
    return error == UpdateError::beginRefused || error == UpdateError::imageNotSent ||
           error == UpdateError::noDeviceNetwork ||
           (error == UpdateError::unexpectedReply && controllerChanged);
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
        place(*okButton, false, msg::empty, 0);
        place(*cancelButton, true, msg::ok, w - 120);
        return;
    }
    switch (state)
    {
    case stateLanguage:
        place(*okButton, true, msg::ok, w - 120);
        place(*cancelButton, true, msg::cancel, w - 230);
        break;
    case stateNotRecognized:
        place(*okButton, false, msg::empty, 0);
        place(*cancelButton, true, msg::close, w - 120);
        break;
    case stateReady:
        place(*okButton, true, msg::start, w - 120);
        place(*cancelButton, true, msg::close, w - 230);
        break;
    case stateUpdating:
        place(*okButton, false, msg::empty, 0);
        place(*cancelButton, false, msg::empty, 0);
        break;
    case stateComplete:
    case stateFailed:
        place(*okButton, false, msg::empty, 0);
        place(*cancelButton, true, msg::ok, w - 120);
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
        parent->setName(text(msg::windowTitle));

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
    describeCheckedFiles();
}

void MainComponent::describeCheckedFiles()
{
    auto& f = checkedFiles;
    f.usable = modelIndex == 1;
    f.packageVersion = packageVersion;
    f.imageVersion = checkedImageVersion;
    f.payloadSize = hidPayloadSize;
    f.records = {recordId, recordUpdate, recordSize, recordCrc};
    f.package = static_cast<const std::uint8_t*>(packageBytes.getData());
    f.packageSize = packageBytes.getSize();
    f.image = static_cast<const std::uint8_t*>(imageBytes.getData());
    f.imageSize = imageBytes.getSize();
}

MainComponent::ReadResult MainComponent::readBesideProgram(const char* fileName,
                                                           juce::MemoryBlock& out)
{
    namespace userfile = tav::platform::userfile;
    // Read through the platform's rule, not the framework's stream: that one
    // opens a FIFO for blocking on the message thread, before any window, and
    // takes what any user who may write the folder put there.
    std::vector<std::uint8_t> bytes;
    // The loaders report sizes as int; a larger file cannot be described.
    const auto status =
        userfile::readWhole(updateFileDirectory().getFullPathName().toStdString(), fileName,
                            static_cast<std::size_t>(std::numeric_limits<int>::max()), bytes);
    switch (status)
    {
    case userfile::ReadStatus::ok:
        break;
    case userfile::ReadStatus::tooLarge:
    case userfile::ReadStatus::cannotRead:
        return ReadResult::cannotRead;
    case userfile::ReadStatus::missing:
    case userfile::ReadStatus::notRegular:
    case userfile::ReadStatus::refused:
    case userfile::ReadStatus::cannotOpen:
        return ReadResult::cannotOpen;
    }
    try
    {
        out.replaceAll(bytes.data(), bytes.size());
    }
    catch (const std::bad_alloc&)
    {
        return ReadResult::cannotRead;
    }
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
