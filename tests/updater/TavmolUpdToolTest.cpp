// The file tool run as a process, through its command line and exit status.

#include "tests/support/TempDir.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct ToolRun
{
    int status = -1;
    std::string firstLine;
    std::map<std::string, std::string> values;
};

ToolRun runTool(const std::string& args)
{
    const std::string command = std::string("'") + TAVMOL_UPD_PATH + "' " + args + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int wait = pclose(pipe);
    run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;

    std::istringstream lines(output);
    std::getline(lines, run.firstLine);
    for (std::string line; std::getline(lines, line);)
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

std::vector<char> readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TavmolUpdTool : public testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    std::string quoted(const fs::path& p) const { return "'" + p.string() + "'"; }
    ToolRun make(const std::string& options)
    {
        return runTool("make " + quoted(dir) + " " + options);
    }
    ToolRun check() { return runTool("check " + quoted(dir)); }

    tav::testing::TempDir scratch{"tavmol-upd"};
    fs::path dir = scratch.path();
};

TEST_F(TavmolUpdTool, DefaultPairIsValid)
{
    ASSERT_EQ(make("").status, 0);
    const ToolRun r = check();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.firstLine, "valid");
    EXPECT_EQ(r.values.at("package_version"), "105");
    EXPECT_EQ(r.values.at("image_version"), "105");

    long sum = 0;
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        const std::string key = "record." + std::to_string(k) + ".";
        EXPECT_EQ(r.values.at(key + "update"), "1") << k;
        sum += std::stol(r.values.at(key + "size"));
    }
    EXPECT_GT(sum, 0);
    EXPECT_EQ(r.values.at("payload_size"), std::to_string(sum));
    EXPECT_EQ(fs::file_size(dir / tav::kPackageFileName), static_cast<std::uintmax_t>(sum) + 454);
    EXPECT_EQ(r.values.at("image_size"), std::to_string(fs::file_size(dir / tav::kImageFileName)));
}

TEST_F(TavmolUpdTool, OptionsShapeThePair)
{
    ASSERT_EQ(make("--sizes 1,2,3,4,5,6,7,8,9,10,11 --record-size 7=100 --record-id 3=00FF "
                   "--record-id 4=g1 --skip 5 --extra 5 --package-version 207 "
                   "--image-version 2.07 --image-size 16 --fill 0xab")
                  .status,
              0);
    const ToolRun r = check();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.firstLine, "valid");
    EXPECT_EQ(r.values.at("package_version"), "207");
    EXPECT_EQ(r.values.at("image_version"), "207");
    EXPECT_EQ(r.values.at("image_size"), "16");
    EXPECT_EQ(r.values.at("payload_size"), std::to_string(66 - 8 + 100 + 5));
    EXPECT_EQ(r.values.at("record.0.id"), "0x0100");
    EXPECT_EQ(r.values.at("record.3.id"), "0x00ff");
    EXPECT_EQ(r.values.at("record.4.id"), "0x0001");
    EXPECT_EQ(r.values.at("record.5.update"), "0");
    EXPECT_EQ(r.values.at("record.6.update"), "1");
    EXPECT_EQ(r.values.at("record.2.size"), "3");
    EXPECT_EQ(r.values.at("record.7.size"), "100");
    const std::uint8_t one = 0xab;
    char crc[8];
    std::snprintf(crc, sizeof crc, "0x%04x", tav::crc16(&one, 1));
    EXPECT_EQ(r.values.at("record.0.crc"), crc);
}

TEST_F(TavmolUpdTool, SeedMakesContentReproducible)
{
    const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
    ASSERT_EQ(runTool("make " + quoted(a) + " --seed 7").status, 0);
    ASSERT_EQ(runTool("make " + quoted(b) + " --seed 7").status, 0);
    ASSERT_EQ(runTool("make " + quoted(c) + " --seed 8").status, 0);
    for (const char* name : {tav::kPackageFileName, tav::kImageFileName})
    {
        EXPECT_EQ(readAll(a / name), readAll(b / name)) << name;
        EXPECT_NE(readAll(a / name), readAll(c / name)) << name;
    }
}

TEST_F(TavmolUpdTool, EachDamageMakesThePairInvalid)
{
    struct Case
    {
        const char* options;
        const char* key; // a value that shows which check failed, or nullptr
        const char* value;
    };
    const Case cases[] = {
        {"--damage record-crc=0", "payload_size", "0"},
        {"--damage record-crc=10", "payload_size", "0"},
        {"--damage model=3", "record.3.size", "0"},
        {"--damage package-version", "package_version", "0"},
        {"--damage magic", "image_version", "-1"},
        {"--damage image-version", "image_version", "0"},
        {"--damage image-crc", "image_size", "0"},
        {"--truncate-package 35", "package_version", "-1"},
        {"--truncate-package 100", "payload_size", "0"},
        {"--truncate-image 10", "image_size", "0"},
        {"--damage model=0 --damage image-crc", "payload_size", "0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        fs::remove_all(dir);
        ASSERT_EQ(make(c.options).status, 0);
        const ToolRun r = check();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.firstLine, "invalid");
        EXPECT_EQ(r.values.at(c.key), c.value);
    }
}

TEST_F(TavmolUpdTool, MissingFilesAreInvalid)
{
    ToolRun r = check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.firstLine, "invalid");
    EXPECT_EQ(r.values.at("payload_size"), "-1");
    EXPECT_EQ(r.values.at("image_size"), "0");

    ASSERT_EQ(make("").status, 0);
    fs::remove(dir / tav::kImageFileName);
    r = check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.firstLine, "invalid");
    EXPECT_EQ(r.values.at("package_version"), "105");
}

TEST_F(TavmolUpdTool, UsageErrorsExitTwoAndWriteNothing)
{
    const fs::path out = dir / "out";
    const std::string m = "make " + quoted(out) + " ";
    const std::string cases[] = {
        "",
        "frobnicate",
        "check",
        "check " + quoted(dir) + " extra",
        "make",
        "make --seed 1",
        m + "--bogus 1",
        m + "--seed",
        m + "stray",
        m + "--record-size 11=5",
        m + "--record-size 5",
        m + "--sizes 1,2,3",
        m + "--sizes 1,2,3,4,5,6,7,8,9,10,11,12",
        m + "--sizes 1,2,,4,5,6,7,8,9,10,11",
        m + "--package-version 1050",
        m + "--image-version 1.0.5.0",
        m + "--record-id 2=12345",
        m + "--fill 256",
        m + "--seed -1",
        m + "--image-size 15",
        m + "--damage everything",
        m + "--damage model=11",
        m + "--truncate-package 999999999",
    };
    for (const std::string& args : cases)
    {
        EXPECT_EQ(runTool(args).status, 2) << args;
        EXPECT_FALSE(fs::exists(out)) << args;
    }
}

} // namespace
