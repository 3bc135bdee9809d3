#include "ui/AlineButton.h"
#include "ui/BtnLookAndFeel.h"

#include "WidgetTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using tav::testing::pixelIs;
using tav::testing::render;

namespace
{

const juce::Colour white(0xFFFFFFFF);
const juce::Colour black(0xFF000000);
const juce::Colour clear(0x00000000);
const juce::Colour face(0xFFEAEAEA);

juce::Image snapshot(AlineButton& button)
{
    return button.createComponentSnapshot(button.getLocalBounds(), true, 1.0f);
}

TEST(AlineButton, StartsSquareBlackWithTheDefaultSansCaption)
{
    AlineButton button("ok");
    EXPECT_EQ(button.getName(), "ok");
    EXPECT_NE(dynamic_cast<BtnLookAndFeel*>(&button.getLookAndFeel()), nullptr);
    EXPECT_EQ(button.getFontName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_EQ(button.getFontStyle(), (int)juce::Font::plain);
    EXPECT_EQ(button.findColour(juce::TextButton::buttonColourId), black);
    EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), black);
    EXPECT_TRUE(button.isConnectedOnLeft() && button.isConnectedOnRight() &&
                button.isConnectedOnTop() && button.isConnectedOnBottom());
}

struct CaptionFontCase
{
    int height;
    const char* fontName;
    int style;
    float expectedHeight;
};

std::ostream& operator<<(std::ostream& os, const CaptionFontCase& c)
{
    return os << c.fontName << " h" << c.height;
}

class AlineButtonCaptionFont : public testing::TestWithParam<CaptionFontCase>
{
};

// 0.8 of the button's height, at most 13, in the name and style set last.
TEST_P(AlineButtonCaptionFont, FollowsHeightNameAndStyle)
{
    const auto& c = GetParam();
    AlineButton button("b");
    button.setSize(100, c.height);
    button.setFontName(c.fontName);
    button.setFontStyle(c.style);
    const auto font = button.getCaptionFont();
    EXPECT_FLOAT_EQ(font.getHeight(), c.expectedHeight);
    EXPECT_EQ(font.getTypefaceName(), juce::String(c.fontName));
    EXPECT_EQ(font.getStyleFlags(), c.style);
}

INSTANTIATE_TEST_SUITE_P(
    Button, AlineButtonCaptionFont,
    testing::Values(CaptionFontCase{20, "Arial", juce::Font::bold, 13.0f},
                    CaptionFontCase{10, "Arial", juce::Font::plain, 8.0f},
                    CaptionFontCase{16, "MS UI Gothic", juce::Font::bold, 12.8f},
                    CaptionFontCase{40, "Malgun Gothic", juce::Font::italic, 13.0f}));

TEST(AlineButton, SetCaptionChangesTheTextOnlyWhenItDiffers)
{
    AlineButton button("b");
    button.setButtonText("OK");
    button.setCaption("OK");
    EXPECT_EQ(button.getButtonText(), "OK");
    button.setCaption(juce::CharPointer_UTF8("\xe9\x96\x89\xe3\x81\x98\xe3\x82\x8b"));
    EXPECT_EQ(button.getButtonText(),
              juce::String(juce::CharPointer_UTF8("\xe9\x96\x89\xe3\x81\x98\xe3\x82\x8b")));
}

// Up: light upper-left edge, dark lower-right edge, the face colour inside and
// square corners (all edges connected, 0.1 inset). Down swaps the edges.
TEST(AlineButton, BevelIsLightAboveAndSwapsWhenPressed)
{
    AlineButton button("b");
    button.setSize(100, 20);
    button.setColour(juce::TextButton::buttonColourId, face);

    const auto up = snapshot(button);
    button.setState(juce::Button::buttonDown);
    const auto down = snapshot(button);

    struct Probe
    {
        int x, y;
        juce::Colour up, down;
    };
    const Probe probes[] = {
        {0, 10, white, black},  // left edge
        {50, 0, white, black},  // top edge
        {99, 10, black, white}, // right edge
        {50, 19, black, white}, // bottom edge
        {50, 10, face, face},   // face
        {3, 3, face, face},     // just inside the square top-left corner
        {96, 16, face, face},   // just inside the square bottom-right corner
    };
    for (const auto& p : probes)
    {
        EXPECT_TRUE(pixelIs(up, p.x, p.y, p.up)) << "up";
        EXPECT_TRUE(pixelIs(down, p.x, p.y, p.down)) << "down";
    }
    // Square: the very corners are covered, not left transparent.
    EXPECT_EQ(up.getPixelAt(0, 0).getAlpha(), 255);
    EXPECT_EQ(up.getPixelAt(99, 19).getAlpha(), 255);
}

TEST(AlineButton, ToggledOnUsesTheOnColour)
{
    AlineButton button("b");
    button.setSize(100, 20);
    button.setColour(juce::TextButton::buttonColourId, face);
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xFF3060C0));
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_TRUE(pixelIs(snapshot(button), 50, 10, juce::Colour(0xFF3060C0)));
}

// The caption sinks with the button: the pressed caption is the released one
// moved one pixel right and down, and it is drawn in the caption colour.
TEST(AlineButton, PressedCaptionMovesOnePixelRightAndDown)
{
    AlineButton button("b");
    button.setSize(100, 20);
    button.setColour(juce::TextButton::buttonColourId, face);
    button.setFontName("Arial");
    button.setFontStyle(juce::Font::bold);
    button.setButtonText("Start");

    const auto up = snapshot(button);
    button.setState(juce::Button::buttonDown);
    const auto down = snapshot(button);

    int captionPixels = 0;
    for (int y = 3; y < 16; ++y)
    {
        for (int x = 3; x < 95; ++x)
        {
            ASSERT_EQ(down.getPixelAt(x + 1, y + 1), up.getPixelAt(x, y)) << x << "," << y;
            if (up.getPixelAt(x, y) == juce::Colour(AlineButton::captionColour))
                ++captionPixels;
        }
    }
    EXPECT_GT(captionPixels, 20) << "no caption drawn in the caption colour";
}

// --- drawBevelBox -----------------------------------------------------------

struct BevelCase
{
    const char* name;
    float x, y, w, h, cornerSize;
    bool flatLeft, flatRight, flatTop, flatBottom, pressed;
    std::vector<std::pair<juce::Point<int>, juce::Colour>> probes;
};

std::ostream& operator<<(std::ostream& os, const BevelCase& c)
{
    return os << c.name;
}

class BevelBox : public testing::TestWithParam<BevelCase>
{
};

// The box is drawn into a 40 x 20 image; probes name expected pixels (after
// anti-aliasing, with a small tolerance).
TEST_P(BevelBox, DrawsTheExpectedPixels)
{
    const auto& c = GetParam();
    const auto image = render(40, 20,
                              [&](juce::Graphics& g)
                              {
                                  BtnLookAndFeel::drawBevelBox(
                                      g, c.x, c.y, c.w, c.h, face, 2.5f, c.cornerSize, c.flatLeft,
                                      c.flatRight, c.flatTop, c.flatBottom, c.pressed);
                              });
    for (const auto& [point, colour] : c.probes)
        EXPECT_TRUE(pixelIs(image, point.x, point.y, colour));
}

// A free button's box: 1.25 in from each side of a 40 x 20 area.
constexpr float in = 1.25f, w = 37.5f, h = 17.5f;

const BevelCase bevelCases[] = {
    // No flat side, corner size from the box: half the height, a pill.
    {"all_round",
     in,
     in,
     w,
     h,
     -1.0f,
     false,
     false,
     false,
     false,
     false,
     {{{1, 1}, clear},
      {{38, 1}, clear},
      {{1, 18}, clear},
      {{38, 18}, clear},
      {{20, 1}, white},
      {{20, 18}, black},
      {{20, 10}, face}}},
    {"all_round_pressed",
     in,
     in,
     w,
     h,
     -1.0f,
     false,
     false,
     false,
     false,
     true,
     {{{1, 1}, clear}, {{20, 1}, black}, {{20, 18}, white}, {{20, 10}, face}}},
    // Flat on the left: the two left corners are square, the right ones round.
    {"flat_left",
     in,
     in,
     w,
     h,
     -1.0f,
     true,
     false,
     false,
     false,
     false,
     {{{1, 1}, white}, {{3, 18}, black}, {{38, 1}, clear}, {{38, 18}, clear}, {{1, 10}, white}}},
    // Flat on top: top corners square, bottom ones round.
    {"flat_top",
     in,
     in,
     w,
     h,
     -1.0f,
     false,
     false,
     true,
     false,
     false,
     {{{1, 1}, white}, {{1, 3}, white}, {{38, 3}, black}, {{1, 18}, clear}, {{38, 18}, clear}}},
    // An explicit corner size of 0 squares every corner.
    {"corner_size_zero",
     in,
     in,
     w,
     h,
     0.0f,
     false,
     false,
     false,
     false,
     false,
     {{{1, 1}, white}, {{38, 18}, black}, {{3, 18}, black}, {{38, 3}, black}, {{20, 10}, face}}},
    // No wider, or no taller, than the stroke: nothing at all.
    {"width_equal_to_thickness",
     in,
     in,
     2.5f,
     h,
     -1.0f,
     true,
     true,
     true,
     true,
     false,
     {{{1, 1}, clear}, {{2, 10}, clear}, {{3, 18}, clear}}},
    {"height_equal_to_thickness",
     in,
     in,
     w,
     2.5f,
     -1.0f,
     true,
     true,
     true,
     true,
     false,
     {{{1, 1}, clear}, {{20, 2}, clear}, {{38, 3}, clear}}},
};

INSTANTIATE_TEST_SUITE_P(Bevel, BevelBox, testing::ValuesIn(bevelCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Arc end points come from sines and cosines, so they are compared loosely.
testing::AssertionResult at(juce::Point<float> actual, juce::Point<float> expected)
{
    if (actual.getDistanceFrom(expected) < 0.01f)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ") is not ("
                                       << expected.x << ", " << expected.y << ")";
}

// The free corners' outline is really round (an arc of the given radius),
// and the two edge paths meet where the corners are square.
TEST(BevelPaths, FollowTheCornerFlags)
{
    const BtnLookAndFeel::Corners none;
    const BtnLookAndFeel::Corners all{true, true, true, true};

    const auto square = BtnLookAndFeel::roundedBoxPath(0, 0, 40, 20, 10, none);
    EXPECT_TRUE(square.contains(0.5f, 0.5f));
    EXPECT_EQ(square.getBounds(), juce::Rectangle<float>(0, 0, 40, 20));

    const auto round = BtnLookAndFeel::roundedBoxPath(0, 0, 40, 20, 10, all);
    EXPECT_FALSE(round.contains(1.0f, 1.0f));
    EXPECT_TRUE(round.contains(10.0f, 1.0f));
    EXPECT_EQ(round.getBounds(), juce::Rectangle<float>(0, 0, 40, 20));

    const auto upper = BtnLookAndFeel::upperLeftEdgePath(0, 0, 40, 20, 10, none);
    const auto lower = BtnLookAndFeel::lowerRightEdgePath(0, 0, 40, 20, 10, none);
    EXPECT_TRUE(at(upper.getPointAlongPath(0.0f), {0, 20}));
    EXPECT_TRUE(at(upper.getPointAlongPath(upper.getLength()), {40, 0}));
    EXPECT_TRUE(at(lower.getPointAlongPath(0.0f), {40, 0}));
    EXPECT_TRUE(at(lower.getPointAlongPath(lower.getLength()), {0, 20}));

    // With round corners each edge path ends where the other begins: at the
    // tangent points of the top-right and bottom-left arcs.
    const auto upperRound = BtnLookAndFeel::upperLeftEdgePath(0, 0, 40, 20, 10, all);
    const auto lowerRound = BtnLookAndFeel::lowerRightEdgePath(0, 0, 40, 20, 10, all);
    EXPECT_TRUE(at(upperRound.getPointAlongPath(0.0f), {10, 20}));
    EXPECT_TRUE(at(upperRound.getPointAlongPath(upperRound.getLength()), {30, 0}));
    EXPECT_TRUE(at(lowerRound.getPointAlongPath(0.0f), {30, 0}));
    EXPECT_TRUE(at(lowerRound.getPointAlongPath(lowerRound.getLength()), {10, 20}));
}

} // namespace
