#include "ui/BitmapDecoder.h"

#include <cstring>
#include <limits>

namespace tav::bitmap
{
namespace
{

constexpr std::size_t fileHeaderSize = 14;
constexpr std::size_t infoHeaderSize = 40;

std::uint32_t readU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t readS32(const std::uint8_t* p)
{
    const std::uint32_t u = readU32(p);
    std::int32_t s;
    std::memcpy(&s, &u, sizeof s);
    return s;
}

std::uint16_t readU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

Decoded fail(Status status)
{
    Decoded d;
    d.status = status;
    return d;
}

} // namespace

Decoded decode(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < fileHeaderSize + infoHeaderSize)
        return fail(Status::tooShort);
    if (data[0] != 'B' || data[1] != 'M')
        return fail(Status::notBitmap);

    // Older and OS/2 headers put width and height in 16-bit fields elsewhere;
    // only the 40-byte header and its larger successors share this layout.
    const std::uint32_t headerSize = readU32(data + 14);
    if (headerSize < infoHeaderSize)
        return fail(Status::unsupportedHeader);

    const std::uint16_t bitsPerPixel = readU16(data + 28);
    if (bitsPerPixel != 24 && bitsPerPixel != 32)
        return fail(Status::unsupportedDepth);

    // 0 = uncompressed, 3 = bit fields (32-bit only in practice); both store
    // plain pixels. Anything else (RLE, embedded JPEG or PNG) is not rows.
    const std::uint32_t compression = readU32(data + 30);
    if (compression != 0 && compression != 3)
        return fail(Status::unsupportedCompression);

    const std::int32_t width = readS32(data + 18);
    const std::int32_t rawHeight = readS32(data + 22);
    if (width <= 0 || rawHeight == 0 || rawHeight == std::numeric_limits<std::int32_t>::min())
        return fail(Status::badDimensions);
    const bool topDown = rawHeight < 0;
    const std::uint64_t height = static_cast<std::uint64_t>(topDown ? -rawHeight : rawHeight);

    const std::uint64_t offset = readU32(data + 10);
    if (offset < fileHeaderSize + headerSize || offset > size)
        return fail(Status::badPixelOffset);

    // Each stored row is padded to a multiple of 4 bytes. The division keeps
    // stride * height from overflowing: a height that does not fit in what is
    // left after the offset is a lie, whatever the product would be.
    const std::uint64_t bytesPerPixel = bitsPerPixel / 8u;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * bytesPerPixel;
    const std::uint64_t stride = (rowBytes + 3u) / 4u * 4u;
    const std::uint64_t available = size - offset;
    if (height > available / stride)
        return fail(Status::truncated);

    Decoded d;
    d.status = Status::ok;
    d.width = width;
    d.height = static_cast<int>(height);
    d.bytesPerPixel = static_cast<int>(bytesPerPixel);
    // Bounded by the input: rowBytes * height <= stride * height <= size.
    d.pixels.resize(static_cast<std::size_t>(rowBytes * height));
    for (std::uint64_t i = 0; i < height; ++i)
    {
        const std::uint64_t destRow = topDown ? i : height - 1u - i;
        std::memcpy(d.pixels.data() + destRow * rowBytes, data + offset + i * stride,
                    static_cast<std::size_t>(rowBytes));
    }
    return d;
}

} // namespace tav::bitmap
