// The updater screen hosted in-process, with controllers presented on an
// emulated HID bus: every state's screen in every language, the state
// machine driven by device events, and the layout rules (no text cut off,
// no text over a widget or over another text). Writes a screenshot of every
// screen in every language to artifacts/screens/<language>/.

#include "hid/HidCtrl.h"
#include "hidbus/Presenter.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/ProcessScratch.h"
#include "tests/support/UiEnvironment.h"
#include "tools/common/MessagePump.h"
#include "tools/common/Process.h"
#include "ui/AlineButton.h"
#include "ui/BtnLookAndFeel.h"
#include "ui/FontSubstitution.h"
#include "ui/MirroredProgressBar.h"
#include "ui/TxtLoader.h"
#include "updater/HidUpdate.h"
#include "updater/MainComponent.h"
#include "updater/UpdateFileWriter.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

struct MainComponentTestAccess
{
    static void setErrorCode(MainComponent& screen, tav::update::UpdateError code,
                             bool controllerChanged = false)
    {
        auto& errors = screen.attempt->state().errors;
        errors.clear();
        errors.record(code, controllerChanged);
    }

    // As the attempt's workers write them.
    static void setProgress(MainComponent& screen, double hid, double lcd)
    {
        screen.attempt->state().hidProgress = hid;
        screen.attempt->state().lcdProgress = lcd;
    }
};

namespace
{

using tav::platform::hid::EmulatedBusPresenter;
using tav::update::UpdateError;
namespace msg = tav::lang::msg;
namespace languages = tav::lang::language;
using tav::platform::hid::PresentedDevice;

const char* const languageFolders[12] = {"00-en",      "01-fr",      "02-de", "03-es",
                                         "04-it",      "05-nl",      "06-ru", "07-pt",
                                         "08-zh-hans", "09-zh-hant", "10-ko", "11-ja"};

// One bus and one lock directory for this process: the device library's
// system-wide lock and the emulated controllers stay away from any real ones.
const tav::testing::ProcessScratch& scratch = tav::testing::addProcessScratch();
[[maybe_unused]] const tav::testing::UiEnvironment& uiEnvironment =
    tav::testing::addUiEnvironment();

// The Windows build runs these tests under Wine, which starts no Unix
// programs: what types and clicks through the X server (xdotool) is tested on
// Linux only. So is what depends on Linux's stand-in fonts.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif
constexpr char kNeedsXInput[] = "types or clicks through the X server, which Wine cannot start";
constexpr char kNeedsStandIns[] = "measured for Linux's stand-in fonts";

// Where the screenshots go: $TAV_SCREENS, else $TAV_ARTIFACTS/screens (ctest
// sets one of them).
juce::File artifactDirectory()
{
    const char* screens = std::getenv("TAV_SCREENS");
    const char* artifacts = std::getenv("TAV_ARTIFACTS");
    const auto dir = screens != nullptr
                         ? juce::File(screens)
                         : juce::File(artifacts != nullptr ? artifacts : "/tmp/tav-artifacts")
                               .getChildFile("screens");
    dir.createDirectory();
    return dir;
}

void writeBytes(const juce::File& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file.getFullPathName().toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<EmulatedBusPresenter> makeController(const std::string& port,
                                                     std::uint16_t revision)
{
    const PresentedDevice device = tav::testing::controllerDevice(port, revision);
    return std::make_unique<EmulatedBusPresenter>(scratch.bus(), device,
                                                  [](const std::uint8_t*, std::size_t) {});
}

int nonSpaceCount(const juce::String& text)
{
    int n = 0;
    for (auto c : text)
        if (!juce::CharacterFunctions::isWhitespace(c))
            ++n;
    return n;
}

juce::String blockTexts(const MainComponent& screen)
{
    juce::String all;
    for (const auto& block : screen.getTextBlocks())
        all << block.text << "\n";
    return all;
}

// Every code the failed screen can show (0: the attempt failed without
// recording one), named after its cause. The causes a user can remedy at the
// controller, its cable or its network are followed by the recovery steps,
// the others by the sentence that the program could not be updated.
struct FailedScreen
{
    UpdateError code;
    const char* cause;
    bool recoverySteps;
    // Recorded because the controller left or came back (the same code 6).
    bool controllerChanged = false;
};
const FailedScreen failedScreens[] = {
    {UpdateError::none, "none recorded", false},
    {UpdateError::noMemory, "out of memory", false},
    {UpdateError::emptyPackage, "empty package", false},
    {UpdateError::packageUnreadable, "package not readable again", false},
    {UpdateError::beginRefused, "begin refused", true},
    {UpdateError::noReply, "no reply in time", false},
    {UpdateError::unexpectedReply, "unexpected reply", false},
    {UpdateError::unexpectedReply, "controller pulled out", true, true},
    {UpdateError::imageUnreadable, "display image not readable", false},
    {UpdateError::imageNotSent, "display image not sent", true},
    {UpdateError::noDeviceNetwork, "no network to the controller", true},
    {UpdateError::timedFallback, "address not handed over", false},
};

// Stands in for the application object while a test runs: the screen ends
// the program by asking the application to quit, and this counts the asks.
class QuitRecorder final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "screen test"; }
    const juce::String getApplicationVersion() override { return "0"; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++quits; }
    int quits = 0;
};

// Counts the changes the language box reports to its listeners.
struct ChangeCounter final : juce::ComboBox::Listener
{
    void comboBoxChanged(juce::ComboBox*) override { ++count; }
    int count = 0;
};

class ScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        files = juce::File(scratch.path()).getNonexistentChildFile("files", {});
        files.createDirectory();
        MainComponent::setUpdateFileDirectoryForTesting(files);
    }

    void TearDown() override
    {
        close();
        controllers.clear();
        MainComponent::setUpdateFileDirectoryForTesting({});
        files.deleteRecursively();
    }

    void writeValidFiles()
    {
        tav::PackageSpec package;
        for (int i = 0; i < tav::kRecordCount; ++i)
            package.records[static_cast<size_t>(i)].data.assign(64 + static_cast<size_t>(i), 0x11);
        writeBytes(files.getChildFile("TAV-MOL_UP.upd"), tav::buildHidPackage(package));
        tav::ImageSpec image;
        image.image.assign(256, 0x22);
        writeBytes(files.getChildFile("TAVMOL.UPD"), tav::buildLcdImage(image));
    }

    EmulatedBusPresenter& plugController(const std::string& port = "port-1",
                                         std::uint16_t revision = 0x0103)
    {
        controllers.push_back(makeController(port, revision));
        EXPECT_TRUE(controllers.back()->plug());
        return *controllers.back();
    }

    // The screen inside a host that stands in for the main window, so that
    // the window title can be seen.
    MainComponent& open(int language = 0)
    {
        // The screen destroys the language loader when it goes, so every
        // screen gets a fresh one, set up here before the screen reads it:
        // all languages offered (this machine may have few locales), the
        // wanted one current.
        auto* loader = TxtLoader::getInstance();
        for (bool& installed : loader->installed)
            installed = true;
        loader->setLanguage(language);
        host = std::make_unique<juce::Component>("host");
        owned = std::make_unique<MainComponent>();
        screen = owned.get();
        host->setSize(MainComponent::screenWidth, MainComponent::screenHeight);
        host->addAndMakeVisible(screen);
        screen->refreshScreen();
        return *screen;
    }

    void close()
    {
        owned.reset();
        screen = nullptr;
        host.reset();
    }

    void clickOk() { screen->buttonClicked(&screen->getOkButton()); }

    // Puts the host on the display as a window of its own, so that the
    // display's pointer can reach the screen's widgets.
    void showOnScreen()
    {
        host->setTopLeftPosition(40, 40);
        host->addToDesktop(0);
        host->setVisible(true);
        ASSERT_TRUE(tav::tools::pumpUntil([&] { return host->isShowing(); }));
        tav::tools::pumpFor(popupSettleMs);
    }

    // Input as a user makes it, through the X server: pointer events go to
    // whatever window lies under the pointer, key events to the window that
    // has the input focus. The message loop does not run meanwhile, so the
    // events wait in the queue and are then handled back to back.
    static void xdotool(const std::vector<std::string>& words)
    {
        tav::tools::Process run(tav::tools::commandLine("xdotool", words));
        ASSERT_TRUE(run.started());
        ASSERT_EQ(run.exitCode(), 0) << "xdotool failed";
    }

    // xdotool words that move the pointer to X,Y and wait until the server
    // has it there. xdotool's --sync waits for the pointer to move, and so,
    // where it already is at X,Y (the previous case clicked the same
    // button), for its own limit of 15 s (xdotool 3 as Debian 12 ships it):
    // a step beside the target first makes the synced move a real one.
    static std::vector<std::string> moveTo(int x, int y, std::vector<std::string> then)
    {
        std::vector<std::string> words{
            "mousemove", std::to_string(x + 1), std::to_string(y + 1), "mousemove",
            "--sync",    std::to_string(x),     std::to_string(y)};
        words.insert(words.end(), then.begin(), then.end());
        return words;
    }

    // Moves the pointer onto the middle of `target` and clicks `count` times
    // in quick succession (a double click for 2).
    static void click(const juce::Component& target, int count = 1)
    {
        const auto centre = target.getScreenBounds().getCentre();
        xdotool(moveTo(centre.x, centre.y,
                       {"click", "--repeat", std::to_string(count), "--delay",
                        std::to_string(quickRepeatMs), "1"}));
    }

    // Gives the host window the input focus, as a window manager does when
    // a window is activated, and waits for the screen to hand the focus on
    // to its default button.
    void showFocused()
    {
        // Like the program's window, the host takes the focus itself when it
        // is activated; the screen hands it on.
        host->setWantsKeyboardFocus(true);
        showOnScreen();
        host->toFront(true);
#ifndef _WIN32
        // Under Xvfb the first key xdotool sends to a newly focused host
        // arrives only together with the next one; a lone Shift, which
        // presses nothing, goes first.
        xdotool({"key", "shift"});
#endif
        tav::tools::pumpFor(100);
        ASSERT_TRUE(tav::tools::pumpUntil(
            [&]
            {
                return juce::Component::getCurrentlyFocusedComponent() != nullptr &&
                       juce::Component::getCurrentlyFocusedComponent() ==
                           screen->getDefaultButton();
            }))
            << "the default button did not get the focus";
    }

    static juce::Component* focused()
    {
        return juce::Component::getCurrentlyFocusedComponent();
    }

    // Whether the button shows the focus ring: its first dot, at the ring's
    // top-left corner, in the ring's colour instead of the button's face.
    bool ringDrawn(const juce::Component& button)
    {
        const auto image = screen->createComponentSnapshot(screen->getLocalBounds());
        const int inset = BtnLookAndFeel::focusRingInset;
        return image.getPixelAt(button.getX() + inset, button.getY() + inset) ==
               juce::Colour(BtnLookAndFeel::focusRingColour);
    }

    // The popup menu window the framework shows, if one is open: it is the
    // only modal component these tests create.
    static juce::Component* openPopup()
    {
        auto* modal = juce::ModalComponentManager::getInstance();
        return modal->getNumModalComponents() > 0 ? modal->getModalComponent(0) : nullptr;
    }

    // The popup's item with that text, found the way assistive technology
    // finds it.
    static juce::Component* popupItem(juce::Component& popup, const juce::String& text)
    {
        for (auto* child : popup.getChildren())
        {
            if (auto* handler = child->getAccessibilityHandler())
                if (handler->getTitle() == text)
                    return child;
            if (auto* inner = popupItem(*child, text))
                return inner;
        }
        return nullptr;
    }

    // Opens the language box's popup and picks the item with that text.
    void pickFromLanguagePopup(const juce::String& itemText)
    {
        click(screen->getLanguageBox());
        ASSERT_TRUE(tav::tools::pumpUntil([] { return openPopup() != nullptr; }))
            << "the language popup did not open";
        // The popup ignores a click that comes right after it opened.
        tav::tools::pumpFor(popupSettleMs);
        auto* item = popupItem(*openPopup(), itemText);
        ASSERT_NE(item, nullptr) << itemText;
        click(*item);
        ASSERT_TRUE(tav::tools::pumpUntil([] { return openPopup() == nullptr; }))
            << "the pick did not close the popup";
    }

    static constexpr int popupSettleMs = 400;
    // Between the clicks of a double click or two quick key presses: well
    // inside the double-click interval.
    static constexpr int quickRepeatMs = 80;

    bool waitForState(int state)
    {
        return tav::tools::pumpUntil([&] { return screen->getUpdateState() == state; });
    }

    bool waitForHidState(int state)
    {
        return tav::tools::pumpUntil([&] { return screen->getHidCtrl().state == state; });
    }

    bool iconDrawn()
    {
        // The icon's yellow body, left and right of the exclamation mark, in
        // the lower part of its 64 x 64 box at (20, 15).
        auto image = screen->createComponentSnapshot(screen->getLocalBounds());
        auto yellow = [&](int x, int y)
        {
            const auto c = image.getPixelAt(x, y);
            return c.getRed() > 200 && c.getGreen() > 150 && c.getBlue() < 100;
        };
        return yellow(40, 64) && yellow(64, 64);
    }

    // Every text block whole, inside its box and the screen, clear of the
    // visible widgets and of the other blocks.
    void checkLayout(const juce::String& what)
    {
        auto layout = screen->getTextLayout(); // getGlyph() is not const
        const auto bounds = screen->getLocalBounds().toFloat();
        std::vector<juce::Rectangle<float>> widgets;
        for (auto* child : screen->getChildren())
            if (child->isVisible())
                widgets.push_back(child->getBounds().toFloat());

        const auto& blocks = screen->getTextBlocks();
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            int shown = 0;
            for (int i = block.firstGlyph; i < block.firstGlyph + block.glyphCount; ++i)
            {
                const auto& glyph = layout.getGlyph(i);
                if (glyph.isWhitespace())
                    continue;
                ++shown;
                const auto box = glyph.getBounds();
                // A text too long for its lines even at the narrowest allowed
                // squeeze is drawn in a smaller font instead.
                EXPECT_GE(glyph.getBottom() - glyph.getTop(), 12.5f)
                    << what << ": text shrunk to fit: " << block.text;
                EXPECT_TRUE(bounds.contains(box))
                    << what << ": glyph outside the screen in: " << block.text;
                EXPECT_TRUE(block.box.expanded(1.0f, 3.0f).contains(box))
                    << what << ": glyph outside its box in: " << block.text;
                for (const auto& widget : widgets)
                    EXPECT_FALSE(widget.reduced(1.0f).intersects(box))
                        << what << ": text over a widget: " << block.text;
                for (size_t o = b + 1; o < blocks.size(); ++o)
                {
                    const int end = blocks[o].firstGlyph + blocks[o].glyphCount;
                    for (int j = blocks[o].firstGlyph; j < end; ++j)
                    {
                        const auto& other = layout.getGlyph(j);
                        if (!other.isWhitespace())
                        {
                            EXPECT_FALSE(
                                other.getBounds().reduced(0.5f).intersects(box.reduced(0.5f)))
                                << what << ": texts overlap: " << block.text << " / "
                                << blocks[o].text;
                        }
                    }
                }
            }
            // A text that does not fit its lines ends in an ellipsis and loses
            // characters, so a whole text shows every character it has.
            EXPECT_EQ(shown, nonSpaceCount(block.text)) << what << ": text cut off: " << block.text;
            checkSqueeze(what, block);
        }
    }

    // Fitted text squeezes a line that is too wide, down to 70 % of its
    // width; it does so with a text that would have fitted on two lines, and
    // past about 90 % letters run into each other. Every line's glyphs,
    // against their advances in the block's unsqueezed font, must keep at
    // least kMinimumLineScale of their width. Measured per line (the sum of
    // a line's glyph widths), so that kerning does not count as squeeze.
    static constexpr float kMinimumLineScale = 0.9f;
    void checkSqueeze(const juce::String& what, const MainComponent::TextBlock& block)
    {
        auto layout = screen->getTextLayout(); // getGlyph() is not const
        const juce::Font font = screen->getScreenFont(block.style);
        std::map<float, std::pair<float, float>> lines; // baseline: drawn, natural
        for (int i = block.firstGlyph; i < block.firstGlyph + block.glyphCount; ++i)
        {
            const auto& glyph = layout.getGlyph(i);
            if (glyph.isWhitespace())
                continue;
            auto& line = lines[glyph.getBaselineY()];
            line.first += glyph.getRight() - glyph.getLeft();
            line.second +=
                font.getStringWidthFloat(juce::String::charToString(glyph.getCharacter()));
        }
        for (const auto& [baseline, widths] : lines)
        {
            const float scale = widths.second > 0.0f ? widths.first / widths.second : 1.0f;
            smallestLineScale = std::min(smallestLineScale, scale);
            EXPECT_GE(scale, kMinimumLineScale)
                << what << ": line at y " << baseline << " squeezed to " << scale
                << " in: " << block.text;
        }
    }
    static inline float smallestLineScale = 1.0f;

    // The product name and the controller's button names each sit whole on
    // one line: every glyph of every occurrence on the same baseline.
    void checkNamesUnbroken(const juce::String& what)
    {
        auto layout = screen->getTextLayout(); // getGlyph() is not const
        const auto* loader = TxtLoader::getInstance();
        const juce::StringArray names{loader->getText(msg::modelUnknown + screen->getModelIndex()),
                                      "SHIFT", "SYNC"};
        for (const auto& block : screen->getTextBlocks())
        {
            // The layout holds one glyph per character that is not white space,
            // in text order (checkLayout proves the count).
            std::vector<int> glyphOf(static_cast<size_t>(block.text.length()), -1);
            int glyph = block.firstGlyph;
            const int end = block.firstGlyph + block.glyphCount;
            for (int c = 0; c < block.text.length(); ++c)
            {
                if (juce::CharacterFunctions::isWhitespace(block.text[c]))
                    continue;
                while (glyph < end && layout.getGlyph(glyph).isWhitespace())
                    ++glyph;
                if (glyph == end || layout.getGlyph(glyph).getCharacter() != block.text[c])
                {
                    ADD_FAILURE() << what << ": glyphs do not follow the text: " << block.text;
                    return;
                }
                glyphOf[static_cast<size_t>(c)] = glyph++;
            }
            for (const auto& name : names)
                for (int at = block.text.indexOf(name); at >= 0;
                     at = block.text.indexOf(at + 1, name))
                {
                    const float baseline =
                        layout.getGlyph(glyphOf[static_cast<size_t>(at)]).getBaselineY();
                    for (int c = at; c < at + name.length(); ++c)
                        EXPECT_EQ(layout.getGlyph(glyphOf[static_cast<size_t>(c)]).getBaselineY(),
                                  baseline)
                            << what << ": \"" << name
                            << "\" broken across lines in: " << block.text;
                }
        }
    }

    void screenshot(int language, const juce::String& name)
    {
        screenshot(languageFolders[language], name);
    }

    void screenshot(const juce::String& folder, const juce::String& name)
    {
        auto dir = artifactDirectory().getChildFile(folder);
        dir.createDirectory();
        auto file = dir.getChildFile(name + ".png");
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat().writeImageToStream(
            screen->createComponentSnapshot(screen->getLocalBounds()), out);
    }

    juce::File files;
    std::vector<std::unique_ptr<EmulatedBusPresenter>> controllers;
    std::unique_ptr<juce::Component> host;
    std::unique_ptr<MainComponent> owned;
    MainComponent* screen = nullptr;
};

TEST_F(ScreenTest, LanguageScreenOffersTheLanguagesAndTwoButtons)
{
    writeValidFiles();
    auto& s = open();
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateLanguage);
    EXPECT_EQ(host->getName(), "Updater Program");
    EXPECT_TRUE(s.getLanguageBox().isVisible());
    EXPECT_EQ(s.getLanguageBox().getBounds(), juce::Rectangle<int>(20, 75, 380, 20));
    EXPECT_EQ(s.getLanguageBox().getNumItems(), 12);
    EXPECT_EQ(s.getLanguageBox().getSelectedId(), 1);
    EXPECT_TRUE(s.getOkButton().isVisible());
    EXPECT_EQ(s.getOkButton().getButtonText(), "OK");
    EXPECT_EQ(s.getOkButton().getBounds(), juce::Rectangle<int>(300, 130, 100, 20));
    EXPECT_EQ(s.getCancelButton().getButtonText(), "Cancel");
    EXPECT_EQ(s.getCancelButton().getBounds(), juce::Rectangle<int>(190, 130, 100, 20));
    EXPECT_FALSE(s.getHidProgressBar().isVisible());
    EXPECT_FALSE(s.getLcdProgressBar().isVisible());
    EXPECT_FALSE(iconDrawn());
    ASSERT_EQ(s.getTextBlocks().size(), 2u);
    EXPECT_EQ(s.getTextBlocks()[0].text, "Language Selections\n\n");
    EXPECT_EQ(s.getTextBlocks()[1].text, "Please select a language.");
    // The second block starts below the last glyph of the first, blank lines
    // included.
    EXPECT_GT(s.getTextBlocks()[1].box.getY(), 40.0f);
}

TEST_F(ScreenTest, ChoosingALanguageRendersEveryTextAtOnce)
{
    writeValidFiles();
    auto& s = open();
    s.getLanguageBox().setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(TxtLoader::getInstance()->currentLanguage, 2);
    EXPECT_EQ(s.getTextBlocks()[0].text, "Sprachauswahl\n\n");
    EXPECT_EQ(s.getOkButton().getButtonText(), "OK");
    EXPECT_EQ(s.getCancelButton().getButtonText(), "Abbrechen");
    EXPECT_EQ(host->getName(), TxtLoader::getInstance()->getText(msg::windowTitle));
}

// The language box driven with the display's pointer, as a user does: the
// framework's own box reports nothing when the item already selected is
// picked again, yet that pick must refresh the screen too.
TEST_F(ScreenTest, PickingFromTheLanguagePopupRefreshesTheScreenAlsoForTheCurrentLanguage)
{
    SKIP_ON_WINDOWS(kNeedsXInput);
    writeValidFiles();
    auto& s = open(2);
    showOnScreen();
    ChangeCounter changes;
    s.getLanguageBox().addListener(&changes);
    auto* loader = TxtLoader::getInstance();

    // Every refresh names the window; a stale name shows whether one ran.
    host->setName("stale");
    pickFromLanguagePopup(loader->getLanguageName(2));
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return host->getName() != "stale"; }))
        << "picking the current language did not refresh the screen";
    tav::tools::pumpFor(popupSettleMs);
    EXPECT_EQ(host->getName(), loader->getText(msg::windowTitle));
    EXPECT_EQ(loader->currentLanguage, 2);
    EXPECT_EQ(s.getLanguageBox().getText(), loader->getLanguageName(2));
    EXPECT_EQ(changes.count, 1);

    // Another language: reported once, like any pick.
    pickFromLanguagePopup(loader->getLanguageName(1));
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return loader->currentLanguage == 1; }));
    tav::tools::pumpFor(popupSettleMs);
    EXPECT_EQ(s.getTextBlocks()[0].text, loader->getText(msg::languageHeading) + "\n\n");
    EXPECT_EQ(s.getLanguageBox().getSelectedId(), 2);
    EXPECT_EQ(changes.count, 2);
    s.getLanguageBox().removeListener(&changes);
}

TEST_F(ScreenTest, WithoutAControllerOkShowsTheRecoveryStepsAndPluggingInShowsReady)
{
    writeValidFiles();
    auto& s = open();
    clickOk();
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateNotRecognized);
    EXPECT_EQ(s.getDeviceVersion(), -1);
    EXPECT_TRUE(iconDrawn());
    EXPECT_FALSE(s.getLanguageBox().isVisible());
    EXPECT_FALSE(s.getOkButton().isVisible());
    EXPECT_EQ(s.getCancelButton().getButtonText(), "Close");
    EXPECT_EQ(s.getCancelButton().getBounds(), juce::Rectangle<int>(300, 130, 100, 20));
    const auto texts = blockTexts(s);
    EXPECT_TRUE(texts.contains("Your TAV-MOL is not recognized."));
    EXPECT_TRUE(texts.contains("1. Connect the USB-A terminal on your TAV-MOL"));
    EXPECT_TRUE(texts.contains("[SHIFT] button and the [SYNC] button"));
    EXPECT_TRUE(texts.contains("3. Restart this program."));

    plugController();
    ASSERT_TRUE(waitForState(MainComponent::stateReady));
    EXPECT_EQ(s.getDeviceVersion(), 103);
    EXPECT_FALSE(iconDrawn());
}

TEST_F(ScreenTest, ReadyScreenShowsBothVersionsAndFollowsTheController)
{
    writeValidFiles();
    auto& controller = plugController("port-1", 0x0103);
    auto& s = open();
    EXPECT_EQ(s.getHidCtrl().state, 1); // found at start, without an event
    clickOk();
    ASSERT_EQ(s.getUpdateState(), MainComponent::stateReady);
    const auto texts = blockTexts(s);
    EXPECT_TRUE(texts.contains("Updates the version of your TAV-MOL firmware.")) << texts;
    EXPECT_TRUE(texts.contains("Current Version: Ver. 1.03\nUpdate Version: Ver. 1.05")) << texts;
    EXPECT_EQ(s.getOkButton().getButtonText(), "Start");
    EXPECT_EQ(s.getOkButton().getBounds(), juce::Rectangle<int>(300, 130, 100, 20));
    EXPECT_EQ(s.getCancelButton().getButtonText(), "Close");
    EXPECT_EQ(s.getCancelButton().getBounds(), juce::Rectangle<int>(190, 130, 100, 20));
    EXPECT_FALSE(iconDrawn());
    checkLayout("ready");

    controller.unplug();
    ASSERT_TRUE(waitForState(MainComponent::stateNotRecognized));
    EXPECT_EQ(s.getDeviceVersion(), -1);
    controller.plug();
    ASSERT_TRUE(waitForState(MainComponent::stateReady));
    EXPECT_EQ(s.getDeviceVersion(), 103);
}

TEST_F(ScreenTest, DeviceEventsOnTheLanguageScreenChangeNothingVisible)
{
    writeValidFiles();
    auto& controller = plugController();
    auto& s = open();
    const auto before = blockTexts(s);
    controller.unplug();
    ASSERT_TRUE(waitForHidState(0));
    tav::tools::pumpFor(100);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateLanguage);
    EXPECT_EQ(s.getDeviceVersion(), -1);
    controller.plug();
    ASSERT_TRUE(waitForHidState(1));
    tav::tools::pumpFor(100);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateLanguage);
    EXPECT_EQ(s.getDeviceVersion(), 103);
    EXPECT_EQ(blockTexts(s), before);
}

TEST_F(ScreenTest, ModeHintMovesDownForRussianAndTakesTheModelLastInCjk)
{
    writeValidFiles();
    plugController();
    auto& s = open();
    clickOk();
    ASSERT_EQ(s.getUpdateState(), MainComponent::stateReady);

    struct Case
    {
        int language;
        float hintY;
        bool modelLast;
    };
    for (const Case c :
         {Case{languages::english, 36.0f, false}, Case{languages::russian, 51.0f, false},
          Case{languages::chineseSimplified, 36.0f, true},
          Case{languages::chineseTraditional, 36.0f, true}, Case{languages::korean, 36.0f, true},
          Case{languages::japanese, 36.0f, true}})
    {
        TxtLoader::getInstance()->setLanguage(c.language);
        s.refreshScreen();
        ASSERT_EQ(s.getTextBlocks().size(), 3u);
        const auto& hint = s.getTextBlocks()[1];
        EXPECT_EQ(hint.box.getY(), c.hintY) << c.language;
        EXPECT_TRUE(hint.text.contains("[SHIFT]") && hint.text.contains("[SYNC]")) << hint.text;
        const int model = hint.text.indexOf("TAV-MOL");
        const int sync = hint.text.indexOf("SYNC");
        ASSERT_GE(model, 0) << hint.text;
        EXPECT_EQ(model > sync, c.modelLast) << c.language << ": " << hint.text;
        checkLayout(juce::String("ready, language ") + juce::String(c.language));
    }
}

TEST_F(ScreenTest, UpdatingCompleteAndFailedScreens)
{
    writeValidFiles();
    plugController();
    auto& s = open();
    clickOk();

    s.setState(MainComponent::stateUpdating);
    EXPECT_TRUE(s.getHidProgressBar().isVisible());
    EXPECT_TRUE(s.getLcdProgressBar().isVisible());
    EXPECT_EQ(s.getLcdProgressBar().getBounds(), juce::Rectangle<int>(20, 75, 380, 20));
    EXPECT_EQ(s.getHidProgressBar().getBounds(), juce::Rectangle<int>(20, 105, 380, 20));
    EXPECT_FALSE(s.getOkButton().isVisible());
    EXPECT_FALSE(s.getCancelButton().isVisible());
    EXPECT_TRUE(blockTexts(s).contains("Updating your TAV-MOL firmware."));

    MainComponentTestAccess::setErrorCode(s, UpdateError::noReply);
    s.setState(MainComponent::stateFailed);
    EXPECT_TRUE(iconDrawn());
    ASSERT_EQ(s.getTextBlocks().size(), 1u);
    EXPECT_EQ(s.getTextBlocks()[0].text,
              "An error has occurred. ( 5 )\nIt was not possible to update the program.");
    EXPECT_EQ(s.getCancelButton().getButtonText(), "OK");
    EXPECT_EQ(s.getCancelButton().getBounds(), juce::Rectangle<int>(300, 130, 100, 20));
    EXPECT_FALSE(s.getOkButton().isVisible());

    // Final: nothing moves it any more.
    s.setState(MainComponent::stateReady);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateFailed);
    controllers.front()->unplug();
    ASSERT_TRUE(waitForHidState(0));
    tav::tools::pumpFor(100);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateFailed);
}

// A screen that is not updating wakes nobody: the bars copy the workers'
// values (and the framework's bars poll them) only while they show, and a
// bar that shows again starts from the value as it is then.
TEST_F(ScreenTest, ProgressBarsRunOnlyWhileUpdating)
{
    writeValidFiles();
    plugController();
    auto& s = open();
    const auto barsRun = [&s]
    { return s.getHidProgressBar().isCopying() || s.getLcdProgressBar().isCopying(); };
    EXPECT_FALSE(barsRun()) << "language";
    clickOk();
    ASSERT_EQ(s.getUpdateState(), MainComponent::stateReady);
    EXPECT_FALSE(barsRun()) << "ready";
    s.setState(MainComponent::stateNotRecognized);
    EXPECT_FALSE(barsRun()) << "not recognized";

    MainComponentTestAccess::setProgress(s, 0.25, 0.75);
    s.setState(MainComponent::stateUpdating);
    EXPECT_TRUE(s.getHidProgressBar().isCopying());
    EXPECT_TRUE(s.getLcdProgressBar().isCopying());
    EXPECT_EQ(s.getHidProgressBar().shownValue(), 0.25);
    EXPECT_EQ(s.getLcdProgressBar().shownValue(), 0.75);

    s.setState(MainComponent::stateComplete);
    EXPECT_FALSE(barsRun()) << "complete";
}

TEST_F(ScreenTest, FailedScreenFollowsEachCodeWithTheRecoveryStepsOrTheFailureSentence)
{
    writeValidFiles();
    plugController();
    auto& s = open();
    clickOk();
    s.setState(MainComponent::stateFailed);
    for (const auto& failed : failedScreens)
    {
        SCOPED_TRACE(failed.cause);
        MainComponentTestAccess::setErrorCode(s, failed.code, failed.controllerChanged);
        s.refreshScreen();
        const juce::String headline =
            "An error has occurred. ( " + juce::String(tav::update::code(failed.code)) + " )";
        const auto& blocks = s.getTextBlocks();
        const auto texts = blockTexts(s);
        if (failed.recoverySteps)
        {
            // The headline, then the three steps without their own headline.
            ASSERT_EQ(blocks.size(), 4u) << texts;
            EXPECT_EQ(blocks[0].text, headline);
            EXPECT_TRUE(blocks[1].text.startsWith("1. Connect the USB-A terminal on your TAV-MOL"));
            EXPECT_TRUE(blocks[2].text.contains("[SHIFT] button and the [SYNC] button"));
            EXPECT_EQ(blocks[3].text, "3. Restart this program.");
            EXPECT_FALSE(texts.contains("not recognized"));
        }
        else
        {
            ASSERT_EQ(blocks.size(), 1u) << texts;
            EXPECT_EQ(blocks[0].text, headline + "\nIt was not possible to update the program.");
        }
        EXPECT_TRUE(iconDrawn());
        EXPECT_FALSE(s.getOkButton().isVisible());
        EXPECT_EQ(s.getCancelButton().getButtonText(), "OK");
        checkLayout("failed " + juce::String(tav::update::code(failed.code)));
    }
}

TEST_F(ScreenTest, CompleteScreenIsFinal)
{
    writeValidFiles();
    auto& s = open();
    clickOk();
    s.setState(MainComponent::stateComplete);
    EXPECT_TRUE(blockTexts(s).contains(
        "The update of your version of the TAV-MOL firmware is now complete."));
    EXPECT_FALSE(iconDrawn());
    EXPECT_EQ(s.getCancelButton().getButtonText(), "OK");
    plugController();
    ASSERT_TRUE(waitForHidState(1));
    tav::tools::pumpFor(100);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateComplete);
}

TEST_F(ScreenTest, BadUpdateFilesFreezeOnTheUpdateFileErrorScreen)
{
    plugController();
    auto& s = open(); // no update files at all
    EXPECT_EQ(s.getModelIndex(), 0);
    EXPECT_EQ(s.getHidCtrl().state, 0); // model index 0 never takes a device into use
    clickOk();
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateNotRecognized);
    EXPECT_TRUE(iconDrawn());
    ASSERT_EQ(s.getTextBlocks().size(), 1u);
    EXPECT_EQ(s.getTextBlocks()[0].text, "There is an error in the update file.");
    EXPECT_FALSE(s.getOkButton().isVisible());
    EXPECT_EQ(s.getCancelButton().getButtonText(), "OK");

    plugController("port-2");
    tav::tools::pumpFor(300);
    s.setState(MainComponent::stateReady);
    EXPECT_EQ(s.getUpdateState(), MainComponent::stateNotRecognized);
    EXPECT_EQ(s.getTextBlocks()[0].text, "There is an error in the update file.");
}

// The keyboard reaches a button from the moment the window is active: the
// default button of each screen has the focus, drawn as a ring, and the
// focus moves to the new default after every change of screen, wherever
// it was before.
TEST_F(ScreenTest, EveryScreenGivesItsDefaultButtonTheFocusAndShowsIt)
{
    SKIP_ON_WINDOWS(kNeedsXInput);
    writeValidFiles();
    plugController();
    auto& s = open();
    showFocused();
    auto& ok = s.getOkButton();
    auto& cancel = s.getCancelButton();
    EXPECT_EQ(focused(), &ok);
    EXPECT_TRUE(ringDrawn(ok));
    EXPECT_FALSE(ringDrawn(cancel));
    screenshot("keyboard", "0-language-ok");

    xdotool({"key", "Tab"});
    ASSERT_TRUE(tav::tools::pumpUntil([&] { return focused() == &cancel; }));
    EXPECT_TRUE(ringDrawn(cancel));
    EXPECT_FALSE(ringDrawn(ok));
    screenshot("keyboard", "0-language-tab-to-cancel");

    struct Step
    {
        const char* screen;
        int state;
        AlineButton* expected; // null: no button shows
    };
    const Step steps[] = {
        {"ready", MainComponent::stateReady, &ok},
        {"not recognized", MainComponent::stateNotRecognized, &cancel},
        {"ready again", MainComponent::stateReady, &ok},
        {"updating", MainComponent::stateUpdating, nullptr},
        {"complete", MainComponent::stateComplete, &cancel},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.screen);
        s.setState(step.state);
        ASSERT_EQ(s.getUpdateState(), step.state);
        EXPECT_EQ(s.getDefaultButton(), step.expected);
        if (step.expected == nullptr)
        {
            EXPECT_TRUE(focused() != &ok && focused() != &cancel);
            continue;
        }
        EXPECT_EQ(focused(), step.expected);
        EXPECT_TRUE(ringDrawn(*step.expected));
        for (auto* other : {&ok, &cancel})
        {
            if (other != step.expected && other->isVisible())
            {
                EXPECT_FALSE(ringDrawn(*other));
            }
        }
    }
    // A window that is activated again gives the focus back to the button.
    close();
    auto& failed = open();
    showFocused();
    clickOk();
    failed.setState(MainComponent::stateFailed);
    EXPECT_EQ(focused(), &failed.getCancelButton());
    EXPECT_TRUE(ringDrawn(failed.getCancelButton()));
}

TEST_F(ScreenTest, TabArrowsReturnAndEscapeOnTheLanguageAndReadyScreens)
{
    SKIP_ON_WINDOWS(kNeedsXInput);
    QuitRecorder app;
    writeValidFiles();
    plugController();
    auto& s = open();
    showFocused();
    auto& ok = s.getOkButton();
    auto& cancel = s.getCancelButton();
    auto* loader = TxtLoader::getInstance();

    // Tab and Shift+Tab go round the two buttons and nowhere else.
    struct Move
    {
        const char* key;
        AlineButton* to;
    };
    for (const Move move : {Move{"Tab", &cancel}, Move{"Tab", &ok}, Move{"shift+Tab", &cancel},
                            Move{"shift+Tab", &ok}})
    {
        xdotool({"key", move.key});
        EXPECT_TRUE(tav::tools::pumpUntil([&] { return focused() == move.to; }))
            << move.key << " to " << move.to->getButtonText();
    }

    // Up and Down step through the languages and stop at either end.
    struct Step
    {
        const char* key;
        int language;
    };
    for (const Step step :
         {Step{"Down", 1}, Step{"Down", 2}, Step{"Up", 1}, Step{"Up", 0}, Step{"Up", 0}})
    {
        xdotool({"key", step.key});
        tav::tools::pumpFor(100);
        EXPECT_EQ(loader->currentLanguage, step.language) << step.key;
        EXPECT_EQ(s.getLanguageBox().getSelectedId(), step.language + 1);
        EXPECT_EQ(s.getTextBlocks()[0].text, loader->getText(msg::languageHeading) + "\n\n");
        EXPECT_EQ(focused(), &ok) << "the arrows moved the focus";
    }

    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForState(MainComponent::stateReady));
    EXPECT_EQ(focused(), &ok);
    // Arrows do nothing on the other screens.
    xdotool({"key", "Down"});
    tav::tools::pumpFor(AlineButton::doubleClickInterval() / std::chrono::milliseconds(1) + 200);
    EXPECT_EQ(loader->currentLanguage, 0);
    EXPECT_EQ(app.quits, 0);

    xdotool({"key", "Escape"});
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return app.quits == 1; })) << "Escape did not close";
    EXPECT_FALSE(s.isThreadRunning());
}

// A click on the background leaves Return on the default button; Escape
// does nothing while the update runs and on the final screens; Return ends
// the program there.
TEST_F(ScreenTest, TheBackgroundTheUpdateAndTheFinalScreenKeepTheKeysWhereTheyBelong)
{
    SKIP_ON_WINDOWS(kNeedsXInput);
    QuitRecorder app;
    writeValidFiles();
    auto& s = open();
    showFocused();
    // A click on the background, away from any widget.
    xdotool(moveTo(s.getScreenX() + 10, s.getScreenY() + 10, {"click", "1"}));
    tav::tools::pumpFor(100);
    EXPECT_EQ(focused(), &s.getOkButton());
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForState(MainComponent::stateNotRecognized));
    EXPECT_EQ(app.quits, 0) << "Return pressed Cancel";
    EXPECT_EQ(focused(), &s.getCancelButton());

    s.setState(MainComponent::stateUpdating);
    tav::tools::pumpFor(AlineButton::doubleClickInterval() / std::chrono::milliseconds(1) + 200);
    xdotool({"key", "Escape", "Return", "space"});
    tav::tools::pumpFor(200);
    EXPECT_EQ(app.quits, 0) << "a key acted during the update";

    s.setState(MainComponent::stateComplete);
    tav::tools::pumpFor(AlineButton::doubleClickInterval() / std::chrono::milliseconds(1) + 200);
    xdotool({"key", "Escape"});
    tav::tools::pumpFor(200);
    EXPECT_EQ(app.quits, 0) << "Escape acted on the final screen";
    xdotool({"key", "Return"});
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return app.quits == 1; }))
        << "Return on the final screen did nothing";
}

// The second click of a double click, the rest of a triple click, a quick
// second Return and the repeats of a held Return all begin on the screen
// that OK left; none of them may press the button that appeared in OK's
// place (Start with a controller, Close without one). Once the double-click
// interval has passed, a press acts again. One case per input and
// controller, so that ctest may run them side by side: each waits out the
// interval and a held key's auto-repeat.
struct CarriedPress
{
    const char* name; // the case's name
    const char* what;
    void (*input)(MainComponent&);
};

class ScreenPressTest : public ScreenTest,
                        public ::testing::WithParamInterface<std::tuple<CarriedPress, bool>>
{
public:
    static const CarriedPress kInputs[5];
};

const CarriedPress ScreenPressTest::kInputs[5] = {
    {"DoubleClick", "double click", [](MainComponent& s) { click(s.getOkButton(), 2); }},
    {"TripleClick", "triple click", [](MainComponent& s) { click(s.getOkButton(), 3); }},
    {"DoubleReturn", "double Return",
     [](MainComponent&) {
         xdotool({"key", "--delay", std::to_string(quickRepeatMs), "Return", "Return"});
     }},
    {"TripleSpace", "triple space",
     [](MainComponent&) {
         xdotool({"key", "--delay", std::to_string(quickRepeatMs), "space", "space", "space"});
     }},
    // The X server repeats a held key after its auto-repeat delay.
    {"HeldReturn", "held Return",
     [](MainComponent&) {
         xdotool({"keydown", "Return", "sleep", "1.5", "keyup", "Return"});
     }},
};

TEST_P(ScreenPressTest, APressBegunForOkNeverActsOnTheButtonThatReplacesIt)
{
    SKIP_ON_WINDOWS(kNeedsXInput);
    const auto& [carried, withController] = GetParam();
    QuitRecorder app;
    writeValidFiles();
    if (withController)
        plugController();
    SCOPED_TRACE(std::string(carried.what) +
                 (withController ? " with a controller" : " without a controller"));
    auto& s = open();
    showFocused();
    carried.input(s);
    tav::tools::pumpFor(AlineButton::doubleClickInterval() / std::chrono::milliseconds(1) + 300);
    EXPECT_EQ(s.getUpdateState(),
              withController ? MainComponent::stateReady : MainComponent::stateNotRecognized);
    EXPECT_FALSE(s.isThreadRunning()) << "the update started";
    EXPECT_EQ(app.quits, 0) << "the program was closed";

    xdotool({"key", "Escape"});
    EXPECT_TRUE(tav::tools::pumpUntil([&] { return app.quits == 1; }))
        << "the keyboard stayed refused after the interval";
    close();
}

INSTANTIATE_TEST_SUITE_P(Carried, ScreenPressTest,
                         ::testing::Combine(::testing::ValuesIn(ScreenPressTest::kInputs),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ScreenPressTest::ParamType>& param)
                         {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "WithAController"
                                                              : "WithoutAController");
                         });

// Every screen in every language: laid out whole and clear, and saved as
// the program's active window shows it, with the focus ring on the default
// button (the end-to-end tests compare the program's window with these).
TEST_F(ScreenTest, EveryScreenInEveryLanguageFitsAndIsSaved)
{
    writeValidFiles();
    plugController();
    for (int language = 0; language < 12; ++language)
    {
        const juce::String lang(languageFolders[language]);
        {
            auto& s = open(language);
            showFocused();
            checkLayout(lang + " language");
            screenshot(language, "0-language");
            clickOk();
            checkLayout(lang + " ready");
            screenshot(language, "2-ready");
            s.setState(MainComponent::stateNotRecognized);
            checkLayout(lang + " not recognized");
            screenshot(language, "1-not-recognized");
            s.setState(MainComponent::stateUpdating);
            checkLayout(lang + " updating");
            screenshot(language, "3-updating");
            s.setState(MainComponent::stateComplete);
            checkLayout(lang + " complete");
            screenshot(language, "4-complete");
            close();
        }
        {
            auto& s = open(language);
            showFocused();
            clickOk();
            s.setState(MainComponent::stateFailed);
            for (const auto& failed : failedScreens)
            {
                MainComponentTestAccess::setErrorCode(s, failed.code, failed.controllerChanged);
                s.refreshScreen();
                const juce::String name = juce::String(tav::update::code(failed.code)) +
                                          (failed.controllerChanged ? "-controller-left" : "");
                checkLayout(lang + " failed " + name);
                screenshot(language, "5-failed-" + name);
            }
            close();
        }
    }
    files.getChildFile("TAVMOL.UPD").deleteFile();
    for (int language = 0; language < 12; ++language)
    {
        open(language);
        showFocused();
        clickOk();
        checkLayout(juce::String(languageFolders[language]) + " update-file error");
        screenshot(language, "6-update-file-error");
        close();
    }
    std::cout << "narrowest line: " << smallestLineScale << " of its width\n";
}

// The product name and the controller's button names are what a user looks
// for on the controller and its box: on no screen in no language may a line
// break split one of them.
TEST_F(ScreenTest, NoScreenInAnyLanguageSplitsTheProductOrAButtonName)
{
    writeValidFiles();
    plugController();
    for (int language = 0; language < 12; ++language)
    {
        const juce::String lang(languageFolders[language]);
        {
            auto& s = open(language);
            checkNamesUnbroken(lang + " language");
            clickOk();
            checkNamesUnbroken(lang + " ready");
            for (const int state : {1, 3, 4})
            {
                s.setState(state);
                checkNamesUnbroken(lang + " state " + juce::String(state));
            }
            close();
        }
        {
            auto& s = open(language);
            clickOk();
            s.setState(MainComponent::stateFailed);
            for (const auto& failed : failedScreens)
            {
                MainComponentTestAccess::setErrorCode(s, failed.code, failed.controllerChanged);
                s.refreshScreen();
                checkNamesUnbroken(lang + " failed " +
                                   juce::String(tav::update::code(failed.code)));
            }
            close();
        }
    }
    files.getChildFile("TAVMOL.UPD").deleteFile();
    for (int language = 0; language < 12; ++language)
    {
        open(language);
        clickOk();
        checkNamesUnbroken(juce::String(languageFolders[language]) + " update-file error");
        close();
    }
}

// The check above must be able to fail. Text without spaces (as Japanese
// is) gives the framework no place to break a line, so it breaks wherever
// the line is full; sliding a button name along such a run puts the break
// inside the name at some position.
TEST_F(ScreenTest, NameCheckSpotsANameThatALineBreakSplits)
{
    SKIP_ON_WINDOWS(kNeedsStandIns);
    writeValidFiles();
    auto& s = open(11);
    clickOk();
    s.setState(MainComponent::stateNotRecognized);
    auto* loader = TxtLoader::getInstance();
    const int runLength = 40;
    testing::TestPartResultArray failures;
    {
        const testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        for (int before = 0; before <= runLength; ++before)
        {
            const juce::String kana = juce::String::charToString(0x3042);
            loader->texts[22] = juce::String::repeatedString(kana, before) + "[%s]" +
                                juce::String::repeatedString(kana, runLength - before) + "[%s]%s";
            s.refreshScreen();
            checkNamesUnbroken("SHIFT after " + juce::String(before) + " kana");
        }
    }
    int splits = 0;
    for (int i = 0; i < failures.size(); ++i)
        if (juce::String(failures.GetTestPartResult(i).message()).contains("\"SHIFT\" broken"))
            ++splits;
        else
            ADD_FAILURE() << failures.GetTestPartResult(i).message();
    EXPECT_GT(splits, 0);
}

// The coverage that drawing `glyph` puts on a screen-sized page.
juce::Image drawnGlyph(const juce::PositionedGlyph& glyph)
{
    juce::Image image(juce::Image::SingleChannel, MainComponent::screenWidth,
                      MainComponent::screenHeight, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::white);
    glyph.draw(g);
    return image;
}

// Sums the coverage `b` differs from `a` by, and the coverage of `a`.
std::pair<double, double> coverageDifference(const juce::Image& a, const juce::Image& b)
{
    double difference = 0.0;
    double ink = 0.0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const float pa = a.getPixelAt(x, y).getFloatAlpha();
            difference += std::abs(pa - b.getPixelAt(x, y).getFloatAlpha());
            ink += pa;
        }
    return {difference, ink};
}

// The same character at the same place and size as `glyph`, drawn in `font`
// (stretched to the same advance, as fitted text squeezes its lines).
juce::PositionedGlyph inFont(const juce::PositionedGlyph& glyph, juce::Font font)
{
    font.setHeight(glyph.getBottom() - glyph.getTop());
    const auto character = juce::String::charToString(glyph.getCharacter());
    font.setHorizontalScale((glyph.getRight() - glyph.getLeft()) /
                            font.getStringWidthFloat(character));
    return juce::PositionedGlyph(font, glyph.getCharacter(), (int)glyph.getCharacter(),
                                 glyph.getLeft(), glyph.getBaselineY(),
                                 glyph.getRight() - glyph.getLeft(), false);
}

// Headings and button captions are bold; in each CJK language they must come
// from that language's own real bold face, Traditional Chinese from the
// Traditional one although both Chinese packs name the same Windows font.
// The layout does not say which font a glyph has, so each heading glyph is
// drawn again in the expected face: it must cover the same pixels, and
// visibly other ones than in the regular face.
TEST_F(ScreenTest, CjkHeadingsAndCaptionsUseTheLanguagesOwnBoldFace)
{
    SKIP_ON_WINDOWS(kNeedsStandIns);
    writeValidFiles();
    struct Case
    {
        int language;
        const char* family;
    };
    for (const Case c : {Case{8, "Noto Sans CJK SC"}, Case{9, "Noto Sans CJK TC"},
                         Case{10, "Noto Sans CJK KR"}, Case{11, "Noto Sans CJK JP"}})
    {
        SCOPED_TRACE(c.language);
        auto& s = open(c.language);
        auto layout = s.getTextLayout(); // getGlyph() is not const
        const auto& heading = s.getTextBlocks().at(0);
        const juce::Font bold(c.family, 13.0f, juce::Font::bold);
        const juce::Font regular(c.family, 13.0f, juce::Font::plain);
        ASSERT_EQ(bold.getTypefacePtr()->getStyle(), "Bold");
        double toRegular = 0.0;
        double headingInk = 0.0;
        for (int i = heading.firstGlyph; i < heading.firstGlyph + heading.glyphCount; ++i)
        {
            const auto& glyph = layout.getGlyph(i);
            if (glyph.isWhitespace())
                continue;
            const auto drawn = drawnGlyph(glyph);
            const auto [toBold, ink] = coverageDifference(drawn, drawnGlyph(inFont(glyph, bold)));
            EXPECT_LE(toBold, 0.02 * ink) << heading.text << " at " << i - heading.firstGlyph;
            toRegular += coverageDifference(drawn, drawnGlyph(inFont(glyph, regular))).first;
            headingInk += ink;
        }
        ASSERT_GT(headingInk, 0.0) << heading.text;
        EXPECT_GT(toRegular, 0.2 * headingInk) << heading.text;

        for (const AlineButton* button : {&s.getOkButton(), &s.getCancelButton()})
        {
            const auto typeface = button->getCaptionFont().getTypefacePtr();
            EXPECT_EQ(typeface->getName(), juce::String(c.family)) << button->getButtonText();
            EXPECT_EQ(typeface->getStyle(), "Bold") << button->getButtonText();
        }
        close();
    }
}

} // namespace

namespace
{

// Each East Asian language is drawn with its own region's face. Both Chinese
// packs name the Simplified Chinese face "Microsoft YaHei"; Traditional
// Chinese takes the system's Traditional face instead (on Linux its
// stand-in), so that its glyph forms and punctuation are Taiwan's and Hong
// Kong's. On Linux the resolved typeface shows the stand-in; under Wine each
// Windows name is replaced by the matching Noto CJK face (scripts/wine-run.sh).
TEST_F(ScreenTest, EachCjkLanguageDrawsWithItsRegionsFace)
{
    writeValidFiles();
    struct Case
    {
        int language;
        const char* windowsFace;
        const char* drawnFace; // Noto's, on Linux and under Wine
    };
    for (const Case c :
         {Case{languages::chineseSimplified, "Microsoft YaHei", "Noto Sans CJK SC"},
          Case{languages::chineseTraditional, "Microsoft JhengHei", "Noto Sans CJK TC"},
          Case{languages::korean, "Malgun Gothic", "Noto Sans CJK KR"},
          Case{languages::japanese, "MS UI Gothic", "Noto Sans CJK JP"}})
    {
        SCOPED_TRACE(c.language);
        auto& s = open(c.language);
        const juce::Font font = s.getScreenFont(juce::Font::plain);
#ifdef _WIN32
        // The system resolves the name; the typeface keeps the one asked for.
        EXPECT_EQ(font.getTypefaceName(), juce::String(c.windowsFace));
        (void)c.drawnFace;
#else
        (void)c.windowsFace;
        EXPECT_EQ(font.getTypefacePtr()->getName(), juce::String(c.drawnFace));
#endif
        close();
    }
}

} // namespace
