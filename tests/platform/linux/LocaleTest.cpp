#include "platform/Locale.h"
#include "platform/linux/LocaleLinux.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace posix = tav::platform::posix;
namespace fs = std::filesystem;

namespace
{

struct NameCase
{
    const char* name;
    std::uint16_t langId;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << '"' << c.name << '"';
}

class LocaleName : public testing::TestWithParam<NameCase>
{
};

TEST_P(LocaleName, MapsToLangId)
{
    EXPECT_EQ(posix::langIdFromLocaleName(GetParam().name), GetParam().langId) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Territories, LocaleName,
    testing::Values(NameCase{"en_US.UTF-8", 0x0409}, NameCase{"en_GB.UTF-8", 0x0809},
                    NameCase{"fr_FR.UTF-8", 0x040C}, NameCase{"fr_CA.UTF-8", 0x0C0C},
                    NameCase{"de_DE.UTF-8", 0x0407}, NameCase{"de_AT.UTF-8", 0x0C07},
                    NameCase{"de_CH.UTF-8", 0x0807}, NameCase{"es_ES.UTF-8", 0x0C0A},
                    NameCase{"es_MX.UTF-8", 0x080A}, NameCase{"it_IT.UTF-8", 0x0410},
                    NameCase{"nl_NL.UTF-8", 0x0413}, NameCase{"nl_BE.UTF-8", 0x0813},
                    NameCase{"ru_RU.UTF-8", 0x0419}, NameCase{"pt_PT.UTF-8", 0x0816},
                    NameCase{"pt_BR.UTF-8", 0x0416}, NameCase{"zh_CN.UTF-8", 0x0804},
                    NameCase{"zh_SG.UTF-8", 0x1004}, NameCase{"zh_TW.UTF-8", 0x0404},
                    NameCase{"zh_HK.UTF-8", 0x0C04}, NameCase{"zh_MO.UTF-8", 0x1404},
                    NameCase{"ko_KR.UTF-8", 0x0412}, NameCase{"ja_JP.UTF-8", 0x0411},
                    NameCase{"sv_SE.UTF-8", 0x041D}, NameCase{"uk_UA.UTF-8", 0x0422}));

INSTANTIATE_TEST_SUITE_P(Spellings, LocaleName,
                         testing::Values(NameCase{"de_DE", 0x0407}, NameCase{"de_DE@euro", 0x0407},
                                         NameCase{"de_AT.ISO-8859-15@euro", 0x0C07},
                                         NameCase{"zh_TW.Big5", 0x0404},
                                         NameCase{"ja_JP.eucJP", 0x0411},
                                         NameCase{"de_at.utf8", 0x0C07},
                                         NameCase{"DE_AT", 0x0C07}));

// A known language whose territory has no identifier of its own falls back
// to the language's default; Chinese defaults to Traditional as on Windows.
INSTANTIATE_TEST_SUITE_P(LanguageOnly, LocaleName,
                         testing::Values(NameCase{"de_BE.UTF-8", 0x0407},
                                         NameCase{"es_PE.UTF-8", 0x040A},
                                         NameCase{"pt_AO.UTF-8", 0x0416}, NameCase{"fr", 0x040C},
                                         NameCase{"en_IN.UTF-8", 0x0409}, NameCase{"zh", 0x0404}));

INSTANTIATE_TEST_SUITE_P(CAndGarbage, LocaleName,
                         testing::Values(NameCase{"C", 0x0409}, NameCase{"POSIX", 0x0409},
                                         NameCase{"C.UTF-8", 0x0409}, NameCase{"C.utf8", 0x0409},
                                         NameCase{"xx_YY.UTF-8", 0}, NameCase{"sr_RS@latin", 0},
                                         NameCase{"", 0}, NameCase{"d", 0}, NameCase{"de_", 0},
                                         NameCase{"_DE", 0}, NameCase{"de_DEU", 0},
                                         NameCase{"12_34", 0}, NameCase{"de-DE", 0},
                                         NameCase{"/etc/passwd", 0}, NameCase{"c", 0}));

struct EnvCase
{
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::uint16_t langId;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EnvCase& c, std::ostream* os)
{
    *os << c.name;
}

class UserLanguage : public testing::TestWithParam<EnvCase>
{
};

TEST_P(UserLanguage, FirstNonEmptyVariableDecides)
{
    const EnvCase& c = GetParam();
    EXPECT_EQ(posix::userLangIdFromEnvironment(c.lcAll, c.lcMessages, c.lang), c.langId);
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, UserLanguage,
    testing::Values(
        EnvCase{"nothingSet", nullptr, nullptr, nullptr, 0x0409},
        EnvCase{"langOnly", nullptr, nullptr, "de_DE.UTF-8", 0x0407},
        EnvCase{"messagesOverLang", nullptr, "fr_CA.UTF-8", "de_DE.UTF-8", 0x0C0C},
        EnvCase{"allOverEverything", "ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", 0x0411},
        EnvCase{"emptyCountsAsUnset", "", "", "ko_KR.UTF-8", 0x0412},
        EnvCase{"cWins", "C", "fr_FR.UTF-8", "de_DE.UTF-8", 0x0409},
        EnvCase{"posixWins", nullptr, "POSIX", "de_DE.UTF-8", 0x0409},
        EnvCase{"garbageDecidesAsEnglish", "not a locale", nullptr, "de_DE.UTF-8", 0x0409},
        EnvCase{"unknownLanguageIsEnglish", nullptr, nullptr, "fy_NL.UTF-8", 0x0409}),
    [](const testing::TestParamInfo<EnvCase>& p) { return p.param.name; });

TEST(LocaleIds, WrittenAsWindowsDoesAndListedOnce)
{
    EXPECT_EQ(posix::lcidString(0x0407), "00000407");
    EXPECT_EQ(posix::lcidString(0x0C0A), "00000C0A");
    EXPECT_EQ(posix::localeIdsFromNames({"C.utf8", "de_DE.utf8", "de_AT.utf8", "de_DE",
                                         "xx_YY.utf8", "pt_BR.utf8", "POSIX"}),
              (std::vector<std::string>{"00000409", "00000407", "00000C07", "00000416"}));
    EXPECT_TRUE(posix::localeIdsFromNames({}).empty());
}

// Builds a locale archive in the layout the C library writes: a header of
// 14 words, a name hash table of (hash, name offset, record offset) slots,
// then the names.
class ArchiveBuilder
{
public:
    explicit ArchiveBuilder(std::uint32_t slots)
    {
        bytes_.resize(headerWords * 4 + slots * 12);
        put(0, 0xde020109);
        put(8, headerWords * 4); // name table offset
        put(16, slots);          // name table size
    }

    // Stores `name` in slot `slot`; a record offset of 0 marks a free slot.
    void add(std::uint32_t slot, const std::string& name, std::uint32_t record = 1)
    {
        const auto offset = static_cast<std::uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        bytes_.push_back(0);
        putSlot(slot, offset, record);
    }

    void putSlot(std::uint32_t slot, std::uint32_t nameOffset, std::uint32_t record)
    {
        put(headerWords * 4 + slot * 12 + 4, nameOffset);
        put(headerWords * 4 + slot * 12 + 8, record);
    }

    void put(std::size_t at, std::uint32_t value) { std::memcpy(&bytes_[at], &value, 4); }

    std::vector<std::string> names(std::size_t cut = 0) const
    {
        return posix::localeArchiveNames(bytes_.data(), bytes_.size() - cut);
    }

    std::vector<unsigned char> bytes_;

private:
    static constexpr std::uint32_t headerWords = 14;
};

TEST(LocaleArchive, ListsTheNamesOfUsedSlots)
{
    ArchiveBuilder a(4);
    a.add(0, "de_DE.utf8");
    a.add(2, "ja_JP.utf8");
    a.add(3, "stale.utf8", 0);
    EXPECT_EQ(a.names(), (std::vector<std::string>{"de_DE.utf8", "ja_JP.utf8"}));
}

TEST(LocaleArchive, RejectsOrSkipsWhatLiesOutsideTheData)
{
    ArchiveBuilder good(2);
    good.add(0, "fr_FR.utf8");

    {
        ArchiveBuilder a = good;
        a.put(0, 0x12345678);
        EXPECT_TRUE(a.names().empty()) << "wrong magic";
    }
    EXPECT_TRUE(posix::localeArchiveNames(good.bytes_.data(), 55).empty()) << "short header";
    EXPECT_TRUE(posix::localeArchiveNames(nullptr, 0).empty());
    {
        ArchiveBuilder a = good;
        a.put(8, 0xFFFFFFF0);
        EXPECT_TRUE(a.names().empty()) << "table beyond the end";
    }
    {
        ArchiveBuilder a = good;
        a.put(16, 0xFFFFFFFF);
        EXPECT_TRUE(a.names().empty()) << "table runs past the end";
    }
    {
        ArchiveBuilder a = good;
        a.putSlot(1, 0xFFFFFF00, 1);
        EXPECT_EQ(a.names(), (std::vector<std::string>{"fr_FR.utf8"})) << "name beyond the end";
    }
    // The last name loses its terminating zero: it is dropped, not overread.
    EXPECT_TRUE(good.names(1).empty());
}

class LocaleFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.path();
    }

    // A compiled-locale directory, or a directory that only looks like one.
    void makeLocale(const fs::path& dir, const std::string& name, bool compiled = true)
    {
        fs::create_directories(dir / name);
        if (compiled)
            std::ofstream(dir / name / "LC_CTYPE") << "stand-in";
    }

    static std::vector<std::string> sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    tav::testing::TempDir scratch_{"tav-locale"};
    fs::path root_;
};

TEST_F(LocaleFiles, DirectoriesCountWhenTheyHoldCompiledData)
{
    makeLocale(root_, "fr_FR.UTF-8");
    makeLocale(root_, "C.utf8");
    makeLocale(root_, "half_done", false);
    std::ofstream(root_ / "stray-file") << "x";
    EXPECT_EQ(sorted(posix::compiledLocaleNames(nullptr, root_.string())),
              (std::vector<std::string>{"C.utf8", "fr_FR.UTF-8"}));
    EXPECT_TRUE(posix::compiledLocaleNames(nullptr, (root_ / "missing").string()).empty());
}

TEST_F(LocaleFiles, LocpathReplacesTheDefaultPlaces)
{
    makeLocale(root_ / "default", "ja_JP.UTF-8");
    makeLocale(root_ / "one", "de_DE.UTF-8");
    makeLocale(root_ / "two", "ko_KR.UTF-8");
    const std::string locPath = (root_ / "one").string() + "::" + (root_ / "two").string();
    EXPECT_EQ(sorted(posix::compiledLocaleNames(locPath.c_str(), (root_ / "default").string())),
              (std::vector<std::string>{"de_DE.UTF-8", "ko_KR.UTF-8"}));
    EXPECT_EQ(posix::compiledLocaleNames("", (root_ / "default").string()),
              (std::vector<std::string>{"ja_JP.UTF-8"}));
}

// Builds a real archive with the C library's own tool, so the reader is
// checked against the format as the library writes it, not only as this
// test believes it to be.
TEST_F(LocaleFiles, ReadsAnArchiveTheCLibraryWrote)
{
    fs::create_directories(root_ / "usr/lib/locale");
    const std::string command =
        "localedef --prefix '" + root_.string() + "' -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(root_ / "usr/lib/locale/locale-archive"))
        GTEST_SKIP() << "localedef or the de_DE locale source is not available";
    const auto names = posix::compiledLocaleNames(nullptr, (root_ / "usr/lib/locale").string());
    EXPECT_EQ(names, (std::vector<std::string>{"de_DE.utf8"}));
    EXPECT_EQ(posix::localeIdsFromNames(names), (std::vector<std::string>{"00000407"}));
}

// The thin shell reads the process environment; restores what it changes.
class LocaleEnvironment : public LocaleFiles
{
protected:
    void SetUp() override
    {
        LocaleFiles::SetUp();
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LOCPATH"})
        {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
            ::unsetenv(name);
        }
    }
    void TearDown() override
    {
        for (const auto& v : saved_)
        {
            if (v.set)
                ::setenv(v.name.c_str(), v.value.c_str(), 1);
            else
                ::unsetenv(v.name.c_str());
        }
        LocaleFiles::TearDown();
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

TEST_F(LocaleEnvironment, QueriesReadTheEnvironment)
{
    EXPECT_EQ(tav::platform::userDefaultLangId(), 0x0409);
    ::setenv("LANG", "it_IT.UTF-8", 1);
    EXPECT_EQ(tav::platform::userDefaultLangId(), 0x0410);
    ::setenv("LC_MESSAGES", "nl_BE.UTF-8", 1);
    EXPECT_EQ(tav::platform::userDefaultLangId(), 0x0813);

    makeLocale(root_, "ru_RU.UTF-8");
    makeLocale(root_, "zh_TW.UTF-8");
    ::setenv("LOCPATH", root_.c_str(), 1);
    EXPECT_EQ(sorted(tav::platform::installedLocaleIds()),
              (std::vector<std::string>{"00000404", "00000419"}));
}

} // namespace
