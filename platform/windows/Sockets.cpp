// The Windows backend of Sockets.h: Windows Sockets 2, select() and a
// loopback datagram socket as the wake-up.
//
// Why select() and not WSAEventSelect: an event selection turns FD_WRITE into
// an edge (recorded once after the connect, then only after a send failed
// with WSAEWOULDBLOCK), so "wait until writable" on a socket that has been
// writable all along could wait for ever; select() asks for the state, as
// poll() does on POSIX. The wake-up must then be something select() can
// watch, which on Windows is only a socket: a UDP socket bound to 127.0.0.1
// and connected to itself, so no other sender can reach it. A trigger sends
// it one datagram; a reset reads them all away.
//
// Windows reports its socket errors through WSAGetLastError(); every call
// here translates them into the <cerrno> codes the header promises and sets
// errno, leaving the Windows code in place for a debugger. A failed
// non-blocking connect shows in select()'s exception set, not in the write
// set, so a wait for writable watches both.

#include "platform/Sockets.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
// Winsock 2 before windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace tav::platform::sockets
{

static_assert(sizeof(SOCKET) >= sizeof(SocketHandle), "handles travel as ints");

namespace
{

// Without a wake-up socket a wait looks at the Wakeup's flag this often.
constexpr int kWakeupPollMs = 100;
// A wake-up datagram: its content means nothing.
constexpr char kWakeupByte = 1;
// The version the socket layer itself runs on, and the one the toolkit's
// start-up asks for (and accepts only exactly).
constexpr WORD kLayerVersion = MAKEWORD(2, 2);
constexpr WORD kToolkitVersion = MAKEWORD(1, 1);
// send() and recv() take an int count.
constexpr std::size_t kMaxTransfer = INT_MAX;

struct ErrorPair
{
    int windows;
    int posix;
};

// Windows Sockets' codes and the <cerrno> codes they are given as.
constexpr ErrorPair kErrors[] = {
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEHOSTDOWN, EHOSTUNREACH},
    {WSAEMFILE, EMFILE},
    {WSAEINVAL, EINVAL},
    {WSAEFAULT, EFAULT},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEINTR, EINTR},
    {WSA_NOT_ENOUGH_MEMORY, ENOMEM},
    // The library was never started: nothing of the network can be used.
    {WSANOTINITIALISED, ENETDOWN},
    {WSASYSNOTREADY, ENETDOWN},
};

int posixError(int windowsError)
{
    for (const ErrorPair& pair : kErrors)
        if (pair.windows == windowsError)
            return pair.posix;
    return EIO;
}

// Translates the calling thread's socket error into errno and returns it.
int keepError()
{
    errno = posixError(::WSAGetLastError());
    return errno;
}

// The socket library for this layer's own use, started once per process and
// never released: sockets may be closed by static destructors up to the
// process's end, and the system releases the library with the process.
bool libraryStarted()
{
    static const bool started = []
    {
        WSADATA data{};
        return ::WSAStartup(kLayerVersion, &data) == 0;
    }();
    return started;
}

// Successful startUp() calls not yet balanced by cleanUp().
std::atomic<int> toolkitStarts{0};

SOCKET native(SocketHandle socket)
{
    return socket == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}

SocketHandle handle(SOCKET socket)
{
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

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
        return SD_RECEIVE;
    case Shutdown::send:
        return SD_SEND;
    case Shutdown::both:
        break;
    }
    return SD_BOTH;
}

// Non-blocking and not inherited by child processes, like every socket here.
bool prepare(SOCKET socket)
{
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0)
        return false;
    return ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0) != 0;
}

// Closes without touching errno or the thread's socket error.
void closeQuietly(SOCKET socket)
{
    const int saved = errno;
    const int savedWsa = ::WSAGetLastError();
    ::closesocket(socket);
    ::WSASetLastError(savedWsa);
    errno = saved;
}

SOCKET newSocket(int type, int protocol)
{
    if (!libraryStarted())
    {
        errno = ENETDOWN;
        return INVALID_SOCKET;
    }
    const SOCKET socket = ::socket(AF_INET, type, protocol);
    if (socket == INVALID_SOCKET)
    {
        keepError();
        return INVALID_SOCKET;
    }
    if (!prepare(socket))
    {
        keepError();
        closeQuietly(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

// The wake-up socket: UDP on 127.0.0.1, connected to itself.
SOCKET newWakeupSocket()
{
    const SOCKET socket = newSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET)
        return INVALID_SOCKET;
    sockaddr_in self = toSockaddr(Endpoint{htonl(INADDR_LOOPBACK), 0});
    int length = sizeof self;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0)
    {
        closeQuietly(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

// The resolver's failures in the terms of the host lookup error (h_errno).
int lookupError(int code)
{
    switch (code)
    {
    case WSAHOST_NOT_FOUND:
        return kHostNotFound;
    case WSATRY_AGAIN:
        return kTryAgain;
    case WSANO_DATA:
        return kNoData;
    default:
        return kNoRecovery;
    }
}

void fillService(const servent& entry, Service& out)
{
    out.name = entry.s_name;
    out.port = ntohs(static_cast<std::uint16_t>(entry.s_port));
}

// One decimal part of a dotted address, 0..255, at most three digits.
bool parseOctet(const char*& text, std::uint32_t& value)
{
    value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9')
    {
        if (++digits > 3)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(*text++ - '0');
    }
    return digits > 0 && value <= 255;
}

// Sleeps for a slice of a wait that has no socket to watch; select() refuses
// empty sets on Windows.
void pause(int sliceMs)
{
    ::Sleep(sliceMs < 0 ? INFINITE : static_cast<DWORD>(sliceMs));
}

} // namespace

bool startUp()
{
    WSADATA data{};
    if (::WSAStartup(kToolkitVersion, &data) != 0)
        return false;
    if (data.wVersion != kToolkitVersion)
    {
        ::WSACleanup();
        return false;
    }
    ++toolkitStarts;
    return true;
}

void cleanUp()
{
    // Only what startUp() took: an unbalanced release would take the
    // layer's own start with it.
    int starts = toolkitStarts.load();
    while (starts > 0 && !toolkitStarts.compare_exchange_weak(starts, starts - 1))
    {
    }
    if (starts > 0)
        ::WSACleanup();
}

std::string errorText(int code)
{
    for (const ErrorPair& pair : kErrors)
    {
        if (pair.posix != code)
            continue;
        wchar_t* message = nullptr;
        const DWORD length =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(pair.windows), 0,
                             reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        std::string text;
        if (length > 0)
        {
            const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length),
                                                    nullptr, 0, nullptr, nullptr);
            text.resize(static_cast<std::size_t>(std::max(bytes, 0)));
            ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes,
                                  nullptr, nullptr);
        }
        ::LocalFree(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (!text.empty())
            return text + " (Windows Sockets error " + std::to_string(pair.windows) + ")";
        return "Windows Sockets error " + std::to_string(pair.windows);
    }
    return std::strerror(code);
}

// --- Wake-up ------------------------------------------------------------------

Wakeup::Wakeup() : waitable_(handle(newWakeupSocket())) {}

Wakeup::~Wakeup()
{
    if (waitable_ != kNoSocket)
        closeQuietly(native(static_cast<SocketHandle>(waitable_)));
}

void Wakeup::trigger()
{
    triggered_.store(true);
    if (waitable_ != kNoSocket)
    {
        // Fails only when the queue is full, and then it is readable anyway.
        ::send(native(static_cast<SocketHandle>(waitable_)), &kWakeupByte, 1, 0);
    }
}

void Wakeup::reset()
{
    triggered_.store(false);
    if (waitable_ == kNoSocket)
        return;
    char drained = 0;
    while (::recv(native(static_cast<SocketHandle>(waitable_)), &drained, 1, 0) > 0)
    {
    }
}

// --- Waiting ----------------------------------------------------------------

namespace
{

// The wait of both calls below, over `count` watches. A wait with nothing to
// watch sleeps (select() refuses empty sets on Windows).
WaitResult waitForWatches(Watch* watches, std::size_t count, int timeoutMs, const Wakeup* wakeup)
{
    static_assert(kMaxWatches + 1 <= FD_SETSIZE, "the watches and the wake-up fit one set");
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
    const SOCKET wakeSocket =
        wakeup ? native(static_cast<SocketHandle>(wakeup->waitable())) : INVALID_SOCKET;
    bool anyWatched = wakeSocket != INVALID_SOCKET;
    for (std::size_t i = 0; i < count; ++i)
        anyWatched = anyWatched || watches[i].socket != kNoSocket;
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
        if (wakeup && wakeSocket == INVALID_SOCKET && (slice < 0 || slice > kWakeupPollMs))
            slice = kWakeupPollMs;
        if (!anyWatched)
        {
            pause(slice);
            continue;
        }

        fd_set readable;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (wakeSocket != INVALID_SOCKET)
            FD_SET(wakeSocket, &readable);
        for (std::size_t i = 0; i < count; ++i)
        {
            const SOCKET watched = native(watches[i].socket);
            if (watched == INVALID_SOCKET)
                continue;
            if (watches[i].what == Readiness::readable)
                FD_SET(watched, &readable);
            else
            {
                FD_SET(watched, &writable);
                FD_SET(watched, &failed);
            }
        }
        timeval limit{slice / 1000, (slice % 1000) * 1000};
        // The first argument is ignored by Windows Sockets.
        const int rc = ::select(0, &readable, &writable, &failed, slice < 0 ? nullptr : &limit);
        if (rc == SOCKET_ERROR)
        {
            keepError();
            return WaitResult::failed;
        }
        if (wakeSocket != INVALID_SOCKET && FD_ISSET(wakeSocket, &readable))
            return WaitResult::woken;
        bool any = false;
        for (std::size_t i = 0; i < count; ++i)
        {
            const SOCKET watched = native(watches[i].socket);
            watches[i].ready = watched != INVALID_SOCKET &&
                               (FD_ISSET(watched, &readable) || FD_ISSET(watched, &writable) ||
                                FD_ISSET(watched, &failed));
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
    return handle(newSocket(SOCK_STREAM, IPPROTO_TCP));
}

void closeSocket(SocketHandle socket, Shutdown how)
{
    if (socket == kNoSocket)
        return;
    const int saved = errno;
    const int savedWsa = ::WSAGetLastError();
    ::shutdown(native(socket), shutdownHow(how));
    ::closesocket(native(socket));
    ::WSASetLastError(savedWsa);
    errno = saved;
}

bool enableAddressReuse(SocketHandle socket)
{
    // Windows already lets a listener take a port whose earlier connections
    // linger in TIME_WAIT, which is all the toolkit asks for. Its
    // SO_REUSEADDR means more: a second socket may bind a port another one
    // is using (and take its connections), so a port in use would never
    // show as EADDRINUSE and the toolkit's bind retries would bind beside a
    // stranger. Nothing is set; the socket is only checked.
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &length) != 0)
    {
        keepError();
        return false;
    }
    return true;
}

int startConnect(SocketHandle socket, const Endpoint& remote)
{
    const sockaddr_in sin = toSockaddr(remote);
    if (::connect(native(socket), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0)
        return 0;
    // A non-blocking connect under way says WSAEWOULDBLOCK on Windows.
    if (::WSAGetLastError() == WSAEWOULDBLOCK)
    {
        errno = EINPROGRESS;
        return EINPROGRESS;
    }
    return keepError();
}

int connectResult(SocketHandle socket)
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0)
        return keepError();
    errno = error == 0 ? 0 : posixError(error);
    return errno;
}

bool bindAny(SocketHandle socket, std::uint16_t port)
{
    const sockaddr_in sin = toSockaddr(Endpoint{htonl(INADDR_ANY), port});
    if (::bind(native(socket), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0)
        return true;
    keepError();
    return false;
}

// Windows ties a socket to an interface by its index (IP_UNICAST_IF), not
// by a name; nothing here has a name to give it, since the controller's
// interface is not known on Windows (ControllerNetwork.h).
bool bindToDevice(SocketHandle, const char*)
{
    errno = ENOSYS;
    return false;
}

bool bindTo(SocketHandle socket, const Endpoint& local)
{
    const sockaddr_in sin = toSockaddr(local);
    if (::bind(native(socket), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0)
        return true;
    keepError();
    return false;
}

bool listenOn(SocketHandle socket, int backlog)
{
    if (::listen(native(socket), backlog) == 0)
        return true;
    keepError();
    return false;
}

bool localEndpoint(SocketHandle socket, Endpoint& out)
{
    sockaddr_in sin{};
    int length = sizeof sin;
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&sin), &length) != 0)
    {
        keepError();
        return false;
    }
    out = fromSockaddr(sin);
    return true;
}

SocketHandle acceptConnection(SocketHandle listener, Endpoint& peer)
{
    sockaddr_in sin{};
    int length = sizeof sin;
    const SOCKET socket = ::accept(native(listener), reinterpret_cast<sockaddr*>(&sin), &length);
    if (socket == INVALID_SOCKET)
    {
        keepError();
        return kNoSocket;
    }
    // An accepted socket takes the listener's blocking mode but not
    // necessarily its handle flags: set both, as for every socket here.
    if (!prepare(socket))
    {
        keepError();
        closeQuietly(socket);
        return kNoSocket;
    }
    peer = fromSockaddr(sin);
    return handle(socket);
}

long sendSome(SocketHandle socket, const void* data, std::size_t size)
{
    // Windows has no SIGPIPE: a gone peer is an error of the call anyway.
    const int n = ::send(native(socket), static_cast<const char*>(data),
                         static_cast<int>(std::min(size, kMaxTransfer)), 0);
    if (n != SOCKET_ERROR)
        return n;
    // A connection the system has given up on is a gone peer, as EPIPE says.
    if (::WSAGetLastError() == WSAECONNABORTED)
        errno = EPIPE;
    else
        keepError();
    return -1;
}

long receiveSome(SocketHandle socket, void* buffer, std::size_t size)
{
    const int n = ::recv(native(socket), static_cast<char*>(buffer),
                         static_cast<int>(std::min(size, kMaxTransfer)), 0);
    if (n != SOCKET_ERROR)
        return n;
    keepError();
    return -1;
}

// --- Addresses and names ------------------------------------------------------

std::string formatAddress(std::uint32_t address)
{
    const std::uint32_t host = ntohl(address);
    return std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
           std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
}

// By hand rather than InetPton: the system's parser is allowed to take
// forms the header refuses, and its strictness differs between versions.
bool parseAddress(const char* text, std::uint32_t& address)
{
    if (text == nullptr)
        return false;
    std::uint32_t host = 0;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0 && *text++ != '.')
            return false;
        std::uint32_t octet = 0;
        if (!parseOctet(text, octet))
            return false;
        host = host << 8 | octet;
    }
    if (*text != '\0')
        return false;
    address = htonl(host);
    return true;
}

int lookUpHost(const char* name, std::size_t maxAddresses, std::string& canonicalName,
               std::vector<std::uint32_t>& addresses)
{
    if (!libraryStarted())
        return kNoRecovery;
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
    if (!libraryStarted())
        return kNoRecovery;
    const sockaddr_in sin = toSockaddr(Endpoint{address, 0});
    char host[NI_MAXHOST] = "";
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host,
                                 sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
        return lookupError(rc);
    name = host;
    return 0;
}

// getservbyname() and getservbyport() answer in storage of the calling
// thread, so the two workers do not share it.
bool serviceByName(const char* name, Service& out)
{
    if (!libraryStarted() || name == nullptr)
        return false;
    const servent* found = ::getservbyname(name, "tcp");
    if (!found)
        return false;
    fillService(*found, out);
    return true;
}

bool serviceByPort(std::uint16_t port, Service& out)
{
    if (!libraryStarted())
        return false;
    const servent* found = ::getservbyport(static_cast<int>(htons(port)), "tcp");
    if (!found)
        return false;
    fillService(*found, out);
    return true;
}

} // namespace tav::platform::sockets
