// The one-shot exchanges against a real peer on 127.0.0.1: socat as the
// independent receiver and sender, the test's own sockets where a peer must
// misbehave (never accept, never read, never send).

#include "NetTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

namespace net = tav::net;
using tav::testing::listening;
using tav::testing::loopback;
using tav::testing::Recorder;
using tav::testing::TempDir;
using tav::testing::TestSocket;
using tav::tools::eventually;

// How long a stopped call may take to come back before the test calls it
// stuck: generous, yet below the 10-second accept window so that a listener
// that merely timed out is not taken for one that was stopped.
constexpr auto kStopPatience = std::chrono::seconds(5);

// Result of a call and the pending error its thread was left with.
using Outcome = std::pair<int, int>;

// The settings below live outside the fixture object, so a test that changes them would affect
// later tests. SetUp installs the hooks and TearDown puts the settings back, which GoogleTest also
// runs after a failed assertion or a skip.
class NetExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Recorder::instance().clear();
        net::setDiagnosticSink(&Recorder::sink);
        net::setSendObserver(&Recorder::observer);
        // Clears the test's own thread. A worker started with std::async has its own pending
        // error, which is why Outcome carries that value back.
        net::setPendingSocketError(0);
    }
    void TearDown() override
    {
        net::setDiagnosticSink(nullptr);
        net::setSendObserver(nullptr);
        net::verbosity = 0;
        net::numericOnly = 0;
        net::connectTimeoutSeconds = 20;
    }
    static std::vector<std::string> texts() { return Recorder::instance().texts(); }
    // Compares whole texts, not parts of them. It looks at a fresh copy on each call, so it can be
    // polled while a worker is still reporting.
    static bool reported(const std::string& text)
    {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // listenAndReceive on its own thread, on a free port, once it listens.
    struct Listening
    {
        std::uint16_t port = 0;
        // Comes from std::async, so its destructor blocks until the call has returned. Whatever
        // the call uses, or needs in order to end, must be declared with that in mind.
        std::future<Outcome> outcome;
    };
    // The buffer and the interrupt are passed on as bare pointers to the worker. The caller must
    // declare both before the returned Listening, so that they outlive the thread.
    static Listening startListening(char* buffer, int capacity,
                                    const net::NetInterrupt* interrupt = nullptr,
                                    std::uint32_t allowedPeer = 0)
    {
        Listening l;
        l.port = tav::testing::freePort();
        const std::string port = std::to_string(l.port);
        // Captures by value, because the port text is a local of this function and the thread runs
        // on after it returns.
        l.outcome = std::async(std::launch::async,
                               [=]
                               {
                                   const int n = net::listenAndReceive(
                                       port.c_str(), buffer, capacity, interrupt, allowedPeer);
                                   // Read on the worker and straight after the call, since the
                                   // test's thread could not see this thread's pending error.
                                   return Outcome(n, net::pendingSocketError());
                               });
        // Returning only once the port listens lets a test connect at once without being refused.
        // ASSERT_TRUE cannot be used here because it needs a function returning void, so the
        // failure is recorded and the future still goes back to the caller.
        if (!eventually([&] { return listening(l.port); }))
            ADD_FAILURE() << "listener never came up on " << l.port;
        return l;
    }
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test run on.
#define REQUIRE_SOCAT()                                                                            \
    do                                                                                             \
    {                                                                                              \
        if (!tav::testing::haveSocat())                                                            \
            GTEST_SKIP() << "socat is not installed (never on Windows)";                           \
    } while (false)

// Since 7 is odd, any 256 consecutive bytes hold every byte value once. The values start 3, 10,
// 17; index 36 gives 255 and index 37 wraps from 262 to 6.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return bytes;
}

// --- Sending -------------------------------------------------------------------

TEST_F(NetExchange, SendArrivesWholeInChunksWhileProgressRunsToHalf)
{
    REQUIRE_SOCAT();
    TempDir dir;
    const std::string received = dir.file("received");
    tav::testing::SocatSink peer(received);
    ASSERT_TRUE(peer.child) << "socat did not come up";

    const std::string data = pattern(20000);
    // The call scales its progress from the value it finds here up to 0.5, so a start of 0.1
    // leaves 0.4 to be spread over the data.
    std::atomic<double> progress{0.1};
    EXPECT_EQ(net::connectAndSend("127.0.0.1", std::to_string(peer.port).c_str(), data.data(),
                                  static_cast<std::uint32_t>(data.size()), &progress),
              0);
    // The file is complete only when socat has ended, so wait for that before reading it.
    ASSERT_TRUE(peer.child->waitExit());
    EXPECT_EQ(peer.child->exitCode(), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print 20000 bytes of binary data.
    EXPECT_TRUE(tav::testing::readFile(received) == data) << "bytes differ";
    EXPECT_EQ(progress.load(), 0.5);

    // A send call may take less than it was offered, but never more than the
    // rest of its chunk; so the bytes per chunk add up to the chunk sizes.
    std::map<std::uint32_t, long> perChunk;
    double last = 0.1;
    bool sawFirstChunkEnd = false;
    for (const net::SendStep& step : Recorder::instance().steps())
    {
        // A send that took nothing moves no bytes and has no place in the sums below.
        if (step.result <= 0)
            continue;
        // The step's count already includes this send, so taking off the result gives the offset
        // at which it began.
        const std::uint32_t before = step.sent - static_cast<std::uint32_t>(step.result);
        // The last byte sent is at offset sent - 1. A send from 8192 to 16384 thus gives 1 on both
        // sides, whereas dividing 16384 itself would wrongly put its end in chunk 2.
        EXPECT_EQ(before / 8192, (step.sent - 1) / 8192) << "a send crossed a chunk boundary";
        perChunk[before / 8192] += step.result;
        EXPECT_GE(step.progress, last);
        last = step.progress;
        if (step.sent == 8192)
        {
            sawFirstChunkEnd = true;
            // Here 0.4 * 8192 / 20000 is 0.16384, so the first chunk ends at 0.26384.
            EXPECT_DOUBLE_EQ(step.progress, 0.1 + 0.4 * 8192 / 20000);
        }
    }
    // Guards the check inside the loop, which would be skipped unnoticed if no step ended exactly
    // at 8192.
    EXPECT_TRUE(sawFirstChunkEnd);
    // 20000 bytes are two full chunks and a rest of 20000 - 16384 = 3616. A chunk taken in pieces,
    // say 5000 and 3192, still adds up to 8192.
    EXPECT_EQ(perChunk, (std::map<std::uint32_t, long>{{0, 8192}, {1, 8192}, {2, 3616}}));
    EXPECT_EQ(last, 0.5);
}

TEST_F(NetExchange, NothingToSendStillConnectsAndFails)
{
    REQUIRE_SOCAT();
    const char data[] = "request";
    for (const char* bytes : {static_cast<const char*>(nullptr), data})
    {
        SCOPED_TRACE(bytes ? "count 0" : "no data");
        TempDir dir;
        const std::string received = dir.file("received");
        tav::testing::SocatSink peer(received);
        ASSERT_TRUE(peer.child) << "socat did not come up";
        // Each round leaves out one thing only: the null pointer comes with a count of 7, the real
        // data with a count of 0. Either one alone must make the call fail.
        const std::uint32_t count = bytes ? 0 : 7;
        EXPECT_EQ(net::connectAndSend("127.0.0.1", std::to_string(peer.port).c_str(), bytes, count),
                  -1);
        // socat ends cleanly only after a connection that was closed.
        ASSERT_TRUE(peer.child->waitExit());
        EXPECT_EQ(peer.child->exitCode(), 0);
        EXPECT_EQ(tav::testing::readFile(received), "");
    }
}

TEST_F(NetExchange, RefusedConnectionFailsAndSaysWhere)
{
    const std::uint16_t port = tav::testing::freePort(); // nobody listens there
    net::numericOnly = 1;                                // keeps the verbose path free of lookups
    net::verbosity = 1;
    const char data[] = "request";
    EXPECT_EQ(net::connectAndSend("127.0.0.1", std::to_string(port).c_str(), data, 7), -1);
    EXPECT_EQ(net::pendingSocketError(), ECONNREFUSED);
    // With lookups off, the host name shows as (UNKNOWN) and the service name as (?), so the line
    // is the same on every machine.
    EXPECT_EQ(texts(),
              std::vector<std::string>{"(UNKNOWN) [127.0.0.1] " + std::to_string(port) + " (?)"});
}

TEST_F(NetExchange, SendToAResetPeerGivesUpAfterItsRetriesAndLeavesTheSocketOpen)
{
    TestSocket listener;
    const std::uint16_t port = listener.listenOnLoopback(1);
    ASSERT_NE(port, 0);
    // openConnection hands over a plain descriptor, which this test owns and must close itself.
    const int sock = net::openConnection(loopback(), port);
    ASSERT_GE(sock, 0);
    {
        // Closing with a zero linger time answers with a reset.
        TestSocket peer(tav::testing::rawAccept(listener.fd()));
        tav::testing::setOption(peer.fd(), SOL_SOCKET, SO_LINGER, linger{1, 0});
    }
    // Waits until the reset has arrived, which makes the socket readable. Without this the first
    // send could still succeed, and the count of failed steps would be off.
    ASSERT_EQ(tav::testing::pollOne(sock, POLLIN, 20000), 1);

    net::verbosity = 1;
    const std::string data(100, 'x');
    // Giving up is reported as 1, not as the -1 that connectAndSend returns for its failures.
    EXPECT_EQ(net::sendAll(data.data(), sock, static_cast<std::uint32_t>(data.size())), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"too many output retries"});
    const auto steps = Recorder::instance().steps();
    // The observer sees every try, including those that sent nothing, so the number of steps is
    // the number of send calls made before giving up.
    EXPECT_EQ(steps.size(), 8200u);
    EXPECT_TRUE(std::all_of(steps.begin(), steps.end(),
                            [](const net::SendStep& s) { return s.result < 0; }));
    // sendAll leaves closing to its caller even when it fails, hence the rawClose at the end.
    EXPECT_TRUE(tav::testing::isOpen(sock)) << "socket closed";
    EXPECT_FALSE(tav::testing::inheritable(sock)) << "a program started later would inherit it";
    tav::testing::rawClose(sock);
}

// --- Receiving -------------------------------------------------------------------

TEST_F(NetExchange, ReceiveDeliversOneBlockCutToCapacityWithHighBytesAsDots)
{
    REQUIRE_SOCAT();
    std::string allBytes(256, '\0');
    std::string allBytesSeen(256, '.');
    for (int i = 0; i < 256; ++i)
    {
        allBytes[i] = static_cast<char>(i);
        // Bytes 0 to 0x7E pass unchanged, control characters and zero included. From 0x7F on, 129
        // of the 256 values become dots.
        if (i <= 0x7E)
            allBytesSeen[i] = static_cast<char>(i);
    }
    const std::string long300 = pattern(300);
    std::string long300Seen = long300.substr(0, 256);
    // The cast matters where char is signed: 0x80 would be -128 there, compare as less than 0x7E
    // and miss its dot.
    std::replace_if(
        long300Seen.begin(), long300Seen.end(),
        [](char c) { return static_cast<unsigned char>(c) > 0x7E; }, '.');
    const struct
    {
        const char* name;
        std::string sent;
        int capacity;
        std::string delivered;
    } cases[] = {
        {"300 bytes into 256", long300, 256, long300Seen},
        {"every byte value", allBytes, 256, allBytesSeen},
        {"short text", "progress 57", 256, "progress 57"},
        {"nothing, then close", "", 256, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.file("send");
        tav::testing::writeFile(file, c.sent);
        // Sixteen marker bytes follow the usable part, so a write just past the capacity lands in
        // memory the test owns and can inspect.
        std::vector<char> buffer(c.capacity + 16, '#');
        Listening l = startListening(buffer.data(), c.capacity);
        const auto sender = tav::testing::socatSend(file, l.port);
        ASSERT_EQ(l.outcome.wait_for(tav::tools::kPatience), std::future_status::ready);
        const int n = l.outcome.get().first;
        // A peer that closes without sending gives 0, not -1: an empty report is not a failure.
        EXPECT_EQ(n, static_cast<int>(c.delivered.size()));
        // A result of -1 would turn into a huge length in the string constructor, hence the lower
        // bound of 0.
        EXPECT_TRUE(std::string(buffer.data(), std::max(n, 0)) == c.delivered);
        EXPECT_EQ(buffer[c.capacity], '#') << "wrote beyond the capacity";
        EXPECT_FALSE(listening(l.port)) << "listener left open";
        EXPECT_TRUE(sender->waitExit());
    }
}

TEST_F(NetExchange, VerboseListenerSaysWhereAndFromWhom)
{
    REQUIRE_SOCAT();
    TempDir dir;
    const std::string file = dir.file("send");
    tav::testing::writeFile(file, "progress 1");
    net::numericOnly = 1; // the peer's address is then not looked up
    char buffer[64];
    const std::uint16_t port = tav::testing::freePort();
    const std::string portText = std::to_string(port);
    // Started by hand rather than with startListening, because the pending error must be set on
    // the worker itself before the call. The captures by reference hold because the future is
    // declared after those locals and so is destroyed, and waited for, before them.
    auto outcome =
        std::async(std::launch::async,
                   [&]
                   {
                       // Warnings need a pending error; give the fresh thread one, as an
                       // earlier failure of a worker would have left it.
                       net::setPendingSocketError(EIO);
                       net::verbosity = 1;
                       return net::listenAndReceive(portText.c_str(), buffer, sizeof buffer);
                   });
    ASSERT_TRUE(eventually([&] { return listening(port); }));
    const auto sender = tav::testing::socatSend(file, port);
    ASSERT_EQ(outcome.wait_for(tav::tools::kPatience), std::future_status::ready);
    // "progress 1" is 10 bytes long, and the pair's second value, the pending error, must be 0
    // again despite the EIO set above.
    EXPECT_EQ(outcome.get(), 10);
    EXPECT_TRUE(sender->waitExit());

    const auto all = texts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "listening on [any] " + portText + " ...");
    const std::string from = "connect to [127.0.0.1] from (UNKNOWN) [127.0.0.1] ";
    // The line goes on with the sender's own port, which the system picks, so only the part before
    // it is compared.
    EXPECT_EQ(all[1].substr(0, from.size()), from);
}

TEST_F(NetExchange, ListenerWithoutPeerGivesUpAfterTheAcceptWindow)
{
    char buffer[16];
    const std::string port = std::to_string(tav::testing::freePort());
    net::setPendingSocketError(0);
    // Runs on the test's own thread, so this test takes as long as the accept window.
    EXPECT_EQ(net::listenAndReceive(port.c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(net::pendingSocketError(), ETIMEDOUT);
    // The message appears although verbosity was not raised.
    EXPECT_EQ(texts(), std::vector<std::string>{"no connection"});
}

TEST_F(NetExchange, RefusedBufferStillClosesTheConnection)
{
    REQUIRE_SOCAT();
    TempDir dir;
    const std::string file = dir.file("send");
    tav::testing::writeFile(file, "progress 5");
    char buffer[4];
    // A capacity of 0 makes the call fail, but only after a peer has connected. The sender must
    // still see its connection closed, or socat would not end.
    Listening l = startListening(buffer, 0);
    const auto sender = tav::testing::socatSend(file, l.port);
    ASSERT_EQ(l.outcome.wait_for(tav::tools::kPatience), std::future_status::ready);
    EXPECT_EQ(l.outcome.get().first, -1);
    EXPECT_TRUE(sender->waitExit());
    EXPECT_FALSE(listening(l.port));
}

// --- Peer check ----------------------------------------------------------------------

TEST_F(NetExchange, PeerCheckDropsStrangersAndWaitsForTheAllowedPeer)
{
    REQUIRE_SOCAT();
    TempDir dir;
    const std::string strangerFile = dir.file("stranger");
    const std::string deviceFile = dir.file("device");
    tav::testing::writeFile(strangerFile, "error from a stranger");
    tav::testing::writeFile(deviceFile, "progress 40");
    char buffer[256];
    Listening l = startListening(buffer, sizeof buffer, nullptr, loopback(1));

    const auto stranger = tav::testing::socatSend(strangerFile, l.port, "127.0.0.2");
    // Waiting for the refusal proves that the stranger was turned away before the device connects,
    // so the order of the two does not depend on timing.
    ASSERT_TRUE(eventually([] { return reported("refused connection from 127.0.0.2"); }));
    ASSERT_TRUE(stranger->waitExit());
    EXPECT_TRUE(listening(l.port)) << "the stranger ended the wait";

    const auto device = tav::testing::socatSend(deviceFile, l.port);
    ASSERT_EQ(l.outcome.wait_for(tav::tools::kPatience), std::future_status::ready);
    const int n = l.outcome.get().first;
    // An exact match also shows that none of the stranger's longer text was left in the buffer.
    EXPECT_EQ(std::string(buffer, std::max(n, 0)), "progress 40");
    EXPECT_TRUE(device->waitExit());
}

// --- Bind retries --------------------------------------------------------------------

TEST_F(NetExchange, BindRetriesEndAfterFourAttemptsWhileThePortIsInUse)
{
    TestSocket holder;
    // Keeps the port taken for the whole test. It is bound on loopback only, yet that is enough to
    // block openListener, which binds to 0.0.0.0.
    const std::uint16_t port = holder.listenOnLoopback(1);
    ASSERT_NE(port, 0);
    net::verbosity = 1;
    EXPECT_EQ(net::openListener(port), -1);
    EXPECT_EQ(net::pendingSocketError(), EADDRINUSE);
    const std::string where = "0.0.0.0:" + std::to_string(port);
    const std::string retry = "retrying local " + where;
    // Four retry lines come first, and the line naming the failed call ends the sequence.
    EXPECT_EQ(texts(), (std::vector<std::string>{retry, retry, retry, retry,
                                                 "Can't grab " + where + " with bind"}));
}

// --- Stop requests -------------------------------------------------------------------
// Each test shows the call blocked first, then that trigger() ends it with the
// interrupt's mark (ECANCELED), not with a time-out of its own.

TEST_F(NetExchange, InterruptEndsTheAcceptWait)
{
    // Declared before the Listening so that it outlives the worker that holds a pointer to it.
    net::NetInterrupt stop;
    char buffer[16];
    Listening l = startListening(buffer, sizeof buffer, &stop);
    stop.trigger();
    ASSERT_EQ(l.outcome.wait_for(kStopPatience), std::future_status::ready) << "still waiting";
    // ECANCELED tells a stop from an accept window that ran out, which would leave ETIMEDOUT.
    EXPECT_EQ(l.outcome.get(), Outcome(-1, ECANCELED));
    EXPECT_FALSE(listening(l.port));
}

TEST_F(NetExchange, InterruptEndsTheReceiveWait)
{
    net::NetInterrupt stop;
    char buffer[16];
    Listening l = startListening(buffer, sizeof buffer, &stop);
    // Declared after the future so that, should the stop fail, closing it
    // ends the receive before the future's destructor waits for it.
    TestSocket silent;
    ASSERT_TRUE(silent.connectTo(l.port));
    // Accepted, and waited on for its data (well within the limit a silent
    // report connection has).
    EXPECT_EQ(l.outcome.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    stop.trigger();
    ASSERT_EQ(l.outcome.wait_for(kStopPatience), std::future_status::ready) << "still waiting";
    EXPECT_EQ(l.outcome.get(), Outcome(-1, ECANCELED));
}

// A listener with a backlog of 0 that never accepts: once one connection
// waits in its queue, the kernel drops further SYNs and their connects hang.
struct FullBacklog
{
    TestSocket listener;
    TestSocket queued;
    TestSocket probe;
    std::uint16_t port = 0;
    // Stays false if the listener could not be opened or the probe got through; the tests then
    // skip rather than fail, as not every system behaves this way.
    bool connectsHang = false;

    FullBacklog()
    {
        port = listener.listenOnLoopback(0);
        if (port == 0)
            return;
        queued.startConnect(port);
        // The first connection must be established, and so fill the queue, before the probe
        // starts. Its result needs no check, because the probe decides.
        tav::testing::pollOne(queued.fd(), POLLOUT, 5000);
        probe.startConnect(port);
        // pollOne gives 0 when the time runs out, so 0 means that the probe was still not
        // connected after one second.
        connectsHang = tav::testing::pollOne(probe.fd(), POLLOUT, 1000) == 0;
    }
};

TEST_F(NetExchange, InterruptEndsAHangingConnect)
{
    // Must live until the call has ended: its open sockets keep the queue full. Being declared
    // before the future, it is destroyed after it.
    FullBacklog backlog;
    if (!backlog.connectsHang)
        GTEST_SKIP()
            << "connects to a full backlog do not hang here; the send case covers the stop";
    net::NetInterrupt stop;
    const std::string port = std::to_string(backlog.port);
    auto outcome = std::async(std::launch::async,
                              [&]
                              {
                                  const int r = net::connectAndSend("127.0.0.1", port.c_str(),
                                                                    "request", 7, nullptr, &stop);
                                  return Outcome(r, net::pendingSocketError());
                              });
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    stop.trigger();
    ASSERT_EQ(outcome.wait_for(kStopPatience), std::future_status::ready) << "still connecting";
    EXPECT_EQ(outcome.get(), Outcome(-1, ECANCELED));
}

TEST_F(NetExchange, ConnectGivesUpAtItsTimeLimit)
{
    FullBacklog backlog;
    if (!backlog.connectsHang)
        GTEST_SKIP() << "connects to a full backlog do not hang here";
    // Shortens the wait for this test; TearDown sets it back to 20.
    net::connectTimeoutSeconds = 1;
    EXPECT_EQ(net::openConnection(loopback(), backlog.port), -1);
    EXPECT_EQ(net::pendingSocketError(), ETIMEDOUT);
}

TEST_F(NetExchange, InterruptEndsASendThatFindsNoRoom)
{
    TestSocket listener;
    // Set before listening, because accepted sockets take the size over from the listener. A small
    // receive buffer makes the sender run out of room soon.
    tav::testing::setOption(listener.fd(), SOL_SOCKET, SO_RCVBUF, 4096);
    const std::uint16_t port = listener.listenOnLoopback(1);
    ASSERT_NE(port, 0);
    const std::string data(32 << 20, 'x'); // far more than both socket buffers hold
    // Starts at 0 so that any rise shows that some bytes were taken.
    std::atomic<double> progress{0.0};
    net::NetInterrupt stop;
    const std::string portText = std::to_string(port);
    auto outcome = std::async(std::launch::async,
                              [&]
                              {
                                  const int r = net::connectAndSend(
                                      "127.0.0.1", portText.c_str(), data.data(),
                                      static_cast<std::uint32_t>(data.size()), &progress, &stop);
                                  return Outcome(r, net::pendingSocketError());
                              });
    // Accepted but never read; declared after the future so that closing it
    // would end a send that ignored the stop.
    TestSocket deaf(tav::testing::rawAccept(listener.fd()));
    ASSERT_GE(deaf.fd(), 0);
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    stop.trigger();
    ASSERT_EQ(outcome.wait_for(kStopPatience), std::future_status::ready) << "still sending";
    EXPECT_EQ(outcome.get(), Outcome(-1, ECANCELED));
    // Above 0 means that the send had begun and was not stopped while connecting; below 0.5 means
    // that it had not finished.
    EXPECT_GT(progress.load(), 0.0);
    EXPECT_LT(progress.load(), 0.5);
}

TEST_F(NetExchange, TriggeredInterruptStopsBeforeWaiting)
{
    net::NetInterrupt stop;
    // The interrupt stays triggered until it is reset, so this one call has to stop both the send
    // and the listen below.
    stop.trigger();
    TestSocket listener;
    const std::uint16_t port = listener.listenOnLoopback(4);
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    EXPECT_EQ(net::connectAndSend("127.0.0.1", portText.c_str(), "request", 7, nullptr, &stop), -1);
    EXPECT_EQ(net::pendingSocketError(), ECANCELED);
    // A connection that had been made would be waiting in the queue and make the listener readable
    // at once, so a poll without any wait is enough.
    EXPECT_EQ(tav::testing::pollOne(listener.fd(), POLLIN, 0), 0) << "it connected all the same";

    char buffer[16];
    const std::string freeText = std::to_string(tav::testing::freePort());
    EXPECT_EQ(net::listenAndReceive(freeText.c_str(), buffer, sizeof buffer, &stop), -1);
    EXPECT_EQ(net::pendingSocketError(), ECANCELED);
}

} // namespace
