// The emulator's network side on 127.0.0.1, driven by the socket toolkit as
// the updater drives the controller: the image, the address hand-over, and
// "request" answered by a report to the PC's listener. In-process (NetSide)
// for the protocol and its abuse, and as the tavmol-emu program for its
// options. The controller's ports are the fixed ones; the PC's report port
// is a free one, because on one loopback the PC's listener (every local
// address) cannot share 10002 with the controller's.

#include "NetTestSupport.h"
#include "platform/Sockets.h"
#include "tests/support/TempDir.h"
#include "tools/common/Process.h"

#include "tools/tavmol-emu/NetSide.h"
#include "tools/tavmol-emu/Scenario.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace
{

namespace net = tav::net;
using tav::emu::LcdScenario;
using tav::emu::NetLog;
using tav::emu::NetSide;
using tav::emu::NetSideConfig;
using tav::testing::listening;
using tav::testing::loopback;
using tav::testing::readFile;
using tav::testing::TempDir;
using tav::testing::TestSocket;
using tav::tools::eventually;

constexpr char kHost[] = "127.0.0.1";

std::uint32_t crc32Of(const std::string& bytes)
{
    std::uint32_t table[tav::kCrc32TableSize];
    int ready = 0;
    return tav::crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), table,
                      ready);
}

std::string hex8(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(v));
    return text;
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

std::map<std::string, std::string> readSummary(const std::string& file)
{
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

int send(const char* port, const std::string& bytes)
{
    return net::connectAndSend(kHost, port, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The PC's side of one poll pass: its listener up first (as the updater's
// poll loop starts it before it asks), then "request", then what the
// listener took: at most 256 bytes, as the updater reads a report. Empty
// when nothing came.
std::string pollOnce(std::uint16_t reportPort)
{
    const std::string port = std::to_string(reportPort);
    auto report = std::async(
        std::launch::async,
        [&port]
        {
            char buffer[256];
            const int n =
                net::listenAndReceive(port.c_str(), buffer, sizeof buffer, nullptr, loopback());
            return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        });
    EXPECT_TRUE(eventually([&] { return listening(reportPort); }));
    EXPECT_EQ(send(net::kPollPort, "request"), 0);
    return report.get();
}

class EmuNetSide : public ::testing::Test
{
protected:
    void SetUp() override
    {
        summary_ = dir_.file("lcd.txt");
        image_ = dir_.file("lcd-image.bin");
        dir_.file("lcd.txt.tmp");
        outDir_ = summary_.substr(0, summary_.rfind('/'));
        reportPort_ = tav::testing::freePort();
        ASSERT_NE(reportPort_, 0);
    }

    void start(const LcdScenario& scenario = {}, std::uint64_t maxImage = 256u << 20)
    {
        NetSideConfig config;
        config.address = kHost;
        config.reportPort = reportPort_;
        config.outDir = outDir_;
        config.scenario = scenario;
        config.maxImageBytes = maxImage;
        side_ = std::make_unique<NetSide>(config, nullptr);
        std::string error;
        ASSERT_TRUE(side_->start(&error)) << error;
    }

    NetLog log() const { return side_->log(); }

    // The hand-over and its processing, which a report needs first.
    void handOver(const std::string& address = kHost)
    {
        const int before = log().addresses;
        // An empty text still connects and closes, but counts as a failed send.
        const int sent = send(net::kAddressPort, address);
        ASSERT_EQ(sent, address.empty() ? -1 : 0);
        ASSERT_TRUE(eventually([&] { return log().addresses == before + 1; }));
    }

    TempDir dir_;
    std::string summary_;
    std::string image_;
    std::string outDir_;
    std::uint16_t reportPort_ = 0;
    std::unique_ptr<NetSide> side_;
};

TEST_F(EmuNetSide, ImageArrivesByteExactAndIsStored)
{
    start();
    // Around the toolkit's 8192-byte chunks, and one far beyond the socket
    // buffers; each connection's image replaces the last.
    const std::size_t sizes[] = {1, 8191, 8192, 8193, 3 * 1024 * 1024 + 17};
    int images = 0;
    for (const std::size_t size : sizes)
    {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size, static_cast<unsigned>(size));
        ASSERT_EQ(send(net::kImagePort, bytes), 0);
        ++images;
        ASSERT_TRUE(eventually([&] { return log().images == images; }));
        EXPECT_EQ(log().imageSize, size);
        EXPECT_EQ(log().imageCrc, crc32Of(bytes));
        EXPECT_TRUE(readFile(image_) == bytes);
        // The summary follows the count; wait for it rather than race it.
        std::map<std::string, std::string> summary;
        EXPECT_TRUE(eventually(
            [&]
            {
                summary = readSummary(summary_);
                return summary["image_size"] == std::to_string(size);
            }));
        EXPECT_EQ(summary.at("image_size"), std::to_string(size));
        EXPECT_EQ(summary.at("image_crc32"), hex8(crc32Of(bytes)));
        EXPECT_EQ(summary.at("image_connections"), std::to_string(images));
    }
    EXPECT_EQ(log().errorCount, 0);
}

TEST_F(EmuNetSide, WholeExchangeGivesVerdictOk)
{
    LcdScenario scenario;
    scenario.progress = {10, 40, 100};
    start(scenario);
    const std::string bytes = pattern(200000, 7);
    ASSERT_EQ(send(net::kImagePort, bytes), 0);
    handOver();
    // One value per request in turn, and the last again after the list.
    for (const char* expected : {"progress 10", "progress 40", "progress 100", "progress 100"})
        EXPECT_EQ(pollOnce(reportPort_), expected);
    ASSERT_TRUE(eventually([&] { return log().reports == 4; }));
    side_->stop();
    const auto summary = readSummary(summary_);
    EXPECT_EQ(summary.at("image_size"), "200000");
    EXPECT_EQ(summary.at("image_crc32"), hex8(crc32Of(bytes)));
    EXPECT_EQ(summary.at("address"), "127.0.0.1");
    EXPECT_EQ(summary.at("address_ok"), "1");
    EXPECT_EQ(summary.at("requests"), "4");
    EXPECT_EQ(summary.at("reports"), "4");
    EXPECT_EQ(summary.at("last_report"), "progress 100");
    EXPECT_EQ(summary.at("errors"), "0");
    EXPECT_EQ(summary.at("verdict"), "ok");
}

struct VariantCase
{
    const char* name;
    LcdScenario scenario;
    std::vector<std::string> reports; // as the PC's listener takes them, in turn
};

// Keeps the discovered test names free of a byte dump of the case.
void PrintTo(const VariantCase& c, std::ostream* os)
{
    *os << c.name;
}

LcdScenario lcd(std::vector<int> progress, int errorFrom = 0, bool prgress = false,
                bool surplus = false, bool longReport = false)
{
    LcdScenario s;
    s.progress = std::move(progress);
    s.errorFrom = errorFrom;
    s.prgress = prgress;
    s.surplus = surplus;
    s.longReport = longReport;
    return s;
}

class EmuNetVariants : public EmuNetSide, public ::testing::WithParamInterface<VariantCase>
{
};

TEST_P(EmuNetVariants, ReportTextReachesTheListener)
{
    start(GetParam().scenario);
    handOver();
    for (const std::string& expected : GetParam().reports)
        EXPECT_EQ(pollOnce(reportPort_), expected);
}

// The listener turns bytes above 0x7E into '.' and keeps 256 of them.
const std::string kLongSeen = "progress 70" + std::string(256 - 11, '.');

INSTANTIATE_TEST_SUITE_P(
    Scenarios, EmuNetVariants,
    ::testing::Values(VariantCase{"defaults", LcdScenario{}, {"progress 50", "progress 100"}},
                      VariantCase{"prgress", lcd({57}, 0, true), {"prgress 57"}},
                      VariantCase{"surplus", lcd({40}, 0, false, true), {"progress 40 done\r\n"}},
                      VariantCase{"long", lcd({70}, 0, false, false, true), {kLongSeen}},
                      VariantCase{"error", lcd({50}, 1), {"error 1"}},
                      VariantCase{"errorLater", lcd({30}, 2), {"progress 30", "error 1"}},
                      VariantCase{"outOfRange", lcd({250, -5}), {"progress 250", "progress -5"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(EmuNetSide, SilentTakesRequestsWithoutReporting)
{
    LcdScenario scenario;
    scenario.silent = true;
    start(scenario);
    handOver();
    for (int i = 1; i <= 3; ++i)
    {
        ASSERT_EQ(send(net::kPollPort, "request"), 0);
        ASSERT_TRUE(eventually([&] { return log().requests == i; }));
    }
    EXPECT_EQ(log().reports, 0);
    EXPECT_EQ(log().reportsFailed, 0);
    EXPECT_EQ(log().errorCount, 0);
}

struct AddressCase
{
    const char* text;
    bool ok;
};

TEST_F(EmuNetSide, AddressHandOverIsCheckedAndLastOneCounts)
{
    start();
    // A device on loopback takes any loopback address; everything else is
    // refused and leaves no report target.
    const AddressCase cases[] = {
        {"127.0.0.1", true},      {"127.0.0.5", true},
        {"192.168.77.2", false},  {"127.0.0.1\n", false},
        {"127.0.0.1\r\n", false}, {"", false},
        {"300.0.0.1", false},     {"127.0.0.1.1", false},
        {"localhost", false},     {"127.0.0.12345678901234567890", false},
    };
    int errors = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        handOver(c.text);
        EXPECT_EQ(log().addressOk, c.ok);
        errors += !c.ok;
        EXPECT_EQ(log().errorCount, errors);
    }
    // The last hand-over was bad, so a request has nowhere to go.
    ASSERT_EQ(send(net::kPollPort, "request"), 0);
    ASSERT_TRUE(eventually([&] { return log().errorCount == errors + 1; }));
    EXPECT_EQ(log().errors.back(), "request without a valid PC address");
    EXPECT_EQ(log().reports, 0);
}

TEST_F(EmuNetSide, ImageOverTheLimitIsDroppedAndNotStored)
{
    start({}, 10000);
    const std::string bytes = pattern(100000, 3);
    send(net::kImagePort, bytes); // may fail: the controller drops it midway
    ASSERT_TRUE(eventually([&] { return log().errorCount == 1; }));
    EXPECT_EQ(log().images, 0);
    EXPECT_FALSE(readFile(image_).size() > 0);
}

// What a stranger or a broken peer may do to the ports.
enum class Abuse
{
    connectAndClose,
    connectAndReset,
    randomBytes,
    holdOpen,
    flood,
};

void abuse(Abuse how, std::uint16_t port, std::vector<std::unique_ptr<TestSocket>>& held)
{
    switch (how)
    {
    case Abuse::connectAndClose:
    {
        TestSocket s;
        ASSERT_TRUE(s.connectTo(port));
        break;
    }
    case Abuse::connectAndReset:
    {
        TestSocket s;
        ASSERT_TRUE(s.connectTo(port));
        const std::string some = pattern(5000, port);
        ASSERT_TRUE(tav::testing::sendText(s.fd(), some));
        // Closing with a zero linger time resets the connection.
        const linger reset{1, 0};
        tav::testing::setOption(s.fd(), SOL_SOCKET, SO_LINGER, reset);
        break;
    }
    case Abuse::randomBytes:
        EXPECT_EQ(send(std::to_string(port).c_str(), pattern(70000, port + 1)), 0);
        break;
    case Abuse::holdOpen:
    {
        auto s = std::make_unique<TestSocket>();
        ASSERT_TRUE(s->connectTo(port));
        held.push_back(std::move(s));
        break;
    }
    case Abuse::flood:
        // More connections than the controller keeps open: the surplus is
        // dropped, which must not disturb the rest.
        for (int i = 0; i < tav::emu::kMaxConnections + 8; ++i)
        {
            auto s = std::make_unique<TestSocket>();
            if (s->connectTo(port))
                held.push_back(std::move(s));
        }
        break;
    }
}

TEST_F(EmuNetSide, GarbageOnEveryPortLeavesItServing)
{
    start(lcd({60}));
    const std::string first = pattern(50000, 11);
    ASSERT_EQ(send(net::kImagePort, first), 0);
    ASSERT_TRUE(eventually([&] { return log().images == 1; }));

    std::vector<std::unique_ptr<TestSocket>> held;
    const std::uint16_t ports[] = {tav::emu::portNumber(net::kImagePort),
                                   tav::emu::portNumber(net::kAddressPort),
                                   tav::emu::portNumber(net::kPollPort)};
    for (const Abuse how :
         {Abuse::connectAndClose, Abuse::connectAndReset, Abuse::randomBytes, Abuse::holdOpen})
        for (const std::uint16_t port : ports)
            abuse(how, port, held);
    abuse(Abuse::flood, ports[1], held);
    // The flood's sockets wait in the backlog or are dropped; let them go
    // so the proper exchange below finds room again.
    ASSERT_TRUE(eventually([&] { return log().dropped > 0; }));
    held.clear();

    // The reset image was not kept; the random one is a whole image.
    ASSERT_TRUE(eventually([&] { return log().images == 2; }));
    EXPECT_EQ(log().imageSize, 70000u);
    // The proper exchange still works.
    const std::string last = pattern(123457, 12);
    ASSERT_EQ(send(net::kImagePort, last), 0);
    ASSERT_TRUE(eventually([&] { return log().images == 3; }));
    EXPECT_TRUE(readFile(image_) == last);
    // Closes of the dropped sockets may still be counted as hand-overs, but
    // never after this one, which was made after them.
    ASSERT_EQ(send(net::kAddressPort, kHost), 0);
    ASSERT_TRUE(eventually([&] { return log().addressOk; }));
    EXPECT_EQ(pollOnce(reportPort_), "progress 60");
    EXPECT_GT(log().badRequests, 0);
    EXPECT_GT(log().errorCount, 0);
    // The summary follows the log; wait for it rather than race it (seen
    // under Wine on a loaded machine: read before its verdict was there).
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto summary = readSummary(summary_);
            const auto verdict = summary.find("verdict");
            return verdict != summary.end() && verdict->second == "fail";
        }));
}

TEST_F(EmuNetSide, StopEndsWithConnectionsOpen)
{
    start();
    TestSocket image;
    ASSERT_TRUE(image.connectTo(tav::emu::portNumber(net::kImagePort)));
    ASSERT_TRUE(tav::testing::sendText(image.fd(), "partial"));
    ASSERT_TRUE(eventually([&] { return log().imageConnections == 1; }));
    side_->stop();
    EXPECT_EQ(log().images, 0);
    EXPECT_EQ(readSummary(summary_).at("image_connections"), "1");
    // The ports are free again at once (SO_REUSEADDR), as a restarted
    // emulator needs them.
    start();
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(EmuNetPure, PcAddressCheckOnTheDeviceNetwork)
{
    std::uint32_t device = 0;
    ASSERT_TRUE(tav::platform::sockets::parseAddress(net::kDeviceAddress, device));
    const AddressCase cases[] = {
        {"192.168.77.2", true},    {"192.168.77.254", true},  {"192.168.77.1", false},
        {"192.168.77.0", false},   {"192.168.77.255", false}, {"192.168.78.2", false},
        {"10.0.0.2", false},       {"192.168.077.2", false},  {" 192.168.77.2", false},
        {"192.168.77.2 ", false},  {"192.168.77", false},     {"192.168.77.2.", false},
        {"192.168.77.256", false}, {"169.254.1.2", false},    {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::emu::checkPcAddress(c.text, device), c.ok) << c.text;
}

TEST(EmuNetPure, ReportTexts)
{
    const struct
    {
        LcdScenario scenario;
        int n;
        std::string text;
    } cases[] = {
        {LcdScenario{}, 1, "progress 50"},
        {LcdScenario{}, 2, "progress 100"},
        {LcdScenario{}, 9, "progress 100"},
        {lcd({10, 40, 100}), 2, "progress 40"},
        {lcd({57}, 0, true), 1, "prgress 57"},
        {lcd({40}, 0, false, true), 1, "progress 40 done\r\n"},
        {lcd({70}, 0, false, false, true), 1, "progress 70" + std::string(300, '\xFF')},
        {lcd({30}, 2), 1, "progress 30"},
        {lcd({30}, 2), 3, "error 1"},
        {lcd({-5}), 1, "progress -5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::emu::lcdReportText(c.scenario, c.n), c.text);
}

TEST(EmuNetPure, Crc32MatchesTheUpdaterCrc)
{
    tav::emu::Crc32 whole;
    whole.update("123456789", 9);
    EXPECT_EQ(whole.value(), 0xCBF43926u);
    const std::string bytes = pattern(100003, 5);
    tav::emu::Crc32 pieces;
    for (std::size_t at = 0; at < bytes.size(); at += 4097)
        pieces.update(bytes.data() + at, std::min<std::size_t>(4097, bytes.size() - at));
    EXPECT_EQ(pieces.value(), crc32Of(bytes));
}

TEST(EmuNetPure, ScenarioKeys)
{
    const struct
    {
        const char* line;
        bool ok;
    } cases[] = {
        {"lcd-progress=10,40,100", true},
        {"lcd-progress 5", true},
        {"lcd-progress -5,250", true},
        {"lcd-error", true},
        {"lcd-error=3", true},
        {"lcd-silent", true},
        {"lcd-prgress", true},
        {"lcd-surplus", true},
        {"lcd-long", true},
        {"net-absent  # comment", true},
        {"lcd-progress=", false},
        {"lcd-progress 1,,2", false},
        {"lcd-progress 1,", false},
        {"lcd-progress 5000", false},
        {"lcd-silent 1", false},
        {"lcd-error 0", false},
        {"lcd-bogus", false},
        {"lcd-progress", false},
    };
    for (const auto& c : cases)
    {
        tav::emu::Scenario s;
        EXPECT_EQ(tav::emu::parseScenarioLine(c.line, s), c.ok) << c.line;
    }
    tav::emu::Scenario s;
    ASSERT_TRUE(tav::emu::parseScenario(
        "lcd-progress=10,40,100\nlcd-error 4\nlcd-prgress\nlcd-surplus\nlcd-long\n"
        "lcd-silent\nnet-absent\nfinish 20,100\n",
        s));
    EXPECT_EQ(s.lcd.progress, (std::vector<int>{10, 40, 100}));
    EXPECT_EQ(s.lcd.errorFrom, 4);
    EXPECT_TRUE(s.lcd.prgress && s.lcd.surplus && s.lcd.longReport && s.lcd.silent &&
                s.lcd.netAbsent);
    // The HID keys are untouched by the network ones.
    EXPECT_EQ(s.finishPercents, (std::vector<std::uint8_t>{20, 100}));
}

// ---------------------------------------------------------------------------
// The program

// tavmol-emu with its input, output and errors on pipes.
class EmuProgram final : public tav::tools::Process
{
public:
    explicit EmuProgram(const std::vector<std::string>& args)
        : Process(tav::tools::commandLine(TAVMOL_EMU, args), Input::pipe, Output::pipeWithErrors)
    {
    }
};

TEST_F(EmuNetSide, ProgramServesTheNetworkSideAlone)
{
    EmuProgram emu({"--net", "--net-address", kHost, "--report-port", std::to_string(reportPort_),
                    "--out", outDir_, "--lcd-progress", "20,100"});
    ASSERT_EQ(emu.line(), "net 127.0.0.1");
    ASSERT_EQ(emu.line(), "ready");
    const std::string bytes = pattern(654321, 9);
    ASSERT_EQ(send(net::kImagePort, bytes), 0);
    EXPECT_EQ(emu.line(), "net image 654321 " + hex8(crc32Of(bytes)));
    ASSERT_EQ(send(net::kAddressPort, kHost), 0);
    EXPECT_EQ(emu.line(), "net address 127.0.0.1 ok");
    EXPECT_EQ(pollOnce(reportPort_), "progress 20");
    EXPECT_EQ(emu.line(), "net request 1");
    EXPECT_EQ(emu.line(), "net report 1 progress 20");
    ASSERT_TRUE(emu.say("status"));
    EXPECT_EQ(emu.line(), "net images=1 image_size=654321 address_ok=1 requests=1 reports=1 "
                          "errors=0 verdict=ok");
    ASSERT_TRUE(emu.say("quit"));
    EXPECT_EQ(emu.lineStarting("bye"), "bye");
    EXPECT_EQ(emu.exitCode(), 0);
    EXPECT_TRUE(readFile(image_) == bytes);
    const auto summary = readSummary(summary_);
    EXPECT_EQ(summary.at("requests"), "1");
    EXPECT_EQ(summary.at("reports"), "1");
    EXPECT_EQ(summary.at("verdict"), "ok");
}

TEST_F(EmuNetSide, ProgramWithNetworkAbsentServesNothing)
{
    EmuProgram emu({"--net", "--net-address", kHost, "--net-absent"});
    ASSERT_EQ(emu.line(), "net absent");
    ASSERT_EQ(emu.line(), "ready");
    for (const char* port : {net::kImagePort, net::kAddressPort, net::kPollPort})
        EXPECT_FALSE(listening(tav::emu::portNumber(port))) << port;
    EXPECT_EQ(send(net::kImagePort, "image"), -1);
    ASSERT_TRUE(emu.say("quit"));
    EXPECT_EQ(emu.exitCode(), 0);
}

TEST(EmuNetProgram, AnAddressThatIsNotLocalIsAClearError)
{
    // 192.0.2.0/24 is reserved for documentation: never a local address, and
    // only bound, never sent to.
    EmuProgram emu({"--net", "--net-address", "192.0.2.1"});
    const std::string l = emu.line();
    EXPECT_NE(l.find("cannot listen on 192.0.2.1:10000"), std::string::npos) << l;
    EXPECT_EQ(emu.exitCode(), 1);
}

} // namespace
