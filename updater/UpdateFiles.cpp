#include "updater/UpdateFiles.h"

#include "base/HexDigit.h"

#include <climits>
#include <cstring>

namespace tav
{

static_assert(sizeof(kImageMagic) - 1 == kImageMagicSize, "magic length");
static_assert(sizeof(kModelName) - 1 == kRecordModelSize, "model name length");

namespace
{

std::uint16_t readLe16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readLe32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Deliberately no digit test: the controller's own tools write these bytes,
// and a non-digit simply yields a version that the start-up rule may reject.
int digitValue(std::uint8_t b)
{
    return static_cast<int>(b) - '0';
}

std::uint16_t parseRecordId(const std::uint8_t* p)
{
    unsigned value = 0;
    for (std::size_t i = 0; i < kRecordIdSize; ++i)
        value = (value << 4) | static_cast<unsigned>(hexDigitValue(static_cast<char>(p[i])));
    return static_cast<std::uint16_t>(value);
}

int parseImageVersion(const std::uint8_t* p)
{
    // Five digits of at most 255 - '0' each stay below 2.3 million: no overflow.
    int version = 0;
    for (std::size_t i = 0; i < kImageVersionSize; ++i)
    {
        if (p[i] == '.' || p[i] == '\0')
            continue;
        version = version * 10 + digitValue(p[i]);
    }
    return version;
}

void buildCrc32Table(std::uint32_t (&table)[kCrc32TableSize])
{
    for (std::uint32_t i = 0; i < kCrc32TableSize; ++i)
    {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
}

} // namespace

int checkHidPackage(const std::uint8_t* data, std::size_t size, std::string_view modelName,
                    int& version, RecordFields records)
{
    version = -1;
    if (data == nullptr || size < kPackageHeaderSize)
        return 0;

    const std::uint8_t* digits = data + kPackageVersionOffset;
    version = digitValue(digits[0]) * 100 + digitValue(digits[1]) * 10 + digitValue(digits[2]);

    // The record field has no terminator, so only a name of exactly its width
    // can ever match it.
    if (modelName.size() != kRecordModelSize)
        return 0;

    // pos <= size holds at the top of every pass. Each bound is checked as
    // "what is left after pos", never as pos + n, because n is a 32-bit value
    // from the file and the sum could wrap where size_t is 32 bits wide.
    std::size_t pos = kPackageHeaderSize;
    for (int i = 0; i < kRecordCount; ++i)
    {
        if (size - pos < kRecordHeaderSize)
            return 0;
        const std::uint8_t* record = data + pos;

        if (std::memcmp(record + kRecordModelOffset, modelName.data(), kRecordModelSize) != 0)
            return 0;

        records.id[i] = parseRecordId(record + kRecordIdOffset);
        records.update[i] = record[kRecordUpdateOffset] == kUpdateFlag ? 1 : 0;
        const std::uint32_t n = readLe32(record + kRecordSizeOffset);
        records.size[i] = n;

        const std::size_t left = size - pos - kRecordHeaderSize;
        if (n > left)
            return 0;
        const std::uint16_t crc = crc16(record + kRecordHeaderSize, n);
        records.crc[i] = crc;

        if (left - n < kRecordCrcSize)
            return 0;
        if (readLe16(record + kRecordHeaderSize + n) != crc)
            return 0;

        pos += kRecordOverhead + n;
    }

    // All records fit, so size >= kPackageOverhead. The loader hands the
    // payload size on as an int; a package whose payload does not fit in one
    // is treated as invalid rather than truncated.
    const std::size_t payload = size - kPackageOverhead;
    if (payload > static_cast<std::size_t>(INT_MAX))
        return 0;
    return static_cast<int>(payload);
}

int checkLcdImage(const std::uint8_t* data, std::size_t size, int& version,
                  std::uint32_t (&table)[kCrc32TableSize], int& tableReady)
{
    version = -1;
    if (data == nullptr || size < kImageTrailerSize)
        return 0;

    const std::size_t imageSize = size - kImageTrailerSize;
    const std::uint8_t* trailer = data + imageSize;
    if (std::memcmp(trailer, kImageMagic, kImageMagicSize) != 0)
        return 0;

    version = parseImageVersion(trailer + kImageVersionOffset);

    // The result is the image length as an int; a longer image is invalid
    // rather than reported with a wrapped length.
    if (size > static_cast<std::size_t>(INT_MAX))
        return 0;
    if (crc32(data, imageSize, table, tableReady) != readLe32(trailer + kImageCrcOffset))
        return 0;
    return static_cast<int>(size);
}

namespace
{

// Augmented bit-by-bit form: the polynomial sits 8 bits up in a 24-bit
// register (0x1102100 is 0x11021 << 8, bit 24 being the carry out), and two
// zero bytes after the data flush the remainder into bits 8..23. Slow, but
// a package is checked once per start.
void crc16ShiftIn(std::uint32_t& reg, std::uint8_t byte)
{
    reg |= byte;
    for (int bit = 0; bit < 8; ++bit)
    {
        reg <<= 1;
        if (reg & 0x1000000u)
            reg ^= 0x1102100u;
    }
}

} // namespace

void Crc16Register::add(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        crc16ShiftIn(reg_, data[i]);
}

std::uint16_t Crc16Register::value() const
{
    std::uint32_t reg = reg_;
    crc16ShiftIn(reg, 0);
    crc16ShiftIn(reg, 0);
    return static_cast<std::uint16_t>(reg >> 8);
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t size)
{
    Crc16Register crc;
    crc.add(data, size);
    return crc.value();
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size,
                    std::uint32_t (&table)[kCrc32TableSize], int& tableReady)
{
    if (!tableReady)
    {
        buildCrc32Table(table);
        tableReady = 1;
    }
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int hexDigitValue(char c)
{
    const int value = platform::hexDigit(c);
    return value < 0 ? 0 : value;
}

bool validatePair(int packageVersion, int packageResult, int imageVersion, int imageResult)
{
    return packageVersion > 0 && imageVersion > 0 && packageResult > 0 && imageResult > 0;
}

} // namespace tav
