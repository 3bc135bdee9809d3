#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

// Helpers shared by the widget tests: drawing into an image, comparing
// anti-aliased pixels, and writing screenshots for a person to look at.
namespace tav::testing
{

// A transparent ARGB image of the given size after `draw` painted into it.
inline juce::Image render(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    draw(g);
    return image;
}

// Whether two colours differ by at most `tolerance` in every channel; edges
// are anti-aliased, so probes away from an edge use a small tolerance.
inline bool near(juce::Colour actual, juce::Colour expected, int tolerance = 6)
{
    const auto close = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    return close(actual.getAlpha(), expected.getAlpha()) &&
           close(actual.getRed(), expected.getRed()) &&
           close(actual.getGreen(), expected.getGreen()) &&
           close(actual.getBlue(), expected.getBlue());
}

inline ::testing::AssertionResult pixelIs(const juce::Image& image, int x, int y,
                                          juce::Colour expected, int tolerance = 6)
{
    const auto actual = image.getPixelAt(x, y);
    if (near(actual, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is " << actual.toDisplayString(true)
           << ", expected " << expected.toDisplayString(true);
}

inline bool sameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// Writes `image` as <name>.png into the screenshot folder (gitignored).
inline void saveScreenshot(const juce::Image& image, const juce::String& name)
{
    const juce::File dir(TAV_WIDGET_SCREENS_DIR);
    ASSERT_TRUE(dir.createDirectory()) << dir.getFullPathName();
    const auto file = dir.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out)) << file.getFullPathName();
}

} // namespace tav::testing
