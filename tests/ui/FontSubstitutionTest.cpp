#include "ui/FontSubstitution.h"
#include "ui/TxtLoader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using tav::fonts::Substitute;
using tav::fonts::substitutes;

namespace
{

// A private-use code point that none of the fonts maps: what a typeface draws
// for it is its "missing glyph".
constexpr juce::juce_wchar unmappedCharacter = 0x10FFFD;

// The characters of `text` that `font` cannot draw: no glyph, no advance, an
// empty outline, or the typeface's missing-glyph box. White space draws
// nothing by design and is skipped.
juce::String missingGlyphs(const juce::Font& font, const juce::String& text)
{
    const auto typeface = font.getTypefacePtr();
    juce::Path missingGlyph;
    typeface->getOutlineForGlyph((int)unmappedCharacter, missingGlyph);

    juce::String missing;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (juce::CharacterFunctions::isWhitespace(c))
            continue;
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
        juce::Path outline;
        const bool drawn = glyphs.size() == 1 && offsets.size() == 2 && offsets[1] > 0.0f &&
                           typeface->getOutlineForGlyph(glyphs[0], outline) && !outline.isEmpty() &&
                           !(outline == missingGlyph);
        if (!drawn && !missing.containsChar(c))
            missing += juce::String::charToString(c);
    }
    return missing;
}

struct StandInCase
{
    const char* windowsName;
    int language;
    const char* family;
    const char* file;
    const char* boldFile;
    const char* package;
    // Text in the script the stand-in is there for.
    const char* sample;
};

std::vector<StandInCase> standInCases()
{
    const std::map<std::string, const char*> samples = {
        {"Liberation Sans", "Fran\xc3\xa7"
                            "ais \xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"},
        {"Noto Sans CJK SC", "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
        {"Noto Sans CJK TC", "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
        {"Noto Sans CJK KR", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},
        {"Noto Sans CJK JP", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\x8b\xe3\x82\xab"},
    };
    std::vector<StandInCase> cases;
    for (const auto& s : substitutes)
        cases.push_back({s.windowsName, s.firstLanguage, s.family, s.file, s.boldFile, s.package,
                         samples.at(s.family)});
    return cases;
}

std::ostream& operator<<(std::ostream& os, const StandInCase& c)
{
    return os << c.windowsName << " for language " << c.language << ": " << c.family;
}

class FontStandIn : public testing::TestWithParam<StandInCase>
{
};

// The screen makes its fonts by the stand-in's family name; each must reach
// the installed face, in its real bold where the font is bold.
TEST_P(FontStandIn, LanguagesFontNameResolvesToTheInstalledFaceInBothWeights)
{
    const auto& s = GetParam();
    for (const char* file : {s.file, s.boldFile})
        EXPECT_TRUE(juce::File(file).existsAsFile())
            << file << " missing: is " << s.package << " installed (scripts/setup.sh)?";
    const auto name = tav::fonts::screenFontName(s.language, s.windowsName);
    EXPECT_EQ(name, juce::String(s.family));
    const Substitute* row = tav::fonts::findSubstitute(name.toUpperCase());
    ASSERT_NE(row, nullptr) << "font names are compared ignoring case";
    EXPECT_STREQ(row->family, s.family);

    for (const int style : {(int)juce::Font::plain, (int)juce::Font::bold})
    {
        const auto typeface = juce::Font(name, 13.0f, style).getTypefacePtr();
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), juce::String(s.family)) << "style " << style;
        EXPECT_EQ(typeface->getStyle(),
                  juce::String(style == juce::Font::bold ? "Bold" : "Regular"))
            << "style " << style;
    }
}

// The screen also sets the language's font as the fallback font, by name. The
// fallback draws for a font whose family is not installed at all.
TEST_P(FontStandIn, FallbackFontNameReachesTheStandIn)
{
    const auto& s = GetParam();
    const juce::String sample = juce::CharPointer_UTF8(s.sample);
    const auto saved = juce::Font::getFallbackFontName();
    juce::Font::setFallbackFontName(tav::fonts::screenFontName(s.language, s.windowsName));
    const juce::Font notInstalled("No Such Family", 13.0f, juce::Font::plain);
    const auto missing = missingGlyphs(notInstalled, sample);
    juce::Font::setFallbackFontName(saved);
    EXPECT_EQ(missing, juce::String()) << sample;
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontStandIn, testing::ValuesIn(standInCases()),
                         [](const auto& p)
                         {
                             return juce::String(p.param.family)
                                 .retainCharacters(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
                                 .toStdString();
                         });

// Every language has a row under its pack's Windows font name, and a bare
// Windows name (as an older caller or the popup's fallback gives it) still
// reaches a stand-in.
TEST(FontStandIns, CoverEveryLanguageUnderItsPacksFontName)
{
    const TxtLoader* loader = TxtLoader::getInstance();
    for (int i = 0; i < TxtLoader::languageCount; ++i)
    {
        const Substitute* row = tav::fonts::substituteForLanguage(i);
        ASSERT_NE(row, nullptr) << "language " << i;
        EXPECT_TRUE(loader->getFontName(i).equalsIgnoreCase(row->windowsName))
            << "language " << i << " names font \"" << loader->getFontName(i) << "\"";
        EXPECT_NE(tav::fonts::findSubstitute(loader->getFontName(i)), nullptr) << i;
    }
    EXPECT_EQ(tav::fonts::findSubstitute("Tahoma"), nullptr);
    EXPECT_EQ(tav::fonts::substituteForLanguage(TxtLoader::languageCount), nullptr);
    EXPECT_EQ(tav::fonts::screenFontName(-1, "Tahoma"), "Tahoma");
}

class LanguageGlyphs : public testing::TestWithParam<int>
{
};

// Every text a language can show, drawn in that language's font as the
// screen draws it (plain and bold), has a real glyph for every character:
// its name in the language box, its 25 messages, and what the screen inserts
// into them (button names, product name, version digits).
TEST_P(LanguageGlyphs, EveryTextOfThePackDrawsRealGlyphs)
{
    const int language = GetParam();
    TxtLoader* loader = TxtLoader::getInstance();
    loader->setLanguage(language);
    ASSERT_EQ(loader->currentLanguage, language);
    const auto fontName = tav::fonts::screenFontName(language, loader->getCurrentFontName());

    juce::StringArray texts;
    texts.add(loader->getLanguageName(language));
    for (int m = 0; m < TxtLoader::messageCount; ++m)
        texts.add(loader->getText(m));
    texts.add("SHIFT SYNC TAV-MOL 0123456789 ( ) %");

    for (const int style : {(int)juce::Font::plain, (int)juce::Font::bold})
    {
        const juce::Font font(fontName, 13.0f, style);
        for (int t = 0; t < texts.size(); ++t)
            EXPECT_EQ(missingGlyphs(font, texts[t]), juce::String())
                << "font \"" << fontName << "\" style " << style << ", text " << t << ": "
                << texts[t];
    }
}

INSTANTIATE_TEST_SUITE_P(Fonts, LanguageGlyphs, testing::Range(0, TxtLoader::languageCount));

// The check above must be able to fail: the default sans-serif face has no
// Han or Hangul, and shows its missing-glyph box for them.
TEST(LanguageGlyphsCheck, SpotsCharactersAFontLacks)
{
    const juce::Font latinOnly(juce::Font::getDefaultSansSerifFontName(), 13.0f, juce::Font::plain);
    EXPECT_EQ(missingGlyphs(latinOnly, juce::CharPointer_UTF8("ab\xe6\x97\xa5"
                                                              "c\xed\x95\x9c")),
              juce::String(juce::CharPointer_UTF8("\xe6\x97\xa5\xed\x95\x9c")));
}

} // namespace

namespace
{

// Coverage drawn by `text` in `font`, summed over the pixels: a bold face puts
// visibly more ink on the page than its regular one.
double inkOf(const juce::Font& font, const juce::String& text)
{
    juce::Image image(juce::Image::SingleChannel, 400, 80, true);
    {
        juce::Graphics g(image);
        g.setColour(juce::Colours::white);
        g.setFont(font);
        g.drawSingleLineText(text, 4, 60);
    }
    double ink = 0.0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ink += image.getPixelAt(x, y).getFloatAlpha();
    return ink;
}

// Where the ink of character `c` sits across its advance: 0 at the left edge
// of the character cell, 1 at the right.
float horizontalPlacement(const juce::Font& font, juce::juce_wchar c)
{
    const auto typeface = font.getTypefacePtr();
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
    juce::Path outline;
    if (glyphs.size() != 1 || offsets.size() != 2 ||
        !typeface->getOutlineForGlyph(glyphs[0], outline) || offsets[1] <= 0.0f)
        return -1.0f;
    return outline.getBounds().getCentreX() / offsets[1];
}

struct CjkCase
{
    int language;
    const char* family;
    // Traditional Chinese sets its full stop in the middle of the character
    // cell; Simplified Chinese, Japanese and Korean set it low at the left.
    bool fullStopCentred;
};

std::ostream& operator<<(std::ostream& os, const CjkCase& c)
{
    return os << "language " << c.language << " (" << c.family << ")";
}

class CjkFace : public testing::TestWithParam<CjkCase>
{
};

} // namespace

// Headings and button captions are bold: each CJK language must draw them
// with its own real bold face, not its regular one under a bold name.
TEST_P(CjkFace, BoldTextIsDrawnWithTheLanguagesBoldFace)
{
    const auto& c = GetParam();
    const TxtLoader* loader = TxtLoader::getInstance();
    const auto name = tav::fonts::screenFontName(c.language, loader->getFontName(c.language));
    const juce::Font plain(name, 40.0f, juce::Font::plain);
    const juce::Font bold(name, 40.0f, juce::Font::bold);
    EXPECT_EQ(bold.getTypefacePtr()->getName(), juce::String(c.family));
    EXPECT_EQ(bold.getTypefacePtr()->getStyle(), "Bold");
    EXPECT_EQ(plain.getTypefacePtr()->getStyle(), "Regular");

    const auto sample = loader->getLanguageName(c.language);
    const double regularInk = inkOf(plain, sample);
    const double boldInk = inkOf(bold, sample);
    ASSERT_GT(regularInk, 0.0) << sample;
    // A real bold face's strokes are markedly heavier.
    EXPECT_GT(boldInk, 1.25 * regularInk) << sample;
}

// Both Chinese packs name one Windows font, yet each must draw with its own
// region's forms: the ideographic full stop shows which face draws.
TEST_P(CjkFace, DrawsWithItsOwnRegionsForms)
{
    const auto& c = GetParam();
    const TxtLoader* loader = TxtLoader::getInstance();
    for (const int style : {(int)juce::Font::plain, (int)juce::Font::bold})
    {
        const juce::Font font(
            tav::fonts::screenFontName(c.language, loader->getFontName(c.language)), 13.0f, style);
        const float placement = horizontalPlacement(font, 0x3002);
        if (c.fullStopCentred)
        {
            EXPECT_GT(placement, 0.4f) << "style " << style;
            EXPECT_LT(placement, 0.6f) << "style " << style;
        }
        else
        {
            EXPECT_GT(placement, 0.0f) << "style " << style;
            EXPECT_LT(placement, 0.35f) << "style " << style;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fonts, CjkFace,
                         testing::Values(CjkCase{8, "Noto Sans CJK SC", false},
                                         CjkCase{9, "Noto Sans CJK TC", true},
                                         CjkCase{10, "Noto Sans CJK KR", false},
                                         CjkCase{11, "Noto Sans CJK JP", false}),
                         [](const auto& p) { return std::to_string(p.param.language); });

namespace
{

void putU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v)
{
    if (bytes.size() < at + 4)
        bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        bytes[at + (std::size_t)i] = (std::uint8_t)(v >> (24 - 8 * i));
}

std::uint32_t getU32(const juce::MemoryBlock& block, std::size_t at)
{
    const auto* p = static_cast<const std::uint8_t*>(block.getData()) + at;
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

// A collection laid out as OpenType's "Font Collections"
// chapter gives it: "ttcf", version 1.0, two faces, their directory offsets;
// each directory is an sfnt version, one table record (tag, checksum, offset
// from the start of the file, length) and the table itself, 5 bytes long so
// that the copy has to pad it to a 4-byte boundary.
std::vector<std::uint8_t> twoFaceCollection()
{
    std::vector<std::uint8_t> bytes;
    putU32(bytes, 0, 0x74746366);
    putU32(bytes, 4, 0x00010000);
    putU32(bytes, 8, 2);
    putU32(bytes, 12, 20);
    putU32(bytes, 16, 60);
    for (const std::uint32_t directory : {20u, 60u})
    {
        putU32(bytes, directory, 0x4F54544F);     // "OTTO"
        putU32(bytes, directory + 4, 0x00010010); // one table; searchRange 16
        putU32(bytes, directory + 8, 0);
        putU32(bytes, directory + 12, 0x6E616D65); // "name"
        putU32(bytes, directory + 16, directory);  // checksum: any, it is copied
        putU32(bytes, directory + 20, directory + 28);
        putU32(bytes, directory + 24, 5);
        putU32(bytes, directory + 28, 0xA0A1A2A3 + directory);
        bytes.resize(directory + 33, (std::uint8_t)directory);
    }
    return bytes;
}

juce::MemoryBlock blockOf(const std::vector<std::uint8_t>& bytes)
{
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

} // namespace

TEST(ExtractFace, CutsOneFaceOfACollectionOutWithItsTablesBehindTheDirectory)
{
    const auto collection = blockOf(twoFaceCollection());
    const auto face = tav::fonts::extractFace(collection, 1);
    ASSERT_EQ(face.getSize(), 28u + 8u); // directory, then the table padded to 8
    EXPECT_EQ(getU32(face, 0), 0x4F54544Fu);
    EXPECT_EQ(getU32(face, 12), 0x6E616D65u);
    EXPECT_EQ(getU32(face, 16), 60u) << "the checksum is kept";
    EXPECT_EQ(getU32(face, 20), 28u) << "the offset counts from the new file's start";
    EXPECT_EQ(getU32(face, 24), 5u);
    EXPECT_EQ(getU32(face, 28), 0xA0A1A2A3u + 60u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(face.getData())[32], 60);

    EXPECT_EQ(getU32(tav::fonts::extractFace(collection, 0), 28), 0xA0A1A2A3u + 20u);
}

TEST(ExtractFace, RefusesWhatLiesOutsideTheData)
{
    struct Case
    {
        const char* what;
        std::size_t field; // 0: none
        std::uint32_t value;
        int face;
        std::size_t truncateTo; // 0: whole
    };
    const Case cases[] = {
        {"face index past the count", 0, 0, 2, 0},
        {"negative face index", 0, 0, -1, 0},
        {"face count larger than the offsets", 8, 0x40000000, 1000, 0},
        {"directory offset past the end", 16, 0xFFFFFFF0, 1, 0},
        {"table count past the end", 64, 0x7FFF0010, 1, 0},
        {"table offset past the end", 80, 0xFFFFFFFC, 1, 0},
        {"table length past the end", 84, 0xFFFFFFFF, 1, 0},
        {"data cut inside the table", 0, 0, 1, 90},
        {"data cut inside the header", 0, 0, 0, 10},
    };
    for (const auto& c : cases)
    {
        auto bytes = twoFaceCollection();
        if (c.field != 0)
            putU32(bytes, c.field, c.value);
        if (c.truncateTo != 0)
            bytes.resize(c.truncateTo);
        EXPECT_TRUE(tav::fonts::extractFace(blockOf(bytes), c.face).isEmpty()) << c.what;
    }
}

TEST(ExtractFace, GivesASingleFontBackAsItIsForFaceZeroOnly)
{
    std::vector<std::uint8_t> single;
    putU32(single, 0, 0x00010000);
    putU32(single, 4, 0);
    const auto font = blockOf(single);
    EXPECT_EQ(tav::fonts::extractFace(font, 0), font);
    EXPECT_TRUE(tav::fonts::extractFace(font, 1).isEmpty());
}

namespace
{

void putU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v)
{
    if (bytes.size() < at + 2)
        bytes.resize(at + 2);
    bytes[at] = (std::uint8_t)(v >> 8);
    bytes[at + 1] = (std::uint8_t)v;
}

std::uint16_t getU16(const juce::MemoryBlock& block, std::size_t at)
{
    const auto* p = static_cast<const std::uint8_t*>(block.getData()) + at;
    return (std::uint16_t)(p[0] << 8 | p[1]);
}

// The OpenType checksum of `length` bytes at `offset`: the sum of their
// big-endian 32-bit words, the last padded with zeros ("Calculating
// checksums" in OpenType's font file chapter).
std::uint32_t checksumOf(const juce::MemoryBlock& block, std::size_t offset, std::size_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(block.getData());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; i += 4)
    {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b)
            word = word << 8 | (i + b < length ? p[offset + i + b] : 0u);
        sum += word;
    }
    return sum;
}

// A single font with the three tables that carry its vertical metrics, laid
// out from the OpenType font file format: 'head' (unitsPerEm at 18, 54 bytes),
// 'hhea' (ascender at 4, descender at 6, lineGap at 8, 36 bytes) and 'OS/2'
// version 0 (sTypoAscender at 68, sTypoDescender 70, sTypoLineGap 72,
// usWinAscent 74, usWinDescent 76; 78 bytes). Noto Sans CJK's own values.
constexpr std::size_t headAt = 60, hheaAt = 116, os2At = 152;
std::vector<std::uint8_t> metricsFont(bool withOs2 = true)
{
    std::vector<std::uint8_t> bytes;
    const int tables = withOs2 ? 3 : 2;
    putU32(bytes, 0, 0x4F54544F); // "OTTO"
    putU16(bytes, 4, (std::uint16_t)tables);
    struct Table
    {
        std::uint32_t tag;
        std::size_t at;
        std::size_t length;
    };
    const Table all[] = {
        {0x68656164, headAt, 54}, {0x68686561, hheaAt, 36}, {0x4F532F32, os2At, 78}};
    for (int t = 0; t < tables; ++t)
    {
        putU32(bytes, 12 + 16 * (std::size_t)t, all[t].tag);
        putU32(bytes, 12 + 16 * (std::size_t)t + 4, 0xDEADBEEF);
        putU32(bytes, 12 + 16 * (std::size_t)t + 8, (std::uint32_t)all[t].at);
        putU32(bytes, 12 + 16 * (std::size_t)t + 12, (std::uint32_t)all[t].length);
    }
    bytes.resize(os2At + (withOs2 ? 80 : 0), 0x11);
    putU16(bytes, headAt + 18, 1000);
    putU16(bytes, hheaAt + 4, 1160);
    putU16(bytes, hheaAt + 6, (std::uint16_t)-288);
    putU16(bytes, hheaAt + 8, 0);
    if (withOs2)
    {
        putU16(bytes, os2At + 68, 880);
        putU16(bytes, os2At + 70, (std::uint16_t)-120);
        putU16(bytes, os2At + 72, 0);
        putU16(bytes, os2At + 74, 1160);
        putU16(bytes, os2At + 76, 288);
    }
    return bytes;
}

} // namespace

TEST(WithLineMetrics, GivesTheFontTheWindowsFacesAscentAndDescentInItsOwnUnits)
{
    const auto font = blockOf(metricsFont());
    // Microsoft YaHei: 2167 and 536 on an em of 2048, here on one of 1000.
    const auto patched = tav::fonts::withLineMetrics(font, {2048, 2167, 536});
    ASSERT_EQ(patched.getSize(), font.getSize());
    EXPECT_EQ(getU16(patched, hheaAt + 4), 1058);
    EXPECT_EQ((std::int16_t)getU16(patched, hheaAt + 6), -262);
    EXPECT_EQ(getU16(patched, os2At + 68), 1058);
    EXPECT_EQ((std::int16_t)getU16(patched, os2At + 70), -262);
    EXPECT_EQ(getU16(patched, os2At + 74), 1058);
    EXPECT_EQ(getU16(patched, os2At + 76), 262);
    // The checksums add up again; everything else is as it was.
    EXPECT_EQ(getU32(patched, 12 + 16 + 4), checksumOf(patched, hheaAt, 36));
    EXPECT_EQ(getU32(patched, 12 + 32 + 4), checksumOf(patched, os2At, 78));
    EXPECT_EQ(getU32(patched, 12 + 4), 0xDEADBEEFu) << "'head' is not touched";
    int changed = 0;
    for (std::size_t i = 0; i < font.getSize(); ++i)
        changed += static_cast<const char*>(font.getData())[i] !=
                   static_cast<const char*>(patched.getData())[i];
    EXPECT_LE(changed, 2 * 6 + 2 * 4) << "six metric fields and two checksums at most";

    // A font without 'OS/2' still has its 'hhea' rewritten.
    const auto hheaOnly = tav::fonts::withLineMetrics(blockOf(metricsFont(false)), {256, 220, 36});
    ASSERT_FALSE(hheaOnly.isEmpty());
    EXPECT_EQ(getU16(hheaOnly, hheaAt + 4), 859);
    EXPECT_EQ((std::int16_t)getU16(hheaOnly, hheaAt + 6), -141);
}

TEST(WithLineMetrics, RefusesWhatItCannotRewriteSoundly)
{
    struct Case
    {
        const char* what;
        long field; // -1: none
        std::uint32_t value;
        tav::fonts::LineMetrics metrics;
        std::size_t truncateTo; // 0: whole
    };
    const Case cases[] = {
        {"no metrics", -1, 0, {0, 0, 0}, 0},
        {"negative descent", -1, 0, {2048, 2167, -536}, 0},
        {"a collection, not a single font", 0, 0x74746366, {2048, 2167, 536}, 0},
        {"no 'hhea'", 12 + 16, 0x68686562, {2048, 2167, 536}, 0},
        {"'hhea' shorter than its fields", 12 + 16 + 12, 6, {2048, 2167, 536}, 0},
        {"'hhea' past the end", 12 + 16 + 8, 0xFFFFFFF0, {2048, 2167, 536}, 0},
        {"no 'head'", 12, 0x68656165, {2048, 2167, 536}, 0},
        {"table count past the directory", 4, 0x00400000, {2048, 2167, 536}, 0},
        {"data cut inside the directory", -1, 0, {2048, 2167, 536}, 30},
    };
    for (const auto& c : cases)
    {
        auto bytes = metricsFont();
        if (c.field >= 0)
            putU32(bytes, (std::size_t)c.field, c.value);
        if (c.truncateTo != 0)
            bytes.resize(c.truncateTo);
        EXPECT_TRUE(tav::fonts::withLineMetrics(blockOf(bytes), c.metrics).isEmpty()) << c.what;
    }
    auto zeroEm = metricsFont();
    putU16(zeroEm, headAt + 18, 0);
    EXPECT_TRUE(tav::fonts::withLineMetrics(blockOf(zeroEm), {2048, 2167, 536}).isEmpty());
}

namespace
{

// A character's ink height in ems as FreeType reads it from the installed
// font file itself (face `faceIndex` of a collection, unscaled outline, the
// face's own unitsPerEm), apart from anything this program does to the face.
double inkHeightInEms(const char* file, int faceIndex, juce::juce_wchar c)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return -1.0;
    double ems = -1.0;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file, faceIndex, &face) == 0)
    {
        if (FT_Load_Char(face, (FT_ULong)c, FT_LOAD_NO_SCALE) == 0 && face->units_per_EM != 0)
        {
            FT_BBox box;
            FT_Outline_Get_CBox(&face->glyph->outline, &box);
            ems = (double)(box.yMax - box.yMin) / face->units_per_EM;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return ems;
}

// The same character's ink height as JUCE draws it in `font`: its outline is
// in units of the font's height.
double drawnInkHeight(const juce::Font& font, juce::juce_wchar c)
{
    const auto typeface = font.getTypefacePtr();
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
    juce::Path outline;
    if (glyphs.size() != 1 || !typeface->getOutlineForGlyph(glyphs[0], outline))
        return -1.0;
    return outline.getBounds().getHeight() * font.getHeight();
}

struct EmCase
{
    int language;
    const char* windowsFace;
    // The Windows face's unitsPerEm and OS/2 usWinAscent + usWinDescent, by
    // which GDI and DirectWrite, and so JUCE on Windows, size a font's height.
    int unitsPerEm;
    int ascentPlusDescent;
    // Characters of the language's screens whose size is compared.
    const char* characters;
};

std::ostream& operator<<(std::ostream& os, const EmCase& c)
{
    return os << "language " << c.language << " (" << c.windowsFace << ")";
}

class EmSize : public testing::TestWithParam<EmCase>
{
};

} // namespace

// At the screens' height each language's glyphs are as large as the Windows
// face draws them: ink height = the character's height in ems (from the
// installed file) x the em that the Windows face's metrics give that height.
TEST_P(EmSize, GlyphsAtTheScreensHeightHaveTheWindowsFacesSize)
{
    const auto& c = GetParam();
    constexpr float screenHeight = 13.0f;
    const TxtLoader* loader = TxtLoader::getInstance();
    const Substitute* row = tav::fonts::substituteForLanguage(c.language);
    ASSERT_NE(row, nullptr);
    double windowsEm = screenHeight * c.unitsPerEm / c.ascentPlusDescent;
    // Japanese is held at 0.85 of the height: Noto's full-width kana at MS UI
    // Gothic's em (the whole height) overflow the screens' boxes.
    if (c.language == 11)
        windowsEm = std::min(windowsEm, 0.85 * screenHeight);

    for (const int style : {(int)juce::Font::plain, (int)juce::Font::bold})
    {
        const juce::Font font(
            tav::fonts::screenFontName(c.language, loader->getFontName(c.language)), screenHeight,
            style);
        const char* file = style == juce::Font::bold ? row->boldFile : row->file;
        const juce::String characters = juce::CharPointer_UTF8(c.characters);
        for (const auto ch : characters)
        {
            const double ems = inkHeightInEms(file, row->faceIndex, ch);
            ASSERT_GT(ems, 0.0) << file << " has no outline for " << juce::String::charToString(ch);
            const double expected = ems * windowsEm;
            EXPECT_NEAR(drawnInkHeight(font, ch), expected, 0.02 * expected)
                << juce::String::charToString(ch) << " style " << style << ": em "
                << drawnInkHeight(font, ch) / ems << " px, expected " << windowsEm << " px";
        }
    }
}

// The Windows faces' metrics: Arial 2048, 1854 + 434; Microsoft YaHei (and
// JhengHei, for Traditional Chinese) 2048, 2167 + 536; Malgun Gothic 2048,
// 2229 + 495; MS UI Gothic 256, 220 + 36. Latin and Cyrillic, drawn with
// Liberation Sans (Arial's metrics), keep their size.
INSTANTIATE_TEST_SUITE_P(
    Fonts, EmSize,
    testing::Values(EmCase{0, "Arial", 2048, 2288, "HTgx"},
                    EmCase{6, "Arial", 2048, 2288, "\xd0\x94\xd0\xb6"},
                    EmCase{8, "Microsoft YaHei", 2048, 2703,
                           "\xe4\xb8\xad\xe5\x9b\xbd\xe6\x9b\xb4\xe6\x96\xb0"},
                    EmCase{9, "Microsoft JhengHei", 2048, 2703,
                           "\xe4\xb8\xad\xe5\x9c\x8b\xe6\x9b\xb4\xe6\x96\xb0"},
                    EmCase{10, "Malgun Gothic", 2048, 2724, "\xed\x95\x9c\xea\xb5\xad"},
                    EmCase{11, "MS UI Gothic", 256, 256,
                           "\xe4\xb8\xad\xe3\x81\x82\xe3\x82\xa2\xe8\xaa\x8d"}),
    [](const auto& p) { return std::to_string(p.param.language); });
