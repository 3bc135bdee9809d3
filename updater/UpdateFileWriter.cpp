#include "updater/UpdateFileWriter.h"

#include <cstring>
#include <stdexcept>

namespace tav
{

namespace
{

void putLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::vector<std::uint8_t> buildHidPackage(const PackageSpec& spec)
{
    std::size_t total = kPackageOverhead + spec.extra.size();
    for (const RecordSpec& r : spec.records)
    {
        if (r.data.size() > UINT32_MAX)
            throw std::length_error("record data does not fit a 32-bit size");
        total += r.data.size();
    }

    std::vector<std::uint8_t> out(total, 0);
    std::memcpy(out.data() + kPackageVersionOffset, spec.version.data(), kPackageVersionSize);

    std::size_t pos = kPackageHeaderSize;
    for (const RecordSpec& r : spec.records)
    {
        std::uint8_t* record = out.data() + pos;
        std::memcpy(record + kRecordModelOffset, kModelName, kRecordModelSize);
        record[kRecordUpdateOffset] = r.update ? kUpdateFlag : 0;
        std::memcpy(record + kRecordIdOffset, r.id.data(), kRecordIdSize);
        const auto n = static_cast<std::uint32_t>(r.data.size());
        putLe32(record + kRecordSizeOffset, n);
        if (n != 0)
            std::memcpy(record + kRecordHeaderSize, r.data.data(), n);
        putLe16(record + kRecordHeaderSize + n, crc16(r.data.data(), n));
        pos += kRecordOverhead + n;
    }
    if (!spec.extra.empty())
        std::memcpy(out.data() + pos, spec.extra.data(), spec.extra.size());
    return out;
}

std::vector<std::uint8_t> buildLcdImage(const ImageSpec& spec)
{
    std::vector<std::uint8_t> out(spec.image);
    out.resize(spec.image.size() + kImageTrailerSize, 0);
    std::uint8_t* trailer = out.data() + spec.image.size();
    std::memcpy(trailer, kImageMagic, kImageMagicSize);
    std::memcpy(trailer + kImageVersionOffset, spec.version.data(), kImageVersionSize);

    std::uint32_t table[kCrc32TableSize];
    int tableReady = 0;
    putLe32(trailer + kImageCrcOffset,
            crc32(spec.image.data(), spec.image.size(), table, tableReady));
    return out;
}

std::size_t recordOffset(const PackageSpec& spec, int index)
{
    if (index < 0 || index >= kRecordCount)
        throw std::out_of_range("record index");
    std::size_t pos = kPackageHeaderSize;
    for (int i = 0; i < index; ++i)
        pos += kRecordOverhead + spec.records[static_cast<std::size_t>(i)].data.size();
    return pos;
}

} // namespace tav
