#include "ui/FontSubstitution.h"
#include "ui/TxtLoader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <map>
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
    const char* family;
    const char* file;
    const char* package;
    // Text in the script the stand-in is there for.
    const char* sample;
};

std::vector<StandInCase> standInCases()
{
    const std::map<std::string, const char*> samples = {
        {"Arial", "Fran\xc3\xa7"
                  "ais \xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"},
        {"Microsoft YaHei", "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87 "
                            "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
        {"Malgun Gothic", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},
        {"MS UI Gothic", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\x8b\xe3\x82\xab"},
    };
    std::vector<StandInCase> cases;
    for (const auto& s : substitutes)
        cases.push_back({s.windowsName, s.family, s.file, s.package, samples.at(s.windowsName)});
    return cases;
}

class FontStandIn : public testing::TestWithParam<StandInCase>
{
};

// The screen makes its fonts by the Windows names; each must reach its
// installed stand-in, in bold too where the stand-in has a bold face.
TEST_P(FontStandIn, WindowsNameResolvesToTheInstalledFont)
{
    const auto& s = GetParam();
    EXPECT_TRUE(juce::File(s.file).existsAsFile())
        << s.file << " missing: is " << s.package << " installed (scripts/setup.sh)?";
    const Substitute* row = tav::fonts::findSubstitute(juce::String(s.windowsName).toLowerCase());
    ASSERT_NE(row, nullptr) << "Windows font names are compared ignoring case";
    EXPECT_STREQ(row->family, s.family);

    const bool hasBold = juce::Font::findAllTypefaceStyles(s.family).contains("Bold");
    for (const int style : {(int)juce::Font::plain, (int)juce::Font::bold})
    {
        const auto typeface = juce::Font(s.windowsName, 13.0f, style).getTypefacePtr();
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), juce::String(s.family)) << "style " << style;
        const bool wantBold = style == juce::Font::bold && hasBold;
        EXPECT_EQ(typeface->getStyle(), juce::String(wantBold ? "Bold" : "Regular"))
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
    juce::Font::setFallbackFontName(s.windowsName);
    const juce::Font notInstalled("No Such Family", 13.0f, juce::Font::plain);
    const auto missing = missingGlyphs(notInstalled, sample);
    juce::Font::setFallbackFontName(saved);
    EXPECT_EQ(missing, juce::String()) << sample;
}

INSTANTIATE_TEST_SUITE_P(Fonts, FontStandIn, testing::ValuesIn(standInCases()),
                         [](const auto& p)
                         {
                             return juce::String(p.param.windowsName)
                                 .retainCharacters(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
                                 .toStdString();
                         });

TEST(FontStandIns, CoverEveryFontNameOfThePacks)
{
    const TxtLoader* loader = TxtLoader::getInstance();
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        EXPECT_NE(tav::fonts::findSubstitute(loader->getFontName(i)), nullptr)
            << "language " << i << " names font \"" << loader->getFontName(i) << "\"";
    EXPECT_EQ(tav::fonts::findSubstitute("Tahoma"), nullptr);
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
    const auto fontName = loader->getCurrentFontName();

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
