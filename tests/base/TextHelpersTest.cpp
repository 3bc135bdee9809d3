// The small text helpers the stand-ins share: the line reader of their table
// and key=value files, the hex digit of their IDs and GUIDs, and the wording
// of a failed system call.

#include "base/ErrorText.h"
#include "base/HexDigit.h"
#include "base/TextLines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using tav::platform::LineReader;

struct Lines
{
    std::vector<std::string> lines;
    bool lastTerminated = false;
};

Lines readAll(std::string_view text)
{
    Lines out;
    LineReader reader(text);
    for (std::string_view line; reader.next(line);)
    {
        out.lines.emplace_back(line);
        out.lastTerminated = reader.terminated();
    }
    return out;
}

TEST(LineReader, SplitsAtLfAndDropsOneCrBeforeIt)
{
    const struct
    {
        const char* name;
        std::string_view text;
        std::vector<std::string> lines;
        bool lastTerminated;
    } cases[] = {
        {"empty text", "", {}, false},
        {"LF file", "a=1\nb=2\n", {"a=1", "b=2"}, true},
        {"CR LF file reads the same", "a=1\r\nb=2\r\n", {"a=1", "b=2"}, true},
        {"last line cut short", "a=1\nb=2", {"a=1", "b=2"}, false},
        {"cut short after its CR", "a=1\r", {"a=1"}, false},
        {"empty lines are lines", "\n\r\n\n", {"", "", ""}, true},
        {"only one CR goes", "a\r\r\n", {"a\r"}, true},
        {"a CR inside a line stays", "a\rb\n", {"a\rb"}, true},
        {"a NUL does not end a line",
         std::string_view("a\0b\n", 4),
         {std::string("a\0b", 3)},
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Lines got = readAll(c.text);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.lastTerminated, c.lastTerminated);
    }
}

TEST(HexDigit, TakesBothCasesAndRefusesTheNeighbours)
{
    const struct
    {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15}, {'A', 10},
        {'F', 15}, {'/', -1}, {':', -1},  {'@', -1}, {'G', -1},
        {'`', -1}, {'g', -1}, {'\0', -1}, {' ', -1}, {static_cast<char>(0xB0), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::platform::hexDigit(c.c), c.value) << "char " << static_cast<int>(c.c);
    static_assert(tav::platform::hexDigit('e') == 14, "usable in constant expressions");
}

TEST(ErrnoText, NamesTheCallAndTheSystemsReason)
{
    EXPECT_EQ(tav::platform::errnoText("open /dev/hidraw7", ENOENT),
              std::string("open /dev/hidraw7: ") + std::strerror(ENOENT));

    // Without a code it reports errno as the failed call left it, and leaves
    // errno alone for the caller to act on.
    errno = EACCES;
    const std::string text = tav::platform::errnoText(std::string("flock ") + "/run/lock/x");
    EXPECT_EQ(text, std::string("flock /run/lock/x: ") + std::strerror(EACCES));
    EXPECT_EQ(errno, EACCES);
}

} // namespace
