#include "ui/FontSubstitution.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tav::fonts
{

namespace
{

// OpenType layout: a collection starts with "ttcf", a version, the face count
// and one offset per face; each face's table directory holds the sfnt
// version, the table count, three search fields and then 16-byte records of
// tag, checksum, offset and length. All fields are big-endian, and offsets
// count from the start of the file, in a collection as in a single font.
constexpr std::uint32_t collectionTag = 0x74746366; // "ttcf"
constexpr std::size_t collectionHeaderSize = 12;
constexpr std::size_t directoryHeaderSize = 12;
constexpr std::size_t tableRecordSize = 16;
constexpr std::size_t tableOffsetField = 8;
constexpr std::size_t tableLengthField = 12;
constexpr std::size_t tableAlignment = 4;

// Reads a big-endian field; false when it does not lie inside the data.
bool readU32(const juce::MemoryBlock& data, std::size_t at, std::uint32_t& out)
{
    if (at > data.getSize() || data.getSize() - at < 4)
        return false;
    const auto* p = static_cast<const std::uint8_t*>(data.getData()) + at;
    out = (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 |
          (std::uint32_t)p[3];
    return true;
}

bool readU16(const juce::MemoryBlock& data, std::size_t at, std::uint16_t& out)
{
    if (at > data.getSize() || data.getSize() - at < 2)
        return false;
    const auto* p = static_cast<const std::uint8_t*>(data.getData()) + at;
    out = (std::uint16_t)(p[0] << 8 | p[1]);
    return true;
}

void writeU32(juce::MemoryBlock& data, std::size_t at, std::uint32_t value)
{
    auto* p = static_cast<std::uint8_t*>(data.getData()) + at;
    p[0] = (std::uint8_t)(value >> 24);
    p[1] = (std::uint8_t)(value >> 16);
    p[2] = (std::uint8_t)(value >> 8);
    p[3] = (std::uint8_t)value;
}

std::size_t aligned(std::size_t size)
{
    return (size + tableAlignment - 1) / tableAlignment * tableAlignment;
}

void writeU16(juce::MemoryBlock& data, std::size_t at, std::uint16_t value)
{
    auto* p = static_cast<std::uint8_t*>(data.getData()) + at;
    p[0] = (std::uint8_t)(value >> 8);
    p[1] = (std::uint8_t)value;
}

// The fields this file rewrites, by their offsets inside their tables
// (the OpenType font file format, its 'head', 'hhea' and 'OS/2' chapters).
constexpr std::uint32_t headTag = 0x68656164; // "head"
constexpr std::uint32_t hheaTag = 0x68686561; // "hhea"
constexpr std::uint32_t os2Tag = 0x4F532F32;  // "OS/2"
constexpr std::size_t headUnitsPerEm = 18;
constexpr std::size_t hheaAscender = 4;
constexpr std::size_t hheaDescender = 6;
constexpr std::size_t hheaSize = 36;
constexpr std::size_t os2TypoAscender = 68;
constexpr std::size_t os2TypoDescender = 70;
constexpr std::size_t os2WinAscent = 74;
constexpr std::size_t os2WinDescent = 76;
constexpr std::size_t os2Version0Size = 78;

struct TableRecord
{
    std::size_t record = 0; // where the record lies in the directory
    std::size_t offset = 0;
    std::size_t length = 0;
};

// The record of table `tag` in a single font's directory, if the table lies
// inside the data and is at least `minimumLength` long.
bool findTable(const juce::MemoryBlock& font, std::uint32_t tag, std::size_t minimumLength,
               TableRecord& out)
{
    std::uint16_t tableCount = 0;
    if (!readU16(font, 4, tableCount) ||
        font.getSize() < directoryHeaderSize + tableRecordSize * tableCount)
        return false;
    for (std::size_t t = 0; t < tableCount; ++t)
    {
        const std::size_t record = directoryHeaderSize + t * tableRecordSize;
        std::uint32_t recordTag = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        if (!readU32(font, record, recordTag) ||
            !readU32(font, record + tableOffsetField, offset) ||
            !readU32(font, record + tableLengthField, length))
            return false;
        if (recordTag != tag)
            continue;
        if (length < minimumLength || offset > font.getSize() || font.getSize() - offset < length)
            return false;
        out = {record, offset, length};
        return true;
    }
    return false;
}

// The OpenType table checksum: the sum of the table's big-endian 32-bit
// words, the last one padded with zeros.
std::uint32_t tableChecksum(const juce::MemoryBlock& font, const TableRecord& table)
{
    const auto* p = static_cast<const std::uint8_t*>(font.getData()) + table.offset;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < table.length; i += 4)
    {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b)
            word = word << 8 | (i + b < table.length ? p[i + b] : 0u);
        sum += word;
    }
    return sum;
}

// `value` font units of an em of `from` units, in an em of `to` units.
std::int16_t inUnits(int value, int from, std::uint16_t to)
{
    return (std::int16_t)std::lround((double)value * to / from);
}

} // namespace

const Substitute* findSubstitute(const juce::String& name)
{
    for (const auto& s : substitutes)
        if (name.equalsIgnoreCase(s.windowsName) || name.equalsIgnoreCase(s.family))
            return &s;
    return nullptr;
}

const Substitute* substituteForLanguage(int language)
{
    for (const auto& s : substitutes)
        if (language >= s.firstLanguage && language <= s.lastLanguage)
            return &s;
    return nullptr;
}

juce::String screenFontName(int language, const juce::String& windowsName)
{
    const Substitute* substitute = substituteForLanguage(language);
    return substitute != nullptr ? juce::String(substitute->family) : windowsName;
}

juce::MemoryBlock extractFace(const juce::MemoryBlock& data, int faceIndex)
{
    std::uint32_t tag = 0;
    if (!readU32(data, 0, tag) || faceIndex < 0)
        return {};
    if (tag != collectionTag)
        return faceIndex == 0 ? data : juce::MemoryBlock();

    std::uint32_t faceCount = 0;
    std::uint32_t directory = 0;
    if (!readU32(data, 8, faceCount) || (std::uint32_t)faceIndex >= faceCount ||
        !readU32(data, collectionHeaderSize + 4 * (std::size_t)faceIndex, directory))
        return {};
    std::uint16_t tableCount = 0;
    if (!readU16(data, directory + 4, tableCount))
        return {};

    const std::size_t directorySize = directoryHeaderSize + tableRecordSize * tableCount;
    if (directory > data.getSize() || data.getSize() - directory < directorySize)
        return {};
    std::size_t size = directorySize;
    for (std::size_t t = 0; t < tableCount; ++t)
    {
        const std::size_t record = directory + directoryHeaderSize + t * tableRecordSize;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        readU32(data, record + tableOffsetField, offset);
        readU32(data, record + tableLengthField, length);
        if (offset > data.getSize() || data.getSize() - offset < length)
            return {};
        size += aligned(length);
    }

    // The copied directory keeps its checksums; only the offsets move. The
    // whole-font checksum in 'head' no longer adds up, which FreeType (like
    // other rasterisers) does not check.
    juce::MemoryBlock face(size, true);
    std::memcpy(face.getData(), static_cast<const char*>(data.getData()) + directory,
                directorySize);
    std::size_t next = directorySize;
    for (std::size_t t = 0; t < tableCount; ++t)
    {
        const std::size_t record = directoryHeaderSize + t * tableRecordSize;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        readU32(face, record + tableOffsetField, offset);
        readU32(face, record + tableLengthField, length);
        std::memcpy(static_cast<char*>(face.getData()) + next,
                    static_cast<const char*>(data.getData()) + offset, length);
        writeU32(face, record + tableOffsetField, (std::uint32_t)next);
        next += aligned(length);
    }
    return face;
}

juce::MemoryBlock withLineMetrics(const juce::MemoryBlock& font, const LineMetrics& metrics)
{
    if (metrics.unitsPerEm <= 0 || metrics.ascent <= 0 || metrics.descent <= 0)
        return {};
    std::uint32_t version = 0;
    if (!readU32(font, 0, version) || version == collectionTag)
        return {};
    TableRecord head;
    TableRecord hhea;
    std::uint16_t unitsPerEm = 0;
    if (!findTable(font, headTag, headUnitsPerEm + 2, head) ||
        !findTable(font, hheaTag, hheaSize, hhea) ||
        !readU16(font, head.offset + headUnitsPerEm, unitsPerEm) || unitsPerEm == 0)
        return {};
    const std::int16_t ascent = inUnits(metrics.ascent, metrics.unitsPerEm, unitsPerEm);
    const std::int16_t descent = inUnits(metrics.descent, metrics.unitsPerEm, unitsPerEm);
    if (ascent <= 0 || descent <= 0)
        return {};

    juce::MemoryBlock patched(font);
    writeU16(patched, hhea.offset + hheaAscender, (std::uint16_t)ascent);
    writeU16(patched, hhea.offset + hheaDescender, (std::uint16_t)-descent);
    writeU32(patched, hhea.record + 4, tableChecksum(patched, hhea));
    // FreeType takes 'hhea', or 'OS/2' typographic metrics where the face
    // asks for them (fsSelection bit 7); Windows takes the usWin pair.
    TableRecord os2;
    if (findTable(patched, os2Tag, os2Version0Size, os2))
    {
        writeU16(patched, os2.offset + os2TypoAscender, (std::uint16_t)ascent);
        writeU16(patched, os2.offset + os2TypoDescender, (std::uint16_t)-descent);
        writeU16(patched, os2.offset + os2WinAscent, (std::uint16_t)ascent);
        writeU16(patched, os2.offset + os2WinDescent, (std::uint16_t)descent);
        writeU32(patched, os2.record + 4, tableChecksum(patched, os2));
    }
    return patched;
}

SubstitutingLookAndFeel::SubstitutingLookAndFeel() = default;
SubstitutingLookAndFeel::~SubstitutingLookAndFeel() = default;

juce::Typeface::Ptr SubstitutingLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    const Substitute* substitute = findSubstitute(font.getTypefaceName());
    if (substitute == nullptr)
        return LookAndFeel_V2::getTypefaceForFont(font);

    // A face that must take the Windows face's metrics comes from its file
    // even where JUCE lists the family (a single-face copy installed beside
    // the collection would keep its own, taller lines).
    const bool listed = juce::Font::findAllTypefaceNames().contains(substitute->family);
    const bool resized = substitute->windowsMetrics.unitsPerEm != 0;
    if (listed && !resized)
        return listedFace(font, *substitute);

    if (auto typeface = loadFromFile(*substitute, font.isBold()))
        return typeface;
    if (font.isBold())
        if (auto typeface = loadFromFile(*substitute, false))
            return typeface;
    if (listed)
        return listedFace(font, *substitute);
    return LookAndFeel_V2::getTypefaceForFont(font);
}

juce::Typeface::Ptr SubstitutingLookAndFeel::listedFace(const juce::Font& font,
                                                        const Substitute& substitute)
{
    juce::Font renamed(font);
    renamed.setTypefaceName(substitute.family);
    // Picks the requested style when the family has it, else its first
    // (regular) face.
    return juce::Font::getDefaultTypefaceForFont(renamed);
}

juce::Typeface::Ptr SubstitutingLookAndFeel::loadFromFile(const Substitute& substitute, bool bold)
{
    const std::lock_guard<std::mutex> lock(loadedLock);
    const auto key = std::make_pair(&substitute, bold);
    if (auto it = loaded.find(key); it != loaded.end())
        return it->second;

    juce::MemoryBlock data;
    if (!juce::File(bold ? substitute.boldFile : substitute.file).loadFileAsData(data))
        return nullptr;
    // JUCE's FreeType backend opens font data from memory always as face 0
    // (FT_New_Memory_Face with index 0) and offers no face index, so the
    // wanted face of a collection is cut out into a font of its own first.
    juce::MemoryBlock face = extractFace(data, substitute.faceIndex);
    data.reset();
    if (substitute.windowsMetrics.unitsPerEm != 0)
        face = withLineMetrics(face, substitute.windowsMetrics);
    if (face.isEmpty())
        return nullptr;
    // The typeface keeps its own copy of the bytes.
    juce::Typeface::Ptr typeface =
        juce::Typeface::createSystemTypefaceFor(face.getData(), face.getSize());
    // A file that FreeType cannot open still yields a typeface, without name
    // or glyphs; the family and style checks also catch a different font at
    // the path or a collection whose faces moved.
    if (typeface == nullptr || typeface->getName() != substitute.family ||
        typeface->getStyle() != (bold ? "Bold" : "Regular"))
        return nullptr;
    loaded.emplace(key, typeface);
    return typeface;
}

ScopedFontSubstitution::ScopedFontSubstitution()
    : previous(&juce::LookAndFeel::getDefaultLookAndFeel())
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    // Also empties the cache. JUCE keeps 10 typefaces; the language box alone
    // shows five stand-ins beside the default face, each plain and bold, and
    // an evicted face loses its loaded glyphs.
    juce::Typeface::setTypefaceCacheSize(32);
}

ScopedFontSubstitution::~ScopedFontSubstitution()
{
    juce::LookAndFeel::setDefaultLookAndFeel(previous.get());
    juce::Typeface::clearTypefaceCache();
}

} // namespace tav::fonts
