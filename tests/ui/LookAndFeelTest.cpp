#include "ui/FontSubstitution.h"
#include "ui/LangLookAndFeel.h"
#include "ui/ProgressLookAndFeel.h"
#include "ui/TxtLoader.h"

#include "WidgetTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using tav::testing::pixelIs;
using tav::testing::render;
using tav::testing::sameImage;

namespace
{

const juce::Colour clear(0x00000000);

// The language box is 20 pixels high, and so are its popup's items.
constexpr int itemWidth = 200;
constexpr int itemHeight = 20;

struct ItemOptions
{
    bool separator = false;
    bool active = true;
    bool highlighted = false;
    const juce::Drawable* icon = nullptr;
};

juce::Image drawItem(LangLookAndFeel& laf, const juce::String& text, ItemOptions o = {})
{
    return render(itemWidth, itemHeight,
                  [&](juce::Graphics& g)
                  {
                      laf.drawPopupMenuItem(g, {0, 0, itemWidth, itemHeight}, o.separator, o.active,
                                            o.highlighted, false, false, text, {}, o.icon, nullptr);
                  });
}

class LangPopupItem : public testing::TestWithParam<int>
{
};

// Each language's name is drawn in that language's own font (its own
// face, through the stand-ins) at the popup font's size, fitted into the text
// box right of the tick column: exactly what drawing the name in that font
// there gives.
TEST_P(LangPopupItem, DrawsTheNameInTheLanguagesOwnFont)
{
    const int language = GetParam();
    const TxtLoader* loader = TxtLoader::getInstance();
    const auto name = loader->getLanguageName(language);
    LangLookAndFeel laf;

    const auto item = drawItem(laf, name);
    const auto expected =
        render(itemWidth, itemHeight,
               [&](juce::Graphics& g)
               {
                   g.setColour(laf.findColour(juce::PopupMenu::textColourId));
                   g.setFont(juce::Font(
                       tav::fonts::screenFontName(language, loader->getFontName(language)),
                       itemHeight / 1.3f, juce::Font::plain));
                   const int left = itemHeight * 5 / 4;
                   g.drawFittedText(name, left, 0, itemWidth - left - 4, itemHeight,
                                    juce::Justification::centredLeft, 1);
               });
    EXPECT_TRUE(sameImage(item, expected)) << name;
}

INSTANTIATE_TEST_SUITE_P(Lang, LangPopupItem, testing::Range(0, TxtLoader::languageCount));

// Records the fallback font name at the moment the item draws its icon,
// which is after the item has chosen its font.
class FallbackSpy final : public juce::Drawable
{
public:
    juce::String seen = "<not drawn>";

    void paint(juce::Graphics&) override { seen = juce::Font::getFallbackFontName(); }
    std::unique_ptr<juce::Drawable> createCopy() const override
    {
        return std::make_unique<FallbackSpy>();
    }
    juce::Path getOutlineAsPath() const override { return {}; }
    juce::Rectangle<float> getDrawableBounds() const override { return {0, 0, 10, 10}; }
};

struct FallbackCase
{
    const char* text;
    const char* fallbackWhileDrawing; // null: unchanged
};

std::ostream& operator<<(std::ostream& os, const FallbackCase& c)
{
    return os << c.text;
}

class LangPopupFallback : public testing::TestWithParam<FallbackCase>
{
};

// A language's item makes its font the fallback while it draws and puts the
// previous one back; any other text leaves the fallback alone.
TEST_P(LangPopupFallback, IsTheItemsLanguageFontOnlyWhileItDraws)
{
    const auto& c = GetParam();
    const auto saved = juce::Font::getFallbackFontName();
    juce::Font::setFallbackFontName("Sentinel");
    LangLookAndFeel laf;
    FallbackSpy spy;
    ItemOptions options;
    options.icon = &spy;

    drawItem(laf, juce::CharPointer_UTF8(c.text), options);

    EXPECT_EQ(spy.seen, c.fallbackWhileDrawing != nullptr ? c.fallbackWhileDrawing : "Sentinel");
    EXPECT_EQ(juce::Font::getFallbackFontName(), "Sentinel");
    juce::Font::setFallbackFontName(saved);
}

INSTANTIATE_TEST_SUITE_P(
    Lang, LangPopupFallback,
    testing::Values(FallbackCase{"Deutsch", "Arial"},
                    FallbackCase{"\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87",
                                 "Microsoft YaHei"},
                    FallbackCase{"\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "Malgun Gothic"},
                    // Names match whole and exactly.
                    FallbackCase{"Deutsch ", nullptr}, FallbackCase{"deutsch", nullptr},
                    FallbackCase{"Cancel", nullptr}, FallbackCase{"", nullptr}));

TEST(LangPopupItem, HighlightIsAFixedDarkBlueInsideAOnePixelMargin)
{
    LangLookAndFeel laf;
    // The colour id would give another colour: the item must not use it.
    laf.setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0xFFFF0000));

    ItemOptions highlighted;
    highlighted.highlighted = true;
    const auto image = drawItem(laf, "English", highlighted);
    EXPECT_TRUE(pixelIs(image, 1, 1, juce::Colour(LangLookAndFeel::highlightColour), 0));
    EXPECT_TRUE(pixelIs(image, itemWidth - 2, itemHeight - 2,
                        juce::Colour(LangLookAndFeel::highlightColour), 0));
    EXPECT_TRUE(pixelIs(image, 0, 0, clear, 0));
    EXPECT_TRUE(pixelIs(image, itemWidth - 1, itemHeight - 1, clear, 0));

    const auto plain = drawItem(laf, "English");
    EXPECT_TRUE(pixelIs(plain, 1, 1, clear, 0)) << "only a highlighted item has a background";
}

TEST(LangPopupItem, InactiveItemIsDrawnAtThirtyPercent)
{
    LangLookAndFeel laf;
    ItemOptions inactive;
    inactive.active = false;
    const auto image = drawItem(laf, "English", inactive);
    int maxAlpha = 0;
    for (int y = 0; y < itemHeight; ++y)
        for (int x = 0; x < itemWidth; ++x)
            maxAlpha = std::max(maxAlpha, (int)image.getPixelAt(x, y).getAlpha());
    EXPECT_GT(maxAlpha, 0);
    EXPECT_LE(maxAlpha, 78);
}

TEST(LangPopupItem, SeparatorIsTwoLinesAcrossTheMiddleAndNoText)
{
    LangLookAndFeel laf;
    ItemOptions separator;
    separator.separator = true;
    const auto image = drawItem(laf, "English", separator);
    for (int y = 0; y < itemHeight; ++y)
    {
        const bool middle = y >= itemHeight / 2 - 1 && y <= itemHeight / 2 + 1;
        EXPECT_EQ(image.getPixelAt(itemWidth / 2, y).getAlpha() > 0, middle) << "row " << y;
        EXPECT_TRUE(pixelIs(image, 3, y, clear, 0)) << "inside the 5.5-pixel margin";
    }
}

// The closed box shows the selected language's name in that language's font
// too; the font is asked for when the box lays itself out.
TEST(LangComboBox, LabelFontFollowsTheSelectedLanguage)
{
    const TxtLoader* loader = TxtLoader::getInstance();
    LangLookAndFeel laf;
    juce::ComboBox box("langs");
    box.setLookAndFeel(&laf);
    box.setSize(380, 20);
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        box.addItem(loader->getLanguageName(i), i + 1);

    for (int i = 0; i < TxtLoader::languageCount; ++i)
    {
        box.setSelectedId(i + 1, juce::dontSendNotification);
        EXPECT_EQ(laf.getComboBoxFont(box).getTypefaceName(),
                  tav::fonts::screenFontName(i, loader->getFontName(i)));
    }
    box.setText("none of them", juce::dontSendNotification);
    EXPECT_EQ(laf.getComboBoxFont(box).getTypefaceName(),
              juce::Font::getDefaultSansSerifFontName());
    box.setLookAndFeel(nullptr);
}

// --- ProgressLookAndFeel ----------------------------------------------------

const juce::Colour barBackground(0xFF080808);

struct ProgressCase
{
    double progress;
    int filledColumns; // starting at x = 2
};

std::ostream& operator<<(std::ostream& os, const ProgressCase& c)
{
    return os << c.progress;
}

class ProgressFill : public testing::TestWithParam<ProgressCase>
{
};

juce::Image drawBar(double progress, const juce::String& text, int width = 204)
{
    double value = progress;
    juce::ProgressBar bar(value);
    bar.setColour(juce::ProgressBar::backgroundColourId, barBackground);
    // The screen sets a foreground colour that this look ignores.
    bar.setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xFFFF0000));
    ProgressLookAndFeel laf;
    return render(width, 20,
                  [&](juce::Graphics& g)
                  { laf.drawProgressBar(g, bar, width, 20, progress, text); });
}

// A 204-pixel bar: the fill starts 2 pixels in and is progress * 200 wide,
// limited to 0 ... 200, on the bar's background colour.
TEST_P(ProgressFill, IsProportionalToTheValue)
{
    const auto& c = GetParam();
    const auto image = drawBar(c.progress, {});
    for (int x = 0; x < 204; ++x)
    {
        const bool filled = x >= 2 && x < 2 + c.filledColumns;
        for (const int y : {2, 9, 16})
        {
            const auto pixel = image.getPixelAt(x, y);
            if (filled)
                EXPECT_GT(pixel.getRed(), 0x50) << "x " << x << " y " << y;
            else
                EXPECT_EQ(pixel, barBackground) << "x " << x << " y " << y;
        }
        EXPECT_EQ(image.getPixelAt(x, 0), barBackground) << "2-pixel margin, x " << x;
        EXPECT_EQ(image.getPixelAt(x, 19), barBackground) << "2-pixel margin, x " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Progress, ProgressFill,
                         testing::Values(ProgressCase{0.0, 0}, ProgressCase{0.5, 100},
                                         ProgressCase{0.25, 50}, ProgressCase{1.0, 200},
                                         ProgressCase{1.5, 200}, ProgressCase{-1.0, 0}));

TEST(ProgressLook, FillIsAGreyGradientFromTopToBottom)
{
    const auto image = drawBar(1.0, {});
    EXPECT_TRUE(pixelIs(image, 100, 2, juce::Colour(0xFFA7A7A7), 8));
    EXPECT_TRUE(pixelIs(image, 100, 9, juce::Colour(0xFF646464), 4));
    EXPECT_TRUE(pixelIs(image, 100, 16, juce::Colour(0xFF6C6C6C), 4));
    EXPECT_TRUE(pixelIs(image, 100, 17, juce::Colour(0xFF6C6C6C), 2));
}

TEST(ProgressLook, TextIsWhiteAndOnlyWhenGiven)
{
    const auto countWhite = [](const juce::Image& image)
    {
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += image.getPixelAt(x, y) == juce::Colour(0xFFFFFFFF) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(countWhite(drawBar(0.5, {})), 0);
    EXPECT_GT(countWhite(drawBar(0.5, "50%")), 10);
}

} // namespace
