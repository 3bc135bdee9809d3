// The state log on Windows against a scratch local application data folder:
// where it goes, rotation, and what it refuses to write through. Every case
// points LOCALAPPDATA into a fresh directory of its own. Links are made with
// CreateSymbolicLinkW, as the system documents them; where the system will
// not make one for this user, those cases say so and skip.

#include "platform/StateLog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

namespace statelog = tav::platform::statelog;

constexpr char kApp[] = "tav-test";
constexpr char kLog[] = "attempts.log";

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

bool exists(const std::string& path)
{
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void setVariable(const char* name, const char* value)
{
    // An empty value removes the variable from the C runtime's environment.
    ::_putenv_s(name, value ? value : "");
}

class StateLogWindows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch = std::make_unique<tav::testing::TempDir>("tav-statelog");
        ASSERT_FALSE(scratch->path().empty());
        root = scratch->path();
        const char* v = std::getenv("LOCALAPPDATA");
        hadLocal = v != nullptr;
        savedLocal = hadLocal ? v : "";
        local = root + "\\local";
        appDir = local + "\\" + kApp;
        log = appDir + "\\" + kLog;
        setVariable("LOCALAPPDATA", local.c_str());
    }

    void TearDown() override
    {
        setVariable("LOCALAPPDATA", hadLocal ? savedLocal.c_str() : nullptr);
        scratch.reset();
    }

    bool append(const std::string& line, std::size_t bound = statelog::kDefaultRotateBytes)
    {
        lastError.clear();
        return statelog::appendLine(kApp, kLog, line, bound, &lastError);
    }

    std::unique_ptr<tav::testing::TempDir> scratch;
    std::string root, local, appDir, log, lastError, savedLocal;
    bool hadLocal = false;
};

TEST_F(StateLogWindows, DirectoryIsTheLocalApplicationDataFolder)
{
    EXPECT_EQ(statelog::directoryFor(kApp), appDir);
    // A relative value is not a place: the shell's own folder is taken.
    setVariable("LOCALAPPDATA", "relative\\local");
    const std::string fallback = statelog::directoryFor(kApp);
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.find("relative"), std::string::npos) << fallback;
    for (const char* name : {"..", "a\\b", "a/b", "c:x"})
        EXPECT_EQ(statelog::directoryFor(name), "") << name;
}

TEST_F(StateLogWindows, CreatesTheMissingFoldersAndAppendsLinesInOrder)
{
    local = root + "\\deep\\er\\local";
    setVariable("LOCALAPPDATA", local.c_str());
    ASSERT_TRUE(append("first")) << lastError;
    ASSERT_TRUE(append("second")) << lastError;
    // Bytes as given: a line ends with LF alone, as on every system.
    EXPECT_EQ(readFile(local + "\\" + kApp + "\\" + kLog), "first\nsecond\n");
}

TEST_F(StateLogWindows, RotatesToDotOneAboveTheBound)
{
    // Lines of 10 bytes with their newline, a bound of 35: three fit, the
    // fourth moves them aside; a second rotation replaces the older file.
    constexpr std::size_t bound = 35;
    std::vector<std::string> lines;
    for (int i = 0; i < 7; ++i)
        lines.push_back("line-" + std::to_string(1000 + i));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(append(lines[static_cast<std::size_t>(i)], bound)) << lastError;
    EXPECT_EQ(readFile(log + ".1"), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(readFile(log), lines[3] + "\n");
    for (int i = 4; i < 7; ++i)
        ASSERT_TRUE(append(lines[static_cast<std::size_t>(i)], bound)) << lastError;
    EXPECT_EQ(readFile(log + ".1"), lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
    EXPECT_EQ(readFile(log), lines[6] + "\n");
    EXPECT_FALSE(exists(log + ".2"));
}

// Each case lays out the folder, then an append must fail, say why and
// leave what it refused untouched.
TEST_F(StateLogWindows, RefusesLinksAndWhatIsNotAFile)
{
    const auto target = [this] { return root + "\\target"; };
    const auto makeAppDir = [this]
    {
        ASSERT_TRUE(::CreateDirectoryA(local.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryA(appDir.c_str(), nullptr));
    };
    // Symbolic links need a privilege or developer mode on Windows; Wine
    // makes directory links that its own calls then do not show as links.
    // Either way the case cannot be laid out, and says so.
    const auto link = [](const std::string& at, const std::string& to, DWORD flags)
    {
        if (!::CreateSymbolicLinkA(at.c_str(), to.c_str(),
                                   flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
            return false;
        const DWORD attributes = ::GetFileAttributesA(at.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    struct Case
    {
        const char* what;
        std::function<bool()> layOut; // false: the system could not make it
        std::string line = "record";
    };
    const std::vector<Case> cases = {
        {"the log file is a symbolic link",
         [&]
         {
             makeAppDir();
             writeFile(target(), "");
             return link(log, target(), 0);
         }},
        {"the application directory is a symbolic link",
         [&]
         {
             EXPECT_TRUE(::CreateDirectoryA(local.c_str(), nullptr));
             EXPECT_TRUE(::CreateDirectoryA(target().c_str(), nullptr));
             return link(appDir, target(), SYMBOLIC_LINK_FLAG_DIRECTORY);
         }},
        {"the log file is a directory",
         [&]
         {
             makeAppDir();
             return ::CreateDirectoryA(log.c_str(), nullptr) != 0;
         }},
        {"the application directory is a file",
         [&]
         {
             EXPECT_TRUE(::CreateDirectoryA(local.c_str(), nullptr));
             writeFile(appDir, "not a directory");
             return true;
         }},
        {"a line with a newline would be two records", [] { return true; }, "one\ntwo"},
        {"a line with a NUL", [] { return true; }, std::string("one\0two", 7)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (!c.layOut())
        {
            std::cout << "skipped: " << c.what << ": this system makes no such link here\n";
            continue;
        }
        EXPECT_FALSE(append(c.line));
        EXPECT_FALSE(lastError.empty());
        EXPECT_EQ(readFile(target()).find("record"), std::string::npos) << "wrote through a link";
        EXPECT_EQ(readFile(log).find("record"), std::string::npos) << "wrote into the log";
    }
}

TEST_F(StateLogWindows, NamesMustBePlain)
{
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:x", "x?", "\\abs"})
    {
        EXPECT_FALSE(statelog::appendLine(kApp, name, "x")) << name;
        EXPECT_FALSE(statelog::appendLine(name, kLog, "x")) << name;
    }
    EXPECT_FALSE(statelog::appendLine(nullptr, kLog, "x"));
    EXPECT_FALSE(statelog::appendLine(kApp, nullptr, "x"));
    EXPECT_FALSE(exists(local + "\\" + kLog));
}

} // namespace

// A user profile whose path is not ASCII: the variable is read in UTF-16,
// so the log lands in the folder it names, in every script.
TEST_F(StateLogWindows, ProfilesNamedBeyondAsciiGetTheirLog)
{
    const wchar_t* names[] = {L"Jos\u00e9 M\u00fcller", L"\u041c\u0430\u0440\u0438\u044f",
                              L"\u5c71\u7530\u592a\u90ce"};
    std::wstring rootW(root.begin(), root.end()); // the scratch folder is ASCII
    for (const wchar_t* name : names)
    {
        const std::wstring localW = rootW + L"\\" + name + L"\\AppData\\Local";
        ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", localW.c_str()));
        lastError.clear();
        EXPECT_TRUE(append("a line")) << lastError;
        const std::wstring logW = localW + L"\\" + L"tav-test\\attempts.log";
        const HANDLE file = ::CreateFileW(logW.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "no log in the profile's folder";
        char bytes[64] = {};
        DWORD got = 0;
        ::ReadFile(file, bytes, sizeof bytes, &got, nullptr);
        ::CloseHandle(file);
        EXPECT_EQ(std::string(bytes, got), "a line\n");
        // The folder as the callers get it: UTF-8.
        const int n =
            ::WideCharToMultiByte(CP_UTF8, 0, localW.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string localUtf8(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, localW.c_str(), -1, localUtf8.data(), n, nullptr,
                              nullptr);
        localUtf8.pop_back();
        EXPECT_EQ(statelog::directoryFor(kApp), localUtf8 + "\\tav-test");
    }
}
