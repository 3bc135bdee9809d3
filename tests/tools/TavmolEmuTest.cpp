// The controller emulator, driven the way the device library drives a
// controller: through the HID transport on an emulated bus. In-process
// (HidSide) for the update conversation and its faults, and as the
// tavmol-emu program for its command line and control commands.

#include "hidbus/Transport.h"
#include "hidformat/HidDescriptor.h"
#include "platform/HidTransport.h"
#include "product/UsbIds.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/common/Eventually.h"
#include "tools/common/Process.h"
#include "tools/tavmol-emu/HidSide.h"
#include "tools/tavmol-emu/OutputFiles.h"
#include "tools/tavmol-emu/Scenario.h"
#include "tools/tavmol-emu/SessionRecorder.h"
#include "tools/tavmol-emu/UpdateSession.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace
{

using namespace tav::platform::hid;
using tav::testing::TempDir;
using tav::tools::eventually;

constexpr std::size_t kData = 1024;
constexpr std::size_t kChunk = 1022;
using Report = std::array<std::uint8_t, kData>;

// ---------------------------------------------------------------------------
// The updater's side of the conversation, written from the report layouts.

struct Package
{
    tav::PackageSpec spec;
    tav::PackageRecords fields;
    int version = -1;
    int payload = 0;
};

Package makePackage(const std::vector<std::pair<std::size_t, bool>>& records)
{
    Package p;
    for (auto& r : p.spec.records)
        r.update = false;
    for (std::size_t k = 0; k < records.size(); ++k)
    {
        auto& r = p.spec.records[k];
        r.update = records[k].second;
        r.id = {'0', '0', 'a', static_cast<char>('0' + k)};
        r.data.resize(records[k].first);
        for (std::size_t i = 0; i < r.data.size(); ++i)
            r.data[i] = static_cast<std::uint8_t>((i * 31 + k * 17) ^ (i >> 8));
    }
    const auto bytes = tav::buildHidPackage(p.spec);
    p.payload = tav::checkHidPackage(bytes.data(), bytes.size(), tav::kModelName, p.version,
                                     p.fields.fields());
    return p;
}

Report beginReport(const Package& p)
{
    Report r{};
    r[0] = 0xF0;
    r[2] = (p.version >> 8) & 0x0F;
    r[3] = (p.version >> 4) & 0x0F;
    r[4] = p.version & 0x0F;
    const auto total = static_cast<std::uint32_t>(p.payload);
    for (int i = 0; i < 4; ++i)
        r[6 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        std::uint8_t* d = r.data() + 10 + 11 * k;
        d[0] = static_cast<std::uint8_t>(p.fields.update[k] << 7 | (k + 1));
        const std::uint16_t id = p.fields.id[k];
        d[1] = (id >> 12) & 0x0F;
        d[2] = (id >> 8) & 0x0F;
        d[3] = (id >> 4) & 0x0F;
        d[4] = id & 0x0F;
        for (int i = 0; i < 4; ++i)
            d[5 + i] = static_cast<std::uint8_t>(p.fields.size[k] >> (8 * i));
        d[9] = static_cast<std::uint8_t>(p.fields.crc[k]);
        d[10] = static_cast<std::uint8_t>(p.fields.crc[k] >> 8);
    }
    return r;
}

Report selectReport(int k)
{
    Report r{};
    r[0] = 0xF1;
    r[1] = static_cast<std::uint8_t>(k + 1);
    return r;
}

Report dataReport(const Package& p, int k, std::size_t j)
{
    Report r{};
    r[0] = 0xF3;
    r[1] = static_cast<std::uint8_t>(k + 1);
    const auto& data = p.spec.records[k].data;
    const std::size_t from = j * kChunk;
    const std::size_t n = std::min(kChunk, data.size() - from);
    std::copy(data.begin() + from, data.begin() + from + n, r.begin() + 2);
    std::fill(r.begin() + 2 + n, r.end(), 0xFF);
    return r;
}

Report finishReport()
{
    Report r{};
    r[0] = 0xF2;
    return r;
}

std::size_t chunks(const Package& p, int k)
{
    return (p.spec.records[k].data.size() + kChunk - 1) / kChunk;
}

// One reader and one writer on a controller, as the device library keeps.
class Link
{
public:
    Link(Transport& bus, const std::string& path)
    {
        std::string error;
        reader_ = bus.open(path, Access::read, false, &error);
        writer_ = bus.open(path, Access::write, false, &error);
        EXPECT_TRUE(reader_ && writer_) << error;
    }
    bool ok() const { return reader_ && writer_; }

    bool send(const Report& r)
    {
        std::uint8_t wire[kData + 1] = {0};
        std::copy(r.begin(), r.end(), wire + 1);
        return writer_->write(wire, sizeof wire) == static_cast<long>(sizeof wire);
    }

    bool sendRaw(const std::vector<std::uint8_t>& wire)
    {
        return writer_->write(wire.data(), wire.size()) == static_cast<long>(wire.size());
    }

    // The next reply: its code and percentage, or the read status.
    struct Reply
    {
        ReadStatus status = ReadStatus::failed;
        int code = -1;
        int percent = -1;
    };
    Reply receive()
    {
        std::uint8_t buf[kData + 1];
        std::size_t got = 0;
        Reply reply;
        reply.status = reader_->read(buf, sizeof buf, got, 20000);
        if (reply.status == ReadStatus::report)
        {
            EXPECT_EQ(got, kData + 1);
            EXPECT_EQ(buf[0], 0);
            reply.code = buf[1];
            reply.percent = buf[2];
        }
        return reply;
    }

    int exchange(const Report& r)
    {
        if (!send(r))
            return -1;
        const Reply reply = receive();
        return reply.status == ReadStatus::report ? reply.code : -1;
    }

private:
    std::unique_ptr<Device> reader_;
    std::unique_ptr<Device> writer_;
};

std::map<std::string, std::string> parseSummary(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::map<std::string, std::string> readSummary(const std::string& file)
{
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::vector<std::uint8_t> readFile(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& file)
{
    std::error_code error;
    return std::filesystem::exists(file, error);
}

bool makeDir(const std::string& path)
{
    std::error_code error;
    return std::filesystem::create_directory(path, error);
}

// ---------------------------------------------------------------------------
// In-process controller

class Emulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        bus = dir.path() + "/bus";
        out = dir.path() + "/out";
        ASSERT_TRUE(makeDir(bus));
        transport = makeEmulatedBusTransport(bus);
    }

    void start(const std::vector<std::string>& scenarioLines = {}, int count = 1)
    {
        tav::emu::HidSideConfig config;
        config.bus = bus;
        config.count = count;
        config.revision = 0x0103;
        config.outDir = out;
        for (const auto& line : scenarioLines)
        {
            std::string error;
            ASSERT_TRUE(tav::emu::parseScenarioLine(line, config.scenario, &error)) << error;
        }
        hid = std::make_unique<tav::emu::HidSide>(config,
                                                  [this](const std::string& line)
                                                  {
                                                      std::lock_guard<std::mutex> lock(eventsMutex);
                                                      events.push_back(line);
                                                  });
        for (int k = 1; k <= count; ++k)
        {
            std::string error;
            ASSERT_TRUE(hid->plug(k, &error)) << error;
        }
        link = std::make_unique<Link>(*transport, hid->path(1));
        ASSERT_TRUE(link->ok());
    }

    std::map<std::string, std::string> summary(int device = 1, int session = 1)
    {
        return readSummary(out + "/dev" + std::to_string(device) + "/session-" +
                           std::to_string(session) + "/summary.txt");
    }

    std::string recordFile(int number, int session = 1)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/record-%02d.bin", number);
        return out + "/dev1/session-" + std::to_string(session) + name;
    }

    TempDir dir;
    std::string bus, out;
    // Before hid, which reports into them from its threads until it is gone.
    std::mutex eventsMutex;
    std::vector<std::string> events;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<tav::emu::HidSide> hid;
    std::unique_ptr<Link> link;
};

TEST_F(Emulator, PresentsTheControllerWithItsIdsAndReportLengths)
{
    start({}, 2);
    std::vector<InterfaceInfo> devices;
    ASSERT_TRUE(transport->enumerate(devices));
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices)
    {
        EXPECT_NE(d.path.find(tav::usb::kTargetMatch), std::string::npos) << d.path;
        EXPECT_EQ(d.revision, 0x0103);
    }
    auto device = transport->open(devices[0].path, Access::none, false);
    ASSERT_TRUE(device);
    std::vector<std::uint8_t> descriptor;
    ASSERT_TRUE(device->reportDescriptor(descriptor));
    tav::platform::HidDescriptorInfo info;
    ASSERT_EQ(tav::platform::parseReportDescriptor(descriptor.data(), descriptor.size(), info),
              tav::platform::ParseResult::ok);
    EXPECT_EQ(info.caps.inputReportByteLength, 1025);
    EXPECT_EQ(info.caps.outputReportByteLength, 1025);
}

TEST_F(Emulator, FullConversationDeliversEveryRecordIntact)
{
    // Sizes around the chunk boundaries, an empty record and records that
    // are not to be updated, which must not be asked for.
    const Package p = makePackage({{1500, true},
                                   {0, true},
                                   {1, true},
                                   {1021, true},
                                   {1022, true},
                                   {1023, true},
                                   {700, false},
                                   {2044, true},
                                   {2045, true},
                                   {3, false},
                                   {5000, true}});
    ASSERT_GT(p.payload, 0);
    start();

    ASSERT_EQ(link->exchange(beginReport(p)), 0xF8);
    int lastPercent = 0;
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        if (!p.fields.update[k])
            continue;
        ASSERT_EQ(link->exchange(selectReport(k)), 0xF9) << "record " << k + 1;
        const std::size_t n = chunks(p, k);
        for (std::size_t j = 0; j < n; ++j)
        {
            ASSERT_TRUE(link->send(dataReport(p, k, j)));
            const auto reply = link->receive();
            ASSERT_EQ(reply.status, ReadStatus::report);
            EXPECT_EQ(reply.code, j + 1 < n ? 0xF9 : 0xFE) << "record " << k + 1 << " chunk " << j;
            EXPECT_GE(reply.percent, lastPercent);
            lastPercent = reply.percent;
        }
    }
    EXPECT_EQ(lastPercent, 100);
    ASSERT_TRUE(link->send(finishReport()));
    const auto done = link->receive();
    EXPECT_EQ(done.code, 0xFC);
    EXPECT_EQ(done.percent, 100);

    auto s = summary();
    EXPECT_EQ(s["verdict"], "ok");
    EXPECT_EQ(s["version"], "105");
    EXPECT_EQ(s["total_size"], std::to_string(p.payload));
    EXPECT_EQ(s["errors"], "0");
    EXPECT_EQ(s["records_expected"], "9");
    EXPECT_EQ(s["records_ok"], "9");
    EXPECT_EQ(s["revision"], "0103");
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        char key[32];
        std::snprintf(key, sizeof key, "record.%02d.", k + 1);
        const std::string prefix = key;
        EXPECT_EQ(s[prefix + "size"], std::to_string(p.fields.size[k]));
        char id[8];
        std::snprintf(id, sizeof id, "%04x", p.fields.id[k]);
        EXPECT_EQ(s[prefix + "id"], id);
        if (p.fields.update[k])
        {
            EXPECT_EQ(s[prefix + "ok"], "1") << prefix;
            EXPECT_EQ(s[prefix + "received_crc"], s[prefix + "crc"]) << prefix;
            EXPECT_EQ(readFile(recordFile(k + 1)), p.spec.records[k].data) << prefix;
        }
        else
        {
            EXPECT_EQ(s[prefix + "update"], "0");
            EXPECT_EQ(s[prefix + "selects"], "0");
            EXPECT_FALSE(exists(recordFile(k + 1)));
        }
    }
}

// Each scenario fault, seen on the wire. The package has record 1 of 1500
// bytes (two data reports) and record 2 of 10 bytes (one); a healthy
// controller's conversation is
//   1 begin F8, 2 select 1 F9, 3 data 1.0 F9, 4 data 1.1 FE,
//   5 select 2 F9, 6 data 2.0 FE, 7 finish FC.
enum class Send
{
    begin,
    select1,
    data10,
    data11,
    select2,
    data20,
    finish,
};
constexpr int kNoRead = -1; // send without reading: the reply must not come
constexpr int kGone = -2;   // the read must find the device gone

struct Step
{
    Send send;
    int reply;
    int percent = -1; // checked when >= 0
};

struct FaultCase
{
    const char* name;
    std::vector<std::string> scenario;
    std::vector<Step> steps;
    std::map<std::string, std::string> summary; // keys that must match afterwards
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmulatorFaults : public Emulator, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(EmulatorFaults, ShowOnTheWire)
{
    const FaultCase& c = GetParam();
    const Package p = makePackage({{1500, true}, {10, true}});
    start(c.scenario);
    for (std::size_t i = 0; i < c.steps.size(); ++i)
    {
        const Step& step = c.steps[i];
        Report r;
        switch (step.send)
        {
        case Send::begin:
            r = beginReport(p);
            break;
        case Send::select1:
            r = selectReport(0);
            break;
        case Send::data10:
            r = dataReport(p, 0, 0);
            break;
        case Send::data11:
            r = dataReport(p, 0, 1);
            break;
        case Send::select2:
            r = selectReport(1);
            break;
        case Send::data20:
            r = dataReport(p, 1, 0);
            break;
        case Send::finish:
            r = finishReport();
            break;
        }
        ASSERT_TRUE(link->send(r)) << "step " << i + 1;
        if (step.reply == kNoRead)
            continue;
        const auto got = link->receive();
        if (step.reply == kGone)
        {
            EXPECT_EQ(got.status, ReadStatus::gone) << "step " << i + 1;
            continue;
        }
        ASSERT_EQ(got.status, ReadStatus::report) << "step " << i + 1;
        EXPECT_EQ(got.code, step.reply) << "step " << i + 1;
        if (step.percent >= 0)
        {
            EXPECT_EQ(got.percent, step.percent) << "step " << i + 1;
        }
    }
    auto s = summary();
    for (const auto& [key, value] : c.summary)
        EXPECT_EQ(s[key], value) << key;
}

const FaultCase kFaultCases[] = {
    {"Healthy",
     {},
     {{Send::begin, 0xF8, 0},
      {Send::select1, 0xF9, 0},
      {Send::data10, 0xF9},
      {Send::data11, 0xFE},
      {Send::select2, 0xF9},
      {Send::data20, 0xFE, 100},
      {Send::finish, 0xFC, 100}},
     {{"verdict", "ok"},
      {"replies", "f8 f9 f9 fe f9 fe fc"},
      {"received", "f0 f1 f3 f3 f1 f3 f2"}}},
    {"RefuseBegin",
     {"refuse-begin"},
     {{Send::begin, 0xFA}},
     {{"refused", "1"}, {"verdict", "fail"}, {"replies", "fa"}}},
    {"RefuseBeginWithCode", {"refuse-begin 0x33"}, {{Send::begin, 0x33}}, {{"refused", "1"}}},
    {"SelectAnsweredOtherwiseSkipsTheRecord",
     {"select-reply 1 f0"},
     {{Send::begin, 0xF8},
      {Send::select1, 0xF0},
      {Send::select2, 0xF9},
      {Send::data20, 0xFE},
      {Send::finish, 0xFC}},
     {{"record.01.skipped", "1"}, {"records_expected", "1"}, {"verdict", "ok"}}},
    {"WrongCodeAtADataReport",
     {"wrong-code data:2 f9"},
     {{Send::begin, 0xF8},
      {Send::select1, 0xF9},
      {Send::data10, 0xF9},
      {Send::data11, 0xF9},
      {Send::finish, 0xFC}},
     {{"replies", "f8 f9 f9 f9 fc"}, {"record.01.ok", "1"}}},
    {"WrongCodeAtAnyReportNumber",
     {"wrong-code 3 00"},
     {{Send::begin, 0xF8}, {Send::select1, 0xF9}, {Send::data10, 0x00}},
     {{"replies", "f8 f9 00"}}},
    {"NoReplyToTheBegin",
     {"no-reply begin:1"},
     {{Send::begin, kNoRead}, {Send::select1, 0xF9}},
     {{"replies", "none f9"}}},
    {"NoReplyToALastDataReport",
     {"no-reply data:2"},
     {{Send::begin, 0xF8},
      {Send::select1, 0xF9},
      {Send::data10, 0xF9},
      {Send::data11, kNoRead},
      {Send::select2, 0xF9}},
     {{"record.01.ok", "1"}}},
    {"UnplugAtADataReport",
     {"unplug-at data:1"},
     {{Send::begin, 0xF8}, {Send::select1, 0xF9}, {Send::data10, kGone}},
     {{"plugged", "0"}, {"replies", "f8 f9 unplug"}, {"record.01.received", "0"}}},
    {"FinishPercentages",
     {"finish 10,50,100"},
     {{Send::begin, 0xF8},
      {Send::select1, 0xF9},
      {Send::data10, 0xF9},
      {Send::data11, 0xFE},
      {Send::select2, 0xF9},
      {Send::data20, 0xFE},
      {Send::finish, 0xF7, 10},
      {Send::finish, 0xF7, 50},
      {Send::finish, 0xFC, 100}},
     {{"finishes", "3"}, {"finished", "1"}, {"verdict", "ok"}}},
    {"LastCodeFB",
     {"last-code fb"},
     {{Send::begin, 0xF8},
      {Send::select1, 0xF9},
      {Send::data10, 0xF9},
      {Send::data11, 0xFB},
      {Send::select2, 0xF9},
      {Send::data20, 0xFB}},
     {{"verdict", "fail"}}}, // no finish yet
    {"ReportsOutOfOrderAreProtocolErrors",
     {},
     {{Send::select1, 0xFD}, {Send::begin, 0xF8}, {Send::data10, 0xFD}, {Send::finish, 0xFC}},
     {{"errors", "2"}, {"verdict", "fail"}}},
};

INSTANTIATE_TEST_SUITE_P(Scenario, EmulatorFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param)
                         { return std::string(param.param.name); });

TEST_F(Emulator, DamagedDataOrFramingIsRefusedAndReported)
{
    const Package p = makePackage({{1500, true}, {10, true}});
    start();
    ASSERT_EQ(link->exchange(beginReport(p)), 0xF8);
    ASSERT_EQ(link->exchange(selectReport(0)), 0xF9);
    ASSERT_EQ(link->exchange(dataReport(p, 0, 0)), 0xF9);
    auto damaged = dataReport(p, 0, 1);
    damaged[10] ^= 0x01;
    EXPECT_EQ(link->exchange(damaged), 0xFD); // the CRC-16 no longer matches

    ASSERT_EQ(link->exchange(selectReport(1)), 0xF9);
    auto badPadding = dataReport(p, 1, 0);
    badPadding[kData - 1] = 0x00;
    EXPECT_EQ(link->exchange(badPadding), 0xFD);

    // A report without its report-ID byte, as a library that forgot it
    // would send.
    std::vector<std::uint8_t> noId(kData, 0);
    noId[0] = 0xF2;
    ASSERT_TRUE(link->sendRaw(noId));
    EXPECT_EQ(link->receive().code, 0xFD);

    auto s = summary();
    EXPECT_EQ(s["record.01.ok"], "0");
    EXPECT_EQ(s["record.01.complete"], "1");
    EXPECT_NE(s["record.01.received_crc"], s["record.01.crc"]);
    EXPECT_EQ(s["record.02.padding_ok"], "0");
    EXPECT_EQ(s["errors"], "3");
    EXPECT_EQ(s["verdict"], "fail");
    // What arrived is kept as it arrived, damage included.
    auto expected = p.spec.records[0].data;
    expected[kChunk + 8] ^= 0x01;
    EXPECT_EQ(readFile(recordFile(1)), expected);
}

TEST_F(Emulator, ScenarioUnplugThenReplugStartsANewSessionOnTheSamePath)
{
    const Package p = makePackage({{1500, true}});
    start({"unplug-at select:1"});
    const std::string path = hid->path(1);
    ASSERT_EQ(link->exchange(beginReport(p)), 0xF8);
    ASSERT_TRUE(link->send(selectReport(0)));
    EXPECT_EQ(link->receive().status, ReadStatus::gone);
    ASSERT_TRUE(eventually(
        [&]
        {
            std::lock_guard<std::mutex> lock(eventsMutex);
            return !events.empty();
        }));
    EXPECT_EQ(events[0], "unplugged 1 scenario");
    std::vector<InterfaceInfo> devices;
    ASSERT_TRUE(transport->enumerate(devices));
    EXPECT_TRUE(devices.empty());

    ASSERT_TRUE(hid->plug(1));
    ASSERT_TRUE(transport->enumerate(devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, path);
    // The counts start over with the new session, so the same scenario
    // unplugs at its first select again.
    Link again(*transport, path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.exchange(beginReport(p)), 0xF8);
    EXPECT_EQ(summary(1, 2)["begins"], "1");
    EXPECT_EQ(summary(1, 1)["plugged"], "0");
}

// A reader of a summary (a test, a script) may hold it open just when the
// emulator replaces it. POSIX replaces under it; Windows refuses while the
// reader's handle, opened without leave to delete, is open, and the file
// must still be replaced once the reader lets go.
TEST(EmulatorFiles, ASummaryIsReplacedWhileAReaderHoldsIt)
{
    TempDir dir;
    const std::string summary = dir.path() + "/summary.txt";
    const std::string text = "verdict=ok\n";
    ASSERT_TRUE(tav::emu::writeFileAtomically(summary, "verdict=fail\n", 13));
    auto reader = std::make_unique<std::ifstream>(summary);
    ASSERT_TRUE(*reader);
    std::thread letGo(
        [&reader]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reader.reset();
        });
    EXPECT_TRUE(tav::emu::writeFileAtomically(summary, text.data(), text.size()));
    letGo.join();
    EXPECT_EQ(readSummary(summary)["verdict"], "ok");
    EXPECT_FALSE(exists(summary + ".tmp"));
}

// The recorder formats its summary after every report from what it kept of
// the previous one (the CRC of each record so far, the report lists). Along
// a conversation that starts records over (a second select of a record, a
// second begin) every such summary must equal one formatted afresh, and its
// CRCs must be those of the bytes as they stand.
TEST(EmulatorSummary, AfterEveryReportItEqualsOneFormattedAfresh)
{
    const Package p = makePackage({{2500, true}, {0, true}, {1022, true}, {3000, false}});
    ASSERT_GT(p.payload, 0);
    std::vector<Report> reports{beginReport(p), selectReport(0), dataReport(p, 0, 0),
                                dataReport(p, 0, 1),
                                // record 1 again from its start, then whole
                                selectReport(0)};
    for (int k : {0, 1, 2})
    {
        if (k > 0)
            reports.push_back(selectReport(k));
        for (std::size_t j = 0; j < chunks(p, k); ++j)
            reports.push_back(dataReport(p, k, j));
    }
    // A second begin clears the records; record 3 arrives again, and then
    // data for a record that is not selected (a protocol error).
    for (const Report& r : {beginReport(p), selectReport(2), dataReport(p, 2, 0),
                            dataReport(p, 0, 0), finishReport()})
        reports.push_back(r);

    tav::emu::UpdateSession session(tav::emu::Scenario{});
    tav::emu::SessionInfo info;
    info.device = 1;
    info.session = 1;
    info.path = "bus/port-1";
    tav::emu::ReportLists lists;
    for (std::size_t n = 0; n < reports.size(); ++n)
    {
        std::vector<std::uint8_t> wire{0x00};
        wire.insert(wire.end(), reports[n].begin(), reports[n].end());
        session.handle(wire.data(), wire.size());
        const auto& log = session.log();
        const std::string kept = tav::emu::formatSummary(info, log, lists);
        ASSERT_EQ(kept, tav::emu::formatSummary(info, log)) << "after report " << n + 1;
        const auto lines = parseSummary(kept);
        for (int k = 0; k < tav::kRecordCount; ++k)
        {
            const auto& data = log.records[k].data;
            char crc[8];
            std::snprintf(crc, sizeof crc, "%04x", tav::crc16(data.data(), data.size()));
            const std::string key = "record." + std::string(k + 1 < 10 ? "0" : "") +
                                    std::to_string(k + 1) + ".received_crc";
            ASSERT_EQ(lines.at(key), crc) << "after report " << n + 1;
        }
    }
    const auto last = parseSummary(tav::emu::formatSummary(info, session.log(), lists));
    EXPECT_EQ(last.at("reports"), std::to_string(reports.size()));
    EXPECT_EQ(last.at("begins"), "2");
    EXPECT_EQ(last.at("record.01.selects"), "0");
    EXPECT_EQ(last.at("record.03.complete"), "1");
    EXPECT_EQ(last.at("errors"), "1");
}

TEST(EmulatorScenario, LinesAndTheirErrors)
{
    struct Case
    {
        const char* line;
        bool ok;
    } cases[] = {
        {"", true},
        {"   # just a comment", true},
        {"refuse-begin", true},
        {"refuse-begin 0x3", true},
        {"select-reply 11 F0", true},
        {"wrong-code finish:2 fd # trailing comment", true},
        {"no-reply 7", true},
        {"unplug-at data:1000", true},
        {"delay-reply begin:1 3000", true},
        {"delay-reply finish:1 60000", true},
        {"delay-reply data:2 0", false},
        {"delay-reply data:2 60001", false},
        {"delay-reply data:2", false},
        {"finish 0,255", true},
        {"last-code fb", true},
        {"refuse-begin 100", false},
        {"select-reply 12 f0", false},
        {"select-reply 0 f0", false},
        {"wrong-code data:0 f9", false},
        {"wrong-code bogus:1 f9", false},
        {"no-reply", false},
        {"finish 10,,100", false},
        {"finish 10,", false},
        {"finish 256", false},
        {"explode 3", false},
    };
    for (const auto& c : cases)
    {
        tav::emu::Scenario s;
        std::string error;
        EXPECT_EQ(tav::emu::parseScenarioLine(c.line, s, &error), c.ok) << c.line << ": " << error;
    }
    tav::emu::Scenario s;
    std::string error;
    EXPECT_FALSE(tav::emu::parseScenario("finish 10\nno-reply 2\nbogus\n", s, &error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// The program

// tavmol-emu with its output on a pipe and its input on a pipe, or at its
// end from the start.
class EmulatorProcess final : public tav::tools::Process
{
public:
    explicit EmulatorProcess(const std::vector<std::string>& args, bool pipeStdin = true)
        : Process(tav::tools::commandLine(TAVMOL_EMU, args), pipeStdin ? Input::pipe : Input::none,
                  Output::pipe)
    {
    }
};

TEST(EmulatorProgram, PresentsPlugsUnplugsAndQuits)
{
    TempDir dir;
    const std::string bus = dir.path() + "/bus";
    const std::string out = dir.path() + "/out";
    ASSERT_TRUE(makeDir(bus));
    const std::string scenario = dir.path() + "/scenario";
    std::ofstream(scenario) << "# faults for this run\nfinish 20,100\n";
    EmulatorProcess emu({"--bus", bus, "--count", "2", "--revision", "0105", "--out", out,
                         "--scenario", scenario, "--no-reply", "finish:9"});
    const std::string path1 = "emu:port-1/vid_1209&pid_000e&mi_00";
    const std::string path2 = "emu:port-2/vid_1209&pid_000e&mi_00";
    EXPECT_EQ(emu.line(), "device 1 " + path1);
    EXPECT_EQ(emu.line(), "device 2 " + path2);
    ASSERT_EQ(emu.line(), "ready");

    auto transport = makeEmulatedBusTransport(bus);
    std::vector<InterfaceInfo> devices;
    ASSERT_TRUE(transport->enumerate(devices));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].revision, 0x0105);

    {
        Link link(*transport, path1);
        ASSERT_TRUE(link.ok());
        const Package p = makePackage({});
        EXPECT_EQ(link.exchange(beginReport(p)), 0xF8);
        EXPECT_EQ(link.exchange(finishReport()), 0xF7);
        EXPECT_EQ(link.exchange(finishReport()), 0xFC);
    }

    ASSERT_TRUE(emu.say("unplug 2"));
    EXPECT_EQ(emu.line(), "unplugged 2");
    ASSERT_TRUE(transport->enumerate(devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, path1);
    ASSERT_TRUE(emu.say("plug 2"));
    EXPECT_EQ(emu.line(), "plugged 2 " + path2);
    ASSERT_TRUE(emu.say("plug 3"));
    EXPECT_EQ(emu.line().rfind("error", 0), 0u);
    ASSERT_TRUE(emu.say("status 1"));
    EXPECT_EQ(emu.line(), "device 1 " + path1 + " plugged session=1 reports=3 verdict=ok");

    ASSERT_TRUE(emu.say("quit"));
    EXPECT_EQ(emu.line(), "bye");
    EXPECT_EQ(emu.exitCode(), 0);
    ASSERT_TRUE(transport->enumerate(devices));
    EXPECT_TRUE(devices.empty());
    const auto s = readSummary(out + "/dev1/session-1/summary.txt");
    EXPECT_EQ(s.at("replies"), "f8 f7 fc");
    EXPECT_EQ(s.at("plugged"), "0");
    EXPECT_TRUE(exists(out + "/dev2/session-2/summary.txt"));
}

#ifdef _WIN32
// The control channel is a named pipe of this test's own; the emulator makes it.
std::string controlName(const TempDir&)
{
    static int made = 0;
    return "\\\\.\\pipe\\tavmol-emu-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++made);
}

// One writer's turn, as a program that echoes into the pipe takes it: it
// waits while the emulator is still done with the writer before.
bool writeControl(const std::string& name, const std::string& text)
{
    constexpr DWORD kWaitMs = 20000;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt)
    {
        pipe = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeA(name.c_str(), kWaitMs);
        else if (pipe == INVALID_HANDLE_VALUE)
            Sleep(50);
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    CloseHandle(pipe);
    return ok;
}
#else
std::string controlName(const TempDir& dir)
{
    return dir.path() + "/control";
}

// One writer's turn: open, write, close, as `echo ... > FIFO` does.
bool writeControl(const std::string& fifo, const std::string& text)
{
    std::ofstream control(fifo);
    control << text;
    return static_cast<bool>(control.flush());
}
#endif

TEST(EmulatorProgram, EndsWithStdinUnlessAControlFifoIsGiven)
{
    TempDir dir;
    {
        EmulatorProcess emu({"--bus", dir.path()});
        ASSERT_EQ(emu.line(), "device 1 emu:port-1/vid_1209&pid_000e&mi_00");
        ASSERT_EQ(emu.line(), "ready");
        // Commands just before the end still count.
        ASSERT_TRUE(emu.say("unplug 1"));
        emu.closeInput();
        EXPECT_EQ(emu.line(), "unplugged 1");
        EXPECT_EQ(emu.line(), "bye");
        EXPECT_EQ(emu.exitCode(), 0);
    }
    const std::string control = controlName(dir);
    EmulatorProcess emu({"--bus", dir.path(), "--control", control, "--port-prefix", "usb-"},
                        false);
    EXPECT_EQ(emu.line(), "device 1 emu:usb-1/vid_1209&pid_000e&mi_00");
    ASSERT_EQ(emu.line(), "ready");
    ASSERT_TRUE(writeControl(control, "unplug 1\n"));
    EXPECT_EQ(emu.line(), "unplugged 1");
    // A command in two writers' pieces is one command.
    ASSERT_TRUE(writeControl(control, "plu"));
    ASSERT_TRUE(writeControl(control, "g 1\nstatus 1\n"));
    EXPECT_EQ(emu.line(), "plugged 1 emu:usb-1/vid_1209&pid_000e&mi_00");
    EXPECT_EQ(emu.line().rfind("device 1 ", 0), 0u);
    ASSERT_TRUE(writeControl(control, "quit\n"));
    EXPECT_EQ(emu.line(), "bye");
    EXPECT_EQ(emu.exitCode(), 0);
}

#ifndef _WIN32
// Signals by number are POSIX's; on Windows the console's Ctrl-C, which a
// test cannot send to a child of its own without sharing its console.
TEST(EmulatorProgram, AStopSignalEndsItCleanly)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::string out = dir.path() + "/out";
        EmulatorProcess emu({"--bus", dir.path(), "--out", out});
        ASSERT_EQ(emu.lineStarting("ready"), "ready");
        ASSERT_TRUE(emu.sendSignal(signal));
        EXPECT_EQ(emu.line(), "bye");
        EXPECT_EQ(emu.exitCode(), 0);
        // Taken down as by quit: unplugged, and the results written.
        EXPECT_EQ(readSummary(out + "/dev1/session-1/summary.txt")["plugged"], "0");
    }
}
#endif

#ifndef _WIN32
// Ended while an updater is in the middle of sending reports: the I/O thread
// is handing one over as the controller is torn down. Each ending is tried a
// few times, since the report in flight has to meet the teardown.
TEST(EmulatorProgram, EndedWhileReportsArriveItEndsCleanly)
{
    struct Ending
    {
        const char* name;
        int signal; // 0: the quit command
    };
    const Ending endings[] = {
        {"quit", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    constexpr int kRounds = 4;
    const Package p = makePackage({{200000, true}});
    for (const Ending& ending : endings)
        for (int round = 0; round < kRounds; ++round)
        {
            SCOPED_TRACE(std::string(ending.name) + " round " + std::to_string(round));
            TempDir dir;
            const std::string out = dir.path() + "/out";
            EmulatorProcess emu({"--bus", dir.path(), "--out", out});
            ASSERT_EQ(emu.lineStarting("ready"), "ready");
            auto transport = makeEmulatedBusTransport(dir.path());
            Link link(*transport, "emu:port-1/vid_1209&pid_000e&mi_00");
            ASSERT_TRUE(link.ok());
            ASSERT_EQ(link.exchange(beginReport(p)), 0xF8);
            ASSERT_EQ(link.exchange(selectReport(0)), 0xF9);
            // Data reports as fast as the bus takes them, without waiting for
            // the answers, until the controller has gone.
            std::atomic<bool> sending{true};
            std::thread updater(
                [&]
                {
                    for (std::size_t j = 0;
                         sending && link.send(dataReport(p, 0, j % chunks(p, 0))); ++j)
                    {
                    }
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (ending.signal == 0)
                EXPECT_TRUE(emu.say("quit"));
            else
                EXPECT_TRUE(emu.sendSignal(ending.signal));
            EXPECT_EQ(emu.lineStarting("bye"), "bye");
            EXPECT_EQ(emu.exitCode(), 0) << "ended by a signal of its own (a crash)";
            sending = false;
            updater.join();
            EXPECT_EQ(readSummary(out + "/dev1/session-1/summary.txt")["plugged"], "0");
        }
}
#endif

TEST(EmulatorProgram, RefusesBadUsage)
{
    TempDir dir;
    const std::string bad = dir.path() + "/bad-scenario";
    std::ofstream(bad) << "finish 10\nexplode\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--bus", dir.path() + "/missing"},
        {"--bus", dir.path(), "--count", "0"},
        {"--bus", dir.path(), "--revision", "12345"},
        {"--bus", dir.path(), "--wrong-code", "data:x=f9"},
        {"--bus", dir.path(), "--scenario", bad},
        {"--bus", dir.path(), "stray"},
    };
    for (const auto& args : cases)
    {
        EmulatorProcess emu(args);
        EXPECT_EQ(emu.exitCode(), 2) << args.back();
    }
}

} // namespace
