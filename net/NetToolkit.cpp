#include "net/NetToolkit.h"

#include "platform/Sockets.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tav::net
{

std::atomic<std::uint16_t> intervalSeconds{0};
std::atomic<std::uint16_t> numericOnly{0};
std::atomic<std::uint16_t> verbosity{0};
std::atomic<std::uint16_t> connectTimeoutSeconds{20};

namespace
{

namespace sockets = platform::sockets;
using sockets::closeSocket; // leaves errno alone: the reason we close survives it
using sockets::Endpoint;
using sockets::Readiness;
using sockets::Shutdown;
using sockets::WaitResult;

std::atomic<DiagnosticSink> diagnosticSink{nullptr};
std::atomic<SendObserver> sendObserver{nullptr};

// The wildcard address, 0.0.0.0 in any byte order.
constexpr std::uint32_t kAnyAddress = 0;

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
    return sockets::formatAddress(address);
}

class Socket final
{
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { closeSocket(fd_, Shutdown::both); }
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
    void close(Shutdown how)
    {
        closeSocket(fd_, how);
        fd_ = -1;
    }

private:
    int fd_;
};

// Waits for `what` on `sock` (a negative socket waits for nothing, which
// makes this an interruptible pause) for at most timeoutMs (negative: no
// limit); a failed wait keeps its error.
WaitResult waitFor(int sock, Readiness what, int timeoutMs, const NetInterrupt* interrupt)
{
    const WaitResult result =
        sockets::waitFor(sock, what, timeoutMs, interrupt ? &interrupt->wakeup() : nullptr);
    if (result == WaitResult::failed)
        keepErrno();
    return result;
}

// Marks why a wait ended without the socket being ready.
void keepWaitError(WaitResult result)
{
    if (result == WaitResult::woken)
        pendingError = ECANCELED;
    else if (result == WaitResult::timedOut)
        pendingError = ETIMEDOUT;
}

// A full pause is the normal outcome and leaves the pending error alone.
bool pauseFor(int milliseconds, const NetInterrupt* interrupt)
{
    const WaitResult result =
        waitFor(sockets::kNoSocket, Readiness::readable, milliseconds, interrupt);
    if (result == WaitResult::woken)
        keepWaitError(result);
    return result == WaitResult::timedOut;
}

struct ForwardResult
{
    std::string canonicalName;
    std::vector<std::uint32_t> addresses;
};

// Forward lookup of IPv4 addresses; false with the lookup error pending.
bool lookUpForward(const char* name, ForwardResult& out)
{
    const int rc = sockets::lookUpHost(name, kMaxAddresses, out.canonicalName, out.addresses);
    if (rc != 0)
        pendingError = rc;
    return rc == 0;
}

// Reverse lookup; false with the lookup error pending.
bool lookUpReverse(std::uint32_t address, std::string& name)
{
    const int rc = sockets::lookUpName(address, name);
    if (rc != 0)
        pendingError = rc;
    return rc == 0;
}

// Host names compare without regard to case, in ASCII as DNS does.
bool sameHostName(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

void checkForwardReverse(const char* name, const std::string& other)
{
    if (!sameHostName(name, other.c_str()))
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
    const int sock = sockets::openTcpSocket();
    if (sock < 0)
    {
        keepErrno();
        reportFailure("Can't get socket");
        return -1;
    }
    if (!sockets::enableAddressReuse(sock))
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
        const WaitResult result = waitFor(sock, Readiness::readable, waitMs, interrupt);
        if (result == WaitResult::woken)
        {
            keepWaitError(result);
            return 1;
        }
        if (result == WaitResult::timedOut)
        {
            keepWaitError(result);
            return 2;
        }
        n = sockets::receiveSome(sock, block, kReceiveBlockSize);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && result == WaitResult::ready)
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
    closeSocket(sock, Shutdown::receive);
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

void NetInterrupt::trigger()
{
    wakeup_.trigger();
}

void NetInterrupt::reset()
{
    wakeup_.reset();
}

bool NetInterrupt::triggered() const
{
    return wakeup_.triggered();
}

// --- Start-up and allocation -------------------------------------------------

void netStartup()
{
    // Nothing to report where it fails: the first socket call fails then and
    // says so.
    platform::sockets::startUp();
}

void netCleanup()
{
    platform::sockets::cleanUp();
}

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

namespace
{

// A dotted-decimal text: no lookup at all unless verbose, and then a reverse
// lookup whose name is checked forwards again.
void resolveGivenAddress(HostRecord& record, const char* text, std::uint32_t address, bool numeric)
{
    record.address[0] = address;
    copyText(record.addressText[0], dotted(address).c_str());
    if (numeric || verbosity.load() == 0)
        return;
    std::string reverseName;
    if (!lookUpReverse(address, reverseName))
    {
        reportWarning("%s: inverse host lookup failed: h_errno %d", text, pendingError);
        return;
    }
    copyText(record.name, sizeof record.name, reverseName.c_str(), 254);
    ForwardResult forward;
    if (lookUpForward(record.name, forward) && !forward.addresses.empty())
        checkForwardReverse(record.name, forward.canonicalName);
    else
        reportWarning("Warning: forward host lookup failed for %s: h_errno %d", record.name,
                      pendingError);
}

// A host name: a forward lookup, and when verbose a reverse lookup of every
// address found, each checked against the name.
void resolveName(HostRecord& record, const char* text)
{
    ForwardResult forward;
    if (!lookUpForward(text, forward))
    {
        reportFailure("%s: forward host lookup failed: h_errno %d", text, pendingError);
        return;
    }
    copyText(record.name, forward.canonicalName.empty() ? text : forward.canonicalName.c_str());
    for (std::size_t i = 0; i < forward.addresses.size(); ++i)
    {
        record.address[i] = forward.addresses[i];
        copyText(record.addressText[i], dotted(forward.addresses[i]).c_str());
    }
    if (verbosity.load() == 0 || record.address[0] == 0)
        return;
    for (int i = 0; i < kMaxAddresses && record.address[i] != 0; ++i)
    {
        std::string reverseName;
        if (lookUpReverse(record.address[i], reverseName))
            checkForwardReverse(record.name, reverseName);
        else
            reportWarning("Warning: inverse host lookup failed for %s: h_errno %d",
                          record.addressText[i], pendingError);
    }
}

} // namespace

HostRecordPtr resolveHost(const char* text, bool numeric)
{
    HostRecordPtr record = text ? makeZeroed<HostRecord>() : nullptr;
    if (!record)
    {
        reportFailure("gethostpoop fuxored");
        return nullptr;
    }
    copyText(record->name, "(UNKNOWN)");
    std::uint32_t given = 0;
    if (sockets::parseAddress(text, given))
        resolveGivenAddress(*record, text, given, numeric);
    else if (numeric)
        reportFailure("Can't parse %s as an IP address", text);
    else
        resolveName(*record, text);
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
    sockets::Service service;
    bool namedService = false;
    long value = number;
    if (text)
    {
        value = std::strtol(text, nullptr, 10);
        if (value == 0)
        {
            if (numeric || !sockets::serviceByName(text, service))
                return 0;
            namedService = true;
            copyText(record->serviceName, service.name.c_str());
            value = service.port;
        }
    }
    if (value < 1 || value > 65535)
        return 0;
    if (!namedService && !numeric &&
        sockets::serviceByPort(static_cast<std::uint16_t>(value), service))
    {
        copyText(record->serviceName, service.name.c_str());
        if (service.port != value)
            reportWarning("Warning: port-bynum mismatch, %d != %d", static_cast<int>(value),
                          static_cast<int>(service.port));
    }
    std::snprintf(record->numberText, sizeof record->numberText, "%d", static_cast<int>(value));
    record->number = static_cast<std::uint16_t>(value);
    return record->number;
}

// --- Connections -------------------------------------------------------------

namespace
{

// A new stream socket, unless a stop was asked for already (then -1 with
// ECANCELED pending).
int newSocketUnlessInterrupted(const NetInterrupt* interrupt)
{
    if (interrupt && interrupt->triggered())
    {
        pendingError = ECANCELED;
        return -1;
    }
    return newStreamSocket();
}

// Waits for a connect under way for at most connectTimeoutSeconds; 0 when
// the connection is made, else why not.
int finishConnect(int sock, const NetInterrupt* interrupt)
{
    const int limit = connectTimeoutSeconds.load();
    const WaitResult result =
        waitFor(sock, Readiness::writable, limit > 0 ? limit * 1000 : -1, interrupt);
    if (result == WaitResult::ready)
        return sockets::connectResult(sock);
    keepWaitError(result);
    return pendingError;
}

} // namespace

namespace
{

// Ties `sock` to the link's interface, or binds it to the link's address
// where the system refuses that; 0, or why neither could be done.
int leaveThrough(int sock, const LocalLink& via)
{
    if (via.interfaceName[0] != '\0')
    {
        if (sockets::bindToDevice(sock, via.interfaceName))
            return 0;
        const int error = errno;
        if ((error != EPERM && error != ENOSYS) || via.address == 0)
            return error;
    }
    if (via.address != 0 && !sockets::bindTo(sock, Endpoint{via.address, 0}))
        return errno;
    return 0;
}

} // namespace

int openConnection(std::uint32_t address, std::uint16_t port, const NetInterrupt* interrupt,
                   const LocalLink* via)
{
    pendingError = 0;
    Socket sock(newSocketUnlessInterrupted(interrupt));
    if (!sock)
        return -1;
    if (via != nullptr)
    {
        // A connection that cannot be held to the controller's interface is
        // not made at all: on any other it could reach another host.
        if (const int error = leaveThrough(sock.get(), *via); error != 0)
        {
            pendingError = error;
            sock.close(Shutdown::send);
            return -1;
        }
    }
    if (address == 0)
    {
        // On Linux 0.0.0.0 quietly means this host; a record without address
        // must not turn into a connection to ourselves.
        pendingError = EADDRNOTAVAIL;
        sock.close(Shutdown::send);
        return -1;
    }
    int error = sockets::startConnect(sock.get(), Endpoint{address, port});
    if (error == EINPROGRESS)
        error = finishConnect(sock.get(), interrupt);
    if (error != 0)
    {
        sock.close(Shutdown::send);
        pendingError = error; // so that later diagnostics show why the connect failed
        return -1;
    }
    return sock.release();
}

int openListener(std::uint16_t port, const NetInterrupt* interrupt, const LocalLink* via)
{
    Socket sock(newSocketUnlessInterrupted(interrupt));
    if (!sock)
        return -1;
    const std::uint32_t localAddress = via != nullptr ? via->address : 0;
    // Tied to the interface as well: a reply to a peer that another
    // interface also routes to must leave where the peer's SYN came in.
    if (via != nullptr && via->interfaceName[0] != '\0' &&
        !sockets::bindToDevice(sock.get(), via->interfaceName) && errno != EPERM && errno != ENOSYS)
    {
        keepErrno();
        reportFailure("Can't tie the listener to %s", via->interfaceName);
        return -1;
    }
    const std::string addressText = dotted(localAddress != 0 ? localAddress : kAnyAddress);
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt)
    {
        const bool bound = localAddress != 0
                               ? sockets::bindTo(sock.get(), Endpoint{localAddress, port})
                               : sockets::bindAny(sock.get(), port);
        if (bound)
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

// Waits for the listener until `deadline`; false with the reason kept.
bool waitForConnection(int listener, Clock::time_point deadline, const NetInterrupt* interrupt)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const WaitResult result = left.count() > 0 ? waitFor(listener, Readiness::readable,
                                                         static_cast<int>(left.count()), interrupt)
                                               : WaitResult::timedOut;
    if (result == WaitResult::ready)
        return true;
    keepWaitError(result);
    return false;
}

// Accepts the next connection from `allowedPeer` (any peer when 0) that
// `listener` has until `deadline`; strangers are closed unread and counted
// against the same deadline. Returns the socket, or -1 with the reason kept.
int acceptAllowed(int listener, Clock::time_point deadline, const NetInterrupt* interrupt,
                  std::uint32_t allowedPeer, Endpoint& peer)
{
    while (waitForConnection(listener, deadline, interrupt))
    {
        const int sock = sockets::acceptConnection(listener, peer);
        if (sock < 0)
        {
            const int error = keepErrno();
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED)
                continue; // the connection went away before we took it
            return -1;
        }
        if (allowedPeer != 0 && peer.address != allowedPeer)
        {
            closeSocket(sock, Shutdown::both);
            // Marked like a refused connection so the report reaches the sink
            // even when nothing else is pending.
            pendingError = ECONNREFUSED;
            reportFailure("refused connection from %s", dotted(peer.address).c_str());
            continue;
        }
        return sock;
    }
    return -1;
}

void reportAccepted(int sock, const Endpoint& peer)
{
    Endpoint local;
    if (!sockets::localEndpoint(sock, local))
    {
        keepErrno();
        reportWarning("post-rcv getsockname failed");
    }
    const std::string peerText = dotted(peer.address);
    if (HostRecordPtr peerRecord = resolveHost(peerText.c_str(), numericOnly.load() != 0))
        reportWarning("connect to [%s] from %s [%s] %d", dotted(local.address).c_str(),
                      peerRecord->name, peerRecord->addressText[0], peer.port);
}

// Binds and listens with room for `backlog` waiting connections.
int startListening(std::uint16_t port, int backlog, const NetInterrupt* interrupt,
                   const LocalLink* via = nullptr)
{
    Socket listener(openListener(port, interrupt, via));
    if (!listener)
        return -1;
    if (!sockets::listenOn(listener.get(), backlog))
    {
        keepErrno();
        reportFailure("local listen fuxored");
        return -1;
    }
    if (verbosity.load() != 0)
    {
        Endpoint local;
        if (!sockets::localEndpoint(listener.get(), local))
        {
            keepErrno();
            reportWarning("local getsockname failed");
        }
        const std::string where = local.address == kAnyAddress ? "any" : dotted(local.address);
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
    Endpoint peer;
    const int sock = acceptAllowed(listener.get(), deadline, interrupt, allowedPeer, peer);
    listener.close(Shutdown::receive);
    if (sock < 0)
        return -1;
    reportAccepted(sock, peer);
    return sock;
}

int openReportListener(const char* port, const NetInterrupt* interrupt, const LocalLink* via)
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
    return startListening(portNumber, kReportBacklog, interrupt, via);
}

void closeReportListener(int listener)
{
    closeSocket(listener, Shutdown::receive);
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
        Endpoint peer;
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
        closeSocket(sock, Shutdown::both);
        if (rc == 1)
            return -1; // interrupted, or no buffer to receive into
        reportFailure("dropped a silent connection from %s", dotted(peer.address).c_str());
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
            const WaitResult result = waitFor(sock, Readiness::writable, -1, interrupt);
            if (result == WaitResult::woken)
            {
                keepWaitError(result);
                return 1;
            }
            ++calls;
            const long n = sockets::sendSome(sock, bytes + sent, chunkEnd - sent);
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
    closeSocket(sock, Shutdown::send);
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
                   std::atomic<double>* progress, const NetInterrupt* interrupt,
                   const LocalLink* via)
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
    const int sock = openConnection(record->address[0], portNumber, interrupt, via);
    if (sock >= 0)
    {
        reportWarning("%s [%s] %d (%s) open", record->name, record->addressText[0], portNumber,
                      portRecord->serviceName);
        result = sendAll(data, sock, count, progress, interrupt);
        if (result != 0)
            closeSocket(sock, Shutdown::send); // sendAll closes only what it completed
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
    std::uint32_t address = 0;
    return dotted != nullptr && sockets::parseAddress(dotted, address) ? address : kNoIpv4Address;
}

} // namespace tav::net
