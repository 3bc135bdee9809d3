#include "ui/AlineButton.h"
#include "ui/ImageLoader.h"
#include "ui/LangLookAndFeel.h"
#include "ui/ProgressLookAndFeel.h"
#include "ui/TxtLoader.h"

#include "WidgetTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>

// Pictures of the widgets for a person to look at (artifacts/screens/widgets).
// Each also checks the one thing that makes the picture worth having.

using tav::testing::saveScreenshot;

namespace
{

// The updater screen's background.
const juce::Colour screenBackground(234, 234, 234);

juce::Image canvas(int width, int height)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics(image).fillAll(screenBackground);
    return image;
}

juce::Image snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

// A button as the screen sets it up: light face, bold caption in the
// language's font.
std::unique_ptr<AlineButton> screenButton(const juce::String& caption, const juce::String& font)
{
    auto button = std::make_unique<AlineButton>("b");
    button->setSize(100, 20);
    button->setColour(juce::TextButton::buttonColourId, screenBackground);
    button->setColour(juce::TextButton::buttonOnColourId, screenBackground);
    button->setFontStyle(juce::Font::bold);
    button->setFontName(font);
    button->setCaption(caption);
    return button;
}

TEST(WidgetScreens, Buttons)
{
    TxtLoader* loader = TxtLoader::getInstance();
    const int rows = TxtLoader::languageCount + 2;
    auto image = canvas(20 + 4 * 110, 10 + rows * 30);
    juce::Graphics g(image);

    // The states, in English: up, pressed, toggled on, and the default black.
    loader->setLanguage(0);
    const char* const stateNames[] = {"up", "pressed", "toggled", "default"};
    for (int i = 0; i < 4; ++i)
    {
        auto button = screenButton(loader->getText(5), loader->getCurrentFontName());
        if (i == 1)
        {
            button->setState(juce::Button::buttonDown);
        }
        else if (i == 2)
        {
            button->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xFFB0C4DE));
            button->setToggleState(true, juce::dontSendNotification);
        }
        else if (i == 3)
        {
            button = std::make_unique<AlineButton>("b");
            button->setSize(100, 20);
            button->setButtonText(loader->getText(5));
        }
        g.drawImageAt(snapshot(*button), 20 + i * 110, 10);
        g.setColour(juce::Colours::black);
        g.setFont(11.0f);
        g.drawText(stateNames[i], 20 + i * 110, 32, 100, 14, juce::Justification::centred);
    }

    // Every language's four captions (OK, Start, Cancel, Close) in its font.
    for (int language = 0; language < TxtLoader::languageCount; ++language)
    {
        loader->setLanguage(language);
        for (int m = 0; m < 4; ++m)
        {
            auto button = screenButton(loader->getText(4 + m), loader->getCurrentFontName());
            g.drawImageAt(snapshot(*button), 20 + m * 110, 10 + (language + 2) * 30);
        }
    }
    saveScreenshot(image, "buttons");
}

TEST(WidgetScreens, LanguagePopupWithAllTwelveNames)
{
    TxtLoader* loader = TxtLoader::getInstance();
    loader->setLanguage(11);
    LangLookAndFeel laf;

    juce::Component host;
    host.setSize(420, 170);
    host.setOpaque(true);
    juce::ComboBox box("langs");
    box.setLookAndFeel(&laf);
    host.addAndMakeVisible(box);
    box.setBounds(20, 75, 380, 20);
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        box.addItem(loader->getLanguageName(i), i + 1);
    box.setSelectedId(loader->currentLanguage + 1, juce::dontSendNotification);
    box.resized();
    host.addToDesktop(0);
    host.setVisible(true);

    auto& desktop = juce::Desktop::getInstance();
    const int before = desktop.getNumComponents();
    box.showPopup();
    juce::Component* popup = nullptr;
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i); c != &host && c->isVisible())
            popup = c;
    ASSERT_GT(desktop.getNumComponents(), before) << "the popup did not open";
    ASSERT_NE(popup, nullptr);

    // The popup stands under the box; the picture shows both.
    const auto menu = snapshot(*popup);
    auto image = canvas(420, 120 + menu.getHeight());
    juce::Graphics g(image);
    g.drawImageAt(snapshot(box), 20, 20);
    g.drawImageAt(menu, 20, 42);
    saveScreenshot(image, "language-popup");

    // Items are as high as the box's text, which is inset 1 pixel top and bottom.
    EXPECT_GE(menu.getHeight(), TxtLoader::languageCount * (box.getHeight() - 2))
        << "all twelve items shown";

    juce::PopupMenu::dismissAllActiveMenus();
    host.removeFromDesktop();
    box.setLookAndFeel(nullptr);
}

TEST(WidgetScreens, ProgressBarsAtNoneHalfAndFull)
{
    ProgressLookAndFeel laf;
    const double values[] = {0.0, 0.5, 1.0};
    auto image = canvas(420, 10 + 3 * 70);
    juce::Graphics g(image);
    for (int i = 0; i < 3; ++i)
    {
        // The screen's two bars, LCD above HID, share one look.
        double lcd = values[i];
        double hid = values[i];
        juce::ProgressBar lcdBar(lcd);
        juce::ProgressBar hidBar(hid);
        for (auto* bar : {&lcdBar, &hidBar})
        {
            bar->setLookAndFeel(&laf);
            bar->setSize(380, 20);
            bar->setColour(juce::ProgressBar::foregroundColourId, juce::Colour(61, 61, 61));
            bar->setColour(juce::ProgressBar::backgroundColourId, juce::Colour(8, 8, 8));
        }
        const int y = 10 + i * 70;
        g.drawImageAt(snapshot(lcdBar), 20, y);
        g.drawImageAt(snapshot(hidBar), 20, y + 30);
        lcdBar.setLookAndFeel(nullptr);
        hidBar.setLookAndFeel(nullptr);
    }
    saveScreenshot(image, "progress-bars");
}

TEST(WidgetScreens, WarningIcon)
{
    const juce::Image* icon = ImageLoader::getInstance()->getImage(0);
    ASSERT_NE(icon, nullptr);
    // Native size, and scaled into (20, 15, 64, 64) as the error screens draw it.
    auto image = canvas(200, 100);
    juce::Graphics g(image);
    g.drawImage(*icon, 20, 15, 64, 64, 0, 0, icon->getWidth(), icon->getHeight());
    g.drawImageAt(*icon, 120, 20);
    saveScreenshot(image, "warning-icon");
}

// Each language's name in the closed language box and its language-screen
// texts, in its font: the page to look at for missing-glyph boxes.
TEST(WidgetScreens, EveryLanguageInItsFont)
{
    TxtLoader* loader = TxtLoader::getInstance();
    LangLookAndFeel laf;
    auto image = canvas(640, 10 + TxtLoader::languageCount * 40);
    juce::Graphics g(image);
    for (int language = 0; language < TxtLoader::languageCount; ++language)
    {
        loader->setLanguage(language);
        const int y = 10 + language * 40;
        juce::ComboBox box("langs");
        box.setLookAndFeel(&laf);
        box.setSize(150, 20);
        box.addItem(loader->getLanguageName(language), language + 1);
        box.setSelectedId(language + 1, juce::dontSendNotification);
        box.resized();
        g.drawImageAt(snapshot(box), 10, y);
        box.setLookAndFeel(nullptr);

        g.setColour(juce::Colours::black);
        g.setFont(juce::Font(loader->getCurrentFontName(), 13.0f, juce::Font::bold));
        g.drawText(loader->getText(8), 170, y, 460, 16, juce::Justification::centredLeft);
        g.setFont(juce::Font(loader->getCurrentFontName(), 13.0f, juce::Font::plain));
        g.drawText(loader->getText(9) + "  " + loader->getText(23), 170, y + 18, 460, 16,
                   juce::Justification::centredLeft);
    }
    saveScreenshot(image, "languages");
}

} // namespace
