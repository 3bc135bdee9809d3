#pragma once

// Builds update files that the checks in UpdateFiles.h accept. The program
// itself never writes these files; the file tool and the tests do. Builders
// always produce well-formed files: damage is applied afterwards as byte edits
// at the offsets that recordOffset() and the layout constants give.

#include "updater/UpdateFiles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tav
{

struct RecordSpec
{
    std::array<char, kRecordIdSize> id{'0', '0', '0', '0'}; // written verbatim
    bool update = true;
    std::vector<std::uint8_t> data;
};

struct PackageSpec
{
    std::array<char, kPackageVersionSize> version{'1', '0', '5'}; // written verbatim
    std::array<RecordSpec, kRecordCount> records{};
    std::vector<std::uint8_t> extra; // bytes after the eleventh record
};

struct ImageSpec
{
    std::vector<std::uint8_t> image; // the bytes before the trailer
    std::array<char, kImageVersionSize> version{'1', '.', '0', '5', '\0'};
};

// Every byte that the checks do not interpret is written as 0. Each record
// names kModelName and carries the CRC-16 of its data.
std::vector<std::uint8_t> buildHidPackage(const PackageSpec& spec);

// The trailer carries kImageMagic, spec.version and the CRC-32 of spec.image.
std::vector<std::uint8_t> buildLcdImage(const ImageSpec& spec);

// File offset of the header of record index (0..kRecordCount - 1) in the
// package that buildHidPackage(spec) makes; its data follows at
// + kRecordHeaderSize and its CRC at + kRecordHeaderSize + data size.
std::size_t recordOffset(const PackageSpec& spec, int index);

} // namespace tav
