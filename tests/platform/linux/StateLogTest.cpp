// The state log against a scratch home: where it goes, its permissions,
// rotation, and what it refuses to write through. Every case points
// XDG_STATE_HOME / HOME into a fresh directory of its own.

#include "platform/StateLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace statelog = tav::platform::statelog;

constexpr char kApp[] = "tav-test";
constexpr char kLog[] = "attempts.log";

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks exists() as well.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link reports itself and not its target. The file type bits stay in the
// result, which is why callers compare with S_IFREG | 0600 and not with 0600 alone.
mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

bool exists(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives each test its own root, with XDG_STATE_HOME at root/state and HOME at root/home. Neither
// directory is created here: a test leaves that to appendLine or lays them out itself. The real
// values of both variables are kept aside and put back by TearDown.
class StateLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A table case starts afresh through TearDown and SetUp: a new root.
        scratch = std::make_unique<tav::testing::TempDir>("tav-statelog");
        ASSERT_FALSE(scratch->path().empty());
        root = scratch->path();
        // Saved before the setenv calls below. TearDown must come between two SetUp calls, or the
        // second would save the scratch paths as the real values.
        saveEnv("XDG_STATE_HOME", savedState, hadState);
        saveEnv("HOME", savedHome, hadHome);
        state = root + "/state";
        appDir = state + "/" + kApp;
        log = appDir + "/" + kLog;
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        ::setenv("HOME", (root + "/home").c_str(), 1);
    }

    void TearDown() override
    {
        restoreEnv("XDG_STATE_HOME", savedState, hadState);
        restoreEnv("HOME", savedHome, hadHome);
        scratch.reset();
    }

    static void saveEnv(const char* name, std::string& value, bool& had)
    {
        const char* v = std::getenv(name);
        had = v != nullptr;
        value = had ? v : "";
    }

    static void restoreEnv(const char* name, const std::string& value, bool had)
    {
        if (had)
            ::setenv(name, value.c_str(), 1);
        else
            ::unsetenv(name);
    }

    // Clears lastError first, so a message seen after a failure comes from this call and not from
    // an earlier one.
    bool append(const std::string& line, std::size_t bound = statelog::kDefaultRotateBytes)
    {
        lastError.clear();
        return statelog::appendLine(kApp, kLog, line, bound, &lastError);
    }

    std::unique_ptr<tav::testing::TempDir> scratch;
    std::string root, state, appDir, log, lastError;
    std::string savedState, savedHome;
    bool hadState = false, hadHome = false;
};

TEST_F(StateLogTest, DirectoryFollowsTheBaseDirectoryRules)
{
    const std::string home = root + "/home";
    struct Case
    {
        const char* what;
        const char* xdg; // nullptr: unset
        const char* homeVar;
        std::string expected;
    };
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    // Copied, because getpwuid returns storage that a later lookup may overwrite.
    const std::string pwHome = pw->pw_dir;
    const Case cases[] = {
        {"absolute XDG_STATE_HOME", "/x/state", home.c_str(), "/x/state/tav-test"},
        {"relative XDG_STATE_HOME is ignored", "rel/state", home.c_str(),
         home + "/.local/state/tav-test"},
        {"empty XDG_STATE_HOME", "", home.c_str(), home + "/.local/state/tav-test"},
        {"unset XDG_STATE_HOME", nullptr, home.c_str(), home + "/.local/state/tav-test"},
        {"no HOME either: the password database", nullptr, nullptr,
         pwHome + "/.local/state/tav-test"},
        {"empty HOME: the password database", nullptr, "", pwHome + "/.local/state/tav-test"},
    };
    for (const auto& c : cases)
    {
        c.xdg ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
        c.homeVar ? ::setenv("HOME", c.homeVar, 1) : ::unsetenv("HOME");
        EXPECT_EQ(statelog::directoryFor(kApp), c.expected) << c.what;
    }
    // A name that would climb out of the state home gives an empty string instead of a path.
    EXPECT_EQ(statelog::directoryFor("../escape"), "");
    EXPECT_EQ(statelog::directoryFor(".."), "");
}

TEST_F(StateLogTest, CreatesAPrivateDirectoryAndFileAndAppendsInOrder)
{
    // Without XDG_STATE_HOME the whole ~/.local/state chain is made.
    ::unsetenv("XDG_STATE_HOME");
    const std::string dir = root + "/home/.local/state/" + kApp;
    ::umask(022);
    ASSERT_TRUE(append("first")) << lastError;
    ASSERT_TRUE(append("second")) << lastError;
    EXPECT_EQ(readFile(dir + "/" + kLog), "first\nsecond\n");
    // Under the umask of 022 a plain mkdir with 0777 would give 0755 and a file created with 0666
    // would get 0644, so these modes must come from the log itself. The parent directory it had to
    // make is private too.
    EXPECT_EQ(modeOf(dir), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(root + "/home/.local/state"), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(dir + "/" + kLog), S_IFREG | 0600);
}

TEST_F(StateLogTest, AFileOfOursWithWiderPermissionsIsNarrowed)
{
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(appDir.c_str(), 0700), 0);
    writeFile(log, "old\n");
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    ASSERT_TRUE(append("new")) << lastError;
    EXPECT_EQ(modeOf(log), S_IFREG | 0600);
    // The old line survives: the file is narrowed in place and not replaced.
    EXPECT_EQ(readFile(log), "old\nnew\n");
}

TEST_F(StateLogTest, RotatesToDotOneAboveTheBound)
{
    // Lines of 10 bytes with their newline, a bound of 35: three fit, the
    // fourth moves them aside.
    constexpr std::size_t bound = 35;
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back("line-" + std::to_string(1000 + i));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append(lines[static_cast<size_t>(i)], bound)) << lastError;
    EXPECT_FALSE(exists(log + ".1"));
    EXPECT_EQ(readFile(log).size(), 30u);

    // The size is judged with the new line counted in: 30 + 10 is over 35, so the full file moves
    // to .1 before the write and the new line starts an empty one.
    ASSERT_TRUE(append(lines[3], bound)) << lastError;
    EXPECT_EQ(readFile(log + ".1"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(readFile(log), lines[3] + "\n");
    EXPECT_EQ(modeOf(log), S_IFREG | 0600);

    // A second rotation replaces the older file: never more than two.
    for (int i = 4; i < 7; ++i)
        ASSERT_TRUE(append(lines[static_cast<size_t>(i)], bound)) << lastError;
    EXPECT_EQ(readFile(log + ".1"), lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
    EXPECT_EQ(readFile(log), lines[6] + "\n");
    EXPECT_FALSE(exists(log + ".2"));

    // A line longer than the bound still goes in, alone in a fresh file.
    const std::string longLine(100, 'x');
    ASSERT_TRUE(append(longLine, bound)) << lastError;
    EXPECT_EQ(readFile(log), longLine + "\n");
    ASSERT_TRUE(append("after", bound)) << lastError;
    EXPECT_EQ(readFile(log + ".1"), longLine + "\n");
    EXPECT_EQ(readFile(log), "after\n");
}

// What the log will not write through. Each case lays out the state
// directory, then an append must fail, leave what it refused untouched and
// return at once (a FIFO must not hold it).
TEST_F(StateLogTest, RefusesWhatIsNotPrivatelyOurs)
{
    // Outside the state directory; each case has a root of its own.
    auto target = [this] { return root + "/target"; };
    struct Case
    {
        const char* what;
        std::function<void()> layOut;
        // The loop searches the log for this word afterwards, so a case that lays out a log file
        // must not put it there.
        std::string line = "record";
    };
    // The mode given to mkdir is filtered by the umask, so chmod sets the exact bits, such as
    // 0770. An ASSERT inside these lambdas returns from the lambda alone, so the loop has to ask
    // HasFatalFailure before it goes on.
    auto makeAppDir = [this](mode_t mode)
    {
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(appDir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(appDir.c_str(), mode), 0);
    };
    // The layouts run later, from the loop, so they see the root that SetUp has made for their own
    // case. A case with an empty layout starts with no state directory at all and must fail for
    // its line.
    std::vector<Case> cases = {
        {"the log file is a symbolic link",
         [&]
         {
             makeAppDir(0700);
             ASSERT_EQ(::symlink(target().c_str(), log.c_str()), 0);
         }},
        {"the log file is a hard link to a file outside",
         [&]
         {
             makeAppDir(0700);
             // Empty at first, so a single byte written through the hard link shows up in the
             // target check below.
             writeFile(target(), "");
             ASSERT_EQ(::link(target().c_str(), log.c_str()), 0);
         }},
        {"the log file is a FIFO",
         [&]
         {
             makeAppDir(0700);
             ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         }},
        {"the log file is a directory",
         [&]
         {
             makeAppDir(0700);
             ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
         }},
        {"the application directory is a symbolic link",
         [&]
         {
             ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
             // Private and ours, so the link itself is the only reason to refuse it.
             ASSERT_EQ(::mkdir(target().c_str(), 0700), 0);
             ASSERT_EQ(::symlink(target().c_str(), appDir.c_str()), 0);
         }},
        {"the application directory is writable by the group", [&] { makeAppDir(0770); }},
        {"the application directory is writable by anyone", [&] { makeAppDir(01777); }},
        {"the state home is a regular file", [&] { writeFile(state, "not a directory"); }},
        {"a line with a newline would be two records", [&] {}, "one\ntwo"},
        {"a line with a NUL", [&] {}, std::string("one\0two", 7)},
    };
    if (::geteuid() == 0)
    {
        // Only root can hand a directory or file to someone else.
        cases.push_back({"the application directory belongs to another user", [&]
                         {
                             makeAppDir(0700);
                             ASSERT_EQ(::chown(appDir.c_str(), 65534, 65534), 0);
                         }});
        cases.push_back({"the log file belongs to another user", [&]
                         {
                             makeAppDir(0700);
                             writeFile(log, "theirs\n");
                             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.layOut();
        if (HasFatalFailure())
            return;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(append(c.line));
        EXPECT_FALSE(lastError.empty());
        // A generous guard against a hang, not a timing requirement.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        EXPECT_FALSE(exists(target()) && !readFile(target()).empty()) << "wrote through a link";
        struct stat st = {};
        // lstat resolves the directories on the way, so this also finds a log written through a
        // linked application directory. Only a regular file is read, because opening a FIFO with
        // no writer would block the test.
        if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            EXPECT_EQ(readFile(log).find("record"), std::string::npos) << "wrote into the log";
        }
    }
}

TEST_F(StateLogTest, AnUnwritableDirectoryFailsWithoutThrowing)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a directory whatever its mode";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    // Mode 0500 lets the owner enter and list the directory but not create a file in it.
    ASSERT_EQ(::mkdir(appDir.c_str(), 0500), 0);
    EXPECT_FALSE(append("record"));
    EXPECT_FALSE(exists(log));
}

TEST_F(StateLogTest, NamesMustBePlain)
{
    for (const char* name : {"", ".", "..", "a/b", "/abs"})
    {
        // These calls bypass append(), which fixes both names, and pass no error pointer, so a
        // refusal must work without a place for its message.
        EXPECT_FALSE(statelog::appendLine(kApp, name, "x")) << name;
        EXPECT_FALSE(statelog::appendLine(name, kLog, "x")) << name;
    }
    EXPECT_FALSE(statelog::appendLine(nullptr, kLog, "x"));
    EXPECT_FALSE(statelog::appendLine(kApp, nullptr, "x"));
    // Where the log would land if an empty or "." application name were simply joined into the
    // path.
    EXPECT_FALSE(exists(state + "/" + kLog));
}

} // namespace
