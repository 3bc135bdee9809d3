#pragma once

// Helpers for the socket toolkit's tests: a recorder for the diagnostic sink
// and the send observer, free loopback ports, socat as an independent peer
// (started with fixed arguments as a Process, so stopped by its PID), and a
// look at the kernel's socket table to know when someone listens.
//
// Every address used here is on loopback.

#include "net/NetToolkit.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tav::testing
{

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
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        ::close(s);
    return port;
}

// Whether some socket is in LISTEN state on `port` (any local address).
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

#ifndef TAV_SOCAT
#define TAV_SOCAT ""
#endif

inline bool haveSocat()
{
    return TAV_SOCAT[0] != '\0' && ::access(TAV_SOCAT, X_OK) == 0;
}

// socat accepting one connection on 127.0.0.1 and writing what arrives into
// `file`; it ends when the peer closes.
struct SocatSink
{
    std::uint16_t port = 0;
    std::unique_ptr<Process> child;

    explicit SocatSink(const std::string& file)
    {
        for (int attempt = 0; attempt < 5 && !child; ++attempt)
        {
            port = freePort();
            auto c = std::make_unique<Process>(std::vector<std::string>{
                TAV_SOCAT, "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                "OPEN:" + file + ",creat,trunc,wronly"});
            if (!c->started())
                return;
            // Lost the port to someone else when socat ends before it listens.
            if (eventually([&] { return listening(port) || c->exited(); }) && !c->exited())
                child = std::move(c);
        }
    }
};

// socat connecting to 127.0.0.1:port (from `source` when given), sending the
// contents of `file`, then closing.
inline std::unique_ptr<Process> socatSend(const std::string& file, std::uint16_t port,
                                          const std::string& source = "")
{
    std::string address = "TCP:127.0.0.1:" + std::to_string(port);
    if (!source.empty())
        address += ",bind=" + source;
    return std::make_unique<Process>(
        std::vector<std::string>{TAV_SOCAT, "-u", "OPEN:" + file + ",rdonly", address});
}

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
    TestSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit TestSocket(int fd) : fd_(fd) {}
    ~TestSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    int fd() const { return fd_; }

    // Binds 127.0.0.1 on a port of the kernel's choice and listens.
    std::uint16_t listenOnLoopback(int backlog)
    {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
        ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
