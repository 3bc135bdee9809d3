// One update attempt from Start to the final screen, against the controller
// emulator (a separate process) on an emulated HID bus, with its network side
// on loopback: the package arrives byte-exact, the protocol's faults end in
// the right error codes, and the lower bar follows the replies.

#include "hid/HidCtrl.h"
#include "tests/support/ControlFifo.h"
#include "tests/support/ProcessScratch.h"
#include "tests/support/UiEnvironment.h"
#include "tools/common/MessagePump.h"
#include "tools/common/Process.h"
#include "ui/AlineButton.h"
#include "ui/FontSubstitution.h"
#include "ui/TxtLoader.h"
#include "updater/MainComponent.h"
#include "updater/UpdateFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using tav::update::UpdateError;
constexpr int ready = MainComponent::stateReady;
constexpr int complete = MainComponent::stateComplete;
constexpr int failed = MainComponent::stateFailed;

// The bus, the lock directory and the attempt log are this process's own.
const tav::testing::ProcessScratch& scratch = tav::testing::addProcessScratch();
[[maybe_unused]] const tav::testing::UiEnvironment& uiEnvironment =
    tav::testing::addUiEnvironment();
std::mutex progressMutex;
std::vector<double> progressSeen;

void observeProgress(double value)
{
    const std::lock_guard<std::mutex> lock(progressMutex);
    progressSeen.push_back(value);
}

std::map<std::string, std::string> readSummary(const juce::File& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file.getFullPathName().toStdString());
    std::string line;
    while (std::getline(in, line))
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::vector<std::uint8_t> readBytes(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const juce::File& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file.getFullPathName().toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class HidUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = juce::File(scratch.path())
                  .getChildFile(juce::String("case-") + juce::String(++caseNumber));
        dir.createDirectory();
        out = dir.getChildFile("out");
        files = dir.getChildFile("files");
        files.createDirectory();
        MainComponent::setUpdateFileDirectoryForTesting(files);

        settings = MainComponent::Settings{};
        settings.deviceAddress = "127.0.0.1";
        // Controller and PC share this host, so the PC listens for reports
        // on another port than the controller's own poll port.
        settings.reportPort = "10012";
        settings.afterHidDonePauseMs = 50;
        // An attempt whose record phase never ended waits this long for the
        // display unit's result (ten waits in the product, of a second each).
        settings.lcdResultWaitMs = 200;
        settings.pollPauseMs = 50;
        settings.hidProgressObserver = &observeProgress;
        const std::lock_guard<std::mutex> lock(progressMutex);
        progressSeen.clear();
    }

    void TearDown() override
    {
        owned.reset();
        if (emulator != nullptr)
        {
            tav::testing::sayIfRead(control.getFullPathName().toStdString(), "quit");
            emulator.reset();
        }
        MainComponent::setUpdateFileDirectoryForTesting({});
        MainComponent::setSettingsForTesting({});
        dir.deleteRecursively();
    }

    tav::PackageSpec packageOf(const std::vector<std::uint32_t>& sizes)
    {
        tav::PackageSpec spec;
        std::uint32_t seed = 7;
        for (int k = 0; k < tav::kRecordCount; ++k)
        {
            auto& record = spec.records[static_cast<size_t>(k)];
            const char hex[] = "0123456789abcdef";
            record.id = {'1', hex[k], 'a', 'F'};
            record.data.resize(sizes[static_cast<size_t>(k)]);
            for (auto& b : record.data)
            {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(seed >> 16);
            }
        }
        return spec;
    }

    void writeFiles(const tav::PackageSpec& package)
    {
        writeBytes(files.getChildFile("TAV-MOL_UP.upd"), tav::buildHidPackage(package));
        tav::ImageSpec image;
        image.image.resize(50000);
        for (size_t i = 0; i < image.image.size(); ++i)
            image.image[i] = static_cast<std::uint8_t>(i * 31);
        writeBytes(files.getChildFile("TAVMOL.UPD"), tav::buildLcdImage(image));
    }

    void startEmulator(const std::vector<std::string>& scenario = {})
    {
        control = dir.getChildFile("control");
        ::mkfifo(control.getFullPathName().toRawUTF8(), 0600);
        std::vector<std::string> args{TAVMOL_EMU_PATH,
                                      "--bus",
                                      scratch.bus(),
                                      "--revision",
                                      "0103",
                                      "--out",
                                      out.getFullPathName().toStdString(),
                                      "--control",
                                      control.getFullPathName().toStdString(),
                                      "--net",
                                      "--net-address",
                                      netAddress,
                                      "--report-port",
                                      "10012"};
        args.insert(args.end(), scenario.begin(), scenario.end());
        emulator = std::make_unique<tav::tools::Process>(args, tav::tools::Process::Input::inherit,
                                                         tav::tools::Process::Output::pipe);
        ASSERT_TRUE(emulator->waitForLine("ready")) << "the emulator did not start";
    }

    // A table's next case starts from a fresh fixture: new folders, default
    // settings, no emulator.
    void nextCase()
    {
        TearDown();
        SetUp();
    }

    void command(const std::string& text)
    {
        std::ofstream(control.getFullPathName().toStdString()) << text << "\n";
    }

    // Opens the screen, goes to the ready screen and presses Start; returns
    // the final state.
    int runAttempt(int timeoutMs = 60000)
    {
        MainComponent::setSettingsForTesting(settings);
        owned = std::make_unique<MainComponent>();
        auto& s = *owned;
        s.buttonClicked(&s.getOkButton());
        EXPECT_EQ(s.getUpdateState(), ready);
        if (s.getUpdateState() != ready)
            return -1;                     // no controller: there is nothing to start
        s.buttonClicked(&s.getOkButton()); // Start
        tav::tools::pumpUntil([&] { return s.getUpdateState() >= complete; }, timeoutMs);
        return s.getUpdateState();
    }

    std::map<std::string, std::string> summary()
    {
        return readSummary(out.getChildFile("dev1/session-1/summary.txt"));
    }

    std::vector<double> progress()
    {
        const std::lock_guard<std::mutex> lock(progressMutex);
        return progressSeen;
    }

    std::map<std::string, std::string> netSummary()
    {
        return readSummary(out.getChildFile("lcd.txt"));
    }

    static inline int caseNumber = 0;
    std::string netAddress = "127.0.0.1";
    juce::File dir, out, files, control;
    MainComponent::Settings settings;
    std::unique_ptr<tav::tools::Process> emulator;
    std::unique_ptr<MainComponent> owned;
};

TEST_F(HidUpdateTest, WholePackageArrivesByteExactAndTheAttemptCompletes)
{
    // Empty, tiny, around one report's payload of 1022 bytes, and several
    // reports; record 6 is not flagged for update; extra bytes follow.
    auto package = packageOf({0, 1, 1021, 1022, 1023, 5000, 700, 3000, 2044, 2045, 10});
    package.records[6].update = false;
    package.extra.assign(33, 0xAB);
    writeFiles(package);
    startEmulator();

    ASSERT_EQ(runAttempt(), complete) << "error " << owned->getErrorCode();
    EXPECT_EQ(owned->getErrorCode(), UpdateError::none);
    auto values = summary();
    EXPECT_EQ(values["verdict"], "ok");
    EXPECT_EQ(values["version"], "105");
    EXPECT_EQ(values["finished"], "1");
    std::uint32_t total = 33;
    for (int k = 0; k < tav::kRecordCount; ++k)
        total += static_cast<std::uint32_t>(package.records[static_cast<size_t>(k)].data.size());
    EXPECT_EQ(values["total_size"], std::to_string(total));

    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        char key[32];
        std::snprintf(key, sizeof key, "record.%02d.", k + 1);
        const std::string prefix = key;
        const auto& data = package.records[static_cast<size_t>(k)].data;
        EXPECT_EQ(values[prefix + "size"], std::to_string(data.size())) << k;
        char id[8];
        std::snprintf(id, sizeof id, "1%xaf", k);
        EXPECT_EQ(values[prefix + "id"], id) << k;
        if (k == 6)
        {
            EXPECT_EQ(values[prefix + "update"], "0");
            EXPECT_EQ(values[prefix + "selects"], "0") << "a record not flagged was selected";
            EXPECT_EQ(values[prefix + "chunks"], "0");
            continue;
        }
        EXPECT_EQ(values[prefix + "ok"], "1") << k;
        EXPECT_EQ(values[prefix + "chunks"], std::to_string((data.size() + 1021) / 1022)) << k;
        EXPECT_EQ(values[prefix + "padding_ok"], "1") << k;
        if (!data.empty())
        {
            char name[32];
            std::snprintf(name, sizeof name, "record-%02d.bin", k + 1);
            EXPECT_EQ(readBytes(out.getChildFile("dev1/session-1").getChildFile(name)), data) << k;
        }
    }
    // The display unit's image went out whole too.
    EXPECT_EQ(readBytes(out.getChildFile("lcd-image.bin")),
              readBytes(files.getChildFile("TAVMOL.UPD")));
}

TEST_F(HidUpdateTest, BeginReportCarriesVersionNibblesSizeAndRecordTable)
{
    // The emulator reads the version from the three nibbles and the record
    // table from the begin report, and checks every record against it.
    auto package = packageOf({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2000});
    package.version = {'2', '5', '9'}; // 259 = 0x103 goes out as 1, 0, 3
    package.records[3].update = false;
    writeFiles(package);
    startEmulator();
    ASSERT_EQ(runAttempt(), complete) << "error " << owned->getErrorCode();
    auto values = summary();
    EXPECT_EQ(values["version"], "259");
    EXPECT_EQ(values["total_size"], "2003");
    for (int k = 0; k < 11; ++k)
    {
        char key[32];
        std::snprintf(key, sizeof key, "record.%02d.", k + 1);
        const std::string prefix = key;
        const auto& rec = package.records[static_cast<size_t>(k)];
        char id[8], crc[8];
        std::snprintf(id, sizeof id, "1%xaf", k);
        std::snprintf(crc, sizeof crc, "%04x", tav::crc16(rec.data.data(), rec.data.size()));
        EXPECT_EQ(values[prefix + "update"], rec.update ? "1" : "0") << k;
        EXPECT_EQ(values[prefix + "id"], id) << k;
        EXPECT_EQ(values[prefix + "size"], std::to_string(rec.data.size())) << k;
        EXPECT_EQ(values[prefix + "crc"], crc) << k;
    }
}

// The reply faults of the protocol and the error each must end in.
TEST_F(HidUpdateTest, FaultsEndInTheirErrorCodes)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> scenario;
        int state;
        UpdateError error;
    };
    const Case cases[] = {
        {"refused begin", {"--refuse-begin"}, failed, UpdateError::beginRefused},
        {"no reply to the begin", {"--no-reply", "begin:1"}, failed, UpdateError::noReply},
        {"no reply to a data report", {"--no-reply", "data:2"}, failed, UpdateError::noReply},
        {"wrong data reply", {"--wrong-code", "data:2=f7"}, failed, UpdateError::unexpectedReply},
        {"wrong last data reply",
         {"--wrong-code", "data:1=f9"},
         failed,
         UpdateError::unexpectedReply},
        {"wrong finish reply",
         {"--wrong-code", "finish:1=f8"},
         failed,
         UpdateError::unexpectedReply},
        {"select answered otherwise", {"--select-reply", "2=fa"}, complete, UpdateError::none},
    };
    settings.replyTimeoutMs = 400;
    settings.dataReplyTimeoutMs = 400;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        nextCase();
        settings.replyTimeoutMs = 400;
        settings.dataReplyTimeoutMs = 400;
        writeFiles(packageOf({1022, 3000, 100, 0, 0, 0, 0, 0, 0, 0, 5}));
        startEmulator(c.scenario);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(runAttempt(), c.state);
        EXPECT_EQ(owned->getErrorCode(), c.error);
        if (c.error == UpdateError::none)
        {
            const auto values = summary();
            EXPECT_EQ(values.at("record.02.skipped"), "1");
            EXPECT_EQ(values.at("record.02.chunks"), "0");
            EXPECT_EQ(values.at("record.03.ok"), "1");
        }
    }
}

// A controller that leaves while it is being updated ends the attempt with
// error 6, whatever it was answering, also when it is back at once: a
// removal or arrival is no reply, and the controller that comes back has
// lost the conversation, so nothing more is sent to it.
TEST_F(HidUpdateTest, AControllerThatLeavesFailsTheAttemptAtEveryPhase)
{
    // Record 1 takes three data reports, record 2 two.
    const char* phases[] = {"begin:1", "select:2", "data:2", "data:3", "finish:1"};
    for (const char* phase : phases)
    {
        for (const bool replug : {false, true})
        {
            SCOPED_TRACE(std::string(phase) + (replug ? ", back after 0.3 s" : ""));
            nextCase();
            settings.replyTimeoutMs = 1000;
            settings.dataReplyTimeoutMs = 1000;
            writeFiles(packageOf({3000, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            startEmulator({"--unplug-at", phase});
            if (HasFatalFailure())
                return;
            std::thread replugger;
            if (replug)
                replugger = std::thread(
                    [this]
                    {
                        if (emulator->waitForLine("unplugged 1", std::chrono::seconds(30)))
                        {
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            command("plug 1");
                        }
                    });
            EXPECT_EQ(runAttempt(), failed);
            if (replugger.joinable())
                replugger.join();
            EXPECT_EQ(owned->getErrorCode(), UpdateError::unexpectedReply);
            EXPECT_TRUE(owned->getTextBlocks()[0].text.startsWith("An error has occurred. ( 6 )"));
            if (replug)
            {
                tav::tools::pumpFor(300);
                const auto back = readSummary(out.getChildFile("dev1/session-2/summary.txt"));
                EXPECT_EQ(back.count("reports") ? back.at("reports") : "", "0")
                    << "the controller that came back was sent reports";
            }
        }
    }
}

TEST_F(HidUpdateTest, LowerBarLagsOneDataReplyAndFollowsTheFinishReplies)
{
    // Record 1: three data reports; record 2: two. The emulator's data
    // replies carry the overall percentage received.
    writeFiles(packageOf({3000, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    startEmulator({"--finish", "10,50,100"});
    ASSERT_EQ(runAttempt(), complete);
    // The emulator answers each data report with the share of the package
    // received so far, in percent.
    const std::uint32_t total = 5000;
    std::vector<double> expected{0.0, 0.0}; // start of the transfer; before data report 1
    std::uint32_t received = 0;
    for (std::uint32_t chunk : {1022u, 1022u, 956u, 1022u, 978u})
    {
        received += chunk;
        const double percent = std::min<std::uint32_t>(100, received * 100 / total);
        expected.push_back(percent / 100.0); // shown before the next data report
    }
    expected.pop_back(); // the last data reply is shown only by the finish phase
    for (double f : {0.1, 0.5, 1.0})
        expected.push_back(f);
    EXPECT_EQ(progress(), expected);
}

TEST_F(HidUpdateTest, FirstErrorWinsWhenBothSidesRecordOne)
{
    // The display unit's side is absent: the LCD side records 8 at once,
    // then the HID side's begin goes unanswered (5) later; 8 stays.
    writeFiles(packageOf({10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    startEmulator({"--no-reply", "begin:1", "--net-absent"});
    settings.replyTimeoutMs = 1500;
    EXPECT_EQ(runAttempt(30000), failed);
    EXPECT_EQ(owned->getErrorCode(), UpdateError::imageNotSent);
}

// Files that change on disk between the check and Start: what goes out is
// what was checked, byte for byte, never what lies there now.
TEST_F(HidUpdateTest, FilesChangedAfterTheirCheckAreNotWhatIsSent)
{
    struct Case
    {
        const char* what;
        void (*change)(const juce::File& files);
    };
    const Case cases[] = {
        {"image replaced by seven bytes of text",
         [](const juce::File& f) { f.getChildFile("TAVMOL.UPD").replaceWithText("garbage"); }},
        {"package cut short",
         [](const juce::File& f)
         {
             auto bytes = readBytes(f.getChildFile("TAV-MOL_UP.upd"));
             bytes.resize(2000);
             writeBytes(f.getChildFile("TAV-MOL_UP.upd"), bytes);
         }},
        {"both files gone",
         [](const juce::File& f)
         {
             f.getChildFile("TAV-MOL_UP.upd").deleteFile();
             f.getChildFile("TAVMOL.UPD").deleteFile();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        nextCase();
        const auto package = packageOf({3000, 1022, 0, 0, 0, 0, 0, 0, 0, 0, 500});
        writeFiles(package);
        const auto image = readBytes(files.getChildFile("TAVMOL.UPD"));
        startEmulator();
        if (HasFatalFailure())
            return;
        MainComponent::setSettingsForTesting(settings);
        owned = std::make_unique<MainComponent>(); // the files are checked here
        auto& s = *owned;
        s.buttonClicked(&s.getOkButton());
        ASSERT_EQ(s.getUpdateState(), ready);
        c.change(files);
        s.buttonClicked(&s.getOkButton()); // Start
        tav::tools::pumpUntil([&] { return s.getUpdateState() >= complete; }, 60000);
        EXPECT_EQ(s.getUpdateState(), complete) << "error " << s.getErrorCode();
        for (int k : {0, 1, 10})
        {
            char name[32];
            std::snprintf(name, sizeof name, "record-%02d.bin", k + 1);
            EXPECT_EQ(readBytes(out.getChildFile("dev1/session-1").getChildFile(name)),
                      package.records[static_cast<size_t>(k)].data)
                << k;
        }
        EXPECT_EQ(summary()["verdict"], "ok");
        EXPECT_EQ(readBytes(out.getChildFile("lcd-image.bin")), image);
    }
}

// How the display unit's side ends the attempt, with a healthy HID side.
TEST_F(HidUpdateTest, TheDisplayUnitsOutcomeDecidesTheAttempt)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> scenario;
        int state;
        UpdateError error;
        bool imageArrives;
    };
    const Case cases[] = {
        {"reports up to 100", {"--lcd-progress", "40,100"}, complete, UpdateError::none, true},
        {"a controller that reports once, without retrying",
         {"--lcd-progress", "100", "--lcd-no-retry"},
         complete,
         UpdateError::none,
         true},
        {"the misspelt keyword and text after the number",
         {"--lcd-prgress", "--lcd-surplus"},
         complete,
         UpdateError::none,
         true},
        {"image never delivered", {"--net-absent"}, failed, UpdateError::imageNotSent, false},
        {"error report after progress",
         {"--lcd-progress", "30", "--lcd-error=2"},
         failed,
         UpdateError::none,
         true},
        {"takes requests, never reports", {"--lcd-silent"}, failed, UpdateError::none, true},
        // The display unit has its image but never learns where to report:
        // the bar runs on time (25 s) and the update counts as done.
        {"address hand-over refused",
         {"--net-no-address"},
         complete,
         UpdateError::timedFallback,
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        nextCase();
        settings.displaySilenceMs = 1500;
        settings.handOverPauseMs = 50;
        writeFiles(packageOf({2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        startEmulator(c.scenario);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(runAttempt(90000), c.state);
        EXPECT_EQ(owned->getErrorCode(), c.error);
        EXPECT_EQ(summary()["verdict"], "ok") << "the HID side did not complete";
        EXPECT_EQ(readBytes(out.getChildFile("lcd-image.bin")) ==
                      readBytes(files.getChildFile("TAVMOL.UPD")),
                  c.imageArrives);
        if (c.state == complete && c.error == UpdateError::none)
        {
            EXPECT_DOUBLE_EQ(owned->getLcdProgress(), 1.0);
        }
    }
}

// The network checks: where the PC has no address on the device network but
// one on the link-local network, the update starts, the image still goes to
// the device and the bar runs on time; with neither, nothing is sent.
TEST_F(HidUpdateTest, NetworkChecksAtTheStartAndBeforeTheImage)
{
    // The device sits at 127.0.99.1: reachable on this host's loopback, but
    // the PC's own 127.0.0.1 is not on its /24. Loopback's 127.0 stands in
    // for the link-local network.
    struct Case
    {
        const char* what;
        const char* linkLocal;
        int state;
        bool beginSent;
    };
    const Case cases[] = {
        {"link-local only", "127.0.0.0", complete, true},
        {"no network at all", "10.99.0.0", failed, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        nextCase();
        netAddress = "127.0.99.1";
        settings.deviceAddress = "127.0.99.1";
        settings.linkLocalReference = c.linkLocal;
        settings.startCheckPasses = 3;
        settings.startCheckPauseMs = 50;
        settings.networkWaitPasses = 3;
        settings.networkWaitPauseMs = 50;
        writeFiles(packageOf({100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        startEmulator();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(runAttempt(90000), c.state);
        EXPECT_EQ(owned->getErrorCode(), UpdateError::noDeviceNetwork);
        EXPECT_EQ(summary()["begins"], c.beginSent ? "1" : "0");
        EXPECT_EQ(out.getChildFile("lcd-image.bin").existsAsFile(), c.beginSent);
        if (c.state == failed)
        {
            EXPECT_TRUE(owned->getTextBlocks()[0].text.startsWith("An error has occurred. ( 9 )"));
        }
    }
    netAddress = "127.0.0.1";
}

TEST_F(HidUpdateTest, PollingAndListeningStopWhenTheAttemptEnds)
{
    // The HID side fails after its record phase, while the display unit
    // takes requests without reporting: the attempt ends, and with it every
    // request to the controller and the listener's port.
    writeFiles(packageOf({2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    settings.displaySilenceMs = 600000;
    startEmulator({"--wrong-code", "finish:1=f8", "--lcd-silent"});
    ASSERT_EQ(runAttempt(), failed);
    EXPECT_EQ(owned->getErrorCode(), UpdateError::unexpectedReply);
    const auto requestsAtEnd = netSummary()["requests"];
    EXPECT_NE(requestsAtEnd, "0") << "the display unit was never polled";
    tav::tools::pumpFor(1500);
    EXPECT_EQ(netSummary()["requests"], requestsAtEnd) << "still polling after the end";
    // Nobody listens on the report port any more.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10012);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
}

// The user's attempt log: every attempt, however it ends, leaves exactly one
// line that says how it ended and what went out; a log that cannot be
// written changes nothing about the attempt.
TEST_F(HidUpdateTest, EachAttemptLeavesOneLineInTheAttemptLog)
{
    enum class Image
    {
        sent,
        notSent,
        asReceived // the attempt may end before or after the image went out
    };
    struct Case
    {
        const char* what;
        std::vector<std::string> scenario;
        bool networkAbsent;
        bool logWritable;
        int state;
        UpdateError error;
        std::uint64_t recordBytes;
        Image image;
    };
    // Flagged records of 1022, 3000, 100 and 5 bytes: 4127 bytes of data in
    // 1 + 3 + 1 + 1 reports.
    const Case cases[] = {
        {"completed", {}, false, true, complete, UpdateError::none, 4127, Image::sent},
        // The second data report was answered, wrongly: its bytes count.
        {"wrong reply to a data report",
         {"--wrong-code", "data:2=f7"},
         false,
         true,
         failed,
         UpdateError::unexpectedReply,
         2044,
         Image::asReceived},
        {"finish refused while the display unit is silent",
         {"--wrong-code", "finish:1=f8", "--lcd-silent"},
         false,
         true,
         failed,
         UpdateError::unexpectedReply,
         4127,
         Image::sent},
        {"no network at the start check",
         {},
         true,
         true,
         failed,
         UpdateError::noDeviceNetwork,
         0,
         Image::notSent},
        {"state directory unusable",
         {},
         false,
         false,
         complete,
         UpdateError::none,
         4127,
         Image::sent},
    };
    const std::regex wellFormed(
        "start=([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z "
        "controller=hid:[0-9]+ firmware_before=103 package=105 image=105 "
        "result=(complete|failed) error=([0-9]+) duration_ms=([0-9]+) "
        "record_bytes=([0-9]+) image_bytes=([0-9]+)\n");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        nextCase();
        const juce::File stateHome = dir.getChildFile("state");
        if (!c.logWritable)
            stateHome.replaceWithText("a file where the state directory should be");
        ::setenv("XDG_STATE_HOME", stateHome.getFullPathName().toRawUTF8(), 1);
        if (c.networkAbsent)
        {
            netAddress = "127.0.99.1";
            settings.deviceAddress = "127.0.99.1";
            settings.linkLocalReference = "10.99.0.0";
            settings.startCheckPasses = 3;
            settings.startCheckPauseMs = 50;
        }
        writeFiles(packageOf({1022, 3000, 100, 0, 0, 0, 0, 0, 0, 0, 5}));
        const auto image = readBytes(files.getChildFile("TAVMOL.UPD"));
        startEmulator(c.scenario);
        netAddress = "127.0.0.1";
        if (HasFatalFailure())
            return;

        const std::time_t before = std::time(nullptr);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runAttempt(90000), c.state);
        EXPECT_EQ(owned->getErrorCode(), c.error);
        // The line is written after the final state is posted.
        ASSERT_TRUE(owned->waitForThreadToExit(20000));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        const std::time_t after = std::time(nullptr);
        const juce::File log = stateHome.getChildFile("tav-mol-update/attempts.log");
        if (!c.logWritable)
        {
            EXPECT_FALSE(log.exists());
            continue;
        }
        const std::string text = log.loadFileAsString().toStdString();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, wellFormed)) << text;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        const std::time_t start = ::timegm(&tm);
        EXPECT_GE(start, before) << text;
        EXPECT_LE(start, after) << text;
        EXPECT_EQ(m[7], c.state == complete ? "complete" : "failed");
        EXPECT_EQ(m[8], std::to_string(tav::update::code(c.error)));
        EXPECT_LE(std::stoll(m[9]), elapsed);
        EXPECT_EQ(m[10], std::to_string(c.recordBytes));
        const bool imageArrived = readBytes(out.getChildFile("lcd-image.bin")) == image;
        if (c.image != Image::asReceived)
        {
            EXPECT_EQ(imageArrived, c.image == Image::sent);
        }
        EXPECT_EQ(m[11], imageArrived ? std::to_string(image.size()) : "0");
    }
    ::setenv("XDG_STATE_HOME", scratch.state().c_str(), 1);
}

} // namespace
