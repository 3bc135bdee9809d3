#include "InstanceChannel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tav::platform
{
namespace
{

// A command line longer than this is not a command line anyone typed.
constexpr std::uint32_t kMaxMessage = 64 * 1024;
constexpr char kAck = 'K';

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool privateDirectory(const std::string& path, bool& exists)
{
    struct stat st
    {
    };
    exists = ::lstat(path.c_str(), &st) == 0;
    return exists && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int r;
    do
    {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & events) != 0;
}

// Reads exactly `size` bytes within `timeoutMs` in total.
bool readAll(int fd, char* out, std::size_t size, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t got = 0;
    while (got < size)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left)))
            return false;
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

InstanceChannel::InstanceChannel(const std::string& appName, const std::string& commandLine,
                                 int handOverTimeoutMs)
{
    if (!prepareDirectory(appName))
        return;
    lockPath_ = dir_ + "/" + appName + ".lock";
    socketPath_ = dir_ + "/" + appName + ".sock";

    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0)
    {
        error_ = errnoText(("cannot open " + lockPath_).c_str());
        return;
    }

    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(handOverTimeoutMs);
    for (;;)
    {
        // Retry both sides in one loop: the running instance may be between
        // taking its lock and opening its socket, or may die while we wait,
        // in which case this process becomes the first.
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0)
        {
            if (becomeFirst())
                role_ = Role::first;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
        {
            error_ = errnoText(("cannot lock " + lockPath_).c_str());
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (handOver(commandLine, static_cast<int>(std::clamp<long long>(left, 1, 1000))))
        {
            role_ = Role::second;
            ::close(lockFd_);
            lockFd_ = -1;
            return;
        }
        if (std::chrono::steady_clock::now() >= end)
        {
            error_ = "another instance is running but did not answer";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

InstanceChannel::~InstanceChannel()
{
    if (listenFd_ >= 0)
    {
        ::close(listenFd_);
        // Only the lock holder may remove the socket: it is the one it made.
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

bool InstanceChannel::prepareDirectory(const std::string& appName)
{
    bool exists = false;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
    {
        if (privateDirectory(runtime, exists))
        {
            dir_ = runtime;
            return true;
        }
    }
    dir_ = "/tmp/" + appName + "-" + std::to_string(::getuid());
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error_ = errnoText(("cannot create " + dir_).c_str());
        return false;
    }
    if (!privateDirectory(dir_, exists))
    {
        error_ = dir_ + " is not a private directory of this user";
        return false;
    }
    return true;
}

bool InstanceChannel::becomeFirst()
{
    sockaddr_un addr{};
    if (!fillAddress(socketPath_, addr))
    {
        error_ = "socket path too long: " + socketPath_;
        return false;
    }
    // We hold the lock, so whatever socket file exists is a killed
    // instance's leftover.
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0)
    {
        error_ = errnoText("socket");
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0)
    {
        error_ = errnoText(("cannot listen on " + socketPath_).c_str());
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

bool InstanceChannel::handOver(const std::string& commandLine, int timeoutMs)
{
    sockaddr_un addr{};
    if (!fillAddress(socketPath_, addr))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok)
    {
        const std::string text = commandLine.substr(0, kMaxMessage);
        const auto size = static_cast<std::uint32_t>(text.size());
        const char header[4] = {
            static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
            static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
        char ack = 0;
        ok = writeAll(fd, header, sizeof header) && writeAll(fd, text.data(), text.size()) &&
             readAll(fd, &ack, 1, timeoutMs) && ack == kAck;
    }
    ::close(fd);
    return ok;
}

bool InstanceChannel::receive(std::string& commandLine, int timeoutMs)
{
    if (listenFd_ < 0)
        return false;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;

    bool ok = false;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The directory is already private; the peer check keeps that true even
    // if someone hands us a descriptor to the socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid())
    {
        unsigned char header[4];
        if (readAll(fd, reinterpret_cast<char*>(header), sizeof header, timeoutMs))
        {
            const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) |
                                       (static_cast<std::uint32_t>(header[3]) << 24);
            if (size <= kMaxMessage)
            {
                std::string text(size, '\0');
                if (readAll(fd, text.data(), size, timeoutMs))
                {
                    commandLine = std::move(text);
                    // The sender may already have given up; the hand-over
                    // still counts.
                    writeAll(fd, &kAck, 1);
                    ok = true;
                }
            }
        }
    }
    ::close(fd);
    return ok;
}

} // namespace tav::platform
