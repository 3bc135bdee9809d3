#include "ui/BitmapDecoder.h"

#include "BitmapFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using tav::bitmap::decode;
using tav::bitmap::Status;
using tav::testing::BmpSpec;
using tav::testing::channelValue;
using tav::testing::makeBmp;

namespace
{

struct AcceptCase
{
    const char* name;
    BmpSpec spec;
    int height; // rows of the decoded image
    bool topDownInFile;
};

class BitmapAccepts : public testing::TestWithParam<AcceptCase>
{
};

// Every pixel lands where the file's row order says, with the row padding
// skipped and the channels as stored.
TEST_P(BitmapAccepts, DecodesEveryPixelInPlace)
{
    const auto& c = GetParam();
    const auto bytes = makeBmp(c.spec);
    const auto d = decode(bytes.data(), bytes.size());

    ASSERT_EQ(d.status, Status::ok);
    ASSERT_EQ(d.width, c.spec.width);
    ASSERT_EQ(d.height, c.height);
    const int bpp = c.spec.bitsPerPixel / 8;
    ASSERT_EQ(d.bytesPerPixel, bpp);
    ASSERT_EQ(d.pixels.size(), static_cast<std::size_t>(d.width * d.height * bpp));
    for (int y = 0; y < d.height; ++y)
    {
        const int storedRow = c.topDownInFile ? y : d.height - 1 - y;
        for (int x = 0; x < d.width; ++x)
            for (int ch = 0; ch < bpp; ++ch)
                ASSERT_EQ(d.pixels[static_cast<std::size_t>((y * d.width + x) * bpp + ch)],
                          channelValue(storedRow, x, ch))
                    << "pixel " << x << "," << y << " channel " << ch;
    }
}

BmpSpec spec(std::int32_t width, std::int32_t height, std::uint16_t bits)
{
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitsPerPixel = bits;
    return s;
}

BmpSpec with(BmpSpec s, void (*change)(BmpSpec&))
{
    change(s);
    return s;
}

const AcceptCase acceptCases[] = {
    // 3 pixels of 3 bytes: each row padded from 9 to 12 bytes.
    {"rgb_padded_rows", spec(3, 2, 24), 2, false},
    {"rgb_one_pixel", spec(1, 1, 24), 1, false},
    {"argb", spec(2, 3, 32), 3, false},
    {"rgb_top_down", spec(3, -2, 24), 2, true},
    {"argb_bit_fields", with(spec(2, 2, 32), [](BmpSpec& s) { s.compression = 3; }), 2, false},
    // A V4 header (108 bytes) puts the pixels at 122; they are read there.
    {"v4_header_later_pixels", with(spec(2, 2, 32), [](BmpSpec& s) { s.headerSize = 108; }), 2,
     false},
    {"gap_before_pixels", with(spec(3, 2, 24), [](BmpSpec& s) { s.pixelOffset = 70; }), 2, false},
    {"trailing_bytes_ignored", with(spec(3, 2, 24), [](BmpSpec& s) { s.extraBytes = 5; }), 2,
     false},
};

INSTANTIATE_TEST_SUITE_P(Bitmap, BitmapAccepts, testing::ValuesIn(acceptCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct RejectCase
{
    const char* name;
    std::vector<std::uint8_t> bytes;
    Status expected;
};

std::ostream& operator<<(std::ostream& os, const RejectCase& c)
{
    return os << c.name;
}

std::vector<std::uint8_t> bmpWith(void (*change)(BmpSpec&))
{
    return makeBmp(with(spec(3, 2, 24), change));
}

std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, std::size_t at,
                                  std::uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

class BitmapRejects : public testing::TestWithParam<RejectCase>
{
};

// A rejected file yields no pixels, and the reason says which part of the
// header gave it away.
TEST_P(BitmapRejects, WithTheReason)
{
    const auto& c = GetParam();
    const auto d = decode(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
    EXPECT_EQ(d.status, c.expected);
    EXPECT_TRUE(d.pixels.empty());
}

const RejectCase rejectCases[] = {
    {"empty", {}, Status::tooShort},
    // Both 12-byte rows and one header byte gone.
    {"headers_cut_short", bmpWith([](BmpSpec& s) { s.extraBytes = -25; }), Status::tooShort},
    {"png_signature", patched(makeBmp(spec(3, 2, 24)), 0, 0x89), Status::notBitmap},
    {"core_header", bmpWith([](BmpSpec& s) { s.headerSize = 12; }), Status::unsupportedHeader},
    {"palette_8_bit", bmpWith([](BmpSpec& s) { s.bitsPerPixel = 8; }), Status::unsupportedDepth},
    {"16_bit", bmpWith([](BmpSpec& s) { s.bitsPerPixel = 16; }), Status::unsupportedDepth},
    {"zero_bits", bmpWith([](BmpSpec& s) { s.bitsPerPixel = 0; }), Status::unsupportedDepth},
    {"rle8", bmpWith([](BmpSpec& s) { s.compression = 1; }), Status::unsupportedCompression},
    {"embedded_png", bmpWith([](BmpSpec& s) { s.compression = 5; }),
     Status::unsupportedCompression},
    {"zero_width", bmpWith([](BmpSpec& s) { s.width = 0; }), Status::badDimensions},
    {"negative_width", bmpWith([](BmpSpec& s) { s.width = -3; }), Status::badDimensions},
    {"zero_height", bmpWith([](BmpSpec& s) { s.height = 0; }), Status::badDimensions},
    // Its absolute value does not fit in 32 bits.
    {"most_negative_height", bmpWith([](BmpSpec& s) { s.height = INT32_MIN; }),
     Status::badDimensions},
    {"offset_inside_headers", bmpWith([](BmpSpec& s) { s.pixelOffset = 40; }),
     Status::badPixelOffset},
    {"offset_zero", patched(patched(makeBmp(spec(3, 2, 24)), 10, 0), 11, 0),
     Status::badPixelOffset},
    {"offset_past_end", bmpWith([](BmpSpec& s) { s.pixelOffset = 0x7FFFFFF0; }),
     Status::badPixelOffset},
    // The lies about size: more rows, wider rows or bytes missing at the end.
    {"one_row_more_than_stored", patched(makeBmp(spec(3, 2, 24)), 22, 3), Status::truncated},
    {"top_down_row_more", patched(makeBmp(spec(3, -2, 24)), 22, 0xFD), Status::truncated},
    {"wider_than_stored", patched(makeBmp(spec(3, 2, 24)), 18, 5), Status::truncated},
    {"last_row_padding_missing", bmpWith([](BmpSpec& s) { s.extraBytes = -1; }), Status::truncated},
    {"huge_height", bmpWith([](BmpSpec& s) { s.height = 0x7FFFFFFF; }), Status::truncated},
    {"huge_width", bmpWith([](BmpSpec& s) { s.width = 0x7FFFFFFF; }), Status::truncated},
    // Width and height whose product overflows 64 bits if multiplied naively
    // with the stride.
    {"huge_both",
     bmpWith(
         [](BmpSpec& s)
         {
             s.width = 0x7FFFFFFF;
             s.height = -0x7FFFFFFF;
             s.bitsPerPixel = 32;
         }),
     Status::truncated},
};

INSTANTIATE_TEST_SUITE_P(Bitmap, BitmapRejects, testing::ValuesIn(rejectCases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
