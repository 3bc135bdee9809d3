#include "ui/FontSubstitution.h"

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

SubstitutingLookAndFeel::SubstitutingLookAndFeel() = default;
SubstitutingLookAndFeel::~SubstitutingLookAndFeel() = default;

juce::Typeface::Ptr SubstitutingLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    const Substitute* substitute = findSubstitute(font.getTypefaceName());
    if (substitute == nullptr)
        return LookAndFeel_V2::getTypefaceForFont(font);

    if (juce::Font::findAllTypefaceNames().contains(substitute->family))
    {
        juce::Font renamed(font);
        renamed.setTypefaceName(substitute->family);
        // Picks the requested style when the family has it, else its first
        // (regular) face.
        return juce::Font::getDefaultTypefaceForFont(renamed);
    }

    if (auto typeface = loadFromFile(*substitute, font.isBold()))
        return typeface;
    if (font.isBold())
        if (auto typeface = loadFromFile(*substitute, false))
            return typeface;
    return LookAndFeel_V2::getTypefaceForFont(font);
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
    const juce::MemoryBlock face = extractFace(data, substitute.faceIndex);
    data.reset();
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
