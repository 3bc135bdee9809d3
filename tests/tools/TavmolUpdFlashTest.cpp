// tavmol-upd flash run as a process against the controller emulator (a
// separate process) on this test program's own emulated HID bus, with the
// display unit's network side on loopback: what a user or a script sees,
// its exit code, what the controller received and the attempt log's line.

#include "tests/support/ControlFifo.h"
#include "tests/support/LogindBus.h"
#include "tests/support/ProcessScratch.h"
#include "tests/support/TempDir.h"
#include "tools/common/Process.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using tav::tools::Process;

// The device library's lock, the attempt log and the HID bus of this
// program's own; the tool inherits them through its environment.
const tav::testing::ProcessScratch& processScratch = tav::testing::addProcessScratch();

// The exit codes the tool documents.
constexpr int kExitComplete = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitNoController = 3;
constexpr int kExitFailedBase = 10;
constexpr int kExitInterrupted = 128 + SIGINT;
// Error codes of the failed screen.
constexpr int kBeginRefused = 4;
constexpr int kUnexpectedReply = 6;

// Controller and PC share loopback, so the PC takes the display unit's
// reports on another port than the emulated controller's own poll port.
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kReportPort[] = "10012";

// A guard against a hung tool only: an attempt ends in seconds.
constexpr std::chrono::seconds kAttemptPatience{180};

std::vector<std::uint8_t> readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> readValues(const fs::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string lastLogLine()
{
    std::ifstream log(fs::path(processScratch.state()) / "tav-mol-update" / "attempts.log");
    std::string line, last;
    while (std::getline(log, line))
        last = line;
    return last;
}

bool saidLine(const Process& tool, const std::string& text)
{
    const auto& lines = tool.lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string transcript(const Process& tool)
{
    std::string all;
    for (const auto& line : tool.lines())
        all += "  | " + line + "\n";
    return all;
}

class FlashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        dir = scratch.path();
        writePair();
    }

    void TearDown() override { stopEmulator(); }

    // A pair with a record around one report's payload, one of several
    // reports, an empty one and one that is not flagged for update.
    void writePair(bool damaged = false)
    {
        tav::PackageSpec spec;
        const std::uint32_t sizes[tav::kRecordCount] = {1021, 1022, 5000, 0,   3000, 0,
                                                        0,    0,    0,    700, 7};
        std::uint32_t seed = 5;
        for (int k = 0; k < tav::kRecordCount; ++k)
        {
            auto& record = spec.records[static_cast<std::size_t>(k)];
            record.id = {'3', "0123456789abcdef"[k], '0', '0'};
            record.data.resize(sizes[k]);
            for (auto& b : record.data)
            {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(seed >> 16);
            }
        }
        spec.records[9].update = false;
        recordData.clear();
        for (const auto& record : spec.records)
            recordData.push_back(record.data);
        auto package = tav::buildHidPackage(spec);
        if (damaged)
            package[tav::recordOffset(spec, 4) + tav::kRecordHeaderSize + 100] ^= 0x01;
        tav::ImageSpec imageSpec;
        imageSpec.image.resize(60000);
        for (std::size_t i = 0; i < imageSpec.image.size(); ++i)
            imageSpec.image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
        image = tav::buildLcdImage(imageSpec);
        fs::create_directories(files());
        std::ofstream(files() / tav::kPackageFileName, std::ios::binary)
            .write(reinterpret_cast<const char*>(package.data()),
                   static_cast<std::streamsize>(package.size()));
        std::ofstream(files() / tav::kImageFileName, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }

    void startEmulator(const std::vector<std::string>& scenario)
    {
        control = dir / "control";
        ::mkfifo(control.c_str(), 0600);
        std::vector<std::string> args{
            TAVMOL_EMU_PATH, "--bus",        processScratch.bus(), "--revision",     "0103",
            "--out",         out().string(), "--control",          control.string(), "--net",
            "--net-address", kLoopback,      "--report-port",      kReportPort};
        args.insert(args.end(), scenario.begin(), scenario.end());
        emulator = std::make_unique<Process>(args, Process::Input::none, Process::Output::pipe);
        ASSERT_TRUE(emulator->waitForLine("ready")) << "the emulator did not start";
    }

    // Ends the emulator; its session summary is final then.
    void stopEmulator()
    {
        if (emulator == nullptr)
            return;
        if (tav::testing::sayIfRead(control.string(), "quit"))
            emulator->waitForLine("bye");
        emulator.reset();
    }

    std::unique_ptr<Process> startTool()
    {
        return std::make_unique<Process>(
            std::vector<std::string>{TAVMOL_UPD_PATH, "flash", files().string(), "--device-address",
                                     kLoopback, "--report-port", kReportPort},
            Process::Input::none, Process::Output::pipeWithErrors);
    }

    // Its exit code once it has ended, reading its output meanwhile.
    static int exitCode(Process& tool)
    {
        const auto deadline = std::chrono::steady_clock::now() + kAttemptPatience;
        while (!tool.exited() && std::chrono::steady_clock::now() < deadline)
            tool.line(std::chrono::milliseconds(200));
        // The rest of its output, up to the end of the pipe.
        tool.waitForLine("\x01", std::chrono::seconds(5));
        return tool.exitCode();
    }

    fs::path files() const { return dir / "files"; }
    fs::path out() const { return dir / "out"; }
    fs::path session() const { return out() / "dev1" / "session-1"; }

    tav::testing::TempDir scratch{"tav-flash"};
    fs::path dir, control;
    std::vector<std::vector<std::uint8_t>> recordData;
    std::vector<std::uint8_t> image;
    std::unique_ptr<Process> emulator;
};

struct FlashCase
{
    const char* name;
    bool controller;                   // an emulated controller is plugged in
    std::vector<std::string> scenario; // of the emulator
    bool damagedFiles;
    int exitCode;
    const char* logResult; // of the attempt log's new line; null: no attempt
    const char* says;      // a line of what the window would show, in English
};

// One attempt per case, from the command line to the exit code.
TEST_F(FlashTest, ExitCodesFollowTheAttempt)
{
    const FlashCase cases[] = {
        {"complete",
         true,
         {"--lcd-progress", "40,100"},
         false,
         kExitComplete,
         "complete error=0",
         "The update of your version of the TAV-MOL firmware is now complete."},
        {"refused begin",
         true,
         {"--refuse-begin"},
         false,
         kExitFailedBase + kBeginRefused,
         "failed error=4",
         "An error has occurred. ( 4 )"},
        {"unplugged mid-transfer",
         true,
         {"--unplug-at", "data:3"},
         false,
         kExitFailedBase + kUnexpectedReply,
         "failed error=6",
         "An error has occurred. ( 6 )"},
        {"wrong reply",
         true,
         {"--wrong-code", "data:2=aa"},
         false,
         kExitFailedBase + kUnexpectedReply,
         "failed error=6",
         "An error has occurred. ( 6 )"},
        {"files fail their checks",
         true,
         {},
         true,
         kExitInvalid,
         nullptr,
         "There is an error in the update file."},
        {"no controller",
         false,
         {},
         false,
         kExitNoController,
         nullptr,
         "Your TAV-MOL is not recognized."},
    };
    for (const FlashCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(out());
        writePair(c.damagedFiles);
        if (c.controller)
            startEmulator(c.scenario);
        ASSERT_FALSE(HasFatalFailure());
        const std::string logBefore = lastLogLine();

        auto tool = startTool();
        EXPECT_EQ(exitCode(*tool), c.exitCode) << transcript(*tool);
        EXPECT_TRUE(saidLine(*tool, c.says)) << transcript(*tool);
        stopEmulator();

        const std::string logLine = lastLogLine();
        if (c.logResult == nullptr)
        {
            EXPECT_EQ(logLine, logBefore) << "an attempt was logged";
        }
        else
        {
            EXPECT_NE(logLine, logBefore) << "no attempt was logged";
            EXPECT_NE(logLine.find(std::string("result=") + c.logResult), std::string::npos)
                << logLine;
            EXPECT_NE(logLine.find("firmware_before=103 package=105 image=105"), std::string::npos)
                << logLine;
        }
        if (c.exitCode == kExitInvalid)
        {
            // Refused before anything was sent: the controller saw no report
            // and its display unit no connection.
            const auto hid = readValues(session() / "summary.txt");
            EXPECT_TRUE(hid.count("reports") == 0 || hid.at("reports") == "0") << hid.at("reports");
            const auto net = readValues(out() / "lcd.txt");
            EXPECT_TRUE(net.count("image_connections") == 0 || net.at("image_connections") == "0");
            EXPECT_FALSE(fs::exists(out() / "lcd-image.bin"));
        }
        if (c.exitCode == kExitComplete)
        {
            // Every flagged record and the image arrived byte for byte.
            EXPECT_EQ(readValues(session() / "summary.txt")["verdict"], "ok");
            for (int k : {0, 1, 2, 4, 10})
            {
                char name[32];
                std::snprintf(name, sizeof name, "record-%02d.bin", k + 1);
                EXPECT_EQ(readBytes(session() / name), recordData[static_cast<std::size_t>(k)])
                    << name;
            }
            EXPECT_EQ(readValues(session() / "summary.txt")["record.10.chunks"], "0")
                << "a record not flagged for update was sent";
            EXPECT_EQ(readBytes(out() / "lcd-image.bin"), image);
            // What the window's ready and final screens say, in English.
            for (const char* text : {"Current Version: Ver. 1.03", "Update Version: Ver. 1.05"})
                EXPECT_TRUE(saidLine(*tool, text)) << text << "\n" << transcript(*tool);
            EXPECT_TRUE(saidLine(*tool, "controller 100 %, display unit 100 %"))
                << transcript(*tool);
        }
    }
}

// Sleep, idle suspend and shutdown are held off with logind's block locks
// (here its stand-in on a private system bus) from Start to the final words,
// and given back when the attempt is over.
TEST_F(FlashTest, HoldsOffSleepAndShutdownForTheAttempt)
{
    tav::testing::LogindBus bus(LOGIND_STANDIN);
    if (!bus.available())
        GTEST_SKIP() << bus.skipReason();
    startEmulator({"--lcd-progress", "40,100"});
    ASSERT_FALSE(HasFatalFailure());
    auto tool = startTool();
    EXPECT_EQ(bus.logind().lineStarting("inhibit ", kAttemptPatience),
              "inhibit id=1 what=sleep:shutdown:idle who=tavmol-upd why=Updating the TAV-MOL "
              "firmware. Do not unplug it. mode=block");
    EXPECT_EQ(bus.logind().lineStarting("inhibit "),
              "inhibit id=2 what=handle-lid-switch who=tavmol-upd why=Updating the TAV-MOL "
              "firmware. Do not unplug it. mode=block");
    // Still held once the controller has had its records.
    EXPECT_TRUE(tool->waitForLine("controller 100 %", kAttemptPatience)) << transcript(*tool);
    EXPECT_EQ(bus.logind().lineStarting("released ", std::chrono::milliseconds(0)), "");
    EXPECT_EQ(exitCode(*tool), kExitComplete) << transcript(*tool);
    EXPECT_NE(bus.logind().lineStarting("released "), "");
    EXPECT_NE(bus.logind().lineStarting("released "), "");
}

// Ctrl-C during an attempt: the first only warns and the update goes on to
// its end; a second one gives it up, and the tool ends as interrupted after
// the attempt has stopped and left its line in the log.
TEST_F(FlashTest, TheFirstCtrlCWarnsTheSecondGivesUp)
{
    const std::string warning =
        "tavmol-upd: the update is running; stopping it now may leave the TAV-MOL unusable.";
    {
        SCOPED_TRACE("one Ctrl-C");
        startEmulator({});
        ASSERT_FALSE(HasFatalFailure());
        auto tool = startTool();
        // The attempt has begun once this is said; it then runs for seconds
        // (the display unit's transfer alone pauses for five).
        ASSERT_TRUE(tool->waitForLine("Please wait")) << transcript(*tool);
        ASSERT_TRUE(tool->sendSignal(SIGINT));
        ASSERT_TRUE(tool->waitForLine(warning)) << transcript(*tool);
        EXPECT_EQ(exitCode(*tool), kExitComplete) << transcript(*tool);
        EXPECT_NE(lastLogLine().find("result=complete"), std::string::npos) << lastLogLine();
        stopEmulator();
    }
    {
        SCOPED_TRACE("two Ctrl-C");
        fs::remove_all(out());
        // The controller never answers its second data report: without the
        // second Ctrl-C the attempt would wait minutes for it.
        startEmulator({"--no-reply", "data:2"});
        ASSERT_FALSE(HasFatalFailure());
        const std::string logBefore = lastLogLine();
        auto tool = startTool();
        ASSERT_TRUE(tool->waitForLine("Please wait")) << transcript(*tool);
        ASSERT_TRUE(tool->sendSignal(SIGINT));
        ASSERT_TRUE(tool->waitForLine(warning)) << transcript(*tool);
        EXPECT_FALSE(tool->exited()) << "the first Ctrl-C ended the tool";
        ASSERT_TRUE(tool->sendSignal(SIGINT));
        EXPECT_EQ(exitCode(*tool), kExitInterrupted) << transcript(*tool);
        EXPECT_TRUE(saidLine(*tool, "tavmol-upd: giving up the update.")) << transcript(*tool);
        const std::string logLine = lastLogLine();
        EXPECT_NE(logLine, logBefore) << "the attempt left no line";
        EXPECT_NE(logLine.find("result=failed"), std::string::npos) << logLine;
    }
}

// The tool in a terminal of its own: a pseudo-terminal whose slave is its
// controlling terminal (a new session, the slave opened first in it) and
// whose master this test holds. Closing the master is the terminal window
// closing: the kernel hangs the terminal up, sends SIGHUP to the session's
// foreground process group, and reads and writes on the slave fail from
// then on (termios(3), "Hang-up"; pty(7)). The master is drained meanwhile,
// as a terminal emulator does, so that the tool never waits to write.
class ToolInTerminal
{
public:
    explicit ToolInTerminal(const std::vector<std::string>& args)
    {
        char slaveName[128] = {};
        if (::openpty(&master_, &slave_, slaveName, nullptr, nullptr) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // After setsid the first terminal the session leader opens becomes
        // its controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, slaveName, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_addclose(&actions, master_);
        posix_spawn_file_actions_addclose(&actions, slave_);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(slave_);
        slave_ = -1;
        drain_ = std::thread(
            [this]
            {
                char buf[4096];
                for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;)
                    output_.append(buf, static_cast<std::size_t>(n));
            });
    }
    ~ToolInTerminal()
    {
        closeTerminal();
        if (pid_ > 0 && status_ < 0)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Closes the terminal; what it showed is complete then.
    void closeTerminal()
    {
        if (master_ < 0)
            return;
        // The drain sees EIO once the slave has no holder; shutting the
        // master down from here is the window closing.
        const int fd = master_;
        master_ = -1;
        ::close(fd);
        if (drain_.joinable())
            drain_.join();
    }
    // The wait status once it has ended, -1 before (or after kAttemptPatience).
    int waitStatus()
    {
        const auto deadline = std::chrono::steady_clock::now() + kAttemptPatience;
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline)
        {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = st;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
    std::thread drain_;
};

// Requests to end the tool at each step of the conversation: the begin
// report's answer, a data report's and the finish report's are each held
// back by the controller for a while, and the requests come while the tool
// waits there. A hang-up never cuts the attempt and a single SIGTERM only
// warns: the update goes on to its end. A second request gives it up
// through its stop request, which still sends the finish report once the
// begin was accepted. Every attempt leaves its line. One step per test
// case: each holds its attempts for seconds, and ctest runs the steps side by
// side.
struct EndStep
{
    const char* name;
    const char* held; // the emulator's --delay-reply selector
    bool finishSent;  // when given up there (the begin was accepted before)
};

class FlashEndTest : public FlashTest, public ::testing::WithParamInterface<EndStep>
{
};

TEST_P(FlashEndTest, RequestsToEnd)
{
    enum class Ending
    {
        terminalCloses, // the pseudo-terminal's master is closed
        sigterm,
        sigtermTwice,
        sigtermThenCtrlC,
    };
    const EndStep& step = GetParam();
    struct Case
    {
        const char* name;
        Ending ending;
        int signalled; // the signal it ends by, 0: it exits
        int exitCode;  // when it exits
        const char* logResult;
    };
    const Case cases[] = {
        {"terminal closes", Ending::terminalCloses, 0, kExitComplete, "complete"},
        {"one SIGTERM", Ending::sigterm, 0, kExitComplete, "complete"},
        {"two SIGTERM", Ending::sigtermTwice, SIGTERM, 0, "failed"},
        {"SIGTERM, then Ctrl-C", Ending::sigtermThenCtrlC, SIGINT, 0, "failed"},
    };
    const std::string warning = "tavmol-upd: asked to end (SIGTERM); the update goes on, and the "
                                "tool ends after it.";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " at " + step.name);
        fs::remove_all(out());
        startEmulator({"--delay-reply", std::string(step.held) + "=2500"});
        ASSERT_FALSE(HasFatalFailure());
        const std::string logBefore = lastLogLine();
        const std::vector<std::string> args{TAVMOL_UPD_PATH,    "flash",   files().string(),
                                            "--device-address", kLoopback, "--report-port",
                                            kReportPort};
        int status = -1;
        std::string said;
        if (c.ending == Ending::terminalCloses)
        {
            ToolInTerminal tool(args);
            ASSERT_TRUE(tool.started());
            ASSERT_TRUE(emulator->waitForLine("delaying 1"));
            tool.closeTerminal();
            status = tool.waitStatus();
        }
        else
        {
            Process tool(args, Process::Input::none, Process::Output::pipeWithErrors);
            ASSERT_TRUE(emulator->waitForLine("delaying 1"));
            ASSERT_TRUE(tool.sendSignal(SIGTERM));
            ASSERT_TRUE(tool.waitForLine(warning)) << transcript(tool);
            if (c.ending != Ending::sigterm)
            {
                EXPECT_FALSE(tool.exited()) << "the first SIGTERM ended the tool";
                ASSERT_TRUE(tool.sendSignal(c.ending == Ending::sigtermTwice ? SIGTERM : SIGINT));
            }
            const int code = exitCode(tool);
            status =
                c.signalled != 0 ? (code == 128 + c.signalled ? c.signalled : -2) : (code << 8);
            said = transcript(tool);
        }
        if (c.signalled != 0)
        {
            if (c.ending == Ending::terminalCloses)
            {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), c.signalled);
            }
            else
                EXPECT_EQ(status, c.signalled) << said;
        }
        else
        {
            ASSERT_NE(status, -1) << "the tool did not end";
            EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << said;
        }
        stopEmulator();

        const std::string logLine = lastLogLine();
        EXPECT_NE(logLine, logBefore) << "the attempt left no line";
        EXPECT_NE(logLine.find(std::string("result=") + c.logResult), std::string::npos) << logLine;
        const auto hid = readValues(session() / "summary.txt");
        if (std::string(c.logResult) == "complete")
        {
            EXPECT_EQ(hid.at("verdict"), "ok");
            EXPECT_EQ(hid.at("finished"), "1");
        }
        else
        {
            EXPECT_EQ(hid.at("begins"), "1");
            // Told that the records are over once the begin was
            // accepted. Given up at the begin, the stop's wake-up comes
            // before the held answer, and nothing more is sent; had the
            // answer come first, only the finish report would follow.
            if (step.finishSent)
                EXPECT_NE(hid.at("finishes"), "0") << hid.at("received");
            else
                EXPECT_TRUE(hid.at("received") == "f0" || hid.at("received") == "f0 f2")
                    << hid.at("received");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, FlashEndTest,
                         ::testing::Values(EndStep{"begin", "begin:1", false},
                                           EndStep{"data", "data:3", true},
                                           EndStep{"finish", "finish:1", true}),
                         [](const ::testing::TestParamInfo<EndStep>& step)
                         { return std::string(step.param.name); });

// A reader of its output that goes away early (head, a pager quit) must not
// end the update half way; the attempt runs to its end all the same.
TEST_F(FlashTest, OutputThatNobodyReadsDoesNotEndTheUpdate)
{
    startEmulator({});
    ASSERT_FALSE(HasFatalFailure());
    Process shell({"bash", "-c",
                   "\"$0\" flash \"$1\" --device-address \"$2\" --report-port \"$3\" 2>/dev/null"
                   " | head -c 1 >/dev/null; exit \"${PIPESTATUS[0]}\"",
                   TAVMOL_UPD_PATH, files().string(), kLoopback, kReportPort},
                  Process::Input::none, Process::Output::pipe);
    EXPECT_EQ(exitCode(shell), kExitComplete);
    EXPECT_NE(lastLogLine().find("result=complete"), std::string::npos) << lastLogLine();
}

} // namespace
