#include "net/NetToolkit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tav::net
{

std::atomic<std::uint16_t> intervalSeconds{0};
std::atomic<std::uint16_t> numericOnly{0};
std::atomic<std::uint16_t> verbosity{0};
std::atomic<std::uint16_t> connectTimeoutSeconds{20};

namespace
{

std::atomic<DiagnosticSink> diagnosticSink{nullptr};
std::atomic<SendObserver> sendObserver{nullptr};

// Per thread, like the socket library's own last-error value it stands in
// for: the two worker threads must not see each other's errors.
thread_local int pendingError = 0;

// Records the errno of the call that just failed and hands it back.
int keepErrno()
{
    pendingError = errno;
    return pendingError;
}

// Copies at most maxChars characters and always terminates, so a long name
// never runs into the next field.
void copyText(char* dest, std::size_t destSize, const char* src, std::size_t maxChars)
{
    const std::size_t n = std::min({std::strlen(src), maxChars, destSize - 1});
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

template <std::size_t N> void copyText(char (&dest)[N], const char* src)
{
    copyText(dest, N, src, N - 1);
}

std::string dotted(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Closing is clean-up: its own errors are of no interest and must not hide
// the error that made us close.
void closeSocket(int sock, int how)
{
    if (sock < 0)
        return;
    const int saved = errno;
    ::shutdown(sock, how);
    ::close(sock);
    errno = saved;
}

class Socket final
{
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { closeSocket(fd_, SHUT_RDWR); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close(int how)
    {
        closeSocket(fd_, how);
        fd_ = -1;
    }
    void reset(int fd)
    {
        closeSocket(fd_, SHUT_RDWR);
        fd_ = fd;
    }

private:
    int fd_;
};

enum class Wait
{
    Ready,
    TimedOut,
    Interrupted,
    Failed
};

// Waits for `events` on `fd` (a negative fd waits for nothing, which makes
// this an interruptible pause) for at most timeoutMs (negative: no limit).
Wait waitFor(int fd, short events, int timeoutMs, const NetInterrupt* interrupt)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    for (;;)
    {
        if (interrupt && interrupt->triggered())
            return Wait::Interrupted;
        int slice = -1;
        if (limited)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Wait::TimedOut;
            slice = static_cast<int>(left.count());
        }
        const int interruptFd = interrupt ? interrupt->fd() : -1;
        if (interrupt && interruptFd < 0 && (slice < 0 || slice > 100))
            slice = 100; // no eventfd to wake us: look at the flag now and then
        pollfd fds[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, slice);
        if (rc < 0)
        {
            if (errno == EINTR)
                continue;
            keepErrno();
            return Wait::Failed;
        }
        if (fds[1].revents != 0)
            return Wait::Interrupted;
        if (fds[0].revents != 0)
            return Wait::Ready;
    }
}

// Marks why a wait ended without the socket being ready.
void keepWaitError(Wait result)
{
    if (result == Wait::Interrupted)
        pendingError = ECANCELED;
    else if (result == Wait::TimedOut)
        pendingError = ETIMEDOUT;
}

// A full pause is the normal outcome and leaves the pending error alone.
bool pauseFor(int milliseconds, const NetInterrupt* interrupt)
{
    const Wait result = waitFor(-1, 0, milliseconds, interrupt);
    if (result == Wait::Interrupted)
        keepWaitError(result);
    return result == Wait::TimedOut;
}

// The resolver's failures in the terms of the host lookup error (h_errno),
// which is what the diagnostics print.
int resolverError(int code)
{
    switch (code)
    {
    case EAI_NONAME:
        return HOST_NOT_FOUND;
    case EAI_AGAIN:
        return TRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return NO_DATA;
    case EAI_SYSTEM:
        return errno != 0 ? errno : NO_RECOVERY;
    default:
        return NO_RECOVERY;
    }
}

struct ForwardResult
{
    std::string canonicalName;
    std::uint32_t addresses[kMaxAddresses] = {};
    int count = 0;
};

// Forward lookup of IPv4 addresses; false with the resolver error pending.
bool lookUpForward(const char* name, ForwardResult& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0)
    {
        pendingError = resolverError(rc);
        return false;
    }
    if (list->ai_canonname)
        out.canonicalName = list->ai_canonname;
    for (const addrinfo* a = list; a && out.count < kMaxAddresses; a = a->ai_next)
    {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        out.addresses[out.count++] = sin->sin_addr.s_addr;
    }
    ::freeaddrinfo(list);
    return true;
}

// Reverse lookup; false with the resolver error pending.
bool lookUpReverse(std::uint32_t address, std::string& name)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    char host[NI_MAXHOST] = "";
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host,
                                 sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0)
    {
        pendingError = resolverError(rc);
        return false;
    }
    name = host;
    return true;
}

void checkForwardReverse(const char* name, const std::string& other)
{
    if (::strcasecmp(name, other.c_str()) != 0)
        reportWarning("DNS fwd/rev mismatch: %s != %s", name, other.c_str());
}

void reportVa(const char* format, va_list args)
{
    const int systemError = errno;
    const int socketError = pendingError;
    if (verbosity.load() == 0 || socketError == 0)
        return;
    const DiagnosticSink sink = diagnosticSink.load();
    if (!sink)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    sink(Diagnostic{text, socketError, systemError});
    errno = systemError;
}

// Stream socket with address reuse, or -1 after the failure report.
int newStreamSocket()
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (sock < 0)
    {
        keepErrno();
        reportFailure("Can't get socket");
        return -1;
    }
    const int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    {
        keepErrno();
        reportWarning("nnetfd reuseaddr failed");
    }
    return sock;
}

void observeSend(long result, std::uint32_t sent, const std::atomic<double>* progress)
{
    if (const SendObserver observer = sendObserver.load())
        observer(SendStep{result, sent, progress ? progress->load() : -1.0});
}

// Waits for the receive (at most waitMs; negative: no limit), then one
// receive call into `block`. A wait that runs out leaves `sock` open and
// returns 2.
int receiveInto(unsigned char* block, char* buffer, int capacity, int sock, int* count,
                const NetInterrupt* interrupt, int waitMs = -1)
{
    if (!buffer || capacity <= 0)
        return 1;
    long n = -1;
    for (;;)
    {
        const Wait result = waitFor(sock, POLLIN, waitMs, interrupt);
        if (result == Wait::Interrupted)
        {
            keepWaitError(result);
            return 1;
        }
        if (result == Wait::TimedOut)
        {
            keepWaitError(result);
            return 2;
        }
        n = ::recv(sock, block, kReceiveBlockSize, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && result == Wait::Ready)
            continue; // woken without data after all; the peer has not spoken yet
        break;
    }
    if (n < 0)
        keepErrno();
    if (n > 0)
    {
        std::replace_if(
            block, block + n, [](unsigned char c) { return c > 0x7E; }, '.');
        const int delivered = static_cast<int>(std::min<long>(n, capacity));
        std::memcpy(buffer, block, static_cast<std::size_t>(delivered));
        if (count)
            *count = delivered;
    }
    closeSocket(sock, SHUT_RD);
    return 0;
}

struct FreeBlock
{
    void operator()(void* block) const { freeZeroed(block); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

Block allocBlock(std::size_t size)
{
    return Block(static_cast<unsigned char*>(allocZeroed(size)));
}

} // namespace

// --- Diagnostics -------------------------------------------------------------

void setDiagnosticSink(DiagnosticSink sink)
{
    diagnosticSink.store(sink);
}

int pendingSocketError()
{
    return pendingError;
}

void setPendingSocketError(int error)
{
    pendingError = error;
}

void reportWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    reportVa(format, args);
    va_end(args);
}

void reportFailure(const char* format, ...)
{
    verbosity.store(1);
    va_list args;
    va_start(args, format);
    reportVa(format, args);
    va_end(args);
    verbosity.store(0);
}

void setSendObserver(SendObserver observer)
{
    sendObserver.store(observer);
}

// --- NetInterrupt ------------------------------------------------------------

NetInterrupt::NetInterrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NetInterrupt::~NetInterrupt()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void NetInterrupt::trigger()
{
    triggered_.store(true);
    if (fd_ >= 0)
    {
        const std::uint64_t one = 1;
        // Only fails when the counter would overflow, and then it is readable anyway.
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
}

void NetInterrupt::reset()
{
    triggered_.store(false);
    if (fd_ >= 0)
    {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto drained = ::read(fd_, &value, sizeof value);
    }
}

// --- Start-up and allocation -------------------------------------------------

void netStartup() {}

void netCleanup() {}

void* allocZeroed(std::size_t size)
{
    if (size > SIZE_MAX - 4)
    {
        reportFailure("Hmalloc %zu failed", size);
        return nullptr;
    }
    const std::size_t rounded = zeroedSize(size);
    void* block = std::calloc(1, rounded);
    if (!block)
        reportFailure("Hmalloc %zu failed", rounded);
    return block;
}

void freeZeroed(void* block)
{
    std::free(block);
}

// --- Resolution --------------------------------------------------------------

HostRecordPtr resolveHost(const char* text, bool numeric)
{
    HostRecordPtr record = text ? makeZeroed<HostRecord>() : nullptr;
    if (!record)
    {
        reportFailure("gethostpoop fuxored");
        return nullptr;
    }
    copyText(record->name, "(UNKNOWN)");

    in_addr given{};
    if (::inet_pton(AF_INET, text, &given) == 1)
    {
        record->address[0] = given.s_addr;
        copyText(record->addressText[0], dotted(given.s_addr).c_str());
        if (numeric || verbosity.load() == 0)
            return record;
        std::string reverseName;
        if (!lookUpReverse(given.s_addr, reverseName))
        {
            reportWarning("%s: inverse host lookup failed: h_errno %d", text, pendingError);
            return record;
        }
        copyText(record->name, sizeof record->name, reverseName.c_str(), 254);
        ForwardResult forward;
        if (lookUpForward(record->name, forward) && forward.count > 0)
            checkForwardReverse(record->name, forward.canonicalName);
        else
            reportWarning("Warning: forward host lookup failed for %s: h_errno %d", record->name,
                          pendingError);
        return record;
    }

    if (numeric)
    {
        reportFailure("Can't parse %s as an IP address", text);
        return record;
    }
    ForwardResult forward;
    if (!lookUpForward(text, forward))
    {
        reportFailure("%s: forward host lookup failed: h_errno %d", text, pendingError);
        return record;
    }
    copyText(record->name, forward.canonicalName.empty() ? text : forward.canonicalName.c_str());
    for (int i = 0; i < forward.count; ++i)
    {
        record->address[i] = forward.addresses[i];
        copyText(record->addressText[i], dotted(forward.addresses[i]).c_str());
    }
    if (verbosity.load() == 0 || record->address[0] == 0)
        return record;
    for (int i = 0; i < kMaxAddresses && record->address[i] != 0; ++i)
    {
        std::string reverseName;
        if (lookUpReverse(record->address[i], reverseName))
            checkForwardReverse(record->name, reverseName);
        else
            reportWarning("Warning: inverse host lookup failed for %s: h_errno %d",
                          record->addressText[i], pendingError);
    }
    return record;
}

std::uint16_t parsePort(PortRecord* record, const char* text, int number)
{
    if (!record)
        return 0;
    copyText(record->serviceName, "?");
    if ((text != nullptr) == (number != 0))
        return 0;

    const bool numeric = numericOnly.load() != 0;
    char scratch[1024];
    servent entry{};
    servent* found = nullptr;
    long value = number;
    if (text)
    {
        value = std::strtol(text, nullptr, 10);
        if (value == 0)
        {
            if (numeric)
                return 0;
            ::getservbyname_r(text, "tcp", &entry, scratch, sizeof scratch, &found);
            if (!found)
                return 0;
            copyText(record->serviceName, found->s_name);
            value = ntohs(static_cast<std::uint16_t>(found->s_port));
        }
    }
    if (value < 1 || value > 65535)
        return 0;
    if (!found && !numeric)
    {
        ::getservbyport_r(htons(static_cast<std::uint16_t>(value)), "tcp", &entry, scratch,
                          sizeof scratch, &found);
        if (found)
        {
            copyText(record->serviceName, found->s_name);
            const int servicePort = ntohs(static_cast<std::uint16_t>(found->s_port));
            if (servicePort != value)
                reportWarning("Warning: port-bynum mismatch, %d != %d", static_cast<int>(value),
                              servicePort);
        }
    }
    std::snprintf(record->numberText, sizeof record->numberText, "%d", static_cast<int>(value));
    record->number = static_cast<std::uint16_t>(value);
    return record->number;
}

// --- Connections -------------------------------------------------------------

int openConnection(std::uint32_t address, std::uint16_t port, const NetInterrupt* interrupt)
{
    pendingError = 0;
    if (interrupt && interrupt->triggered())
    {
        pendingError = ECANCELED;
        return -1;
    }
    Socket sock(newStreamSocket());
    if (!sock)
        return -1;
    if (address == 0)
    {
        // On Linux 0.0.0.0 quietly means this host; a record without address
        // must not turn into a connection to ourselves.
        pendingError = EADDRNOTAVAIL;
        sock.close(SHUT_WR);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = address;
    int error = 0;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    {
        error = errno;
        if (error == EINPROGRESS)
        {
            const int limit = connectTimeoutSeconds.load();
            const Wait result =
                waitFor(sock.get(), POLLOUT, limit > 0 ? limit * 1000 : -1, interrupt);
            if (result == Wait::Ready)
            {
                socklen_t length = sizeof error;
                if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
            else
            {
                keepWaitError(result);
                error = pendingError;
            }
        }
    }
    if (error != 0)
    {
        sock.close(SHUT_WR);
        pendingError = error; // so that later diagnostics show why the connect failed
        return -1;
    }
    return sock.release();
}

int openListener(std::uint16_t port, const NetInterrupt* interrupt)
{
    if (interrupt && interrupt->triggered())
    {
        pendingError = ECANCELED;
        return -1;
    }
    Socket sock(newStreamSocket());
    if (!sock)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string addressText = dotted(local.sin_addr.s_addr);
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt)
    {
        if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
            return sock.release();
        if (keepErrno() != EADDRINUSE)
            break;
        reportWarning("retrying local %s:%d", addressText.c_str(), port);
        if (!pauseFor(1000, interrupt))
            return -1;
    }
    reportFailure("Can't grab %s:%d with bind", addressText.c_str(), port);
    return -1;
}

namespace
{

using Clock = std::chrono::steady_clock;

// Accepts the next connection from `allowedPeer` (any peer when 0) that
// `listener` has until `deadline`; strangers are closed unread and counted
// against the same deadline. Returns the socket, or -1 with the reason kept.
int acceptAllowed(int listener, Clock::time_point deadline, const NetInterrupt* interrupt,
                  std::uint32_t allowedPeer, sockaddr_in& peer)
{
    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const Wait result =
            left.count() > 0 ? waitFor(listener, POLLIN, static_cast<int>(left.count()), interrupt)
                             : Wait::TimedOut;
        if (result != Wait::Ready)
        {
            keepWaitError(result);
            return -1;
        }
        socklen_t length = sizeof peer;
        const int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sock < 0)
        {
            const int error = keepErrno();
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED)
                continue; // the connection went away before we took it
            return -1;
        }
        if (allowedPeer != 0 && peer.sin_addr.s_addr != allowedPeer)
        {
            closeSocket(sock, SHUT_RDWR);
            // Marked like a refused connection so the report reaches the sink
            // even when nothing else is pending.
            pendingError = ECONNREFUSED;
            reportFailure("refused connection from %s", dotted(peer.sin_addr.s_addr).c_str());
            continue;
        }
        return sock;
    }
}

void reportAccepted(int sock, const sockaddr_in& peer)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        keepErrno();
        reportWarning("post-rcv getsockname failed");
    }
    const std::string peerText = dotted(peer.sin_addr.s_addr);
    if (HostRecordPtr peerRecord = resolveHost(peerText.c_str(), numericOnly.load() != 0))
        reportWarning("connect to [%s] from %s [%s] %d", dotted(local.sin_addr.s_addr).c_str(),
                      peerRecord->name, peerRecord->addressText[0], ntohs(peer.sin_port));
}

// Binds and listens with room for `backlog` waiting connections.
int startListening(std::uint16_t port, int backlog, const NetInterrupt* interrupt)
{
    Socket listener(openListener(port, interrupt));
    if (!listener)
        return -1;
    if (::listen(listener.get(), backlog) != 0)
    {
        keepErrno();
        reportFailure("local listen fuxored");
        return -1;
    }
    if (verbosity.load() != 0)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        {
            keepErrno();
            reportWarning("local getsockname failed");
        }
        const std::string where =
            local.sin_addr.s_addr == htonl(INADDR_ANY) ? "any" : dotted(local.sin_addr.s_addr);
        reportWarning("listening on [%s] %d ...", where.c_str(), port);
    }
    return listener.release();
}

} // namespace

int acceptOne(std::uint16_t port, const NetInterrupt* interrupt, std::uint32_t allowedPeer)
{
    Socket listener(startListening(port, 1, interrupt));
    if (!listener)
        return -1;
    // One window for the whole call: dropped strangers eat into it rather
    // than restart it.
    const auto deadline = Clock::now() + std::chrono::seconds(kAcceptWaitSeconds);
    sockaddr_in peer{};
    const int sock = acceptAllowed(listener.get(), deadline, interrupt, allowedPeer, peer);
    listener.close(SHUT_RD);
    if (sock < 0)
        return -1;
    reportAccepted(sock, peer);
    return sock;
}

int openReportListener(const char* port, const NetInterrupt* interrupt)
{
    const ZeroedPtr<PortRecord> portRecord = makeZeroed<PortRecord>();
    if (!portRecord)
        return -1;
    const std::uint16_t portNumber = port ? parsePort(portRecord.get(), port, 0) : 0;
    if (portNumber == 0)
    {
        reportFailure("invalid port %s", port ? port : "(null)");
        return -1;
    }
    return startListening(portNumber, kReportBacklog, interrupt);
}

void closeReportListener(int listener)
{
    closeSocket(listener, SHUT_RD);
}

int receiveReport(int listener, char* buffer, int capacity, const NetInterrupt* interrupt,
                  std::uint32_t allowedPeer)
{
    if (listener < 0)
        return -1;
    const Block block = allocBlock(kReceiveBlockSize);
    if (!block)
        return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(kAcceptWaitSeconds);
    for (;;)
    {
        sockaddr_in peer{};
        const int sock = acceptAllowed(listener, deadline, interrupt, allowedPeer, peer);
        if (sock < 0)
        {
            reportFailure("no connection");
            return -1;
        }
        reportAccepted(sock, peer);
        // A peer that connects and says nothing must not hold the only
        // listener: its time is bounded, and within what is left of the
        // window the next connection gets its turn.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int waitMs =
            static_cast<int>(std::clamp<long long>(left.count(), 0, kReportReceiveMs));
        int count = 0;
        const int rc = receiveInto(block.get(), buffer, capacity, sock, &count, interrupt, waitMs);
        if (rc == 0)
            return count;
        closeSocket(sock, SHUT_RDWR);
        if (rc == 1)
            return -1; // interrupted, or no buffer to receive into
        reportFailure("dropped a silent connection from %s", dotted(peer.sin_addr.s_addr).c_str());
    }
}

int sendAll(const void* data, int sock, std::uint32_t count, std::atomic<double>* progress,
            const NetInterrupt* interrupt)
{
    if (!data || count == 0)
        return 1;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const double start = progress ? progress->load() : 0.0;
    std::uint32_t sent = 0;
    while (sent < count)
    {
        const std::uint32_t chunkEnd = sent + std::min(kSendChunkSize, count - sent);
        int calls = 0;
        while (sent < chunkEnd)
        {
            if (calls == kSendCallsPerChunk)
            {
                reportWarning("too many output retries");
                return 1;
            }
            const Wait result = waitFor(sock, POLLOUT, -1, interrupt);
            if (result == Wait::Interrupted)
            {
                keepWaitError(result);
                return 1;
            }
            ++calls;
            const long n = ::send(sock, bytes + sent, chunkEnd - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                sent += static_cast<std::uint32_t>(n);
                // At the last byte this is start + (0.5 - start), which rounds
                // to exactly 0.5 for every start value in [0, 1].
                if (progress)
                    progress->store(start + static_cast<double>(sent) / static_cast<double>(count) *
                                                (0.5 - start));
            }
            else if (n < 0)
            {
                keepErrno();
            }
            observeSend(n, sent, progress);
        }
    }
    closeSocket(sock, SHUT_WR);
    return 0;
}

int receiveOnce(char* buffer, int capacity, int sock, int* count, const NetInterrupt* interrupt)
{
    if (!buffer || capacity <= 0)
        return 1;
    const Block block = allocBlock(kReceiveBlockSize);
    if (!block)
        return 1;
    return receiveInto(block.get(), buffer, capacity, sock, count, interrupt);
}

// --- One-shot exchanges ------------------------------------------------------

int connectAndSend(const char* host, const char* port, const void* data, std::uint32_t count,
                   std::atomic<double>* progress, const NetInterrupt* interrupt)
{
    const ZeroedPtr<PortRecord> portRecord = makeZeroed<PortRecord>();
    if (!portRecord)
        return -1;
    const HostRecordPtr record = host ? resolveHost(host, numericOnly.load() != 0) : nullptr;
    if (!record)
    {
        reportFailure("no destination");
        return -1;
    }
    if (!port)
    {
        reportFailure("no port[s] to connect to");
        return -1;
    }
    const std::uint16_t portNumber = parsePort(portRecord.get(), port, 0);
    if (portNumber == 0)
    {
        reportFailure("invalid port %s", port);
        return -1;
    }

    int result = 1;
    const int sock = openConnection(record->address[0], portNumber, interrupt);
    if (sock >= 0)
    {
        reportWarning("%s [%s] %d (%s) open", record->name, record->addressText[0], portNumber,
                      portRecord->serviceName);
        result = sendAll(data, sock, count, progress, interrupt);
        if (result != 0)
            closeSocket(sock, SHUT_WR); // sendAll closes only what it completed
    }
    else
    {
        reportWarning("%s [%s] %d (%s)", record->name, record->addressText[0], portNumber,
                      portRecord->serviceName);
    }
    if (const int seconds = intervalSeconds.load(); seconds > 0)
        pauseFor(seconds * 1000, interrupt);
    return result == 0 ? 0 : -1;
}

int listenAndReceive(const char* port, char* buffer, int capacity, const NetInterrupt* interrupt,
                     std::uint32_t allowedPeer)
{
    Socket listener(openReportListener(port, interrupt));
    if (!listener)
        return -1;
    return receiveReport(listener.get(), buffer, capacity, interrupt, allowedPeer);
}

std::uint32_t ipv4Address(const char* dotted)
{
    return dotted != nullptr ? ::inet_addr(dotted) : INADDR_NONE;
}

} // namespace tav::net
