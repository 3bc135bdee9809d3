// The socket layer under the toolkit, on loopback only: a whole exchange
// through its calls, what each says when there is nothing to do, the
// failures a peer can cause, and its waits (on one socket or several) with
// their wake-up.
//
// What a peer and the kernel do here (RST for a port that is bound but not
// listening, EPIPE after the peer's reset, a listener readable while a
// connection waits) is TCP as tcp(7), accept(2) and send(2) describe it.

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace
{

namespace sockets = tav::platform::sockets;
using sockets::Endpoint;
using sockets::kNoSocket;
using sockets::Readiness;
using sockets::Shutdown;
using sockets::SocketHandle;
using sockets::WaitResult;

// Only a guard against hangs: a healthy run needs a fraction of it.
constexpr int kPatienceMs = 20000;

std::uint32_t loopback()
{
    std::uint32_t address = 0;
    sockets::parseAddress("127.0.0.1", address);
    return address;
}

// Closes on scope exit, so a failed assertion leaks nothing.
class Owned final
{
public:
    explicit Owned(SocketHandle socket = kNoSocket) : socket_(socket) {}
    ~Owned() { sockets::closeSocket(socket_, Shutdown::both); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    SocketHandle get() const { return socket_; }
    void close()
    {
        sockets::closeSocket(socket_, Shutdown::both);
        socket_ = kNoSocket;
    }

private:
    SocketHandle socket_;
};

// A listener on a port of the system's choice; `port` says which.
SocketHandle listenAnywhere(std::uint16_t& port)
{
    const SocketHandle s = sockets::openTcpSocket();
    Endpoint local;
    if (s == kNoSocket || !sockets::enableAddressReuse(s) || !sockets::bindAny(s, 0) ||
        !sockets::listenOn(s, 4) || !sockets::localEndpoint(s, local))
        return kNoSocket;
    port = local.port;
    return s;
}

// Connects to 127.0.0.1:port; 0 or the reason it failed.
int connectTo(SocketHandle s, std::uint16_t port)
{
    const int started = sockets::startConnect(s, Endpoint{loopback(), port});
    if (started != EINPROGRESS)
        return started;
    if (sockets::waitFor(s, Readiness::writable, kPatienceMs, nullptr) != WaitResult::ready)
        return ETIMEDOUT;
    return sockets::connectResult(s);
}

SocketHandle acceptWaiting(SocketHandle listener, Endpoint& peer)
{
    if (sockets::waitFor(listener, Readiness::readable, kPatienceMs, nullptr) != WaitResult::ready)
        return kNoSocket;
    return sockets::acceptConnection(listener, peer);
}

std::string receiveWaiting(SocketHandle s)
{
    if (sockets::waitFor(s, Readiness::readable, kPatienceMs, nullptr) != WaitResult::ready)
        return "(nothing came)";
    char buffer[64];
    const long n = sockets::receiveSome(s, buffer, sizeof buffer);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(Sockets, AnExchangeOnLoopbackThroughEveryCall)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket) << sockets::errorText(errno);
    ASSERT_NE(port, 0);
    Endpoint bound;
    ASSERT_TRUE(sockets::localEndpoint(listener.get(), bound));
    EXPECT_EQ(sockets::formatAddress(bound.address), "0.0.0.0");

    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), port), 0);
    Endpoint peer;
    Owned server(acceptWaiting(listener.get(), peer));
    ASSERT_NE(server.get(), kNoSocket) << sockets::errorText(errno);
    Endpoint clientSide;
    ASSERT_TRUE(sockets::localEndpoint(client.get(), clientSide));
    EXPECT_EQ(sockets::formatAddress(peer.address), "127.0.0.1");
    EXPECT_EQ(peer.port, clientSide.port) << "the peer's port in host byte order";

    EXPECT_EQ(sockets::sendSome(client.get(), "request", 7), 7);
    EXPECT_EQ(receiveWaiting(server.get()), "request");
    EXPECT_EQ(sockets::sendSome(server.get(), "1234", 4), 4);
    EXPECT_EQ(receiveWaiting(client.get()), "1234");

    // The client's half close reaches the server as the end of the stream.
    sockets::closeSocket(client.get(), Shutdown::send);
    EXPECT_EQ(receiveWaiting(server.get()), "");
}

TEST(Sockets, NothingToDoIsEagainNotAWait)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    Endpoint peer;
    errno = 0;
    EXPECT_EQ(sockets::acceptConnection(listener.get(), peer), kNoSocket);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << sockets::errorText(errno);

    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), port), 0);
    Owned server(acceptWaiting(listener.get(), peer));
    ASSERT_NE(server.get(), kNoSocket);
    char buffer[8];
    errno = 0;
    EXPECT_EQ(sockets::receiveSome(server.get(), buffer, sizeof buffer), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << sockets::errorText(errno);
}

TEST(Sockets, APortThatDoesNotListenRefusesTheConnect)
{
    // Bound, so no other test can take the port meanwhile, but not listening.
    Owned bound(sockets::openTcpSocket());
    ASSERT_TRUE(sockets::bindAny(bound.get(), 0));
    Endpoint local;
    ASSERT_TRUE(sockets::localEndpoint(bound.get(), local));

    Owned client(sockets::openTcpSocket());
    EXPECT_EQ(connectTo(client.get(), local.port), ECONNREFUSED);
}

TEST(Sockets, APortInUseCannotBeBoundAgain)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    Owned second(sockets::openTcpSocket());
    ASSERT_TRUE(sockets::enableAddressReuse(second.get()));
    errno = 0;
    EXPECT_FALSE(sockets::bindAny(second.get(), port));
    EXPECT_EQ(errno, EADDRINUSE);
}

// A send to a peer that has gone must fail with an error, not end the process
// with SIGPIPE (whose default action is to terminate, as it is here).
TEST(Sockets, SendingToAPeerThatHasGoneIsAnErrorNotASignal)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), port), 0);
    Endpoint peer;
    Owned server(acceptWaiting(listener.get(), peer));
    ASSERT_NE(server.get(), kNoSocket);
    server.close();

    // The first send after the peer's close draws its reset; a later one
    // meets the reset connection.
    long n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (n >= 0 && std::chrono::steady_clock::now() < deadline)
    {
        n = sockets::sendSome(client.get(), "x", 1);
        if (n >= 0)
            sockets::waitFor(client.get(), Readiness::readable, 50, nullptr);
    }
    ASSERT_EQ(n, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << sockets::errorText(errno);
}

TEST(Sockets, ClosingLeavesTheCallersErrnoAlone)
{
    // shutdown() of a socket that never connected fails (ENOTCONN): that
    // must not replace the error that made the caller close.
    const SocketHandle s = sockets::openTcpSocket();
    ASSERT_NE(s, kNoSocket);
    errno = EADDRINUSE;
    sockets::closeSocket(s, Shutdown::both);
    EXPECT_EQ(errno, EADDRINUSE);
    sockets::closeSocket(kNoSocket, Shutdown::send); // nothing to close
    EXPECT_EQ(errno, EADDRINUSE);
}

TEST(Sockets, AddressesAreStrictDottedDecimalInNetworkOrder)
{
    const struct
    {
        const char* text;
        bool valid;
    } cases[] = {
        {"192.168.7.1", true}, {"0.0.0.0", true},    {"255.255.255.255", true},
        {"256.0.0.1", false},  {"10.1", false},      {" 10.0.0.1", false},
        {"10.0.0.1 ", false},  {"1.2.3.4x", false},  {"", false},
        {"localhost", false},  {"1.2.3.4.5", false}, {"0x7f.0.0.1", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(sockets::parseAddress(c.text, address), c.valid);
        if (c.valid)
            EXPECT_EQ(sockets::formatAddress(address), c.text);
        else
            EXPECT_EQ(address, 0xDEADBEEF) << "a refused text leaves the address alone";
    }
    std::uint32_t address = 0;
    EXPECT_FALSE(sockets::parseAddress(nullptr, address));
    ASSERT_TRUE(sockets::parseAddress("192.168.7.1", address));
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 1);
}

TEST(Sockets, TheServicesDatabaseAnswersBothWays)
{
    sockets::Service byName;
    if (!sockets::serviceByName("http", byName))
        GTEST_SKIP() << "this system's services database has no http";
    EXPECT_EQ(byName.name, "http");
    EXPECT_EQ(byName.port, 80);
    sockets::Service byPort;
    ASSERT_TRUE(sockets::serviceByPort(80, byPort));
    EXPECT_EQ(byPort.name, "http");
    EXPECT_EQ(byPort.port, 80);
    EXPECT_FALSE(sockets::serviceByName("nosuchservice-xyz", byName));
}

TEST(Sockets, BindToTakesOneLocalAddressAndRefusesAForeignOne)
{
    Owned listener(sockets::openTcpSocket());
    ASSERT_TRUE(sockets::bindTo(listener.get(), Endpoint{loopback(), 0}))
        << sockets::errorText(errno);
    ASSERT_TRUE(sockets::listenOn(listener.get(), 4));
    Endpoint bound;
    ASSERT_TRUE(sockets::localEndpoint(listener.get(), bound));
    EXPECT_EQ(sockets::formatAddress(bound.address), "127.0.0.1");
    ASSERT_NE(bound.port, 0);

    // A connection leaves from the address its socket was bound to.
    Owned client(sockets::openTcpSocket());
    ASSERT_TRUE(sockets::bindTo(client.get(), Endpoint{loopback(), 0}));
    ASSERT_EQ(connectTo(client.get(), bound.port), 0);
    Endpoint peer;
    Owned server(acceptWaiting(listener.get(), peer));
    ASSERT_NE(server.get(), kNoSocket);
    Endpoint clientSide;
    ASSERT_TRUE(sockets::localEndpoint(client.get(), clientSide));
    EXPECT_EQ(peer.port, clientSide.port);

    // 192.0.2.0/24 is reserved for documentation: never this machine's.
    std::uint32_t foreign = 0;
    ASSERT_TRUE(sockets::parseAddress("192.0.2.1", foreign));
    Owned stranger(sockets::openTcpSocket());
    errno = 0;
    EXPECT_FALSE(sockets::bindTo(stranger.get(), Endpoint{foreign, 0}));
    EXPECT_EQ(errno, EADDRNOTAVAIL) << sockets::errorText(errno);
}

// --- Waiting for several sockets --------------------------------------------------

TEST(WaitForAny, SaysWhichSocketsAreReady)
{
    std::uint16_t quietPort = 0;
    std::uint16_t busyPort = 0;
    Owned quiet(listenAnywhere(quietPort));
    Owned busy(listenAnywhere(busyPort));
    ASSERT_NE(quiet.get(), kNoSocket);
    ASSERT_NE(busy.get(), kNoSocket);
    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), busyPort), 0);

    // A connected socket is writable at once; a listener with a connection
    // waiting is readable; a quiet listener and an empty place are neither.
    std::vector<sockets::Watch> watches = {
        {quiet.get(), Readiness::readable, true},
        {kNoSocket, Readiness::readable, true},
        {busy.get(), Readiness::readable, false},
        {client.get(), Readiness::writable, false},
    };
    // The two may become ready one after the other.
    bool both = false;
    for (int round = 0; round < 2 && !both; ++round)
    {
        ASSERT_EQ(sockets::waitForAny(watches, kPatienceMs, nullptr), WaitResult::ready);
        both = watches[2].ready && watches[3].ready;
    }
    EXPECT_TRUE(both);
    EXPECT_FALSE(watches[0].ready);
    EXPECT_FALSE(watches[1].ready);

    std::vector<sockets::Watch> onlyQuiet = {{quiet.get(), Readiness::readable, true}};
    EXPECT_EQ(sockets::waitForAny(onlyQuiet, 20, nullptr), WaitResult::timedOut);
    EXPECT_FALSE(onlyQuiet[0].ready) << "a wait that ends otherwise leaves nothing ready";
}

TEST(WaitForAny, ReadinessOfEachSocketCounts)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), port), 0);
    Endpoint peer;
    Owned server(acceptWaiting(listener.get(), peer));
    ASSERT_NE(server.get(), kNoSocket);

    // Nothing to read yet on either end; then data for the server only.
    std::vector<sockets::Watch> watches = {
        {client.get(), Readiness::readable, false},
        {server.get(), Readiness::readable, false},
    };
    EXPECT_EQ(sockets::waitForAny(watches, 20, nullptr), WaitResult::timedOut);
    ASSERT_EQ(sockets::sendSome(client.get(), "x", 1), 1);
    ASSERT_EQ(sockets::waitForAny(watches, kPatienceMs, nullptr), WaitResult::ready);
    EXPECT_FALSE(watches[0].ready);
    EXPECT_TRUE(watches[1].ready);
}

TEST(WaitForAny, MoreThanTheLimitFailsAtOnceAndAWakeupEndsIt)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    std::vector<sockets::Watch> tooMany(sockets::kMaxWatches + 1,
                                        {listener.get(), Readiness::readable, true});
    errno = 0;
    EXPECT_EQ(sockets::waitForAny(tooMany, -1, nullptr), WaitResult::failed);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(tooMany[0].ready);

    std::vector<sockets::Watch> all(sockets::kMaxWatches,
                                    {listener.get(), Readiness::readable, false});
    sockets::Wakeup wakeup;
    std::thread trigger(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            wakeup.trigger();
        });
    EXPECT_EQ(sockets::waitForAny(all, -1, &wakeup), WaitResult::woken);
    trigger.join();
}

// --- Wake-up ----------------------------------------------------------------------

TEST(Wakeup, ATriggerFromAnotherThreadEndsAWaitWithoutLimit)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port)); // nobody ever connects
    ASSERT_NE(listener.get(), kNoSocket);
    sockets::Wakeup wakeup;
    std::thread trigger(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            wakeup.trigger();
        });
    EXPECT_EQ(sockets::waitFor(listener.get(), Readiness::readable, -1, &wakeup),
              WaitResult::woken);
    trigger.join();
}

TEST(Wakeup, WinsOverAReadySocketAndIsGoneAfterReset)
{
    std::uint16_t port = 0;
    Owned listener(listenAnywhere(port));
    ASSERT_NE(listener.get(), kNoSocket);
    Owned client(sockets::openTcpSocket());
    ASSERT_EQ(connectTo(client.get(), port), 0); // the listener is readable now
    sockets::Wakeup wakeup;
    for (int round = 0; round < 2; ++round)
    {
        wakeup.trigger();
        wakeup.trigger();
        EXPECT_EQ(sockets::waitFor(listener.get(), Readiness::readable, kPatienceMs, &wakeup),
                  WaitResult::woken);
        wakeup.reset();
        EXPECT_FALSE(wakeup.triggered());
        EXPECT_EQ(sockets::waitFor(listener.get(), Readiness::readable, kPatienceMs, &wakeup),
                  WaitResult::ready);
        // A pause (no socket) that a left-over wake-up would cut short.
        EXPECT_EQ(sockets::waitFor(kNoSocket, Readiness::readable, 20, &wakeup),
                  WaitResult::timedOut);
    }
}

} // namespace

namespace
{

// Tying a socket to an interface: against the running kernel (socket(7),
// SO_BINDTODEVICE; net/core/sock.c sock_bindtoindex_locked: since Linux 5.7
// a process without CAP_NET_RAW may tie a socket that is not tied yet, and
// only changing an existing tie needs the capability). Loopback is the one
// interface every namespace has.
#ifndef _WIN32
TEST(SocketsBindToDevice, TiesOnceWithoutPrivilegeAndNamesAnUnknownInterface)
{
    SocketHandle s = sockets::openTcpSocket();
    ASSERT_NE(s, kNoSocket);
    errno = 0;
    EXPECT_FALSE(sockets::bindToDevice(s, "tavnosuchif0"));
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(sockets::bindToDevice(s, ""));
    EXPECT_TRUE(sockets::bindToDevice(s, "lo")) << std::strerror(errno);
    sockets::closeSocket(s, Shutdown::both);

    if (::geteuid() != 0)
        GTEST_SKIP() << "the unprivileged case needs root to become another user";
    // The child becomes a user without capabilities and reports in its exit
    // status: 0 tied, 1 refused, 2 set-up failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const SocketHandle u = sockets::openTcpSocket();
        if (u == kNoSocket)
            ::_exit(2);
        ::_exit(sockets::bindToDevice(u, "lo") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a user without capabilities could not tie a socket";
}
#else
TEST(SocketsBindToDevice, NotOfferedOnWindows)
{
    SocketHandle s = sockets::openTcpSocket();
    ASSERT_NE(s, kNoSocket);
    EXPECT_FALSE(sockets::bindToDevice(s, "lo"));
    EXPECT_EQ(errno, ENOSYS);
    sockets::closeSocket(s, Shutdown::both);
}
#endif

} // namespace
