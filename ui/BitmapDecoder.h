#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decoder for uncompressed 24- and 32-bit Windows bitmaps (.bmp), the image
// loader's fallback when the framework recognises no format in the bytes.
// Pure code over bytes: no I/O, no globals, no framework, so it can be fuzzed
// on its own.
//
// The header is trusted only as far as the data bears it out: every field
// that decides how many bytes are read is checked against the data's length
// before a pixel is copied, so a header that claims more rows, wider rows or a
// later pixel offset than the data holds is rejected, never read past.
namespace tav::bitmap
{

enum class Status
{
    ok,
    tooShort,               // shorter than the file and info headers
    notBitmap,              // no "BM" signature
    unsupportedHeader,      // info header smaller than the 40-byte BITMAPINFOHEADER
    unsupportedDepth,       // not 24 or 32 bits per pixel
    unsupportedCompression, // neither uncompressed nor bit fields
    badDimensions,          // width not positive, height zero or not representable
    badPixelOffset,         // pixel data said to start inside the headers or past the end
    truncated,              // fewer bytes than the rows the header claims
};

struct Decoded
{
    Status status = Status::tooShort;
    int width = 0;
    int height = 0;
    // 3: each pixel B, G, R; 4: B, G, R, A (alpha not premultiplied), as the
    // file stores them.
    int bytesPerPixel = 0;
    // Rows from top to bottom, width * bytesPerPixel bytes each, without the
    // file's row padding. Empty unless status is ok.
    std::vector<std::uint8_t> pixels;
};

// Decodes a bitmap file held in memory. Rows stored bottom-up (positive
// height, the usual case) are turned top-down; a negative height means the
// file already stores them top-down. Pixels start at the file header's
// pixel-data offset, which must lie after the headers. `data` may be null when
// `size` is 0.
Decoded decode(const std::uint8_t* data, std::size_t size);

} // namespace tav::bitmap
