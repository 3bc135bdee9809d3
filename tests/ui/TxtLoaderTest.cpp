#include "ui/TxtLoader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Runs each test against a system whose settings the test decides: English
// user, no compiled locales, and a fresh loader.
class TxtLoaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LOCPATH"})
        {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
            ::unsetenv(name);
        }
        ::setenv("LC_ALL", "C", 1);
        TxtLoader::deleteInstance();
    }

    void TearDown() override
    {
        TxtLoader::deleteInstance();
        for (const auto& v : saved_)
        {
            if (v.set)
                ::setenv(v.name.c_str(), v.value.c_str(), 1);
            else
                ::unsetenv(v.name.c_str());
        }
    }

private:
    struct Saved
    {
        std::string name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST_F(TxtLoaderTest, OneInstanceUntilDeleted)
{
    TxtLoader* first = TxtLoader::getInstance();
    EXPECT_EQ(TxtLoader::getInstance(), first);
    first->currentLanguage = 5; // marks this object; a new one starts from the system again
    TxtLoader::deleteInstance();
    EXPECT_EQ(TxtLoader::getInstance()->currentLanguage, 0);
}

TEST_F(TxtLoaderTest, StartsInEnglishWithNamesAndFontsOfAllLanguages)
{
    const TxtLoader& loader = *TxtLoader::getInstance();
    EXPECT_EQ(loader.currentLanguage, 0);
    EXPECT_TRUE(loader.installed[0]);
    EXPECT_EQ(loader.getText(3), "Updater Program");
    EXPECT_EQ(loader.getText(21),
              "1. Connect the USB-A terminal on your %s and \nyour computer using a USB cable.");
    EXPECT_EQ(loader.getLanguageName(0), "English");
    EXPECT_EQ(loader.getLanguageName(9), juce::String::fromUTF8("繁體中文"));
    // The Windows fonts, not the ones of the section for the other system.
    EXPECT_EQ(loader.getFontName(6), "Arial");
    EXPECT_EQ(loader.getFontName(11), "MS UI Gothic");
    EXPECT_EQ(loader.getCurrentFontName(), "Arial");
}

TEST_F(TxtLoaderTest, OutOfRangeIndicesGiveTheEmptyText)
{
    const TxtLoader& loader = *TxtLoader::getInstance();
    for (int index : {25, -1, 1000})
        EXPECT_EQ(&loader.getText(index), &loader.emptyText) << index;
    for (int index : {12, -1})
    {
        EXPECT_EQ(&loader.getLanguageName(index), &loader.emptyText) << index;
        EXPECT_EQ(&loader.getFontName(index), &loader.emptyText) << index;
    }
    EXPECT_TRUE(loader.getText(0).isEmpty());
    EXPECT_EQ(loader.getText(24).isEmpty(), false);
}

TEST_F(TxtLoaderTest, SetLanguageLoadsThatPackOnce)
{
    TxtLoader& loader = *TxtLoader::getInstance();
    loader.setLanguage(10);
    EXPECT_EQ(loader.currentLanguage, 10);
    EXPECT_EQ(loader.getText(7), juce::String::fromUTF8("닫기"));
    EXPECT_EQ(loader.getText(2), "TAV-MOL");
    EXPECT_EQ(loader.getCurrentFontName(), "Malgun Gothic");

    // The same language again must not reread the pack: a changed text stays.
    loader.texts[7] = "marker";
    loader.setLanguage(10);
    EXPECT_EQ(loader.getText(7), "marker");

    loader.setLanguage(2);
    EXPECT_EQ(loader.getText(7), juce::String::fromUTF8("Schließen"));
    loader.setLanguage(10);
    EXPECT_EQ(loader.getText(7), juce::String::fromUTF8("닫기"));
}

TEST_F(TxtLoaderTest, SetLanguageIgnoresIndicesWithoutAPack)
{
    TxtLoader& loader = *TxtLoader::getInstance();
    for (int index : {12, -1})
    {
        loader.setLanguage(index);
        EXPECT_EQ(loader.currentLanguage, 0) << index;
    }
    loader.currentLanguage = -1;
    EXPECT_EQ(&loader.getCurrentFontName(), &loader.emptyText);
}

TEST_F(TxtLoaderTest, EntriesAreDecodedFromUtf8)
{
    juce::String out[3] = {"keep", "keep", "keep"};
    const std::string file =
        "\xEF\xBB\xBF\r\n:STR\r\n\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"\r\n\"a\\tb\"\r\n";
    TxtLoader::loadSection(file.data(), file.size(), tav::lang::Section::str, out, 3);
    EXPECT_EQ(out[0], juce::String(juce::CharPointer_UTF8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")));
    EXPECT_EQ(out[0].length(), 3);
    EXPECT_EQ(out[1], "a\tb");
    EXPECT_EQ(out[2], "keep");
    EXPECT_EQ(TxtLoader::readQuoted("x \"a\\qb\" y"), "a\\qb");
    EXPECT_EQ(TxtLoader::readQuoted(nullptr), "");
}

// The start language follows the user's language when a locale of it is
// compiled on the system; a fake locale directory stands in for one.
TEST_F(TxtLoaderTest, StartLanguageComesFromTheSystem)
{
    const tav::testing::TempDir locales("tav-txtloader-locales");
    const std::filesystem::path dir = locales.path();
    std::filesystem::create_directories(dir / "de_AT.UTF-8");
    std::ofstream(dir / "de_AT.UTF-8" / "LC_CTYPE") << "stand-in";
    ::setenv("LOCPATH", dir.c_str(), 1);

    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(TxtLoader::getInstance()->currentLanguage, 2);
    EXPECT_EQ(TxtLoader::getInstance()->getText(6), "Abbrechen");
    TxtLoader::deleteInstance();

    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    EXPECT_EQ(TxtLoader::getInstance()->currentLanguage, 0);
    EXPECT_FALSE(TxtLoader::getInstance()->installed[1]);
}

struct ChoiceCase
{
    const char* name;
    std::vector<std::string> locales;
    std::uint16_t user;
    int expected;
    std::vector<int> installed; // every installed language index
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChooseLanguage : public testing::TestWithParam<ChoiceCase>
{
};

TEST_P(ChooseLanguage, PicksStartLanguageAndMarksInstalled)
{
    const ChoiceCase& c = GetParam();
    bool installed[TxtLoader::languageCount];
    std::fill(std::begin(installed), std::end(installed), true); // must all be rewritten
    EXPECT_EQ(TxtLoader::chooseLanguage(c.locales, c.user, installed), c.expected);
    std::vector<int> marked;
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        if (installed[i])
            marked.push_back(i);
    EXPECT_EQ(marked, c.installed);
}

INSTANTIATE_TEST_SUITE_P(
    Detection, ChooseLanguage,
    testing::Values(
        ChoiceCase{"simplifiedChinese", {"00000409", "00000804"}, 0x0804, 8, {0, 8, 9}},
        ChoiceCase{
            "traditionalFromSimplifiedLocale", {"00000409", "00000804"}, 0x0404, 9, {0, 8, 9}},
        ChoiceCase{"singaporeGoesTraditional", {"00000804"}, 0x1004, 9, {0, 8, 9}},
        ChoiceCase{"hongKong", {"00000C04"}, 0x0C04, 9, {0, 8, 9}},
        ChoiceCase{"macao", {"00001404"}, 0x1404, 9, {0, 8, 9}},
        ChoiceCase{"traditionalNeutral", {"00000404"}, 0x7C04, 9, {0, 8, 9}},
        ChoiceCase{"otherChineseIsEnglish", {"00000804"}, 0x0004, 0, {0, 8, 9}},
        ChoiceCase{"chineseNotInstalled", {"00000409"}, 0x0804, 0, {0}},
        ChoiceCase{"swedishHasNoPack", {"00000409", "0000041D"}, 0x041D, 0, {0}},
        ChoiceCase{"germanNotInstalled", {"00000409"}, 0x0407, 0, {0}},
        ChoiceCase{"germanInstalledViaAustria", {"00000C07"}, 0x0407, 2, {0, 2}},
        ChoiceCase{"britishEnglish", {"00000809"}, 0x0809, 0, {0}},
        ChoiceCase{"brazilianGetsPortuguese", {"00000416"}, 0x0416, 7, {0, 7}},
        ChoiceCase{"modernSpanishGetsSpanish", {"00000C0A"}, 0x0C0A, 3, {0, 3}},
        ChoiceCase{"hexCaseIgnored", {"0000040c", "0000040C"}, 0x040C, 1, {0, 1}},
        ChoiceCase{"portugueseNotInstalled", {"00000409"}, 0x0816, 0, {0}},
        ChoiceCase{"ukrainianIsNotRussian", {"00000422"}, 0x0422, 0, {0}},
        ChoiceCase{"japaneseAmongSeveral",
                   {"00000411", "00000412", "00000413"},
                   0x0411,
                   11,
                   {0, 5, 10, 11}},
        ChoiceCase{"malformedLocalesIgnored", {"", "9", "00000419"}, 0x0419, 6, {0, 6}},
        ChoiceCase{"nothingInstalled", {}, 0x0410, 0, {0}}),
    [](const testing::TestParamInfo<ChoiceCase>& p) { return p.param.name; });

} // namespace
