#include "ui/LangData.h"
#include "ui/LangFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using tav::lang::EmbeddedFile;
using tav::lang::languageCount;
using tav::lang::messageCount;
using tav::lang::Section;

namespace
{

const char* const packFiles[languageCount] = {
    "lang_00_en.txt",      "lang_01_fr.txt",      "lang_02_de.txt", "lang_03_es.txt",
    "lang_04_it.txt",      "lang_05_nl.txt",      "lang_06_ru.txt", "lang_07_pt.txt",
    "lang_08_zh_hans.txt", "lang_09_zh_hant.txt", "lang_10_ko.txt", "lang_11_ja.txt"};

std::string_view bytes(const EmbeddedFile& f)
{
    return {reinterpret_cast<const char*>(f.bytes), f.size};
}

std::vector<std::string> entries(const EmbeddedFile& f, Section section, std::size_t slots)
{
    std::vector<std::string> out(slots, "<unset>");
    out.resize(tav::lang::loadSection(f.bytes, f.size, section, out.data(), slots));
    return out;
}

std::vector<std::string> pack(int language)
{
    return entries(tav::lang::languagePacks[language], Section::str, messageCount + 5);
}

// Splits at CR LF; fails the test on a lone CR or LF.
std::vector<std::string> crlfLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        {
            lines.emplace_back(text.substr(start, i - start));
            start = ++i + 1;
        }
        else if (text[i] == '\r' || text[i] == '\n')
        {
            ADD_FAILURE() << "lone line-end byte at offset " << i;
        }
    }
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

bool isValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();)
    {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The printf conversions of a text, in order; "?" stands for a '%' that is
// not one of the conversions the screen fills in (%s, %d, %02d).
std::vector<std::string> placeholders(std::string_view text)
{
    std::vector<std::string> found;
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    {
        const std::string_view rest = text.substr(i);
        for (std::string_view p : {"%s", "%d", "%02d", ""})
        {
            if (p.empty())
                found.emplace_back("?");
            else if (rest.substr(0, p.size()) == p)
            {
                found.emplace_back(p);
                break;
            }
        }
    }
    return found;
}

std::string readSourceFile(const std::string& name)
{
    std::ifstream in(std::string(TAV_LANG_SOURCE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EveryPack : public testing::TestWithParam<int>
{
};

TEST_P(EveryPack, HasExactLayout)
{
    const auto lines = crlfLines(bytes(tav::lang::languagePacks[GetParam()]));
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0], "\xEF\xBB\xBF");
    EXPECT_EQ(lines[1], ":STR");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "\"\"");
    EXPECT_EQ(lines[4], "");
    for (std::size_t i = 5; i < 29; ++i)
    {
        EXPECT_TRUE(lines[i].size() >= 2 && lines[i].front() == '"' && lines[i].back() == '"')
            << "entry line " << i << ": " << lines[i];
        EXPECT_LT(lines[i].size(), tav::lang::lineBufferSize);
    }
    EXPECT_EQ(lines[29], "");
    EXPECT_EQ(lines[30], ":EOF");
}

TEST_P(EveryPack, HasAllEntriesAndTheSharedOnes)
{
    const auto texts = pack(GetParam());
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(messageCount));
    const auto english = pack(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(texts[i], english[i]) << "entry " << i;
    for (int i = 1; i < messageCount; ++i)
    {
        EXPECT_FALSE(texts[i].empty()) << "entry " << i;
        EXPECT_TRUE(isValidUtf8(texts[i])) << "entry " << i;
    }
}

TEST_P(EveryPack, PlaceholdersMatchEnglish)
{
    const int language = GetParam();
    const auto texts = pack(language);
    const auto english = pack(0);
    ASSERT_EQ(texts.size(), english.size());
    for (int i = 0; i < messageCount; ++i)
        EXPECT_EQ(placeholders(texts[i]), placeholders(english[i])) << "entry " << i;

    // The screen passes the mode hint's and step 2's arguments as product,
    // button, button, except for Chinese, Korean and Japanese, which take the
    // two buttons first. Only the buttons are shown in brackets.
    const bool buttonsFirst = language >= 8;
    for (int i : {22, 24})
    {
        std::vector<bool> bracketed;
        for (std::size_t at = texts[i].find("%s"); at != std::string::npos;
             at = texts[i].find("%s", at + 2))
            bracketed.push_back(at > 0 && texts[i][at - 1] == '[' &&
                                texts[i].compare(at + 2, 1, "]") == 0);
        const std::vector<bool> expected = buttonsFirst ? std::vector<bool>{true, true, false}
                                                        : std::vector<bool>{false, true, true};
        EXPECT_EQ(bracketed, expected) << "entry " << i;
    }
}

TEST_P(EveryPack, RecoveryStepsAreNumbered)
{
    const auto texts = pack(GetParam());
    EXPECT_EQ(texts[21].rfind("1. ", 0), 0u);
    EXPECT_EQ(texts[22].rfind("2. ", 0), 0u);
    EXPECT_EQ(texts[23].rfind("3. ", 0), 0u);
}

// Japanese sets no blank after its comma 、, which carries its own space.
// The screen may break a line only at a blank or a hyphen, and without one
// the product name in step 2 ("TAV-MOL") broke at its own hyphen; the line
// is broken by hand after the comma instead, into two halves that each fit
// the step's box.
TEST(JapanesePack, StepTwoBreaksAfterTheCommaWithoutABlank)
{
    const auto texts = pack(11);
    EXPECT_EQ(texts[22].find("\xe3\x80\x81 "), std::string::npos) << texts[22];    // "、 "
    EXPECT_NE(texts[22].find("\xe3\x80\x81\n%s"), std::string::npos) << texts[22]; // "、\n%s"
}

// Korean step 2 is too wide for one line of its box, but not for one line
// squeezed to 70 %, which fitted text then does; it is broken by hand, as
// the Korean mode hint is.
TEST(KoreanPack, StepTwoIsBrokenByHand)
{
    EXPECT_NE(pack(10)[22].find('\n'), std::string::npos) << pack(10)[22];
}

TEST_P(EveryPack, MatchesItsSourceFile)
{
    EXPECT_EQ(bytes(tav::lang::languagePacks[GetParam()]), readSourceFile(packFiles[GetParam()]));
}

INSTANTIATE_TEST_SUITE_P(Packs, EveryPack, testing::Range(0, languageCount),
                         [](const testing::TestParamInfo<int>& p)
                         { return std::string(packFiles[p.param]).substr(0, 7); });

TEST(CommonFile, HasExactLayoutAndMatchesItsSourceFile)
{
    const auto lines = crlfLines(bytes(tav::lang::commonFile));
    ASSERT_EQ(lines.size(), 47u);
    EXPECT_EQ(lines[0], "\xEF\xBB\xBF");
    const char* const headers[] = {":FONT_WIN", ":FONT_MAC", ":LANG"};
    for (int s = 0; s < 3; ++s)
    {
        const std::size_t at = 1 + static_cast<std::size_t>(s) * 15;
        EXPECT_EQ(lines[at], headers[s]);
        EXPECT_EQ(lines[at + 1], "");
        for (std::size_t i = at + 2; i < at + 14; ++i)
            EXPECT_EQ(lines[i].front(), '"') << "line " << i;
        EXPECT_EQ(lines[at + 14], "");
    }
    EXPECT_EQ(lines[46], ":EOF");
    EXPECT_EQ(bytes(tav::lang::commonFile), readSourceFile("common.txt"));
}

TEST(CommonFile, NamesAndFontsOfEveryLanguage)
{
    const auto& common = tav::lang::commonFile;
    EXPECT_EQ(entries(common, Section::lang, languageCount + 1),
              (std::vector<std::string>{"English", "Français", "Deutsch", "Español", "Italiano",
                                        "Nederlands", "Русский", "Português", "简体中文",
                                        "繁體中文", "한국어", "日本語"}));
    EXPECT_EQ(entries(common, Section::fontWin, languageCount + 1),
              (std::vector<std::string>{"Arial", "Arial", "Arial", "Arial", "Arial", "Arial",
                                        "Arial", "Arial", "Microsoft YaHei", "Microsoft YaHei",
                                        "Malgun Gothic", "MS UI Gothic"}));

    // FONT_MAC is carried but has no reader; check it by its lines instead.
    const auto lines = crlfLines(bytes(common));
    const std::vector<std::string> mac(lines.begin() + 18, lines.begin() + 30);
    EXPECT_EQ(mac, (std::vector<std::string>{
                       "\"Arial\"", "\"Arial\"", "\"Arial\"", "\"Arial\"", "\"Arial\"", "\"Arial\"",
                       "\"Helvetica Neue\"", "\"Arial\"", "\"Heiti SC\"", "\"Heiti TC\"",
                       "\"AppleGothic Regular\"", "\"Hiragino Maru Gothic Pro W4\""}));
}

TEST(LanguageIds, InLanguageIndexOrder)
{
    const std::vector<std::uint16_t> ids(tav::lang::languageIds,
                                         tav::lang::languageIds + languageCount);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x0409, 0x040C, 0x0407, 0x040A, 0x0410, 0x0413,
                                               0x0419, 0x0816, 0x0804, 0x0404, 0x0412, 0x0411}));
}

} // namespace
