#include "ui/ImageLoader.h"

#include "ui/BitmapDecoder.h"

#include <climits>
#include <cstdint>
#include <memory>

namespace
{

std::unique_ptr<ImageLoader> instance;

} // namespace

ImageLoader* ImageLoader::getInstance()
{
    if (instance == nullptr)
        instance.reset(new ImageLoader());
    return instance.get();
}

void ImageLoader::deleteInstance()
{
    instance.reset();
}

ImageLoader::ImageLoader()
{
    loadImage(0);
}

ImageLoader::~ImageLoader() = default;

const juce::Image* ImageLoader::getImage(int index) const
{
    if (static_cast<unsigned>(index) != 0u || !image0.isValid())
        return nullptr;
    return &image0;
}

void ImageLoader::loadImage(int index)
{
    const auto& row = tav::images::imageTable[index];
    image0 = decodeEmbedded(row.bytes, row.size);
}

juce::Image ImageLoader::decodeEmbedded(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0 || size > (std::size_t)INT_MAX)
        return {};
    // Not through the framework's image cache: the loader keeps its image for
    // the whole run, so the cache could never let go of it, and a cache that
    // holds an image runs a timer every 2 s for as long as it does, waking
    // an idle program for nothing.
    juce::Image image = juce::ImageFileFormat::loadFrom(data, size);
    if (image.isValid())
        return image;
    return decodeBitmap(data, size);
}

juce::Image ImageLoader::decodeBitmap(const void* data, std::size_t size)
{
    const auto decoded = tav::bitmap::decode(static_cast<const std::uint8_t*>(data), size);
    if (decoded.status != tav::bitmap::Status::ok)
        return {};

    const bool hasAlpha = decoded.bytesPerPixel == 4;
    juce::Image image(hasAlpha ? juce::Image::ARGB : juce::Image::RGB, decoded.width,
                      decoded.height, true);
    juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    const std::uint8_t* p = decoded.pixels.data();
    for (int y = 0; y < decoded.height; ++y)
    {
        for (int x = 0; x < decoded.width; ++x, p += decoded.bytesPerPixel)
        {
            const std::uint8_t alpha = hasAlpha ? p[3] : 0xFF;
            pixels.setPixelColour(x, y, juce::Colour(p[2], p[1], p[0], alpha));
        }
    }
    return image;
}
