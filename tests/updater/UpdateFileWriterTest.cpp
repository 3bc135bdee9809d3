// Golden layouts: offsets are written out as numbers here, not taken from the
// layout constants, so a mistake shared by the writer and the checks shows up.

#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav
{
namespace
{

std::string textAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size)
{
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

std::vector<std::uint8_t> bytesAt(const std::vector<std::uint8_t>& bytes, std::size_t offset,
                                  std::size_t size)
{
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

TEST(UpdateFileWriter, PackageLayout)
{
    PackageSpec spec;
    spec.version = {'2', '0', '7'};
    spec.records[0].id = {'0', '0', 'f', 'F'};
    spec.records[0].data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    spec.records[1].update = false;
    spec.records[1].data = {0xAA};
    spec.extra = {0x5A, 0x5B};

    const auto bytes = buildHidPackage(spec);
    ASSERT_EQ(bytes.size(), 454u + 9 + 1 + 2);

    EXPECT_EQ(textAt(bytes, 20, 3), "207");
    EXPECT_EQ(bytesAt(bytes, 0, 20), std::vector<std::uint8_t>(20, 0));

    // Record 0 at 36, its data at 72, its CRC right after the data.
    EXPECT_EQ(textAt(bytes, 36, 7), "TAV-MOL");
    EXPECT_EQ(bytes[36 + 15], 'Y');
    EXPECT_EQ(textAt(bytes, 36 + 20, 4), "00fF");
    EXPECT_EQ(bytesAt(bytes, 36 + 32, 4), (std::vector<std::uint8_t>{9, 0, 0, 0}));
    EXPECT_EQ(textAt(bytes, 72, 9), "123456789");
    EXPECT_EQ(bytesAt(bytes, 81, 2), (std::vector<std::uint8_t>{0xC3, 0x31}));

    // Record 1 follows at 36 + 38 + 9.
    EXPECT_EQ(recordOffset(spec, 1), 83u);
    EXPECT_EQ(textAt(bytes, 83, 7), "TAV-MOL");
    EXPECT_NE(bytes[83 + 15], 'Y');
    EXPECT_EQ(bytesAt(bytes, 83 + 32, 4), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(bytes[119], 0xAA);

    EXPECT_EQ(recordOffset(spec, 10), 83u + 39 + 8 * 38);
    EXPECT_EQ(bytesAt(bytes, bytes.size() - 2, 2), (std::vector<std::uint8_t>{0x5A, 0x5B}));
}

TEST(UpdateFileWriter, ImageLayout)
{
    ImageSpec spec;
    spec.image = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const auto bytes = buildLcdImage(spec);
    ASSERT_EQ(bytes.size(), 25u);

    EXPECT_EQ(textAt(bytes, 0, 9), "123456789");
    EXPECT_EQ(textAt(bytes, 9, 6), "TAVMOL");
    EXPECT_EQ(textAt(bytes, 15, 5), std::string("1.05\0", 5));
    EXPECT_EQ(bytesAt(bytes, 21, 4), (std::vector<std::uint8_t>{0x26, 0x39, 0xF4, 0xCB}));
}

} // namespace
} // namespace tav
