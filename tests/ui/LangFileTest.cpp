#include "ui/LangFile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using tav::lang::loadSection;
using tav::lang::readQuoted;
using tav::lang::Section;

namespace
{

const std::string bom = "\xEF\xBB\xBF";

// Reads `section` into `slots` slots that start out as "old", so tests can
// see which slots were written.
std::vector<std::string> load(std::string_view file, Section section, std::size_t slots = 25,
                              std::size_t maxCount = 25)
{
    std::vector<std::string> out(slots, "old");
    loadSection(reinterpret_cast<const unsigned char*>(file.data()), file.size(), section,
                out.data(), maxCount);
    return out;
}

std::vector<std::string> firstN(const std::vector<std::string>& v, std::size_t n)
{
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Joins lines with the given line end, the way every language file is laid out.
std::string file(const std::vector<std::string>& lines, const std::string& eol = "\r\n")
{
    std::string text;
    for (const auto& line : lines)
        text += line + eol;
    return text;
}

struct QuotedCase
{
    const char* name;
    std::string_view line;
    std::string_view text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const QuotedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadQuoted : public testing::TestWithParam<QuotedCase>
{
};

TEST_P(ReadQuoted, DecodesLine)
{
    EXPECT_EQ(readQuoted(GetParam().line), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, ReadQuoted,
    testing::Values(QuotedCase{"plain", R"("abc")", "abc"}, QuotedCase{"emptyQuotes", R"("")", ""},
                    QuotedCase{"escapedQuote", R"("x\"y")", "x\"y"},
                    QuotedCase{"escapedBackslash", R"("a\\b")", "a\\b"},
                    QuotedCase{"controlEscapes", R"("a\nb\rc\td")", "a\nb\rc\td"},
                    QuotedCase{"unknownEscapeKeepsBackslash", R"("a\qb")", "a\\qb"},
                    QuotedCase{"escapedBackslashThenClosingQuote", R"("a\\"b")", "a\\"},
                    QuotedCase{"escapedBackslashBeforeN", R"("\\n")", "\\n"},
                    QuotedCase{"textAfterClosingQuoteIgnored", R"("ab" tail "cd")", "ab"},
                    QuotedCase{"textBeforeOpeningQuoteIgnored", R"(  key = "v")", "v"},
                    QuotedCase{"unterminatedRunsToEndOfLine", R"("open)", "open"},
                    QuotedCase{"backslashAtEndOfLine", R"("end\)", "end\\"},
                    QuotedCase{"noQuoteIsEmpty", "no quote", ""}, QuotedCase{"emptyLine", "", ""},
                    QuotedCase{"zeroByteEndsLine", std::string_view("\"ab\0cd\"", 7), "ab"},
                    QuotedCase{"utf8PassesThrough", "\"\xE6\x97\xA5\xE6\x9C\xAC\"",
                               "\xE6\x97\xA5\xE6\x9C\xAC"}),
    [](const testing::TestParamInfo<QuotedCase>& p) { return p.param.name; });

TEST(LoadSection, CommentsAndBlankLinesTakeNoIndex)
{
    const auto out = load(file({bom, ":STR", "", "\"zero\"", "# a comment", "\"one\"", "", "",
                                "#\"not an entry\"", "\"two\"", ":EOF"}),
                          Section::str);
    EXPECT_EQ(firstN(out, 4), (std::vector<std::string>{"zero", "one", "two", "old"}));
}

TEST(LoadSection, EntryLineWithoutQuotesTakesItsIndexAsEmptyText)
{
    const auto out = load(file({":STR", "\"a\"", "bare words", "\"c\""}), Section::str);
    EXPECT_EQ(firstN(out, 3), (std::vector<std::string>{"a", "", "c"}));
}

TEST(LoadSection, LineEndsOfEitherKindReadTheSame)
{
    const std::vector<std::string> lines = {
        bom, ":FONT_WIN", "", "\"A\"", "\"B\"", "", ":LANG", "", "\"x\"", "\"y\"", "", ":EOF"};
    const auto crlf = load(file(lines, "\r\n"), Section::lang);
    EXPECT_EQ(firstN(crlf, 3), (std::vector<std::string>{"x", "y", "old"}));
    EXPECT_EQ(load(file(lines, "\n"), Section::lang), crlf);
    EXPECT_EQ(load(file(lines, "\r"), Section::lang), crlf);
    // Without a final line end the last line still counts.
    std::string noFinalEol = file(lines, "\r\n") + "\"late\"";
    noFinalEol.erase(noFinalEol.find(":EOF"), 6);
    EXPECT_EQ(firstN(load(noFinalEol, Section::lang), 3),
              (std::vector<std::string>{"x", "y", "late"}));
}

TEST(LoadSection, HeaderOnTheMarkLineIsNotRecognised)
{
    const auto out = load(file({bom + ":STR", "\"a\"", ":EOF"}), Section::str);
    EXPECT_EQ(out[0], "old");
}

TEST(LoadSection, SectionsAreKeptApartAndUnknownOnesSkipped)
{
    const std::string common =
        file({bom, ":FONT_WIN", "\"Arial\"", "\"Malgun Gothic\"", ":FONT_MAC", "\"Helvetica Neue\"",
              "\"AppleGothic\"", ":LANG", "\"English\"", "\"Deutsch\"", ":EOF"});
    EXPECT_EQ(firstN(load(common, Section::fontWin), 3),
              (std::vector<std::string>{"Arial", "Malgun Gothic", "old"}));
    EXPECT_EQ(firstN(load(common, Section::lang), 3),
              (std::vector<std::string>{"English", "Deutsch", "old"}));
    EXPECT_EQ(load(common, Section::str)[0], "old");
}

struct HeaderCase
{
    const char* name;
    const char* header;
    Section opens; // the section whose entry "e" lands in slot 0
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeaderMatch : public testing::TestWithParam<HeaderCase>
{
};

// Headers match by substring, checked in the order EOF, FONT_WIN, LANG, STR.
TEST_P(HeaderMatch, OpensFirstNamedSection)
{
    const std::string text = file({GetParam().header, "\"e\""});
    for (Section s : {Section::fontWin, Section::lang, Section::str})
        EXPECT_EQ(load(text, s)[0], s == GetParam().opens ? "e" : "old") << static_cast<int>(s);
}

INSTANTIATE_TEST_SUITE_P(Substring, HeaderMatch,
                         testing::Values(HeaderCase{"exact", ":LANG", Section::lang},
                                         HeaderCase{"trailingText", ":STR section", Section::str},
                                         HeaderCase{"langBeforeStr", ":LANG_STR", Section::lang},
                                         HeaderCase{"fontWinBeforeLang", ":LANG FONT_WIN",
                                                    Section::fontWin}),
                         [](const testing::TestParamInfo<HeaderCase>& p) { return p.param.name; });

TEST(LoadSection, EofStopsReading)
{
    EXPECT_EQ(
        firstN(load(file({":STR", "\"a\"", ":EOF", "\"b\"", ":STR", "\"c\""}), Section::str), 2),
        (std::vector<std::string>{"a", "old"}));
    // Any header containing EOF ends the file, even one that also names STR.
    EXPECT_EQ(load(file({":STR_EOF", "\"a\""}), Section::str)[0], "old");
}

TEST(LoadSection, SurplusEntriesIgnoredAndMissingOnesKeepOldText)
{
    std::vector<std::string> lines = {bom, ":STR", ""};
    for (int i = 0; i < 30; ++i)
        lines.push_back("\"e" + std::to_string(i) + "\"");
    lines.push_back(":EOF");
    const std::string text = file(lines);

    std::vector<std::string> out(27, "old");
    EXPECT_EQ(loadSection(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          Section::str, out.data(), 25),
              25u);
    EXPECT_EQ(out[24], "e24");
    EXPECT_EQ(out[25], "old");

    const auto few = load(file({":STR", "\"a\"", "\"b\""}), Section::str);
    EXPECT_EQ(firstN(few, 3), (std::vector<std::string>{"a", "b", "old"}));
    EXPECT_EQ(few[24], "old");
}

TEST(LoadSection, OverlongLineIsCutAndTheNextLineStillCounts)
{
    const std::string longText(3000, 'x');
    const auto out = load(file({":STR", "\"" + longText + "\"", "\"next\""}), Section::str);
    // The line keeps lineBufferSize - 1 bytes: the opening quote and 2046 x.
    EXPECT_EQ(out[0], std::string(tav::lang::lineBufferSize - 2, 'x'));
    EXPECT_EQ(out[1], "next");
}

TEST(LoadSection, ZeroByteEndsALine)
{
    const std::string text = std::string(":STR\r\n\"a\"") + '\0' + "\"b\"\r\n";
    EXPECT_EQ(firstN(load(text, Section::str), 3), (std::vector<std::string>{"a", "b", "old"}));
}

TEST(LoadSection, NothingToRead)
{
    std::string out = "old";
    EXPECT_EQ(loadSection(nullptr, 0, Section::str, &out, 1), 0u);
    const std::string text = file({":STR", "\"a\""});
    EXPECT_EQ(loadSection(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                          Section::str, &out, 0),
              0u);
    EXPECT_EQ(out, "old");
}

} // namespace
