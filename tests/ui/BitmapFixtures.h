#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Builds Windows bitmap files for the decoder's tests and seed corpus. The
// header fields are independent knobs so a test can make any one of them lie.
namespace tav::testing
{

struct BmpSpec
{
    std::int32_t width = 3;
    std::int32_t height = 2; // negative: rows stored top-down
    std::uint16_t bitsPerPixel = 24;
    std::uint32_t headerSize = 40;
    std::uint32_t compression = 0;
    // 0: right after the headers.
    std::uint32_t pixelOffset = 0;
    // Bytes appended after the rows (negative: cut from the end).
    int extraBytes = 0;
};

inline void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    putU16(out, at, v & 0xFFFFu);
    putU16(out, at + 2, v >> 16);
}

// The value of channel `c` (0 = B, 1 = G, 2 = R, 3 = A) of the pixel in
// stored row `row`, column `x`: distinct for every pixel of a small image.
inline std::uint8_t channelValue(int row, int x, int c)
{
    return static_cast<std::uint8_t>(16 * row + 4 * x + c + 1);
}

// Writes rows for the height and width the BmpSpec gives, but never more than 64
// of either, so that a lying size does not make a huge file. The rows go to the
// pixel offset when that is a sane place for them, else right after the
// headers, so an offset that lies never overwrites a header field or makes the
// file huge.
inline std::vector<std::uint8_t> makeBmp(const BmpSpec& s)
{
    const std::uint32_t offset = s.pixelOffset != 0 ? s.pixelOffset : 14u + s.headerSize;
    const std::size_t rowsAt = offset >= 54 && offset <= 4096 ? offset : 54;
    const int bytesPerPixel = s.bitsPerPixel / 8;
    const int rows =
        s.height < 0 ? (s.height < -64 ? 64 : -s.height) : (s.height > 64 ? 64 : s.height);
    const int cols = s.width > 0 && s.width <= 64 ? s.width : 0;
    const std::size_t stride = (static_cast<std::size_t>(cols) * bytesPerPixel + 3u) / 4u * 4u;

    std::vector<std::uint8_t> out(rowsAt + stride * static_cast<std::size_t>(rows), 0xEE);
    out[0] = 'B';
    out[1] = 'M';
    putU32(out, 2, static_cast<std::uint32_t>(out.size()));
    putU32(out, 6, 0);
    putU32(out, 10, offset);
    putU32(out, 14, s.headerSize);
    putU32(out, 18, static_cast<std::uint32_t>(s.width));
    putU32(out, 22, static_cast<std::uint32_t>(s.height));
    putU16(out, 26, 1);
    putU16(out, 28, s.bitsPerPixel);
    putU32(out, 30, s.compression);
    for (std::size_t i = 34; i < 54; ++i)
        out[i] = 0;
    for (int row = 0; row < rows; ++row)
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < bytesPerPixel; ++c)
                out[rowsAt + static_cast<std::size_t>(row) * stride +
                    static_cast<std::size_t>(x * bytesPerPixel + c)] = channelValue(row, x, c);
    if (s.extraBytes >= 0)
        out.insert(out.end(), static_cast<std::size_t>(s.extraBytes), 0);
    else
        out.resize(out.size() - static_cast<std::size_t>(-s.extraBytes));
    return out;
}

} // namespace tav::testing
