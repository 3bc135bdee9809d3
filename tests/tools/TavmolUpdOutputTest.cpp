// What tavmol-upd flash shows: the progress line a terminal redraws, the
// plain lines a log gets, and the screen texts with their placeholders.

#include "tools/tavmol-upd/ProgressReport.h"
#include "tools/tavmol-upd/ScreenTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace
{

using namespace tav::upd;

TEST(ProgressOutput, PercentagesAreWholeClampedAndNeverRoundedUp)
{
    const struct
    {
        double value;
        int percent;
    } cases[] = {
        {0.0, 0},
        {0.29, 29}, // 0.29 * 100 is just below 29 in binary
        {0.999, 99},
        {1.0, 100},
        {1.7, 100},
        {-0.2, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wholePercent(c.value), c.percent) << c.value;
}

TEST(ProgressOutput, TheRedrawnLineKeepsItsWidthWithinEightyColumns)
{
    EXPECT_EQ(terminalLine(0.5, 0.25),
              "controller [########--------]  50 %   display unit [####------------]  25 %");
    // A shorter line would leave the end of the longer one it overwrites; a
    // longer one than the terminal wraps, and \r then redraws only its end.
    static_assert(kTerminalLineWidth < 80, "wraps on an 80-column terminal");
    for (double controller : {0.0, 0.05, 0.999, 1.0, 3.0, -1.0})
        for (double displayUnit : {0.0, 0.1, 1.0, std::nan("")})
            EXPECT_EQ(terminalLine(controller, displayUnit).size(), kTerminalLineWidth)
                << controller << " " << displayUnit;
}

TEST(ProgressOutput, ALogGetsALinePerTenthOfEitherValue)
{
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    ProgressReport report(log, false);
    const double steps[][2] = {{0.0, 0.0},  {0.01, 0.0}, {0.09, 0.05}, {0.10, 0.05},
                               {0.15, 0.5}, {0.19, 0.5}, {0.19, 0.59}, {1.0, 1.0}};
    for (const auto& step : steps)
        report.show(step[0], step[1]);
    std::rewind(log);
    std::string text;
    for (int c; (c = std::fgetc(log)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(log);
    EXPECT_EQ(text, "controller   0 %, display unit   0 %\n"
                    "controller  10 %, display unit   5 %\n"
                    "controller  15 %, display unit  50 %\n"
                    "controller 100 %, display unit 100 %\n");
}

TEST(ScreenTextsTest, PlaceholdersTakeTheArgumentsInOrder)
{
    const struct
    {
        const char* format;
        std::initializer_list<std::string_view> args;
        const char* text;
    } cases[] = {
        {"Current Version: Ver. %d.%02d", {"1", "03"}, "Current Version: Ver. 1.03"},
        {"[%s] and [%s] on %s", {"SHIFT", "SYNC", "TAV-MOL"}, "[SHIFT] and [SYNC] on TAV-MOL"},
        {"100%% of %s", {"it"}, "100% of it"},
        // Texts never reach printf: a stray or unknown conversion stays
        // text, and one without an argument reads as nothing.
        {"%s and %s", {"one"}, "one and "},
        {"%x %n %", {}, "%x %n %"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fillPlaceholders(c.format, c.args), c.text) << c.format;
}

TEST(ScreenTextsTest, TheEnglishPackWordsTheScreens)
{
    const ScreenTexts texts;
    namespace msg = tav::lang::msg;
    EXPECT_EQ(texts.model(), "TAV-MOL");
    EXPECT_EQ(texts.text(msg::currentVersion, {ScreenTexts::major(103), ScreenTexts::minor(103)}),
              "Current Version: Ver. 1.03");
    EXPECT_EQ(texts.text(msg::errorOccurred), "An error has occurred.");
}

} // namespace
