// The toolkit's parts that need no peer: allocation, diagnostics, port and
// host resolution, and the failures that happen before any connection.
//
// Name lookups: /etc/nsswitch.conf may send host lookups to DNS, so no test
// looks up a name that /etc/hosts might not answer. The unknown host is a name
// under the reserved .invalid domain with a 70-character label: more than the
// 63 a DNS label may hold, so no resolver can even encode a query for it and
// the lookup fails inside this process (checked with strace on glibc: no
// socket is opened towards the name server).

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <netdb.h>
#endif
#include <string>
#include <thread>

// Lets the allocation-failure case get nullptr instead of an abort.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace
{

namespace net = tav::net;
using tav::testing::loopback;
using tav::testing::Recorder;

const std::string kUnknownHost = std::string(70, 'x') + ".invalid";

class NetToolkit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Recorder::instance().clear();
        net::setDiagnosticSink(&Recorder::sink);
        net::setPendingSocketError(0);
    }
    void TearDown() override
    {
        net::setDiagnosticSink(nullptr);
        net::verbosity = 0;
        net::numericOnly = 0;
    }
    static std::vector<std::string> texts() { return Recorder::instance().texts(); }
};

bool servicesKnowHttp()
{
#ifdef _WIN32
    if (!tav::testing::socketsStarted())
        return false;
    const servent* found = ::getservbyname("http", "tcp");
#else
    char scratch[1024];
    servent entry{};
    servent* found = nullptr;
    ::getservbyname_r("http", "tcp", &entry, scratch, sizeof scratch, &found);
#endif
    return found && ntohs(static_cast<std::uint16_t>(found->s_port)) == 80;
}

// Whether a reverse lookup of 127.0.0.1 is answered by /etc/hosts as
// "localhost" before anything could ask a name server.
bool hostsFileAnswersLoopback()
{
    std::ifstream nss("/etc/nsswitch.conf");
    std::string line;
    bool filesFirst = false;
    while (std::getline(nss, line))
    {
        std::istringstream words(line);
        std::string key;
        std::string first;
        if (words >> key >> first && key == "hosts:")
            filesFirst = first == "files";
    }
    if (!filesFirst)
        return false;
    std::ifstream hosts("/etc/hosts");
    while (std::getline(hosts, line))
    {
        std::istringstream words(line);
        std::string address;
        std::string name;
        if (words >> address >> name && address == "127.0.0.1")
            return name == "localhost";
    }
    return false;
}

// --- Allocation ----------------------------------------------------------------

TEST_F(NetToolkit, AllocationRoundsUpToTheNextMultipleOfFourAboveTheSize)
{
    const struct
    {
        std::size_t size;
        std::size_t allocated;
    } cases[] = {{0, 4}, {3, 4}, {4, 8}, {16, 20}, {74, 76}, {480, 484}, {8192, 8196}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(net::zeroedSize(c.size), c.allocated);
        // Reading every byte proves the block is that large (AddressSanitizer
        // flags the first byte beyond it) and zero-filled.
        void* block = net::allocZeroed(c.size);
        ASSERT_NE(block, nullptr);
        const auto* bytes = static_cast<const unsigned char*>(block);
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < c.allocated; ++i)
            nonZero += bytes[i] != 0;
        EXPECT_EQ(nonZero, 0u);
        net::freeZeroed(block);
    }
    net::freeZeroed(nullptr);
    EXPECT_TRUE(texts().empty());
}

TEST_F(NetToolkit, AllocationFailureIsReportedWithTheEnlargedSize)
{
    const std::size_t huge = std::size_t(1) << 62;
    net::setPendingSocketError(ENOMEM);
    EXPECT_EQ(net::allocZeroed(huge), nullptr);
    EXPECT_EQ(texts(), std::vector<std::string>{"Hmalloc " + std::to_string(huge + 4) + " failed"});
}

// --- Diagnostics -----------------------------------------------------------------

TEST_F(NetToolkit, DiagnosticsReachTheSinkOnlyWithAPendingSocketError)
{
    const struct
    {
        bool failure;
        std::uint16_t verbosity;
        int pending;
        bool reaches;
    } cases[] = {
        {false, 0, 0, false},    {false, 0, EPIPE, false}, {false, 1, 0, false},
        {false, 1, EPIPE, true}, {true, 0, 0, false},      {true, 0, EPIPE, true},
        {true, 1, EPIPE, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "failure " << c.failure << " verbosity " << c.verbosity
                                        << " pending " << c.pending);
        Recorder::instance().clear();
        net::verbosity = c.verbosity;
        net::setPendingSocketError(c.pending);
        if (c.failure)
            net::reportFailure("text %d", 7);
        else
            net::reportWarning("text %d", 7);
        EXPECT_EQ(texts(),
                  c.reaches ? std::vector<std::string>{"text 7"} : std::vector<std::string>{});
        // A failure report leaves the diagnostics switched off, whatever they were.
        EXPECT_EQ(net::verbosity.load(), c.failure ? 0 : c.verbosity);
    }
}

TEST_F(NetToolkit, PendingSocketErrorBelongsToTheThread)
{
    net::setPendingSocketError(ECONNRESET);
    int seenByOther = -1;
    std::thread([&] { seenByOther = net::pendingSocketError(); }).join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(net::pendingSocketError(), ECONNRESET);
}

// --- Ports ------------------------------------------------------------------------

TEST_F(NetToolkit, ParsePortReadsNumbersAndServiceNames)
{
    const bool haveServices = servicesKnowHttp();
    const struct
    {
        const char* text;
        int number;
        bool numericOnly;
        bool needsServices;
        std::uint16_t port;
        const char* serviceName;
    } cases[] = {
        {"http", 0, false, true, 80, "http"},
        {"80", 0, false, true, 80, "http"},
        {nullptr, 80, false, true, 80, "http"},
        {" 42abc", 0, false, false, 42, nullptr}, // leading blanks and digits, like strtol
        {"65535", 0, false, false, 65535, nullptr},
        {"0", 0, false, false, 0, "?"},
        {"nosuchservice-xyz", 0, false, false, 0, "?"},
        {"", 0, false, false, 0, "?"},
        {"65536", 0, false, false, 0, "?"},
        {"-1", 0, false, false, 0, "?"},
        {"99999999999999999999", 0, false, false, 0, "?"},
        {nullptr, 70000, false, false, 0, "?"},
        {"80", 80, false, false, 0, "?"},   // both given
        {nullptr, 0, false, false, 0, "?"}, // neither
        {"http", 0, true, false, 0, "?"},   // a name while numeric only
        {"80", 0, true, false, 80, "?"},    // a number makes no lookup then
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(null)") << " / " << c.number
                                        << (c.numericOnly ? " numeric only" : ""));
        if (c.needsServices && !haveServices)
            continue; // no services database with http on this system
        net::numericOnly = c.numericOnly ? 1 : 0;
        net::PortRecord record;
        std::memset(&record, 0x55, sizeof record); // prove every field is written
        EXPECT_EQ(net::parsePort(&record, c.text, c.number), c.port);
        if (c.serviceName)
        {
            EXPECT_STREQ(record.serviceName, c.serviceName);
        }
        if (c.port != 0)
        {
            EXPECT_EQ(record.number, c.port);
            EXPECT_EQ(std::string(record.numberText), std::to_string(c.port));
        }
    }
    EXPECT_EQ(net::parsePort(nullptr, "80", 0), 0);
    if (!haveServices)
        GTEST_SKIP() << "no services database entry http/tcp: name cases not run";
}

// --- Hosts ----------------------------------------------------------------------------

TEST_F(NetToolkit, DottedAddressFillsTheRecordWithoutLookup)
{
    for (const bool numeric : {false, true})
    {
        SCOPED_TRACE(numeric);
        const net::HostRecordPtr record = net::resolveHost("127.0.0.1", numeric);
        ASSERT_TRUE(record);
        // A reverse lookup would have found a name for the loopback address.
        EXPECT_STREQ(record->name, "(UNKNOWN)");
        EXPECT_EQ(record->address[0], loopback());
        EXPECT_STREQ(record->addressText[0], "127.0.0.1");
        for (int i = 1; i < net::kMaxAddresses; ++i)
        {
            EXPECT_EQ(record->address[i], 0u);
            EXPECT_STREQ(record->addressText[i], "");
        }
    }
    EXPECT_TRUE(texts().empty());
}

TEST_F(NetToolkit, VerboseResolutionOfADottedAddressTakesTheReverseName)
{
    if (!hostsFileAnswersLoopback())
        GTEST_SKIP() << "/etc/hosts does not answer 127.0.0.1 as localhost before DNS";
    net::verbosity = 1;
    const net::HostRecordPtr record = net::resolveHost("127.0.0.1", false);
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->name, "localhost");
    EXPECT_EQ(record->address[0], loopback());
}

TEST_F(NetToolkit, UnresolvableHostsGiveARecordWithoutAddress)
{
    const struct
    {
        std::string text;
        bool numeric;
        std::string report;
    } cases[] = {
        {kUnknownHost, false, kUnknownHost + ": forward host lookup failed: h_errno 1"},
        {"localhost", true, "Can't parse localhost as an IP address"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Recorder::instance().clear();
        net::setPendingSocketError(EIO);
        const net::HostRecordPtr record = net::resolveHost(c.text.c_str(), c.numeric);
        ASSERT_TRUE(record);
        EXPECT_STREQ(record->name, "(UNKNOWN)");
        EXPECT_EQ(record->address[0], 0u);
        EXPECT_EQ(texts(), std::vector<std::string>{c.report});
    }
}

TEST_F(NetToolkit, NoHostTextGivesNoRecord)
{
    net::setPendingSocketError(EIO);
    EXPECT_FALSE(net::resolveHost(nullptr, false));
    EXPECT_EQ(texts(), std::vector<std::string>{"gethostpoop fuxored"});
}

// --- Failures before any connection ----------------------------------------------------

// openConnection clears the pending error first, so an error that survives
// the call proves that no connection was attempted.
TEST_F(NetToolkit, BadArgumentsFailBeforeAnyConnection)
{
    const char data[] = "request";
    const struct
    {
        const char* host;
        const char* port;
        bool numericOnly;
        std::string report;
    } cases[] = {
        {nullptr, "80", false, "no destination"},
        {"127.0.0.1", nullptr, false, "no port[s] to connect to"},
        {"127.0.0.1", "0", false, "invalid port 0"},
        {"127.0.0.1", "nosuchservice-xyz", false, "invalid port nosuchservice-xyz"},
        {"127.0.0.1", "70000", false, "invalid port 70000"},
        {"127.0.0.1", "http", true, "invalid port http"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.report);
        Recorder::instance().clear();
        net::numericOnly = c.numericOnly ? 1 : 0;
        net::setPendingSocketError(EIO);
        EXPECT_EQ(net::connectAndSend(c.host, c.port, data, 7), -1);
        EXPECT_EQ(net::pendingSocketError(), EIO);
        EXPECT_EQ(texts(), std::vector<std::string>{c.report});
    }
}

TEST_F(NetToolkit, ListenerRejectsBadPortsBeforeListening)
{
    char buffer[16];
    for (const char* port : {"0", "nosuchservice-xyz", "-5"})
    {
        SCOPED_TRACE(port);
        Recorder::instance().clear();
        net::setPendingSocketError(EIO);
        EXPECT_EQ(net::listenAndReceive(port, buffer, sizeof buffer), -1);
        EXPECT_EQ(texts(), std::vector<std::string>{std::string("invalid port ") + port});
    }
    EXPECT_EQ(net::listenAndReceive(nullptr, buffer, sizeof buffer), -1);
}

TEST_F(NetToolkit, HostsWithoutAddressMakeNoConnection)
{
    const char data[] = "request";
    // The port is never reached: a record without address must not turn into
    // a connection to 0.0.0.0, which Linux would deliver to this host.
    tav::testing::TestSocket listener;
    const std::uint16_t port = listener.listenOnLoopback(4);
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);

    EXPECT_EQ(net::connectAndSend(kUnknownHost.c_str(), portText.c_str(), data, 7), -1);
    net::numericOnly = 1;
    EXPECT_EQ(net::connectAndSend("localhost", portText.c_str(), data, 7), -1);
    EXPECT_EQ(net::pendingSocketError(), EADDRNOTAVAIL);

    EXPECT_EQ(tav::testing::pollOne(listener.fd(), POLLIN, 0), 0) << "something connected";
}

// --- Stop requests ------------------------------------------------------------------------

// A short wait that really waits: a wake-up left over from before reset()
// would end it early.
TEST_F(NetToolkit, InterruptEndsWaitsExactlyWhileTriggered)
{
    namespace sockets = tav::platform::sockets;
    net::NetInterrupt interrupt;
    const auto wait = [&]
    {
        return sockets::waitFor(sockets::kNoSocket, sockets::Readiness::readable, 20,
                                &interrupt.wakeup());
    };
    for (int round = 0; round < 2; ++round)
    {
        EXPECT_FALSE(interrupt.triggered());
        EXPECT_EQ(wait(), sockets::WaitResult::timedOut);
        interrupt.trigger();
        interrupt.trigger();
        EXPECT_TRUE(interrupt.triggered());
        EXPECT_EQ(wait(), sockets::WaitResult::woken);
        interrupt.reset();
    }
}

} // namespace
