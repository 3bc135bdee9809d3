// The POSIX backend of Sockets.h: BSD sockets, poll() and an eventfd as the
// wake-up. Linux-only calls (eventfd, accept4, MSG_NOSIGNAL,
// getservbyname_r) stay here, behind the header.

#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tav::platform::sockets
{

static_assert(kHostNotFound == HOST_NOT_FOUND && kTryAgain == TRY_AGAIN &&
                  kNoRecovery == NO_RECOVERY && kNoData == NO_DATA,
              "lookup errors keep the numbers of h_errno");

namespace
{

// Without an eventfd a wait looks at the Wakeup's flag this often.
constexpr int kWakeupPollMs = 100;
// Room for one services entry and its aliases; the database's lines are short.
constexpr std::size_t kServiceScratch = 1024;

sockaddr_in toSockaddr(const Endpoint& endpoint)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(endpoint.port);
    sin.sin_addr.s_addr = endpoint.address;
    return sin;
}

Endpoint fromSockaddr(const sockaddr_in& sin)
{
    return Endpoint{sin.sin_addr.s_addr, ntohs(sin.sin_port)};
}

int shutdownHow(Shutdown how)
{
    switch (how)
    {
    case Shutdown::receive:
        return SHUT_RD;
    case Shutdown::send:
        return SHUT_WR;
    case Shutdown::both:
        break;
    }
    return SHUT_RDWR;
}

short pollEvents(Readiness what)
{
    return what == Readiness::readable ? POLLIN : POLLOUT;
}

// The resolver's failures in the terms of the host lookup error (h_errno).
int lookupError(int code)
{
    switch (code)
    {
    case EAI_NONAME:
        return kHostNotFound;
    case EAI_AGAIN:
        return kTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return kNoData;
    case EAI_SYSTEM:
        return errno != 0 ? errno : kNoRecovery;
    default:
        return kNoRecovery;
    }
}

void fillService(const servent& entry, Service& out)
{
    out.name = entry.s_name;
    out.port = ntohs(static_cast<std::uint16_t>(entry.s_port));
}

} // namespace

bool startUp()
{
    return true;
}

void cleanUp() {}

std::string errorText(int code)
{
    return std::strerror(code);
}

// --- Wake-up ------------------------------------------------------------------

Wakeup::Wakeup() : waitable_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup()
{
    if (waitable_ >= 0)
        ::close(static_cast<int>(waitable_));
}

void Wakeup::trigger()
{
    triggered_.store(true);
    if (waitable_ >= 0)
    {
        const std::uint64_t one = 1;
        // Only fails when the counter would overflow, and then it is readable anyway.
        [[maybe_unused]] const auto written =
            ::write(static_cast<int>(waitable_), &one, sizeof one);
    }
}

void Wakeup::reset()
{
    triggered_.store(false);
    if (waitable_ >= 0)
    {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto drained =
            ::read(static_cast<int>(waitable_), &value, sizeof value);
    }
}

// --- Waiting ----------------------------------------------------------------

namespace
{

// The wait of both calls below, over `count` watches, without allocating:
// the toolkit waits once per chunk of an image.
WaitResult waitForWatches(Watch* watches, std::size_t count, int timeoutMs, const Wakeup* wakeup)
{
    using Clock = std::chrono::steady_clock;
    for (std::size_t i = 0; i < count; ++i)
        watches[i].ready = false;
    if (count > kMaxWatches)
    {
        errno = EINVAL;
        return WaitResult::failed;
    }
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    const int wakeFd = wakeup ? static_cast<int>(wakeup->waitable()) : -1;
    // The wake-up first; poll() skips entries with a negative descriptor.
    pollfd fds[kMaxWatches + 1];
    fds[0] = {wakeFd, POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i)
        fds[i + 1] = {watches[i].socket, pollEvents(watches[i].what), 0};
    for (;;)
    {
        if (wakeup && wakeup->triggered())
            return WaitResult::woken;
        int slice = -1;
        if (limited)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return WaitResult::timedOut;
            slice = static_cast<int>(left.count());
        }
        if (wakeup && wakeFd < 0 && (slice < 0 || slice > kWakeupPollMs))
            slice = kWakeupPollMs;
        const int rc = ::poll(fds, count + 1, slice);
        if (rc < 0)
        {
            if (errno == EINTR)
                continue;
            return WaitResult::failed;
        }
        if (fds[0].revents != 0)
            return WaitResult::woken;
        bool any = false;
        for (std::size_t i = 0; i < count; ++i)
        {
            watches[i].ready = fds[i + 1].revents != 0;
            any = any || watches[i].ready;
        }
        if (any)
            return WaitResult::ready;
    }
}

} // namespace

WaitResult waitFor(SocketHandle socket, Readiness what, int timeoutMs, const Wakeup* wakeup)
{
    Watch one{socket, what, false};
    return waitForWatches(&one, 1, timeoutMs, wakeup);
}

WaitResult waitForAny(std::vector<Watch>& watches, int timeoutMs, const Wakeup* wakeup)
{
    return waitForWatches(watches.data(), watches.size(), timeoutMs, wakeup);
}

// --- Sockets ----------------------------------------------------------------

SocketHandle openTcpSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
}

void closeSocket(SocketHandle socket, Shutdown how)
{
    if (socket < 0)
        return;
    const int saved = errno;
    ::shutdown(socket, shutdownHow(how));
    ::close(socket);
    errno = saved;
}

bool enableAddressReuse(SocketHandle socket)
{
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

int startConnect(SocketHandle socket, const Endpoint& remote)
{
    const sockaddr_in sin = toSockaddr(remote);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0)
        return 0;
    return errno;
}

int connectResult(SocketHandle socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    errno = error;
    return error;
}

bool bindAny(SocketHandle socket, std::uint16_t port)
{
    const sockaddr_in sin = toSockaddr(Endpoint{htonl(INADDR_ANY), port});
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
}

bool bindTo(SocketHandle socket, const Endpoint& local)
{
    const sockaddr_in sin = toSockaddr(local);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
}

bool bindToDevice(SocketHandle socket, const char* interfaceName)
{
    if (interfaceName == nullptr || *interfaceName == '\0')
    {
        errno = ENODEV;
        return false;
    }
    const std::size_t length = std::strlen(interfaceName);
    return ::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, interfaceName,
                        static_cast<socklen_t>(length)) == 0;
}

bool listenOn(SocketHandle socket, int backlog)
{
    return ::listen(socket, backlog) == 0;
}

bool localEndpoint(SocketHandle socket, Endpoint& out)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
        return false;
    out = fromSockaddr(sin);
    return true;
}

SocketHandle acceptConnection(SocketHandle listener, Endpoint& peer)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&sin), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket >= 0)
        peer = fromSockaddr(sin);
    return socket;
}

long sendSome(SocketHandle socket, const void* data, std::size_t size)
{
    return ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long receiveSome(SocketHandle socket, void* buffer, std::size_t size)
{
    return ::recv(socket, buffer, size, MSG_DONTWAIT);
}

// --- Addresses and names ------------------------------------------------------

std::string formatAddress(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool parseAddress(const char* text, std::uint32_t& address)
{
    in_addr a{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1)
        return false;
    address = a.s_addr;
    return true;
}

int lookUpHost(const char* name, std::size_t maxAddresses, std::string& canonicalName,
               std::vector<std::uint32_t>& addresses)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0)
        return lookupError(rc);
    canonicalName = list->ai_canonname ? list->ai_canonname : "";
    addresses.clear();
    for (const addrinfo* a = list; a && addresses.size() < maxAddresses; a = a->ai_next)
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return 0;
}

int lookUpName(std::uint32_t address, std::string& name)
{
    const sockaddr_in sin = toSockaddr(Endpoint{address, 0});
    char host[NI_MAXHOST] = "";
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host,
                                 sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        return lookupError(rc);
    name = host;
    return 0;
}

bool serviceByName(const char* name, Service& out)
{
    char scratch[kServiceScratch];
    servent entry{};
    servent* found = nullptr;
    ::getservbyname_r(name, "tcp", &entry, scratch, sizeof scratch, &found);
    if (!found)
        return false;
    fillService(*found, out);
    return true;
}

bool serviceByPort(std::uint16_t port, Service& out)
{
    char scratch[kServiceScratch];
    servent entry{};
    servent* found = nullptr;
    ::getservbyport_r(htons(port), "tcp", &entry, scratch, sizeof scratch, &found);
    if (!found)
        return false;
    fillService(*found, out);
    return true;
}

} // namespace tav::platform::sockets
