#pragma once

#include "hid/HidHandler.h"
#include "updater/UpdateAttempt.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class AlineButton;
namespace tav::ui
{
class MirroredProgressBar;
class ProgressPoller;
} // namespace tav::ui
namespace tav::update
{
class HidReplyLink;
class HidUpdate;
} // namespace tav::update
class HidCtrl;
class LangLookAndFeel;
class ProgressLookAndFeel;

// The updater's only screen and its controller: it owns the widgets, the
// update state that selects what is shown, the HID client and the update
// attempt (tav::update::HidUpdate), whose threads run the procedure. It hands
// the client's replies to the attempt and shows what the attempt reports.
// Everything but the calls named as such runs on the message thread; the
// attempt changes the screen only through pendingState and the asynchronous
// refresh.
class MainComponent final : public juce::Component,
                            public juce::AsyncUpdater,
                            public HidHandler,
                            public tav::update::AttemptListener,
                            public juce::ComboBox::Listener,
                            public juce::Button::Listener
{
public:
    static constexpr int recordCount = 11;
    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

    // Update states.
    enum
    {
        stateLanguage = 0,
        stateNotRecognized = 1,
        stateReady = 2,
        stateUpdating = 3,
        stateComplete = 4,
        stateFailed = 5
    };

    MainComponent();
    ~MainComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void handleAsyncUpdate() override;
    void deviceRemoved() override;
    void deviceArrived() override;
    void reportReceived() override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void buttonClicked(juce::Button* button) override;

    // The keyboard: Return and space press the focused button (the screen's
    // default one unless Tab moved the focus), Escape presses Cancel or Close
    // where that button shows, Up and Down change the language on the
    // language screen. Tab and Shift+Tab are left to the framework, which
    // moves the focus between the visible buttons.
    bool keyPressed(const juce::KeyPress& key) override;
    bool keyStateChanged(bool isKeyDown) override;
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;

    // The button that Return presses when the screen shows, and that has the
    // focus then: OK, Start, the final OK, or Close when it is the only one.
    // Null while updating.
    AlineButton* getDefaultButton() const;

    void setState(int newState);
    void refreshScreen();
    void closeProgram();

    // The update attempt and its parts, forwarded to the procedure
    // (tav::update::HidUpdate and LcdTransfer). run() runs one attempt on
    // the calling thread; Start runs it on the attempt's own thread.
    void run();
    int runHidUpdate();
    void buildRecordTable(std::uint8_t* destination) const;
    int checkDeviceNetwork();
    int waitForDeviceNetwork(); // on the LcdUpdate thread
    int runLcdUpdate();         // on the LcdUpdate thread
    // Waits up to timeoutMs (negative: without limit) for the attempt's
    // thread to end, attempt log written; true when it has.
    bool waitForThreadToExit(int timeoutMs);
    // True while the attempt's thread runs.
    bool isThreadRunning() const;

    // Requests to end the program (a signal, on the message thread): whether
    // an attempt runs now; the attempt given up through its stop request
    // without waiting for it (it still sends the finish report and writes
    // its line); and what to do once the attempt is over, on the message
    // thread when its final screen shows (called at once when none runs).
    bool attemptRunning() const { return updating(); }
    void giveUpAttempt();
    void whenAttemptOver(std::function<void()> then);

    // Hand-overs from the worker threads; each acts only while updating.
    void signalHidDone();
    void lcdFinished(int result);
    void listenReport(int value);

    // The attempt's course, on its thread.
    void attemptStarted() override;
    void attemptEnded(tav::update::AttemptResult result) override;

    // Time limits, pause lengths and network settings of an attempt, taken
    // when the screen is made.
    using Settings = tav::update::Settings;
    static void setSettingsForTesting(const Settings& settings);

    // Update-file loaders; both look the file up beside the running program.
    int loadHidPackage(const char* fileName, const char* modelName, int& version);
    int loadLcdImage(const char* fileName, int& version);
    static std::uint16_t crc16(const std::uint8_t* data, std::size_t length);
    std::uint32_t crc32(const std::uint8_t* data, std::size_t length);
    static int hexDigitValue(char c);

    // printf-style formatting of the text's UTF-8 form; the arguments are
    // ints and UTF-8 strings (const char*).
    template <typename... Args>
    static juce::String formatText(const juce::String& format, Args... args)
    {
        return formatUtf8(format.toRawUTF8(), args...);
    }
    static juce::String formatUtf8(const char* format, ...);

    int getModelIndex() const { return modelIndex; }
    int getPackageVersion() const { return packageVersion; }
    int getHidPayloadSize() const { return hidPayloadSize; }
    int getUpdateState() const { return updateState; }
    int getDeviceVersion() const { return deviceVersion; }
    tav::update::UpdateError getErrorCode() const;
    double getHidProgress() const;
    double getLcdProgress() const;
    const juce::GlyphArrangement& getTextLayout() const { return textLayout; }

    // One block of the screen's text as the last refresh laid it out: what
    // was asked for and which glyphs of the layout it became. Kept so that
    // a glance in a debugger (or a test) shows why a text sits where it does.
    struct TextBlock
    {
        juce::String text;
        juce::Rectangle<float> box;
        int maxLines = 0;
        int style = 0; // juce::Font style flags
        int firstGlyph = 0;
        int glyphCount = 0;
    };
    const std::vector<TextBlock>& getTextBlocks() const { return textBlocks; }
    // The font a block of that style was laid out in, before any squeeze.
    juce::Font getScreenFont(int style) const { return screenFont(style); }
    juce::ComboBox& getLanguageBox() const { return *languageBox; }
    AlineButton& getOkButton() const { return *okButton; }
    AlineButton& getCancelButton() const { return *cancelButton; }
    tav::ui::MirroredProgressBar& getHidProgressBar() const { return *hidProgressBar; }
    tav::ui::MirroredProgressBar& getLcdProgressBar() const { return *lcdProgressBar; }
    HidCtrl& getHidCtrl() const { return *hidCtrl; }

    static const juce::Colour backgroundColour;

    // Where the update files are looked up: beside the running program.
    // Tests that host the component in-process point it elsewhere; an empty
    // file restores the default.
    static void setUpdateFileDirectoryForTesting(const juce::File& directory);

private:
    enum class ReadResult
    {
        // missing, not a regular file, or not the user's to hand over (platform/UserFile.h)
        cannotOpen,
        cannotRead, // too large for the loaders' int results, no memory, or a short read
        ok
    };
    // Reads a file that lies beside the running program into memory whole.
    static ReadResult readBesideProgram(const char* fileName, juce::MemoryBlock& out);
    void makeButtons();
    void validateUpdateFiles();
    // What the attempt sends: views of the checked files.
    void describeCheckedFiles();
    void postState(int state);
    // Wakes and stops a running attempt; returns once its thread has ended.
    void stopAttempt();
    // Whether the failed screen adds the recovery steps for this error: a
    // cause the user can remedy at the controller, its cable or its network.
    static bool showsRecoverySteps(tav::update::UpdateError error, bool controllerChanged);

    // Text blocks of the screen.
    void addFittedBlock(const juce::String& text, int style, int x, float y, int width);
    void addFixedBlock(const juce::String& text, int style, int x, float y, int width, int lines);
    float textBottom() const;
    void layoutRecoveryText(int x, int y, int language, bool withHeadline);
    void layoutModeHint(int x, int y, int language);
    void layoutFailedText(int language);
    void layoutScreenText();
    void layoutButtons(const juce::String& fontName);
    juce::String model() const;
    juce::Font screenFont(int style) const;

    // Says once, on stderr and in the attempt log, which controller node
    // this user may not open and what to do (updater/AccessNotice.h).
    void tellDeniedNodes();
    // Says once, likewise, that another updater holds the controller.
    void tellInUse();
    // While another updater holds the controller, the device library does
    // not run for this window, so no arrival would ever tell it that the
    // controller is free: it asks again every few seconds, and only then.
    void recheckInUse();
    static constexpr int inUseRecheckMs = 2000;

    // Keyboard and focus.
    using Clock = std::chrono::steady_clock;
    // A new screen: presses carried over from the old one are held off, and
    // the focus moves to the new default button.
    void screenChanged();
    AlineButton* escapeButton() const;
    // Gives the default button the focus while the window has it; otherwise
    // the window gets it as soon as it is activated.
    void focusDefaultButton();
    void windowFocusChanged(juce::Component* focused);
    bool pressWithKey(AlineButton* button, int keyCode);
    // When the key went down: a key repeat began with the first press.
    Clock::time_point keyDownSince(int keyCode);
    void forgetReleasedKeys();
    void stepLanguage(int step);

    // A key of those that press buttons and whether it is down: the framework
    // reports key repeats as presses and drops the releases in between.
    struct HeldKey
    {
        int keyCode;
        bool down;
        Clock::time_point since;
    };
    std::array<HeldKey, 3> heldKeys{{{juce::KeyPress::returnKey, false, {}},
                                     {juce::KeyPress::spaceKey, false, {}},
                                     {juce::KeyPress::escapeKey, false, {}}}};
    // Set when the screen changed while the window did not have the focus.
    bool defaultFocusOwed = true;

    // Tells the screen where the desktop's keyboard focus went: a window that
    // is activated gives the focus to itself, not to a button of its content.
    class FocusWatch final : public juce::FocusChangeListener
    {
    public:
        explicit FocusWatch(MainComponent& screen);
        ~FocusWatch() override;
        void globalFocusChanged(juce::Component* focused) override;

    private:
        MainComponent& screen;
    };

    // Drives recheckInUse while another updater holds the controller.
    class InUseRecheck final : public juce::Timer
    {
    public:
        explicit InUseRecheck(MainComponent& owner) : screen(owner) {}
        void timerCallback() override { screen.recheckInUse(); }

    private:
        MainComponent& screen;
    };

    juce::String currentFontName;
    juce::GlyphArrangement textLayout;
    std::vector<TextBlock> textBlocks;
    std::unique_ptr<LangLookAndFeel> langLookAndFeel;
    std::unique_ptr<juce::ComboBox> languageBox;
    std::unique_ptr<ProgressLookAndFeel> progressLookAndFeel;
    // The reply channel and the attempt come before the widgets that show
    // its progress, and go after them.
    std::unique_ptr<tav::update::HidReplyLink> replyLink;
    std::unique_ptr<tav::update::HidUpdate> attempt;
    // The bars mirror the attempt's progress values on the message thread,
    // read for both by one poller, which outlives them.
    std::unique_ptr<tav::ui::ProgressPoller> progressPoller;
    std::unique_ptr<tav::ui::MirroredProgressBar> hidProgressBar;
    std::unique_ptr<AlineButton> okButton;
    std::unique_ptr<AlineButton> cancelButton;
    juce::CriticalSection stateLock;

    std::uint32_t crcTable[256] = {};
    int crcTableReady = 0;
    int packageVersion = -1;
    std::uint16_t recordId[recordCount] = {};
    std::uint32_t recordSize[recordCount] = {};
    std::uint16_t recordCrc[recordCount] = {};
    std::uint8_t recordUpdate[recordCount] = {};
    int modelIndex = 0;
    int hidPayloadSize = 0;
    // The update files as they were when they passed their checks. An
    // attempt sends these bytes and never reads the files again, so a file
    // that changes on disk after the check cannot reach the controller.
    juce::MemoryBlock packageBytes;
    juce::MemoryBlock imageBytes;
    // The attempt's view of the above; set once, when the files are checked.
    tav::update::CheckedFiles checkedFiles;

    std::unique_ptr<tav::ui::MirroredProgressBar> lcdProgressBar;

    // True from the first step of an attempt to its last, or while the
    // screen shows the updating state. The screen reaches that state only at
    // its next asynchronous refresh, so the device events ask the attempt
    // too: a removal that comes before that refresh must not be lost.
    bool updating() const;

    // Read by the update worker at Start for the attempt log.
    std::atomic<int> deviceVersion{-1};
    // Written on the message thread only; the device events read it.
    std::atomic<int> updateState{stateLanguage};
    // Run once the attempt is over (whenAttemptOver), on the message thread.
    std::function<void()> afterAttempt;
    int pendingState = -1;
    std::unique_ptr<HidCtrl> hidCtrl;
    // Stops before the client it reopens goes.
    std::unique_ptr<InUseRecheck> inUseRecheck;

    // The image version of the pair that passed its checks, -1 otherwise.
    int checkedImageVersion = -1;
    // Focus news come from the message loop, never while the screen is torn
    // down; the watch unregisters itself when it goes.
    std::unique_ptr<FocusWatch> focusWatch;

    friend struct MainComponentTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
