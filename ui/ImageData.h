#pragma once

#include <cstddef>

// The images built into the program, by image index. The bytes are generated
// at build time from the files in ui/images, unchanged; they are constant and
// live for the whole process.
namespace tav::images
{

// Image 0 is the warning icon of the error screens (ui/images/warning.png).
inline constexpr int imageCount = 1;

struct EmbeddedImage
{
    const unsigned char* bytes;
    std::size_t size;
};

extern const EmbeddedImage imageTable[imageCount];

} // namespace tav::images
