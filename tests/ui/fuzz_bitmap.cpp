#include "ui/BitmapDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Feeds arbitrary bytes to the bitmap decoder. Beyond the sanitizers' checks
// (no read past the data, no overflow) it holds the decoder to its promises:
// pixels only for an accepted file, exactly width * height of them, and never
// more pixel bytes than the file had.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto d = tav::bitmap::decode(data, size);
    if (d.status != tav::bitmap::Status::ok)
    {
        if (!d.pixels.empty())
            std::abort();
        return 0;
    }
    if (d.width <= 0 || d.height <= 0 || (d.bytesPerPixel != 3 && d.bytesPerPixel != 4))
        std::abort();
    const auto expected = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) *
                          static_cast<std::size_t>(d.bytesPerPixel);
    if (d.pixels.size() != expected || d.pixels.size() > size)
        std::abort();
    return 0;
}
