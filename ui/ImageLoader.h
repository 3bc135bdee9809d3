#pragma once

#include "ui/ImageData.h"

#include <juce_graphics/juce_graphics.h>

#include <cstddef>

// The images the program carries as data. One object per process, reached
// through getInstance(); it decodes image 0, the warning icon of the error
// screens, when it is created. Message thread only.
class ImageLoader
{
public:
    static constexpr int imageCount = tav::images::imageCount;

    // Creates the loader (and decodes image 0) on the first call.
    static ImageLoader* getInstance();
    // Destroys the loader; a later getInstance() creates a new one.
    static void deleteInstance();

    virtual ~ImageLoader();

    // Image 0 for index 0; null for any other index, and null when image 0
    // could not be decoded (the error screens then draw no icon). The image
    // belongs to the loader.
    const juce::Image* getImage(int index) const;

    // The image in embedded bytes: any format the framework's decoders
    // recognise (PNG among them), else an uncompressed 24- or 32-bit Windows
    // bitmap; an invalid image if neither. Each call decodes anew and leaves
    // nothing in the framework's image cache.
    static juce::Image decodeEmbedded(const void* data, std::size_t size);

    // A 24- or 32-bit Windows bitmap as an RGB or ARGB image (bitmap alpha is
    // straight; JUCE's ARGB is premultiplied, so it is converted); an invalid
    // image for any other bytes.
    static juce::Image decodeBitmap(const void* data, std::size_t size);

private:
    ImageLoader();

    void loadImage(int index);

    juce::Image image0;

    JUCE_DECLARE_NON_COPYABLE(ImageLoader)
};
