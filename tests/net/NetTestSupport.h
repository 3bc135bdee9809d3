#pragma once

// Helpers for the socket toolkit's tests: a recorder for the diagnostic sink
// and the send observer, free loopback ports, socat as an independent peer
// (started with fixed arguments as a Process, so stopped by its PID), and a
// look at the kernel's socket table to know when someone listens.
//
// Every address used here is on loopback.

#include "net/NetToolkit.h"
#include "tools/common/Eventually.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
// Winsock 2 before windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#else
#include "tools/common/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tav::testing
{

// --- The test's own sockets, beside the layer under test ----------------------
// Plain system calls, so that a fault of the socket layer cannot hide itself
// by being on both ends. Windows sockets are handed around as ints, as the
// layer does.

#ifdef _WIN32
inline bool socketsStarted()
{
    static const bool started = []
    {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

inline int rawSocket(bool nonBlocking = false)
{
    if (!socketsStarted())
        return -1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long on = nonBlocking ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
}

inline void rawClose(int s)
{
    ::closesocket(static_cast<SOCKET>(s));
}

inline int rawAccept(int listener)
{
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Whether a child process would inherit the socket.
inline bool inheritable(int s)
{
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s)), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

inline bool isOpen(int s)
{
    int type = 0;
    int length = sizeof type;
    return ::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                        &length) == 0;
}

// 1 when `s` is ready for `events` (POLLIN, POLLOUT) within timeoutMs, 0 when
// not, -1 on error.
inline int pollOne(int s, short events, int timeoutMs)
{
    WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
    return ::WSAPoll(&p, 1, timeoutMs);
}
#else
inline int rawSocket(bool nonBlocking = false)
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

inline void rawClose(int s)
{
    ::close(s);
}

inline int rawAccept(int listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Whether a program started later would inherit the socket.
inline bool inheritable(int s)
{
    return (::fcntl(s, F_GETFD) & FD_CLOEXEC) == 0;
}

inline bool isOpen(int s)
{
    return ::fcntl(s, F_GETFD) != -1;
}

inline int pollOne(int s, short events, int timeoutMs)
{
    pollfd p{s, events, 0};
    return ::poll(&p, 1, timeoutMs);
}
#endif

// Sends all of `text` at once (a blocking socket); a gone peer is a failure,
// never a signal.
inline bool sendText(int s, const std::string& text)
{
#ifdef _WIN32
    const int n = ::send(static_cast<SOCKET>(s), text.data(), static_cast<int>(text.size()), 0);
#else
    const ssize_t n = ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
#endif
    return n >= 0 && static_cast<std::size_t>(n) == text.size();
}

// setsockopt with the value type Windows and POSIX both take.
template <typename T> void setOption(int s, int level, int name, const T& value)
{
#ifdef _WIN32
    ::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&value),
                 sizeof value);
#else
    ::setsockopt(s, level, name, &value, sizeof value);
#endif
}

inline std::uint32_t loopback(std::uint8_t last = 1)
{
    return htonl((127u << 24) | last);
}

// Collects what the toolkit reports, from any thread.
class Recorder final
{
public:
    static Recorder& instance()
    {
        static Recorder recorder;
        return recorder;
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        texts_.clear();
        steps_.clear();
    }
    std::vector<std::string> texts() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::vector<net::SendStep> steps() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

    static void sink(const net::Diagnostic& d)
    {
        Recorder& r = instance();
        const std::lock_guard<std::mutex> lock(r.mutex_);
        r.texts_.emplace_back(d.text);
    }
    static void observer(const net::SendStep& step)
    {
        Recorder& r = instance();
        const std::lock_guard<std::mutex> lock(r.mutex_);
        r.steps_.push_back(step);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<net::SendStep> steps_;
};

// A loopback port nobody uses right now: the kernel picks it for a socket
// that is closed again. Someone may take it before we do; callers that start
// a listener on it retry with another one.
inline std::uint16_t freePort()
{
    const int s = rawSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        rawClose(s);
    return port;
}

// Whether some socket is in LISTEN state on `port` (any local address).
#ifdef _WIN32
inline bool listening(std::uint16_t port)
{
    ULONG size = 0;
    std::vector<unsigned char> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        buffer.resize(size > 0 ? size : sizeof(MIB_TCPTABLE));
        size = static_cast<ULONG>(buffer.size());
        rc = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
    }
    if (rc != NO_ERROR)
        return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwState == MIB_TCP_STATE_LISTEN &&
            ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
            return true;
    return false;
}
#else
inline bool listening(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line))
    {
        char local[64] = "";
        char remote[64] = "";
        unsigned state = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3)
            continue;
        const std::string text = local;
        const auto colon = text.find(':');
        if (colon != std::string::npos && state == 0x0A &&
            std::strtoul(text.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}
#endif

#ifndef TAV_SOCAT
#define TAV_SOCAT ""
#endif

#ifdef _WIN32
// socat is a Linux program: the exchanges against it skip on Windows. What
// stands in for it here only lets those tests compile; nothing starts.
inline bool haveSocat()
{
    return false;
}

struct NoSocat
{
    bool waitExit() { return false; }
    int exitCode() const { return -1; }
};

struct SocatSink
{
    std::uint16_t port = 0;
    std::unique_ptr<NoSocat> child;
    explicit SocatSink(const std::string&) {}
};

inline std::unique_ptr<NoSocat> socatSend(const std::string&, std::uint16_t,
                                          const std::string& = "")
{
    return nullptr;
}
#else
inline bool haveSocat()
{
    return TAV_SOCAT[0] != '\0' && ::access(TAV_SOCAT, X_OK) == 0;
}

// socat accepting one connection on 127.0.0.1 and writing what arrives into
// `file`; it ends when the peer closes.
struct SocatSink
{
    std::uint16_t port = 0;
    std::unique_ptr<tav::tools::Process> child;

    explicit SocatSink(const std::string& file)
    {
        for (int attempt = 0; attempt < 5 && !child; ++attempt)
        {
            port = freePort();
            auto c = std::make_unique<tav::tools::Process>(std::vector<std::string>{
                TAV_SOCAT, "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                "OPEN:" + file + ",creat,trunc,wronly"});
            if (!c->started())
                return;
            // Lost the port to someone else when socat ends before it listens.
            if (tav::tools::eventually([&] { return listening(port) || c->exited(); }) &&
                !c->exited())
                child = std::move(c);
        }
    }
};

// socat connecting to 127.0.0.1:port (from `source` when given), sending the
// contents of `file`, then closing.
inline std::unique_ptr<tav::tools::Process> socatSend(const std::string& file, std::uint16_t port,
                                                      const std::string& source = "")
{
    std::string address = "TCP:127.0.0.1:" + std::to_string(port);
    if (!source.empty())
        address += ",bind=" + source;
    return std::make_unique<tav::tools::Process>(
        std::vector<std::string>{TAV_SOCAT, "-u", "OPEN:" + file + ",rdonly", address});
}
#endif

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A plain loopback socket of the test's own, closed with the object.
class TestSocket final
{
public:
    TestSocket() : fd_(rawSocket()) {}
    explicit TestSocket(int fd) : fd_(fd) {}
    ~TestSocket()
    {
        if (fd_ >= 0)
            rawClose(fd_);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    int fd() const { return fd_; }
    // Hands the socket over: the caller closes it (rawClose).
    void release() { fd_ = -1; }

    // Binds 127.0.0.1 on a port of the kernel's choice and listens.
    std::uint16_t listenOnLoopback(int backlog)
    {
#ifndef _WIN32
        // Windows takes a port back at once anyway; its SO_REUSEADDR would
        // let others bind beside the listener.
        setOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

    // Starts a connect to 127.0.0.1:port without waiting for it.
    void startConnect(std::uint16_t port)
    {
        rawClose(fd_);
        fd_ = rawSocket(true);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = loopback();
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    bool connectTo(std::uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = loopback();
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

private:
    int fd_;
};

} // namespace tav::testing
