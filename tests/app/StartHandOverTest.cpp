// What a later start hands the running instance: its name and command line,
// in one message of the instance channel.

#include "app/StartHandOver.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using tav::app::absoluteStartName;
using tav::app::decodeHandOver;
using tav::app::encodeHandOver;
using tav::app::StartHandOver;
using namespace std::string_literals;

TEST(StartHandOver, NameAndCommandLineComeBackAsTheyWent)
{
    const StartHandOver cases[] = {
        {"/home/u/Downloads/tav-mol-1.05/TAV-MOLUpdate", ""},
        {"/home/u/-tav mol \xc3\xa9 1.05/TAV-MOLUpdate", "-- /home/u/-tav mol \xc3\xa9/TAVMOL.UPD"},
        {"/TAV-MOLUpdate", "--any \"command line\""},
        {"", "a start that did not say"},
    };
    for (const auto& sent : cases)
    {
        const auto got = decodeHandOver(encodeHandOver(sent));
        EXPECT_EQ(got.startName, sent.startName) << sent.startName;
        EXPECT_EQ(got.commandLine, sent.commandLine) << sent.startName;
    }
}

TEST(StartHandOver, WhatNoStartOfOursSendsGivesNoName)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string commandLine;
    };
    const Case cases[] = {
        {"a bare command line", "--any \"command line\"", "--any \"command line\""},
        {"nothing at all", "", ""},
        {"a relative name", "TAV-MOLUpdate\0x"s, "x"},
        {"a name in the working folder", "./TAV-MOLUpdate\0x"s, "x"},
        {"an empty name", "\0x"s, "x"},
        // Only the bytes up to a second NUL are a command line.
        {"a second NUL", "\0x\0/evil/TAV-MOLUpdate"s, "x"},
    };
    for (const auto& c : cases)
    {
        const auto got = decodeHandOver(c.bytes);
        EXPECT_EQ(got.startName, "") << c.what;
        EXPECT_EQ(got.commandLine, c.commandLine) << c.what;
    }
}

TEST(StartHandOver, AnOverlongHandOverLosesOnlyItsCommandLine)
{
    // The channel cuts a hand-over to its limit; the name comes first.
    const std::string name = "/home/u/Downloads/tav-mol-1.05/TAV-MOLUpdate";
    std::string bytes = encodeHandOver({name, std::string(100000, 'x')});
    bytes.resize(64 * 1024);
    const auto got = decodeHandOver(bytes);
    EXPECT_EQ(got.startName, name);
    EXPECT_EQ(got.commandLine.size(), 64 * 1024 - name.size() - 1);
}

TEST(StartHandOver, TheNameIsFoundAsTheUpdateFilesAre)
{
    struct Case
    {
        const char* argv0;
        const char* cwd;
        const char* name;
    };
    const Case cases[] = {
        {"/home/u/d/TAV-MOLUpdate", "/elsewhere", "/home/u/d/TAV-MOLUpdate"},
        {"./TAV-MOLUpdate", "/home/u/d", "/home/u/d/./TAV-MOLUpdate"},
        {"TAV-MOLUpdate", "/home/u/d", "/home/u/d/TAV-MOLUpdate"},
        {"-x/TAV-MOLUpdate", "/", "/-x/TAV-MOLUpdate"},
        {"TAV-MOLUpdate", "", ""},
        {"TAV-MOLUpdate", "relative", ""},
        {"", "/home/u", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(absoluteStartName(c.argv0, c.cwd), c.name) << c.argv0 << " in " << c.cwd;
}

} // namespace
