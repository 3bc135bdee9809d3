#pragma once

// The two update files that ship beside the program, checked from bytes that
// the caller has already read: the HID firmware package (11 records, each with
// a CRC-16 of its data) and the LCD firmware image (a 16-byte trailer with
// magic, version text and a CRC-32). Nothing here does I/O or keeps state; the
// caller owns the record arrays and the CRC-32 table.
//
// All multi-byte numbers in both files are little-endian.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tav
{

inline constexpr char kPackageFileName[] = "TAV-MOL_UP.upd";
inline constexpr char kImageFileName[] = "TAVMOL.UPD";
inline constexpr char kModelName[] = "TAV-MOL";

constexpr int kRecordCount = 11;

// Package: a 36-byte header, then kRecordCount records laid out as
// [36-byte record header][n data bytes][CRC-16 of the data, 2 bytes].
// Only the offsets below are interpreted; the other header bytes belong to
// the controller.
constexpr std::size_t kPackageHeaderSize = 36;
constexpr std::size_t kPackageVersionOffset = 20; // three ASCII digits, most significant first
constexpr std::size_t kPackageVersionSize = 3;

constexpr std::size_t kRecordHeaderSize = 36;
constexpr std::size_t kRecordModelOffset = 0; // compared without a terminator
constexpr std::size_t kRecordModelSize = 7;
constexpr std::size_t kRecordUpdateOffset = 15; // 'Y' means the record is sent
constexpr std::size_t kRecordIdOffset = 20;     // four hex digit characters
constexpr std::size_t kRecordIdSize = 4;
constexpr std::size_t kRecordSizeOffset = 32; // 32-bit data size n
constexpr std::size_t kRecordCrcSize = 2;
constexpr std::size_t kRecordOverhead = kRecordHeaderSize + kRecordCrcSize;
constexpr char kUpdateFlag = 'Y';

// Bytes of a package that are not record data, so a valid package's length
// minus this is the sum of its data sizes plus any bytes after record 10.
constexpr std::size_t kPackageOverhead = kPackageHeaderSize + kRecordCount * kRecordOverhead;
static_assert(kPackageOverhead == 454, "package layout changed");

// Image: image bytes, then a trailer of
// [magic, 6][version text, 5][not interpreted, 1][CRC-32 of the image bytes, 4].
constexpr std::size_t kImageTrailerSize = 16;
inline constexpr char kImageMagic[] = "TAVMOL";
constexpr std::size_t kImageMagicSize = 6;
constexpr std::size_t kImageVersionOffset = 6; // offsets within the trailer
constexpr std::size_t kImageVersionSize = 5;
constexpr std::size_t kImageCrcOffset = 12;

constexpr std::size_t kCrc32TableSize = 256;

// The caller's per-record arrays. The package check fills them record by
// record as it examines the records, so after a failed check the entries up to
// the failing record hold what was read and the rest are left untouched; they
// are only meaningful when the whole pair is valid.
struct RecordFields
{
    std::uint16_t (&id)[kRecordCount];
    std::uint8_t (&update)[kRecordCount]; // 1 for 'Y', else 0
    std::uint32_t (&size)[kRecordCount];
    std::uint16_t (&crc)[kRecordCount]; // computed over the data; equals the stored one when valid
};

// Storage for callers that have no record arrays of their own.
struct PackageRecords
{
    std::uint16_t id[kRecordCount] = {};
    std::uint8_t update[kRecordCount] = {};
    std::uint32_t size[kRecordCount] = {};
    std::uint16_t crc[kRecordCount] = {};

    RecordFields fields() { return {id, update, size, crc}; }
};

// Checks a whole package held in data[0..size).
// version is set to -1 first and to the package version as soon as the
// 36-byte header is present, even if a record fails later; the version
// digits are not checked to be digits.
// Returns 0 when the package is invalid: shorter than its header, a record's
// header, data or CRC reaching past the end, a model name other than
// modelName (which must be exactly kRecordModelSize characters), or a CRC-16
// mismatch. Otherwise returns size - kPackageOverhead; bytes after the
// eleventh record are not examined but count in that result.
int checkHidPackage(const std::uint8_t* data, std::size_t size, std::string_view modelName,
                    int& version, RecordFields records);

// Checks a whole image held in data[0..size).
// version is set to -1 first and to the trailer version once the magic has
// matched. Returns 0 when the image is shorter than its trailer, the magic or
// the CRC-32 differs, otherwise size. An image version of 0 or below does not
// make this check fail; validatePair() rejects it.
// table and tableReady are the caller's CRC-32 table, see crc32().
int checkLcdImage(const std::uint8_t* data, std::size_t size, int& version,
                  std::uint32_t (&table)[kCrc32TableSize], int& tableReady);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
// "123456789" gives 0x31C3, an empty range 0.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);

// The same CRC-16 over data that arrives in pieces: after add() of the pieces
// in order, value() is crc16() of all of them, at a cost of the new bytes
// only (a receiver that reports its CRC after every piece stays linear).
class Crc16Register final
{
public:
    void add(const std::uint8_t* data, std::size_t size);
    std::uint16_t value() const;

private:
    std::uint32_t reg_ = 0; // the augmented register before the two flush bytes
};

// Standard reflected CRC-32 (polynomial 0xEDB88320, initial and final XOR
// 0xFFFFFFFF). Builds table the first time tableReady is 0 and sets it to 1;
// later calls reuse it. "123456789" gives 0xCBF43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size,
                    std::uint32_t (&table)[kCrc32TableSize], int& tableReady);

// 0..15 for 0-9, a-f and A-F; 0 for any other character.
int hexDigitValue(char c);

// The start-up rule: the pair is usable only when both versions are positive
// and both check results are positive. A missing file counts as a failed
// check (its loader returns -1 or 0).
bool validatePair(int packageVersion, int packageResult, int imageVersion, int imageResult);

} // namespace tav
