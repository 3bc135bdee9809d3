#include "ui/ImageLoader.h"
#include "ui/ImageData.h"

#include "BitmapFixtures.h"
#include "WidgetTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using tav::testing::BmpSpec;
using tav::testing::makeBmp;

namespace
{

bool isYellow(juce::Colour c)
{
    return c.getAlpha() == 255 && c.getRed() > 220 && c.getGreen() > 170 && c.getBlue() < 60;
}

TEST(ImageLoader, OneInstanceUntilDeleted)
{
    ImageLoader* first = ImageLoader::getInstance();
    EXPECT_EQ(ImageLoader::getInstance(), first);
    ImageLoader::deleteInstance();
    ImageLoader* second = ImageLoader::getInstance();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->getImage(0), nullptr) << "a new loader decodes the icon again";
}

// The error screens draw image 0 scaled into 64 x 64 over their background:
// a 56 x 55 yellow warning sign with see-through corners.
TEST(ImageLoader, ImageZeroIsTheWarningIcon)
{
    const juce::Image* icon = ImageLoader::getInstance()->getImage(0);
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(icon->isValid());
    EXPECT_EQ(icon->getWidth(), 56);
    EXPECT_EQ(icon->getHeight(), 55);
    EXPECT_TRUE(icon->hasAlphaChannel());

    for (const auto& corner : {juce::Point<int>(0, 0), {55, 0}, {0, 54}, {55, 54}})
        EXPECT_EQ(icon->getPixelAt(corner.x, corner.y).getAlpha(), 0)
            << corner.x << "," << corner.y;

    // The triangle's body either side of the exclamation mark.
    for (const auto& p : {juce::Point<int>(20, 35), {36, 35}, {28, 14}, {17, 44}, {39, 44}})
        EXPECT_TRUE(isYellow(icon->getPixelAt(p.x, p.y)))
            << p.x << "," << p.y << " is " << icon->getPixelAt(p.x, p.y).toDisplayString(true);
    // The mark itself is black.
    EXPECT_EQ(icon->getPixelAt(28, 25), juce::Colour(0xFF000000));
}

TEST(ImageLoader, OnlyIndexZeroExists)
{
    const ImageLoader* loader = ImageLoader::getInstance();
    EXPECT_EQ(loader->getImage(1), nullptr);
    EXPECT_EQ(loader->getImage(-1), nullptr);
    EXPECT_EQ(loader->getImage(ImageLoader::imageCount), nullptr);
}

// Embedded data lives for the whole process at fixed addresses; these do too,
// as the image cache keys on the address.
const std::vector<std::uint8_t>& embeddedBmp24()
{
    static const auto bytes = makeBmp(BmpSpec{2, 2, 24, 40, 0, 0, 0});
    return bytes;
}

const std::vector<std::uint8_t>& embeddedBmp32()
{
    static const auto bytes = []
    {
        // 1 x 2, bottom row stored first: opaque blue, then half-transparent
        // red (straight alpha).
        auto b = makeBmp(BmpSpec{1, 2, 32, 40, 0, 0, 0});
        const std::uint8_t rows[] = {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x80};
        std::copy(std::begin(rows), std::end(rows), b.begin() + 54);
        return b;
    }();
    return bytes;
}

const std::vector<std::uint8_t>& embeddedJunk()
{
    static const std::vector<std::uint8_t> bytes(200, 0x42);
    return bytes;
}

TEST(ImageLoaderDecode, PngThroughTheFrameworksDecoder)
{
    const auto& row = tav::images::imageTable[0];
    const auto image = ImageLoader::decodeEmbedded(row.bytes, row.size);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getBounds(), juce::Rectangle<int>(0, 0, 56, 55));
}

// Neither a format the framework knows nor a 24- or 32-bit bitmap: no image,
// and the screens then draw no icon.
TEST(ImageLoaderDecode, UnknownBytesGiveNoImage)
{
    EXPECT_FALSE(
        ImageLoader::decodeEmbedded(embeddedJunk().data(), embeddedJunk().size()).isValid());
    const auto lying = makeBmp(BmpSpec{3, 2, 24, 40, 0, 0, -1});
    EXPECT_FALSE(ImageLoader::decodeBitmap(lying.data(), lying.size()).isValid());
    const auto eightBit = makeBmp(BmpSpec{3, 2, 8, 40, 0, 0, 0});
    EXPECT_FALSE(ImageLoader::decodeBitmap(eightBit.data(), eightBit.size()).isValid());
}

TEST(ImageLoaderDecode, BitmapFallbackKeepsColoursAndOrientation)
{
    const auto& rgb = embeddedBmp24();
    const auto image = ImageLoader::decodeEmbedded(rgb.data(), rgb.size());
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getFormat(), juce::Image::RGB);
    ASSERT_EQ(image.getBounds(), juce::Rectangle<int>(0, 0, 2, 2));
    // Stored row 0 is the bottom row; channel bytes are B, G, R.
    const auto stored = [](int row, int x)
    {
        using tav::testing::channelValue;
        return juce::Colour(channelValue(row, x, 2), channelValue(row, x, 1),
                            channelValue(row, x, 0));
    };
    EXPECT_EQ(image.getPixelAt(0, 1), stored(0, 0));
    EXPECT_EQ(image.getPixelAt(1, 1), stored(0, 1));
    EXPECT_EQ(image.getPixelAt(0, 0), stored(1, 0));
    EXPECT_EQ(image.getPixelAt(1, 0), stored(1, 1));

    const auto& argb = embeddedBmp32();
    const auto withAlpha = ImageLoader::decodeEmbedded(argb.data(), argb.size());
    ASSERT_TRUE(withAlpha.isValid());
    EXPECT_EQ(withAlpha.getFormat(), juce::Image::ARGB);
    EXPECT_EQ(withAlpha.getPixelAt(0, 1), juce::Colour(0xFF0000FF));
    const auto red = withAlpha.getPixelAt(0, 0);
    EXPECT_EQ(red.getAlpha(), 0x80);
    EXPECT_NEAR(red.getRed(), 0xFF, 2) << "alpha must not darken the colour";
    EXPECT_EQ(red.getGreen(), 0);
    EXPECT_EQ(red.getBlue(), 0);
}

// The framework's image cache keys an image on the address of its bytes, and
// runs a timer every 2 s for as long as it holds any: an image that the loader
// keeps for the whole run would wake an idle program for nothing.
TEST(ImageLoaderDecode, LeavesNothingInTheFrameworksImageCache)
{
    const auto cachedAt = [](const void* bytes)
    { return juce::ImageCache::getFromHashCode((juce::int64)(juce::pointer_sized_int)bytes); };

    ImageLoader::deleteInstance();
    ASSERT_NE(ImageLoader::getInstance()->getImage(0), nullptr);
    EXPECT_FALSE(cachedAt(tav::images::imageTable[0].bytes).isValid()) << "the warning icon";

    const auto& rgb = embeddedBmp24();
    ASSERT_TRUE(ImageLoader::decodeEmbedded(rgb.data(), rgb.size()).isValid());
    EXPECT_FALSE(cachedAt(rgb.data()).isValid()) << "a bitmap";
}

} // namespace
