#pragma once

#include "hid/HidHandler.h"
#include "net/ReportReceiver.h"
#include "updater/AttemptRecord.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class AlineButton;
class LcdUpdate;
class NetListen;
namespace tav::ui
{
class MirroredProgressBar;
}
namespace tav::net
{
class NetInterrupt;
}
class HidCtrl;
class LangLookAndFeel;
class ProgressLookAndFeel;

// The updater's only screen and its controller: it owns the widgets, the
// update state that selects what is shown, the HID client and the worker
// thread that runs an update attempt. Everything but run() and the calls
// named as such runs on the message thread; workers change the screen only
// through pendingState and the asynchronous refresh.
class MainComponent final : public juce::Component,
                            public juce::AsyncUpdater,
                            public juce::Thread,
                            public HidHandler,
                            public ReportReceiver,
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
    void run() override;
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

    // The update attempt (run on this component's thread) and its parts.
    int runHidUpdate();
    void buildRecordTable(std::uint8_t* destination) const;
    int checkDeviceNetwork();
    int waitForDeviceNetwork();
    int runLcdUpdate(); // on the LcdUpdate thread

    // Hand-overs from the worker threads; each acts only while updating.
    void signalHidDone();
    void lcdFinished(int result);
    void listenReport(int value) override;

    // Time limits, pause lengths and network settings of an attempt. The
    // product uses the defaults; tests shorten the limits so that time-outs
    // can be tried without waiting minutes, and point the network side at
    // loopback.
    struct Settings
    {
        int replyTimeoutMs = 20000;
        int dataReplyTimeoutMs = 280000;
        int finishPauseMs = 100;
        int lcdResultWaits = 10;
        int lcdResultWaitMs = 1000;
        int startCheckPasses = 51;
        int startCheckPauseMs = 500;
        int networkWaitPasses = 51;
        int networkWaitPauseMs = 1000;
        int handOverAttempts = 5;
        int handOverPauseMs = 500;
        int afterHidDonePauseMs = 5000;
        int pollReportWaitMs = 500;
        int pollPauseMs = 500;
        int timedPauseMs = 500;
        // A display unit that has not reported for this long while it was
        // polled has not confirmed its update: the transfer fails.
        int displaySilenceMs = 30000;
        // Once the record phase went well, the attempt waits for the display
        // unit's result for as long as its transfer moves; this long without
        // a result and without any change of the upper bar ends it as failed.
        int lcdStallMs = 90000;
        const char* deviceAddress = nullptr;      // null: the product's
        const char* linkLocalReference = nullptr; // null: the product's
        // The PC's port for the controller's reports; null: the product's.
        // Tests on one host move it, since the emulated controller's own
        // poll port has the same number.
        const char* reportPort = nullptr;
        // Told every value the HID transfer gives the lower bar, in order.
        void (*hidProgressObserver)(double) = nullptr;
    };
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
    int getErrorCode() const { return errorCode; }
    double getHidProgress() const { return hidProgress; }
    double getLcdProgress() const { return lcdProgress; }
    const juce::GlyphArrangement& getTextLayout() const { return textLayout; }

    // One block of the screen's text as the last refresh laid it out: what
    // was asked for and which glyphs of the layout it became. Kept so that
    // a glance in a debugger (or a test) shows why a text sits where it does.
    struct TextBlock
    {
        juce::String text;
        juce::Rectangle<float> box;
        int maxLines = 0;
        int firstGlyph = 0;
        int glyphCount = 0;
    };
    const std::vector<TextBlock>& getTextBlocks() const { return textBlocks; }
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
        cannotOpen,
        cannotRead, // too large for the loaders' int results, no memory, or a short read
        ok
    };
    // Reads a file that lies beside the running program into memory whole.
    static ReadResult readBesideProgram(const char* fileName, juce::MemoryBlock& out);
    void validateUpdateFiles();

    // Stores an error code unless one is stored already; true when stored.
    bool recordError(int code);
    void postState(int state);
    enum class Reply
    {
        received,
        timedOut,
        // The controller left or came back during the attempt: whatever it
        // would answer now belongs to no conversation of ours.
        controllerChanged
    };
    // Sends the report buffer and waits for a reply. Once the controller has
    // changed during the attempt nothing more is sent.
    Reply sendAndWait(int timeoutMs);
    // Records the error a reply that did not come stands for.
    void recordMissingReply(Reply reply);
    // A pause of the LCD side; false when its thread is asked to stop.
    bool lcdPause(int ms);
    // Both end the transfer: 4 when the display unit is taken to be done,
    // 5 when it failed or the transfer was stopped.
    int runTimedFallback(double base);
    int deliverLcdImage(bool networkFound, const tav::net::NetInterrupt* interrupt);
    bool handOverAddress(const tav::net::NetInterrupt* interrupt);
    bool waitForRecordPhase();
    int followDisplayUnit(const tav::net::NetInterrupt* interrupt);
    // True when the LCD side must end now: its thread is asked to stop, or
    // the attempt it belongs to is over.
    bool lcdShouldStop() const;
    void stopListener();
    // The update thread's wait for the LCD result once the HID side returned.
    int waitForLcdResult(bool hidSucceeded);
    bool copyRecord(int k, std::int64_t offset, std::vector<std::uint8_t>& record) const;
    void setHidProgress(double value);

    // Text blocks of the screen.
    void addFittedBlock(const juce::String& text, int style, int x, float y, int width);
    void addFixedBlock(const juce::String& text, int style, int x, float y, int width, int lines);
    float textBottom() const;
    void layoutRecoveryText(int x, int y, int language, bool withHeadline);
    void layoutModeHint(int x, int y, int language);
    void layoutScreenText();
    void layoutButtons(const juce::String& fontName);
    juce::String model() const;
    juce::Font screenFont(int style) const;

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

    juce::String currentFontName;
    juce::GlyphArrangement textLayout;
    std::vector<TextBlock> textBlocks;
    std::unique_ptr<LangLookAndFeel> langLookAndFeel;
    std::unique_ptr<juce::ComboBox> languageBox;
    std::unique_ptr<ProgressLookAndFeel> progressLookAndFeel;
    // Written by the update worker; the bar copies it on the message thread.
    std::atomic<double> hidProgress{0.0};
    std::unique_ptr<tav::ui::MirroredProgressBar> hidProgressBar;
    std::unique_ptr<AlineButton> okButton;
    std::unique_ptr<AlineButton> cancelButton;
    juce::CriticalSection stateLock;
    juce::WaitableEvent replyEvent;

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

    std::atomic<double> lcdProgress{0.0};
    std::unique_ptr<tav::ui::MirroredProgressBar> lcdProgressBar;

    std::unique_ptr<LcdUpdate> lcdUpdate;
    juce::WaitableEvent lcdDoneEvent;
    juce::WaitableEvent hidDoneEvent;
    int lcdResult = 0;
    std::unique_ptr<char[]> localAddress;
    const char* deviceAddress = nullptr;
    std::unique_ptr<NetListen> netListen;
    juce::WaitableEvent listenEvent;
    int listenValue = 0;
    // Set when the attempt is over, so that the LCD side stops waiting for a
    // record phase that will never end.
    std::atomic<bool> attemptOver{false};
    // Set when the HID side has returned: a record phase that never began
    // will not signal hidDoneEvent any more.
    std::atomic<bool> hidSideOver{false};
    // Set by a removal or arrival of the controller while an attempt runs.
    std::atomic<bool> controllerChanged{false};
    // True from the first step of an attempt to its last. The screen reaches
    // the updating state only at its next asynchronous refresh, so the
    // hand-overs and the device events ask this instead: a result that comes
    // before that refresh must not be lost.
    std::atomic<bool> attemptRunning{false};
    bool updating() const { return attemptRunning || updateState == stateUpdating; }

    // Read by the update worker at Start for the attempt log.
    std::atomic<int> deviceVersion{-1};
    // Written on the message thread only; workers read it to decide whether
    // to signal.
    std::atomic<int> updateState{0};
    int pendingState = -1;
    // The first error of the attempt; the update worker and the LCD thread
    // both record errors.
    std::atomic<int> errorCode{0};
    std::unique_ptr<HidCtrl> hidCtrl;
    std::uint8_t replyBuffer[1024] = {};
    std::uint8_t reportBuffer[1024] = {};
    double chunkPercent = 0.0;

    // The user's attempt log: one line per attempt. The facts known at Start
    // are taken by the update worker, which also writes the line once the
    // final state is posted; a log that cannot be written changes nothing
    // else.
    void beginAttemptRecord();
    void writeAttemptRecord(bool completed);
    tav::AttemptRecord attemptRecord;
    double attemptStartMs = 0.0;
    // The image version of the pair that passed its checks, -1 otherwise.
    int checkedImageVersion = -1;
    // Payload bytes of data reports the controller answered (the update
    // worker counts them) and image bytes the display unit took (the LCD
    // thread); reset at Start.
    std::atomic<std::uint64_t> recordBytesSent{0};
    std::atomic<std::uint64_t> imageBytesSent{0};
    // Focus news come from the message loop, never while the screen is torn
    // down; the watch unregisters itself when it goes.
    std::unique_ptr<FocusWatch> focusWatch;

    friend struct MainComponentTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
