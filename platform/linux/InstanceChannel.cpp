// The single-instance rule on Linux abstract Unix sockets (see the header for
// why abstract names, why a sequence of them and why the network namespace
// is an acceptable scope).
//
// The hand-over is one connection that carries a 4-byte little-endian length,
// that many bytes of command line, and then the sender's close. The sender
// never waits for an answer: a connection to a listening socket completes
// in the kernel (it waits in the listen backlog with its bytes queued) before
// the running instance accepts it, which is what lets a second start end
// while the first one is still starting. The receiver reads only what is
// ready, from non-blocking sockets behind one epoll descriptor, so its
// message thread never waits on a peer; a timerfd in the same set wakes it
// for the deadline of a peer that stays silent.

#include "platform/InstanceChannel.h"

#include "base/ErrorText.h"
#include "platform/linux/WinsysFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tav::platform
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 4;
// A name that is bound but not listening is, for our own user, a start
// between bind() and listen(): microseconds. A start pauses for such names
// (or a full backlog) at most this often in all, then treats them like
// names another user holds, so names bound by another user cost it no more
// than this.
constexpr int kBusyPauses = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr int kSendTimeoutMs = 2000;
// Bounds one service() call; what is left keeps pollFd() readable.
constexpr int kMaxEventsPerService = 32;
constexpr int kMaxAcceptsPerService = 64;
constexpr std::size_t kReadChunk = 4096;

// The address of an abstract name: a leading NUL byte, then the name, and a
// length that ends exactly there (abstract names are not NUL-terminated).
bool abstractAddress(const std::string& name, sockaddr_un& addr, socklen_t& length)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

UniqueFd streamSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool sameUser(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           length == sizeof cred && cred.uid == ::getuid();
}

enum class Listen
{
    listening,
    taken, // the name is bound by some socket
    error
};

Listen listenOn(const std::string& name, UniqueFd& out, std::string& error)
{
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!abstractAddress(name, addr, length))
    {
        error = "socket name too long: " + name;
        return Listen::error;
    }
    UniqueFd fd = streamSocket();
    if (!fd.valid())
    {
        error = errnoText("socket");
        return Listen::error;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0)
    {
        if (errno == EADDRINUSE)
            return Listen::taken;
        error = errnoText("cannot bind @" + name);
        return Listen::error;
    }
    // A full backlog makes later starts retry and then skip the name, so take
    // the largest the system allows: hand-overs pile up there while this
    // instance is still starting.
    if (::listen(fd.get(), SOMAXCONN) != 0)
    {
        error = errnoText("cannot listen on @" + name);
        return Listen::error;
    }
    out = std::move(fd);
    return Listen::listening;
}

enum class Probe
{
    ours,    // a listener of our uid; the connection is handed back
    foreign, // a listener of another uid
    nobody,  // no listener (unbound, or bound and not listening)
    busy     // a listener whose backlog is full, or an unexpected error
};

Probe probe(const std::string& name, UniqueFd& connection)
{
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!abstractAddress(name, addr, length))
        return Probe::busy;
    UniqueFd fd = streamSocket();
    if (!fd.valid())
        return Probe::busy;
    // Unix stream connects never go "in progress": they complete at once or
    // fail, and a non-blocking one fails with EAGAIN on a full backlog
    // instead of waiting for the listener (unix(7)).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        return errno == ECONNREFUSED ? Probe::nobody : Probe::busy;
    // On the connecting side SO_PEERCRED names whoever called listen().
    if (!sameUser(fd.get()))
        return Probe::foreign;
    connection = std::move(fd);
    return Probe::ours;
}

bool sendAll(int fd, const std::string& bytes)
{
    const auto end = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            return false;
        // Only a hand-over larger than the socket buffer gets here.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) < 0)
            return false;
    }
    return true;
}

bool handOver(int fd, const std::string& commandLine, std::size_t maxMessage)
{
    const std::string text = commandLine.substr(0, maxMessage);
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string message(kHeaderSize, '\0');
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        message[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    message += text;
    return sendAll(fd, message);
}

// The command line of a finished hand-over, or false when the bytes are not
// exactly one header and the length it announces.
bool parseHandOver(const std::string& bytes, std::size_t maxMessage, std::string& commandLine)
{
    if (bytes.size() < kHeaderSize)
        return false;
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    if (size > maxMessage || bytes.size() != kHeaderSize + size)
        return false;
    commandLine = bytes.substr(kHeaderSize);
    return true;
}

} // namespace

// The running instance's side: the listening socket, the peers it accepted
// and has not finished with, and the epoll and timer descriptors that make
// all of it one pollable descriptor. Owns every descriptor it holds.
class InstanceChannel::Receiver
{
public:
    Receiver(UniqueFd listener, const Limits& limits)
        : listener_(std::move(listener)), limits_(limits)
    {
    }

    bool open(std::string& error)
    {
        epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!epoll_.valid() || !timer_.valid())
        {
            error = errnoText("cannot create the hand-over poll set");
            return false;
        }
        if (!watch(listener_.get()) || !watch(timer_.get()))
        {
            error = errnoText("cannot watch the hand-over socket");
            return false;
        }
        return true;
    }

    int pollFd() const { return epoll_.get(); }

    std::vector<std::string> service()
    {
        std::vector<std::string> done;
        epoll_event events[kMaxEventsPerService];
        const int n = ::epoll_wait(epoll_.get(), events, kMaxEventsPerService, 0);
        for (int i = 0; i < n; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == listener_.get())
                acceptPending(done);
            else if (fd == timer_.get())
                clearTimer();
            else
                readPeer(fd, done);
        }
        dropOverdue();
        armTimer();
        return done;
    }

private:
    struct Peer
    {
        UniqueFd fd;
        std::string bytes;
        Clock::time_point deadline;
    };

    bool watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void acceptPending(std::vector<std::string>& done)
    {
        for (int i = 0; i < kMaxAcceptsPerService; ++i)
        {
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd.valid())
                return; // EAGAIN: nothing left; anything else: try on the next call
            // The credentials are those of the process that connected, taken
            // by the kernel at connect() time; another user's peer is closed
            // unread.
            if (!sameUser(fd.get()))
                continue;
            if (peers_.size() >= limits_.maxPendingPeers)
                dropOldest();
            const int key = fd.get();
            if (!watch(key))
                continue;
            peers_[key] = Peer{std::move(fd),
                               {},
                               Clock::now() + std::chrono::milliseconds(limits_.peerDeadlineMs)};
            // A real hand-over is usually complete by now: finish it in this call.
            readPeer(key, done);
        }
    }

    void readPeer(int fd, std::vector<std::string>& done)
    {
        const auto it = peers_.find(fd);
        if (it == peers_.end())
            return;
        Peer& peer = it->second;
        const std::size_t limit = kHeaderSize + limits_.maxMessage;
        char chunk[kReadChunk];
        for (;;)
        {
            // One byte more than a valid hand-over may have tells "too much".
            const std::size_t want = std::min(sizeof chunk, limit + 1 - peer.bytes.size());
            const ssize_t n = ::recv(fd, chunk, want, 0);
            if (n > 0)
            {
                peer.bytes.append(chunk, static_cast<std::size_t>(n));
                if (peer.bytes.size() > limit)
                {
                    drop(fd);
                    return;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return; // the rest comes later, or the deadline drops it
            if (n == 0)
            {
                std::string commandLine;
                if (parseHandOver(peer.bytes, limits_.maxMessage, commandLine))
                    done.push_back(std::move(commandLine));
            }
            drop(fd);
            return;
        }
    }

    void drop(int fd)
    {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        peers_.erase(fd);
    }

    void dropOldest()
    {
        const auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                             [](const auto& a, const auto& b)
                                             { return a.second.deadline < b.second.deadline; });
        if (oldest != peers_.end())
            drop(oldest->first);
    }

    void dropOverdue()
    {
        const auto now = Clock::now();
        std::vector<int> overdue;
        for (const auto& [fd, peer] : peers_)
            if (peer.deadline <= now)
                overdue.push_back(fd);
        for (const int fd : overdue)
            drop(fd);
    }

    void clearTimer()
    {
        std::uint64_t expirations = 0;
        (void)!::read(timer_.get(), &expirations, sizeof expirations);
    }

    // Wakes the poll set at the earliest deadline of a waiting peer, or never.
    void armTimer()
    {
        itimerspec spec{};
        if (!peers_.empty())
        {
            auto earliest = Clock::time_point::max();
            for (const auto& entry : peers_)
                earliest = std::min(earliest, entry.second.deadline);
            // Never zero: that would disarm the timer instead of firing it.
            const auto wait =
                std::max<Clock::duration>(earliest - Clock::now(), std::chrono::milliseconds(1));
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
            spec.it_value.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
        }
        ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    }

    // Declared in the order the destructor must reverse: peers go before the
    // set that watches them.
    UniqueFd listener_;
    UniqueFd epoll_;
    UniqueFd timer_;
    Limits limits_;
    std::map<int, Peer> peers_;
};

std::string InstanceChannel::addressName(const std::string& appName, uid_t uid, int slot)
{
    return appName + "/uid-" + std::to_string(uid) + "/" + std::to_string(slot);
}

InstanceChannel::InstanceChannel(const std::string& appName, const std::string& commandLine)
    : InstanceChannel(appName, commandLine, Limits())
{
}

InstanceChannel::InstanceChannel(const std::string& appName, const std::string& commandLine,
                                 const Limits& limits)
    : limits_(limits)
{
    if (!walk(appName, commandLine))
        return;
    if (role_ == Role::first && yieldToAnotherInstance(appName, heldSlot_, commandLine))
    {
        receiver_.reset();
        role_ = Role::second;
    }
}

InstanceChannel::~InstanceChannel() = default;

int InstanceChannel::pollFd() const
{
    return receiver_ != nullptr ? receiver_->pollFd() : -1;
}

std::vector<std::string> InstanceChannel::service()
{
    return receiver_ != nullptr ? receiver_->service() : std::vector<std::string>{};
}

bool InstanceChannel::walk(const std::string& appName, const std::string& commandLine)
{
    const uid_t uid = ::getuid();
    int pausesLeft = kBusyPauses;
    for (int slot = 0; slot < kSlots; ++slot)
    {
        const std::string name = addressName(appName, uid, slot);
        for (;;)
        {
            UniqueFd listener;
            const Listen listened = listenOn(name, listener, error_);
            if (listened == Listen::error)
                return false;
            if (listened == Listen::listening)
            {
                receiver_ = std::make_unique<Receiver>(std::move(listener), limits_);
                if (!receiver_->open(error_))
                {
                    receiver_.reset();
                    return false;
                }
                heldSlot_ = slot;
                role_ = Role::first;
                return true;
            }
            UniqueFd connection;
            const Probe found = probe(name, connection);
            if (found == Probe::ours && handOver(connection.get(), commandLine, limits_.maxMessage))
            {
                role_ = Role::second;
                return true;
            }
            if (found == Probe::foreign || pausesLeft == 0)
                break;
            // Bound but not listening yet, a full backlog, or an instance
            // that died while we wrote to it: look again shortly.
            --pausesLeft;
            std::this_thread::sleep_for(kBusyPause);
        }
    }
    // Read by the user who started the program, after "cannot start: ".
    error_ = "another user of this computer is holding every name (all " + std::to_string(kSlots) +
             ") through which this program finds its own open window, so it cannot tell whether "
             "it is already open for you. Ask that user or the administrator to end the program "
             "that holds them (\"ss -xlp | grep @" +
             appName + "/uid-" + std::to_string(uid) + "/\" shows it), then start it again";
    return false;
}

bool InstanceChannel::yieldToAnotherInstance(const std::string& appName, int heldSlot,
                                             const std::string& commandLine)
{
    // Of two instances of one user that listen at the same time, at least the
    // later one to get here sees the other, because each looks only after it
    // listens itself; so they can never both stay.
    const uid_t uid = ::getuid();
    for (int slot = 0; slot < kSlots; ++slot)
    {
        if (slot == heldSlot)
            continue;
        UniqueFd connection;
        if (probe(addressName(appName, uid, slot), connection) == Probe::ours &&
            handOver(connection.get(), commandLine, limits_.maxMessage))
            return true;
    }
    return false;
}

} // namespace tav::platform
