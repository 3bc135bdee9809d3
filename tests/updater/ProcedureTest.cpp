// The update procedure on its own: a whole attempt, without any window or
// GUI framework, against the controller emulator (a separate process) on an
// emulated HID bus, with its network side on loopback. The program's HID
// client runs on a thread of its own that pumps its window's messages, as
// the program's message thread does; the attempt gets its replies through
// the same reply channel the screen uses. Built into the sanitizer and
// ThreadSanitizer configurations, where the procedure's three threads (the
// attempt, the display unit's transfer, the listener) meet.

#include "tests/support/ControlFifo.h"
#include "tests/support/ProcessScratch.h"
#include "tools/common/Process.h"
#include "updater/HidClientThread.h"
#include "updater/HidUpdate.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace tav::update;

// The device library's system-wide lock, the attempt log and the HID bus
// all live in this run's own folder.
const tav::testing::ProcessScratch& processScratch = tav::testing::addProcessScratch();

std::vector<std::uint8_t> readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> readSummary(const fs::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Hears the attempt's course, on the attempt's thread.
class Outcome final : public AttemptListener
{
public:
    void attemptStarted() override { started = true; }
    void attemptEnded(AttemptResult result) override { ended = code(result); }

    std::atomic<bool> started{false};
    std::atomic<int> ended{0};
};

class ProcedureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::path(processScratch.path()) / ("case-" + std::to_string(++caseNumber));
        fs::create_directories(dir);
        settings.deviceAddress = "127.0.0.1";
        // Controller and PC share this host, so the PC listens for reports
        // on another port than the controller's own poll port.
        settings.reportPort = "10012";
        settings.afterHidDonePauseMs = 50;
        settings.lcdResultWaitMs = 200;
        settings.pollPauseMs = 50;
    }

    void TearDown() override
    {
        if (emulator != nullptr)
        {
            tav::testing::sayIfRead(control.string(), "quit");
            emulator.reset();
        }
        fs::remove_all(dir);
    }

    // Writes a matching pair and keeps it as the program keeps the files
    // that passed their checks.
    void checkFiles(const std::vector<std::uint32_t>& sizes)
    {
        tav::PackageSpec spec;
        std::uint32_t seed = 11;
        for (int k = 0; k < tav::kRecordCount; ++k)
        {
            auto& record = spec.records[static_cast<std::size_t>(k)];
            record.id = {'2', "0123456789abcdef"[k], 'c', '4'};
            record.data.resize(sizes[static_cast<std::size_t>(k)]);
            for (auto& b : record.data)
            {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(seed >> 16);
            }
        }
        recordData.clear();
        for (const auto& record : spec.records)
            recordData.push_back(record.data);
        package = tav::buildHidPackage(spec);
        tav::ImageSpec imageSpec;
        imageSpec.image.resize(40000);
        for (std::size_t i = 0; i < imageSpec.image.size(); ++i)
            imageSpec.image[i] = static_cast<std::uint8_t>(i * 13);
        image = tav::buildLcdImage(imageSpec);

        int version = -1;
        const int payload =
            tav::checkHidPackage(package.data(), package.size(), tav::kModelName, version,
                                 {records.id, records.update, records.size, records.crc});
        int imageVersion = -1;
        std::uint32_t table[tav::kCrc32TableSize] = {};
        int tableReady = 0;
        const int imageResult =
            tav::checkLcdImage(image.data(), image.size(), imageVersion, table, tableReady);
        ASSERT_TRUE(tav::validatePair(version, payload, imageVersion, imageResult));
        files.usable = true;
        files.packageVersion = version;
        files.imageVersion = imageVersion;
        files.payloadSize = payload;
        files.records = {records.id, records.update, records.size, records.crc};
        files.package = package.data();
        files.packageSize = package.size();
        files.image = image.data();
        files.imageSize = image.size();
    }

    void startEmulator(const std::vector<std::string>& scenario = {})
    {
        control = dir / "control";
        ::mkfifo(control.c_str(), 0600);
        std::vector<std::string> args{TAVMOL_EMU_PATH,
                                      "--bus",
                                      std::getenv("TAV_HID_BUS"),
                                      "--revision",
                                      "0103",
                                      "--out",
                                      (dir / "out").string(),
                                      "--control",
                                      control.string(),
                                      "--net",
                                      "--net-address",
                                      "127.0.0.1",
                                      "--report-port",
                                      "10012"};
        args.insert(args.end(), scenario.begin(), scenario.end());
        emulator = std::make_unique<tav::tools::Process>(args, tav::tools::Process::Input::none,
                                                         tav::tools::Process::Output::pipe);
        ASSERT_TRUE(emulator->waitForLine("ready")) << "the emulator did not start";
    }

    // One attempt from Start to its end; returns what the listener heard.
    int runAttempt(const std::function<void(HidUpdate&, HidReplyLink&)>& whileRunning = {})
    {
        HidClientThread client;
        HidUpdate attempt(settings, files, client.replyLink(), outcome);
        EXPECT_TRUE(client.connected()) << "the controller was not found";
        client.beginAttempt();
        attempt.setStartFacts(0, 103);
        attempt.startThread();
        if (whileRunning)
            whileRunning(attempt, client.replyLink());
        EXPECT_TRUE(attempt.waitForThreadToExit(120000)) << "the attempt did not end";
        error = attempt.state().errors.get();
        lcdProgress = attempt.state().lcdProgress;
        return outcome.ended;
    }

    fs::path sessionDir() const { return dir / "out" / "dev1" / "session-1"; }

    static inline int caseNumber = 0;
    fs::path dir, control;
    Settings settings;
    tav::PackageRecords records;
    std::vector<std::uint8_t> package, image;
    std::vector<std::vector<std::uint8_t>> recordData;
    CheckedFiles files;
    Outcome outcome;
    UpdateError error = UpdateError::none;
    double lcdProgress = 0.0;
    std::unique_ptr<tav::tools::Process> emulator;
};

TEST_F(ProcedureTest, AWholeAttemptDeliversEveryByteWithoutAWindow)
{
    // Around one report's payload, several reports, an empty record, and a
    // record not flagged for update.
    checkFiles({1021, 1022, 1023, 0, 3000, 0, 0, 0, 0, 0, 7});
    records.update[2] = 0;
    startEmulator({"--lcd-progress", "40,100"});
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(runAttempt(), code(AttemptResult::complete)) << "error " << error;
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(error, UpdateError::none);
    EXPECT_DOUBLE_EQ(lcdProgress, 1.0);
    const auto values = readSummary(sessionDir() / "summary.txt");
    EXPECT_EQ(values.count("verdict") ? values.at("verdict") : "", "ok");
    for (int k : {0, 1, 4, 10})
    {
        char name[32];
        std::snprintf(name, sizeof name, "record-%02d.bin", k + 1);
        EXPECT_EQ(readBytes(sessionDir() / name), recordData[static_cast<std::size_t>(k)]) << k;
    }
    EXPECT_EQ(values.count("record.03.chunks") ? values.at("record.03.chunks") : "", "0")
        << "a record not flagged was sent";
    EXPECT_EQ(readBytes(dir / "out" / "lcd-image.bin"), image);
    // The attempt left its line in the attempt log.
    std::ifstream log(fs::path(processScratch.state()) / "tav-mol-update" / "attempts.log");
    std::string line, last;
    while (std::getline(log, line))
        last = line;
    EXPECT_NE(last.find("result=complete error=0"), std::string::npos) << last;
}

// A controller that leaves during a data report's wait: the channel wakes
// the attempt, which fails with the unexpected reply and sends nothing more.
TEST_F(ProcedureTest, AControllerThatLeavesEndsTheAttemptAsFailed)
{
    checkFiles({3000, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    settings.replyTimeoutMs = 1000;
    settings.dataReplyTimeoutMs = 60000;
    startEmulator({"--unplug-at", "data:2"});
    ASSERT_FALSE(HasFatalFailure());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runAttempt(), code(AttemptResult::failed));
    EXPECT_EQ(error, UpdateError::unexpectedReply);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50))
        << "the removal did not end the data report's wait";
}

// A stop request while the attempt waits for a reply that never comes: the
// owner wakes the channel and stops the thread, and every thread of the
// attempt ends.
TEST_F(ProcedureTest, AStopRequestEndsAWaitingAttempt)
{
    checkFiles({3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    settings.replyTimeoutMs = 2000;
    settings.dataReplyTimeoutMs = 600000;
    startEmulator({"--no-reply", "data:2"});
    ASSERT_FALSE(HasFatalFailure());
    const auto stop = [](HidUpdate& attempt, HidReplyLink& link)
    {
        // Stopped once the record phase is under way.
        for (int i = 0; i < 200 && attempt.state().hidProgress == 0.0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        link.wake();
        attempt.stopThread(60000);
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runAttempt(stop), code(AttemptResult::failed));
    EXPECT_EQ(error, UpdateError::unexpectedReply);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

} // namespace
