#include "ui/ImageData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::uint32_t bigEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// A stale generated source (an image changed, the build not re-run) fails
// here rather than on screen.
TEST(EmbeddedImages, AreTheFilesInTheSourceTree)
{
    std::ifstream in(std::string(TAV_IMAGE_SOURCE_DIR) + "/warning.png", std::ios::binary);
    ASSERT_TRUE(in) << "cannot open ui/images/warning.png";
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), {}};
    const auto& row = tav::images::imageTable[0];
    ASSERT_EQ(row.size, file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), row.bytes));
}

// The screens place the icon by this size and draw it over their background,
// so it must be a 56 x 55, 8-bit RGBA PNG.
TEST(EmbeddedImages, WarningIconIsA56By55RgbaPng)
{
    const auto& row = tav::images::imageTable[0];
    ASSERT_GE(row.size, 33u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), row.bytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.bytes + 12), 4), "IHDR");
    EXPECT_EQ(bigEndian32(row.bytes + 16), 56u);
    EXPECT_EQ(bigEndian32(row.bytes + 20), 55u);
    EXPECT_EQ(row.bytes[24], 8) << "bit depth";
    EXPECT_EQ(row.bytes[25], 6) << "colour type RGBA";
}

} // namespace
