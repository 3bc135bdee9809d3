#include "hidbus/linux/Bus.h"

#include "base/ErrorText.h"
#include "base/HexDigit.h"
#include "base/TextLines.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tav::platform::hid::emubus
{

namespace
{

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Fills addr for socketPath. When the path does not fit sun_path, its
// directory is opened and the address goes through /proc/self/fd; dirFd then
// holds that directory until the caller has used the address.
bool socketAddress(const std::string& socketPath, sockaddr_un& addr, socklen_t& length, Fd& dirFd,
                   std::string* error)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string target = socketPath;
    if (target.size() >= sizeof addr.sun_path)
    {
        const auto slash = socketPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : socketPath.substr(0, slash);
        const std::string base =
            slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
        dirFd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dirFd.valid())
        {
            setError(error, errnoText("open " + dir));
            return false;
        }
        target = "/proc/self/fd/" + std::to_string(dirFd.get()) + "/" + base;
        if (target.size() >= sizeof addr.sun_path)
        {
            setError(error, "socket name too long: " + base);
            return false;
        }
    }
    std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return true;
}

} // namespace

namespace
{

// connect(), retried when interrupted.
int connectTo(int s, const sockaddr_un& addr, socklen_t length)
{
    int rc;
    do
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), length);
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

Fd connectSocket(const std::string& socketPath, int timeoutMs, std::string* error,
                 int* connectErrno)
{
    if (connectErrno)
        *connectErrno = 0;
    sockaddr_un addr;
    socklen_t length = 0;
    Fd dirFd;
    if (!socketAddress(socketPath, addr, length, dirFd, error))
        return Fd();
    // Tried without waiting first: a listener with room in its backlog takes
    // the connection at once, and a device is opened for every report
    // written, so the time-out below is only set up when it is needed.
    Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid())
    {
        setError(error, errnoText("socket"));
        return Fd();
    }
    int rc = connectTo(s.get(), addr, length);
    if (rc < 0 && errno == EAGAIN && timeoutMs > 0)
    {
        // The backlog is full. A blocking connect() on a Unix socket waits
        // for room, bounded by the send time-out (socket(7)); every send
        // after it uses MSG_DONTWAIT and waits by poll(), so the time-out
        // needs no resetting.
        s.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (!s.valid() || ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
        {
            setError(error, errnoText("socket with a send time-out"));
            return Fd();
        }
        rc = connectTo(s.get(), addr, length);
        if (rc == 0 && ::fcntl(s.get(), F_SETFL, O_NONBLOCK) < 0)
        {
            setError(error, errnoText("fcntl O_NONBLOCK"));
            return Fd();
        }
    }
    if (rc < 0)
    {
        if (connectErrno)
            *connectErrno = errno;
        setError(error, errnoText("connect " + socketPath));
        return Fd();
    }
    return s;
}

Fd listenSocket(const std::string& socketPath, std::string* error)
{
    sockaddr_un addr;
    socklen_t length = 0;
    Fd dirFd;
    if (!socketAddress(socketPath, addr, length, dirFd, error))
        return Fd();
    Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid())
    {
        setError(error, errnoText("socket"));
        return Fd();
    }
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), length) < 0)
    {
        setError(error, errnoText("bind " + socketPath));
        return Fd();
    }
    if (::listen(s.get(), SOMAXCONN) < 0)
    {
        setError(error, errnoText("listen"));
        return Fd();
    }
    return s;
}

bool sendMessage(int fd, const void* data, std::size_t size, int timeoutMs, std::string* error)
{
    const iovec message{const_cast<void*>(data), size};
    return sendMessages(fd, &message, 1, timeoutMs, error);
}

bool sendMessages(int fd, const iovec* messages, std::size_t count, int timeoutMs,
                  std::string* error)
{
    // The most a caller hands over at once: an open request and a report.
    constexpr std::size_t kBatch = 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count > 0)
    {
        mmsghdr batch[kBatch] = {};
        const std::size_t n = std::min(count, kBatch);
        for (std::size_t i = 0; i < n; ++i)
        {
            batch[i].msg_hdr.msg_iov = const_cast<iovec*>(&messages[i]);
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            ::sendmmsg(fd, batch, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
        {
            messages += sent;
            count -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            setError(error, errnoText("send"));
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int left = remainingMs(deadline);
        if (left == 0)
        {
            setError(error, "send: timed out");
            return false;
        }
        if (::poll(&p, 1, left) < 0 && errno != EINTR)
        {
            setError(error, errnoText("poll"));
            return false;
        }
    }
    return true;
}

long receiveMessage(int fd, void* buffer, std::size_t size, int timeoutMs, std::string* error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (rc < 0)
        {
            if (errno == EINTR)
                continue;
            setError(error, errnoText("poll"));
            return -1;
        }
        if (rc == 0)
        {
            setError(error, "timed out");
            return -2;
        }
        const ssize_t n = ::recv(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        if (errno == ECONNRESET)
        {
            // A peer that closes while messages of ours are still unread on
            // its side leaves a pending reset, and a datagram-style receive
            // reports a pending error before what is queued
            // (__skb_try_recv_datagram in net/core/datagram.c). The report
            // clears the error: what the peer sent before it closed comes
            // with the next receive.
            const ssize_t queued = ::recv(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
            return queued > 0 ? static_cast<long>(queued) : 0;
        }
        setError(error, errnoText("recv"));
        return -1;
    }
}

Fd openEntryDirectory(const std::string& entryPath, std::string* error)
{
    // O_NOFOLLOW | O_DIRECTORY: a symbolic link fails (ELOOP or ENOTDIR)
    // whatever it points to.
    Fd entry(::open(entryPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid())
        setError(error, errnoText("open " + entryPath));
    return entry;
}

Fd openMetadataFile(int entryDirectory, const std::string& entryPath, std::string* error)
{
    const std::string file = entryPath + "/" + kMetadataFile;
    Fd f(::openat(entryDirectory, kMetadataFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid())
    {
        setError(error, errnoText("open " + file));
        return Fd();
    }
    struct stat st;
    if (::fstat(f.get(), &st) < 0)
    {
        setError(error, errnoText("stat " + file));
        return Fd();
    }
    if (!S_ISREG(st.st_mode))
    {
        setError(error, file + ": not a regular file");
        return Fd();
    }
    return f;
}

bool isSocketIn(int entryDirectory, const std::string& entryPath, std::string* error)
{
    struct stat st;
    if (::fstatat(entryDirectory, kSocketFile, &st, AT_SYMLINK_NOFOLLOW) < 0)
    {
        setError(error, errnoText("stat " + entryPath + "/" + kSocketFile));
        return false;
    }
    if (!S_ISSOCK(st.st_mode))
    {
        setError(error, entryPath + "/" + kSocketFile + ": not a socket");
        return false;
    }
    return true;
}

EntryState readEntry(const std::string& busDirectory, const std::string& name, DeviceEntry& out,
                     std::string* error)
{
    const std::string entryPath = busDirectory + "/" + name;
    const std::string file = entryPath + "/" + kMetadataFile;
    const Fd entry = openEntryDirectory(entryPath, error);
    if (!entry.valid())
        return EntryState::invalid;
    const Fd f = openMetadataFile(entry.get(), entryPath, error);
    if (!f.valid())
        return EntryState::invalid;
    if (::flock(f.get(), LOCK_SH | LOCK_NB) == 0)
        return EntryState::stale; // closing f drops the shared lock again
    if (errno != EWOULDBLOCK)
    {
        setError(error, errnoText("flock " + file));
        return EntryState::invalid;
    }
    if (!isSocketIn(entry.get(), entryPath, error))
        return EntryState::invalid;
    std::string text;
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read(f.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            setError(error, errnoText("read " + file));
            return EntryState::invalid;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kMaxMetadataSize)
        {
            setError(error, file + ": too long");
            return EntryState::invalid;
        }
    }
    return parseMetadata(text, out, error) ? EntryState::live : EntryState::invalid;
}

} // namespace tav::platform::hid::emubus
