#include "updater/UpdateFiles.h"
#include "updater/UpdateFileWriter.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tav
{
namespace
{

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31u + seed * 97u + 7u) >> 1);
    return out;
}

// Small records of varied sizes, one of them empty, with distinct ids.
PackageSpec smallPackage()
{
    constexpr std::array<std::size_t, kRecordCount> sizes{3, 0, 17, 1, 64, 5, 2, 9, 33, 7, 12};
    PackageSpec spec;
    for (int k = 0; k < kRecordCount; ++k)
    {
        RecordSpec& r = spec.records[static_cast<std::size_t>(k)];
        r.id = {'0', '0', '1', "0123456789a"[k]};
        r.data = pattern(sizes[static_cast<std::size_t>(k)], static_cast<unsigned>(k));
    }
    return spec;
}

std::size_t dataSum(const PackageSpec& spec)
{
    std::size_t sum = 0;
    for (const RecordSpec& r : spec.records)
        sum += r.data.size();
    return sum;
}

std::size_t crcOffset(const PackageSpec& spec, int k)
{
    return recordOffset(spec, k) + kRecordHeaderSize +
           spec.records[static_cast<std::size_t>(k)].data.size();
}

struct PackageResult
{
    int result = 0;
    int version = 0;
    PackageRecords records;
};

// The buffer is copied to exactly its size so that AddressSanitizer sees any
// read past the end.
PackageResult checkPackage(const std::vector<std::uint8_t>& bytes,
                           std::string_view model = kModelName)
{
    PackageResult r;
    const std::vector<std::uint8_t> exact(bytes);
    r.result = checkHidPackage(exact.data(), exact.size(), model, r.version, r.records.fields());
    return r;
}

struct ImageResult
{
    int result = 0;
    int version = 0;
};

ImageResult checkImage(const std::vector<std::uint8_t>& bytes)
{
    ImageResult r;
    const std::vector<std::uint8_t> exact(bytes);
    std::uint32_t table[kCrc32TableSize];
    int ready = 0;
    r.result = checkLcdImage(exact.data(), exact.size(), r.version, table, ready);
    return r;
}

// ---------------------------------------------------------------- checksums

TEST(Checksums, KnownValues)
{
    struct Case
    {
        std::string_view data;
        std::uint16_t crc16;
        std::uint32_t crc32;
    };
    const Case cases[] = {
        {"", 0x0000, 0x00000000},
        {"123456789", 0x31C3, 0xCBF43926},
        {"A", 0x58E5, 0xD3D99E8B},
        {std::string_view("\0", 1), 0x0000, 0xD202EF8D},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.data));
        const auto data = bytesOf(c.data);
        std::uint32_t table[kCrc32TableSize];
        int ready = 0;
        EXPECT_EQ(crc16(data.data(), data.size()), c.crc16);
        EXPECT_EQ(crc32(data.data(), data.size(), table, ready), c.crc32);
    }
}

// The plain shift-and-XOR form of CRC-16/XMODEM; the augmented register form
// must agree with it on every input, including the flush of the last bytes.
std::uint16_t directCrc16(const std::vector<std::uint8_t>& data)
{
    std::uint16_t crc = 0;
    for (std::uint8_t b : data)
    {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(Checksums, Crc16AgreesWithDirectForm)
{
    for (std::size_t size = 0; size < 300; size += 7)
    {
        const auto data = pattern(size, static_cast<unsigned>(size));
        EXPECT_EQ(crc16(data.data(), data.size()), directCrc16(data)) << "size " << size;
    }
}

TEST(Checksums, Crc32TableIsBuiltOnFirstUseAndKept)
{
    std::uint32_t table[kCrc32TableSize] = {};
    int ready = 0;
    const auto data = bytesOf("123456789");
    crc32(data.data(), data.size(), table, ready);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
    EXPECT_EQ(crc32(data.data(), data.size(), table, ready), 0xCBF43926u);
}

TEST(HexDigitValue, DigitsAndNonDigits)
{
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},
        {'A', 10}, {'F', 15}, {'g', 0},  {'G', 0},
        {'/', 0},  {':', 0},  {'@', 0},  {'`', 0},
        {' ', 0},  {'\0', 0}, {'x', 0},  {static_cast<char>(0xB0), 0},
    };
    for (const auto& [c, value] : cases)
        EXPECT_EQ(hexDigitValue(c), value) << "char " << static_cast<int>(c);
}

// ---------------------------------------------------------------- package

TEST(Package, ValidPackageGivesPayloadSizeAndRecords)
{
    const PackageSpec spec = smallPackage();
    const PackageResult r = checkPackage(buildHidPackage(spec));

    EXPECT_EQ(r.result, static_cast<int>(dataSum(spec)));
    EXPECT_EQ(r.version, 105);
    for (int k = 0; k < kRecordCount; ++k)
    {
        SCOPED_TRACE(k);
        const RecordSpec& rec = spec.records[static_cast<std::size_t>(k)];
        EXPECT_EQ(r.records.id[k], 0x0010 + k);
        EXPECT_EQ(r.records.update[k], 1);
        EXPECT_EQ(r.records.size[k], rec.data.size());
        EXPECT_EQ(r.records.crc[k], crc16(rec.data.data(), rec.data.size()));
    }
}

TEST(Package, VersionDigitsAreNotCheckedToBeDigits)
{
    const std::pair<std::array<char, 3>, int> cases[] = {
        {{'1', '0', '5'}, 105}, {{'9', '9', '9'}, 999}, {{'0', '0', '0'}, 0},
        {{'1', ':', '5'}, 205}, {{'0', '/', '1'}, -9},
    };
    for (const auto& [digits, version] : cases)
    {
        PackageSpec spec = smallPackage();
        spec.version = digits;
        const PackageResult r = checkPackage(buildHidPackage(spec));
        EXPECT_EQ(r.version, version) << std::string(digits.begin(), digits.end());
        EXPECT_EQ(r.result, static_cast<int>(dataSum(spec)));
    }
}

TEST(Package, RecordIdentifierIsFourHexCharacters)
{
    const std::pair<std::string_view, std::uint16_t> cases[] = {
        {"00ff", 0x00FF}, {"00FF", 0x00FF}, {"00g1", 0x0001},
        {"FfFf", 0xFFFF}, {"1234", 0x1234}, {"zzzz", 0x0000},
    };
    for (const auto& [text, id] : cases)
    {
        PackageSpec spec = smallPackage();
        std::copy(text.begin(), text.end(), spec.records[5].id.begin());
        const PackageResult r = checkPackage(buildHidPackage(spec));
        EXPECT_GT(r.result, 0);
        EXPECT_EQ(r.records.id[5], id) << text;
    }
}

TEST(Package, OnlyUppercaseYMarksARecordForUpdate)
{
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {
        {'Y', 1}, {'y', 0}, {'N', 0}, {'\0', 0}, {0xD9, 0},
    };
    for (const auto& [flag, update] : cases)
    {
        const PackageSpec spec = smallPackage();
        auto bytes = buildHidPackage(spec);
        bytes[recordOffset(spec, 2) + kRecordUpdateOffset] = flag;
        const PackageResult r = checkPackage(bytes);
        EXPECT_GT(r.result, 0);
        EXPECT_EQ(r.records.update[2], update) << "flag " << int{flag};
    }
}

TEST(Package, AllRecordsSkippedIsStillValid)
{
    PackageSpec spec = smallPackage();
    for (RecordSpec& rec : spec.records)
        rec.update = false;
    const PackageResult r = checkPackage(buildHidPackage(spec));
    EXPECT_EQ(r.result, static_cast<int>(dataSum(spec)));
    for (int k = 0; k < kRecordCount; ++k)
        EXPECT_EQ(r.records.update[k], 0);
}

TEST(Package, BytesAfterTheLastRecordCountInTheResult)
{
    PackageSpec spec = smallPackage();
    spec.extra = bytesOf("not a record at all");
    const PackageResult r = checkPackage(buildHidPackage(spec));
    EXPECT_EQ(r.result, static_cast<int>(dataSum(spec) + spec.extra.size()));
}

TEST(Package, EmptyRecordsAndNoExtraGiveZero)
{
    // Indistinguishable from a failure, and rejected by the start-up rule.
    PackageSpec spec;
    spec.records[10].id = {'0', '0', 'a', 'a'};
    const PackageResult r = checkPackage(buildHidPackage(spec));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.version, 105);
    EXPECT_EQ(r.records.id[10], 0x00AA); // every record was examined
}

TEST(Package, ModelNameMismatchFailsAnyRecord)
{
    for (int k : {0, 5, 10})
        for (std::size_t at : {std::size_t{0}, kRecordModelSize - 1})
        {
            const PackageSpec spec = smallPackage();
            auto bytes = buildHidPackage(spec);
            bytes[recordOffset(spec, k) + at] ^= 0x20;
            const PackageResult r = checkPackage(bytes);
            EXPECT_EQ(r.result, 0) << "record " << k << " byte " << at;
            EXPECT_EQ(r.version, 105);
        }
}

TEST(Package, ModelNameMustMatchExactly)
{
    const auto bytes = buildHidPackage(smallPackage());
    for (std::string_view model : {"TAV-MOL", "TAV-MO", "TAV-MOL2", "tav-mol", ""})
        EXPECT_EQ(checkPackage(bytes, model).result > 0, model == "TAV-MOL") << model;
}

TEST(Package, CrcMismatchFailsAnyRecord)
{
    for (int k : {0, 1, 10})
        for (std::size_t byte : {std::size_t{0}, std::size_t{1}})
        {
            const PackageSpec spec = smallPackage();
            auto bytes = buildHidPackage(spec);
            bytes[crcOffset(spec, k) + byte] ^= 0x01;
            EXPECT_EQ(checkPackage(bytes).result, 0) << "record " << k << " byte " << byte;
        }
}

TEST(Package, DataChangeIsCaughtByTheCrc)
{
    const PackageSpec spec = smallPackage();
    auto bytes = buildHidPackage(spec);
    bytes[recordOffset(spec, 4) + kRecordHeaderSize + 10] ^= 0x80;
    EXPECT_EQ(checkPackage(bytes).result, 0);
}

TEST(Package, RecordsAreFilledUpToTheFailingRecord)
{
    const PackageSpec spec = smallPackage();
    auto bytes = buildHidPackage(spec);
    bytes[crcOffset(spec, 4)] ^= 0xFF;

    PackageRecords records;
    for (int k = 0; k < kRecordCount; ++k)
        records.size[k] = 0xDEAD;
    int version = 0;
    ASSERT_EQ(checkHidPackage(bytes.data(), bytes.size(), kModelName, version, records.fields()),
              0);

    for (int k = 0; k <= 4; ++k)
        EXPECT_EQ(records.size[k], spec.records[static_cast<std::size_t>(k)].data.size()) << k;
    // The failing record keeps the CRC computed over its data, not the stored one.
    EXPECT_EQ(records.crc[4], crc16(spec.records[4].data.data(), spec.records[4].data.size()));
    for (int k = 5; k < kRecordCount; ++k)
        EXPECT_EQ(records.size[k], 0xDEADu) << k;
}

TEST(Package, EveryTruncationIsInvalid)
{
    // Covers each bound: the package header, every record header, data and
    // CRC, including the last byte of the last CRC.
    const auto full = buildHidPackage(smallPackage());
    for (std::size_t length = 0; length < full.size(); ++length)
    {
        const PackageResult r = checkPackage({full.begin(), full.begin() + length});
        ASSERT_EQ(r.result, 0) << "length " << length;
        ASSERT_EQ(r.version, length < kPackageHeaderSize ? -1 : 105) << "length " << length;
    }
    EXPECT_GT(checkPackage(full).result, 0);
}

TEST(Package, NullDataIsInvalid)
{
    PackageRecords records;
    int version = 0;
    EXPECT_EQ(checkHidPackage(nullptr, 0, kModelName, version, records.fields()), 0);
    EXPECT_EQ(version, -1);
}

TEST(Package, HugeRecordSizeFailsWithoutReadingPastTheEnd)
{
    // Sizes chosen so that position + header + size + CRC wraps a 32-bit
    // size_t, lands just past the end, or is simply enormous.
    const std::uint32_t sizes[] = {0xFFFFFFFFu,      0xFFFFFFFEu, 0xFFFFFFFFu - 37,
                                   0xFFFFFFFFu - 35, 0x80000000u, 0x7FFFFFFFu};
    for (int k : {0, 10})
        for (std::uint32_t n : sizes)
        {
            const PackageSpec spec = smallPackage();
            auto bytes = buildHidPackage(spec);
            std::uint8_t* field = bytes.data() + recordOffset(spec, k) + kRecordSizeOffset;
            for (int i = 0; i < 4; ++i)
                field[i] = static_cast<std::uint8_t>(n >> (8 * i));
            const PackageResult r = checkPackage(bytes);
            EXPECT_EQ(r.result, 0) << "record " << k << " size " << n;
            EXPECT_EQ(r.records.size[k], n);
        }
}

// A real mapping of more than INT_MAX bytes; untouched pages of an anonymous
// mapping cost nothing, so only the first records and the trailer are backed.
// (Windows commits them against the page file, but touches none either.)
class LargeMapping
{
public:
    explicit LargeMapping(std::size_t size) : length(size)
    {
#ifdef _WIN32
        base = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
    }
    ~LargeMapping()
    {
        if (!base)
            return;
#ifdef _WIN32
        VirtualFree(base, 0, MEM_RELEASE);
#else
        munmap(base, length);
#endif
    }
    LargeMapping(const LargeMapping&) = delete;
    LargeMapping& operator=(const LargeMapping&) = delete;

    std::uint8_t* base = nullptr;
    std::size_t length;
};

TEST(Package, PayloadBeyondIntIsInvalid)
{
    if (sizeof(std::size_t) < 8)
        GTEST_SKIP() << "needs a 64-bit address space";
    const std::size_t size = kPackageOverhead + static_cast<std::size_t>(INT_MAX) + 1;
    LargeMapping map(size);
    if (!map.base)
        GTEST_SKIP() << "cannot map " << size << " bytes";
    const auto bytes = buildHidPackage(smallPackage());
    std::memcpy(map.base, bytes.data(), bytes.size());

    PackageRecords records;
    int version = 0;
    EXPECT_EQ(checkHidPackage(map.base, size, kModelName, version, records.fields()), 0);
    EXPECT_EQ(checkHidPackage(map.base, size - 1, kModelName, version, records.fields()), INT_MAX);
}

// ---------------------------------------------------------------- image

TEST(Image, ValidImageGivesItsLength)
{
    ImageSpec spec;
    spec.image = pattern(1000, 3);
    const ImageResult r = checkImage(buildLcdImage(spec));
    EXPECT_EQ(r.result, 1016);
    EXPECT_EQ(r.version, 105);
}

TEST(Image, TrailerOnlyIsValid)
{
    const ImageResult r = checkImage(buildLcdImage(ImageSpec{}));
    EXPECT_EQ(r.result, 16);
    EXPECT_EQ(r.version, 105);
}

TEST(Image, VersionTextSkipsDotsAndNuls)
{
    const std::pair<std::array<char, 5>, int> cases[] = {
        {{'1', '.', '0', '5', '\0'}, 105},   {{'.', '.', '.', '.', '.'}, 0},
        {{'\0', '\0', '\0', '\0', '\0'}, 0}, {{'1', '0', '5', '0', '0'}, 10500},
        {{'1', '.', '0', '.', '5'}, 105},    {{'\0', '\0', '2', '\0', '7'}, 27},
        {{'0', '.', '0', '0', '\0'}, 0},
    };
    for (const auto& [text, version] : cases)
    {
        ImageSpec spec;
        spec.image = pattern(40, 1);
        spec.version = text;
        const ImageResult r = checkImage(buildLcdImage(spec));
        EXPECT_EQ(r.version, version) << std::string(text.begin(), text.end());
        // A zero version is the start-up rule's business, not the check's.
        EXPECT_EQ(r.result, 56);
    }
}

TEST(Image, MagicMismatchIsInvalidAndLeavesNoVersion)
{
    ImageSpec spec;
    spec.image = pattern(40, 2);
    for (std::size_t at = 0; at < kImageMagicSize; ++at)
    {
        auto bytes = buildLcdImage(spec);
        bytes[spec.image.size() + at] ^= 0x20;
        const ImageResult r = checkImage(bytes);
        EXPECT_EQ(r.result, 0) << "byte " << at;
        EXPECT_EQ(r.version, -1) << "byte " << at;
    }
}

TEST(Image, CrcMismatchIsInvalid)
{
    ImageSpec spec;
    spec.image = pattern(40, 4);
    const std::size_t changes[] = {0, 39, 40 + kImageCrcOffset, 40 + kImageCrcOffset + 3};
    for (std::size_t at : changes)
    {
        auto bytes = buildLcdImage(spec);
        bytes[at] ^= 0x01;
        const ImageResult r = checkImage(bytes);
        EXPECT_EQ(r.result, 0) << "byte " << at;
        EXPECT_EQ(r.version, 105) << "byte " << at;
    }

    auto trailerOnly = buildLcdImage(ImageSpec{});
    trailerOnly[kImageCrcOffset] = 1;
    EXPECT_EQ(checkImage(trailerOnly).result, 0);
}

TEST(Image, ByteBeforeTheCrcIsNotInterpreted)
{
    ImageSpec spec;
    spec.image = pattern(8, 5);
    auto bytes = buildLcdImage(spec);
    bytes[8 + kImageVersionOffset + kImageVersionSize] = 0xEE;
    EXPECT_EQ(checkImage(bytes).result, 24);
}

TEST(Image, ShorterThanTheTrailerIsInvalid)
{
    const auto trailer = buildLcdImage(ImageSpec{});
    for (std::size_t length = 0; length < kImageTrailerSize; ++length)
    {
        // The tail keeps as much of a real trailer as fits.
        const ImageResult r =
            checkImage({trailer.end() - static_cast<std::ptrdiff_t>(length), trailer.end()});
        EXPECT_EQ(r.result, 0) << "length " << length;
        EXPECT_EQ(r.version, -1) << "length " << length;
    }
    std::uint32_t table[kCrc32TableSize];
    int ready = 0;
    int version = 0;
    EXPECT_EQ(checkLcdImage(nullptr, 0, version, table, ready), 0);
}

TEST(Image, LengthBeyondIntIsInvalid)
{
    if (sizeof(std::size_t) < 8)
        GTEST_SKIP() << "needs a 64-bit address space";
    const std::size_t size = static_cast<std::size_t>(INT_MAX) + 1;
    LargeMapping map(size);
    if (!map.base)
        GTEST_SKIP() << "cannot map " << size << " bytes";
    const auto trailer = buildLcdImage(ImageSpec{});
    std::memcpy(map.base + size - kImageTrailerSize, trailer.data(), trailer.size());

    std::uint32_t table[kCrc32TableSize];
    int ready = 0;
    int version = 0;
    EXPECT_EQ(checkLcdImage(map.base, size, version, table, ready), 0);
    EXPECT_EQ(version, 105);
}

// ---------------------------------------------------------------- start-up rule

TEST(ValidatePair, NeedsBothVersionsAndBothResultsPositive)
{
    struct Case
    {
        int packageVersion, packageResult, imageVersion, imageResult;
        bool valid;
    };
    const Case cases[] = {
        {105, 23778, 105, 16384, true}, {1, 1, 1, 16, true},         {0, 23778, 105, 16384, false},
        {-1, -1, 105, 16384, false},    {105, 0, 105, 16384, false}, {105, -1, 105, 16384, false},
        {105, 23778, 0, 16384, false},  {105, 23778, -1, 0, false},  {105, 23778, 105, 0, false},
        {-9, 23778, 105, 16384, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validatePair(c.packageVersion, c.packageResult, c.imageVersion, c.imageResult),
                  c.valid)
            << c.packageVersion << ' ' << c.packageResult << ' ' << c.imageVersion << ' '
            << c.imageResult;
}

} // namespace
} // namespace tav
