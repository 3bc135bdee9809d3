#pragma once

// One-shot TCP exchanges with the controller's network side: open one
// connection, send one buffer, close; or listen, accept one connection,
// receive one block, close. Around those two sit host and port resolution, a
// zero-filling allocator, a diagnostic channel and a few module options.
//
// IPv4 only. Addresses are in network byte order, port numbers in host byte
// order. Nothing here ever shows, logs or stores a message, and nothing ends
// the process: each operation returns its failure value and the reason stays
// in pendingSocketError() of the calling thread.
//
// Threads: every operation keeps its scratch to itself, so connectAndSend and
// listenAndReceive may run at the same time on two threads; only the options,
// the sink and the send observer are shared. Every socket is created
// close-on-exec and non-blocking; every wait is one that a NetInterrupt can
// end, so a thread that passes one is never held beyond trigger(). Only name
// lookups (resolveHost) cannot be interrupted; numeric addresses, as the
// program uses them, make none.
//
// The system's sockets are reached only through platform/Sockets.h. Sockets
// are its handles (int, -1 for none). Unless a function says otherwise, a
// socket it returns belongs to the caller, who shuts it down and closes it
// exactly once.

#include "platform/Sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace tav::net
{

// --- Module options --------------------------------------------------------
// Module-wide and read by both threads. The program keeps the defaults;
// tests change them and put them back.

// Seconds connectAndSend pauses after its connection attempt (default 0).
extern std::atomic<std::uint16_t> intervalSeconds;
// Non-zero: resolveHost accepts only dotted-decimal addresses and makes no
// lookups, parsePort accepts only numbers and makes no services lookups.
extern std::atomic<std::uint16_t> numericOnly;
// Non-zero: warnings reach the sink (while a socket error is pending on the
// reporting thread), resolveHost adds reverse lookups and a forward/reverse
// check, acceptOne reports where it listens. Every failure report sets it to
// 1 and back to 0, so a failure also switches it off.
extern std::atomic<std::uint16_t> verbosity;
// Upper limit of one connect in seconds (default 20); 0 leaves it to the
// system, which on Linux gives up only after about two minutes of SYN
// retries, far longer than a transfer may stall.
extern std::atomic<std::uint16_t> connectTimeoutSeconds;

constexpr std::uint32_t kSendChunkSize = 8192;  // bytes handed to one send call at most
constexpr int kSendCallsPerChunk = 8200;        // send calls before a chunk is given up
constexpr std::size_t kReceiveBlockSize = 8192; // bytes of the single receive call
constexpr int kAcceptWaitSeconds = 10;          // one listener waits this long in all
constexpr int kReportReceiveMs = 2000;          // an accepted report connection may stay silent
constexpr int kReportBacklog = 8;               // report connections that may wait for accept
constexpr int kBindAttempts = 4;                // binds tried while the port is in use
constexpr int kMaxAddresses = 8;                // addresses kept per host

// --- Records ---------------------------------------------------------------

// Result of resolveHost. Texts are always NUL-terminated; unused address
// entries are 0 with an empty text.
struct HostRecord
{
    char name[256];                       // "(UNKNOWN)" until a lookup supplies a name
    char addressText[kMaxAddresses][24];  // dotted-decimal text of each address
    std::uint32_t address[kMaxAddresses]; // network byte order; 0 = none
};

// Filled by parsePort.
struct PortRecord
{
    char serviceName[64]; // name in the services database for "tcp"; "?" when none
    char numberText[8];   // the number as "%d"
    std::uint16_t number; // host byte order
};

// --- Zero-filled blocks ----------------------------------------------------

// Bytes allocZeroed(n) really allocates: the smallest multiple of 4 above n,
// so every block has at least one spare zero byte after its contents.
constexpr std::size_t zeroedSize(std::size_t n)
{
    return (n | 3u) + 1u;
}

// A zero-filled block of zeroedSize(size) bytes, or nullptr after the failure
// report "Hmalloc <enlarged size> failed". Free with freeZeroed.
void* allocZeroed(std::size_t size);
// Frees a block of allocZeroed; nullptr is harmless.
void freeZeroed(void* block);

struct ZeroedDelete
{
    template <typename T> void operator()(T* object) const
    {
        object->~T();
        freeZeroed(object);
    }
};
template <typename T> using ZeroedPtr = std::unique_ptr<T, ZeroedDelete>;

// A value-initialised T in a block of allocZeroed, or nullptr when that failed.
template <typename T> ZeroedPtr<T> makeZeroed()
{
    static_assert(std::is_trivially_destructible_v<T>, "only plain records live in zeroed blocks");
    void* block = allocZeroed(sizeof(T));
    return ZeroedPtr<T>(block ? new (block) T{} : nullptr);
}

using HostRecordPtr = ZeroedPtr<HostRecord>;

// --- Diagnostics -----------------------------------------------------------

// One diagnostic as the sink sees it. `text` is only valid during the call.
struct Diagnostic
{
    const char* text;
    int socketError; // the thread's pending socket error (never 0 here)
    int systemError; // errno when the report was made
};
using DiagnosticSink = void (*)(const Diagnostic&);

// The sink is called on the reporting thread. nullptr (the default) discards
// everything, which is what the program wants: no part of it reads them.
void setDiagnosticSink(DiagnosticSink sink);

// The calling thread's last socket error: an errno value of a failed socket
// call, ETIMEDOUT for an accept or connect that ran out of time, ECANCELED
// for a wait ended by a NetInterrupt, ECONNREFUSED for a peer dropped by the
// peer check, or a lookup error (platform::sockets::kHostNotFound, kTryAgain,
// kNoRecovery, kNoData: the numbers of h_errno) after a failed lookup.
// Successful calls leave it as it is; openConnection clears it first.
int pendingSocketError();
void setPendingSocketError(int error);

// The compiler checks the formats against their arguments where it can.
// mingw's "printf" is the Microsoft runtime's dialect (no %zu); the C++
// library there formats with mingw's own C99 printf, which gnu_printf names.
#if defined(__MINGW32__)
#define TAV_NET_PRINTF_LIKE __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
#define TAV_NET_PRINTF_LIKE __attribute__((format(printf, 1, 2)))
#else
#define TAV_NET_PRINTF_LIKE
#endif

// Passes the formatted text to the sink only while verbosity is non-zero and
// a socket error is pending on this thread; otherwise nothing is formatted.
void reportWarning(const char* format, ...) TAV_NET_PRINTF_LIKE;
// Sets verbosity to 1, reports as reportWarning, sets verbosity to 0. So a
// failure reaches the sink whenever a socket error is pending, verbose or not.
void reportFailure(const char* format, ...) TAV_NET_PRINTF_LIKE;

// --- Stop requests ---------------------------------------------------------

// Ends the waits of the operations it is passed to, from any thread. Once
// triggered, every such operation fails at its next wait (or at once) with
// ECANCELED pending, until reset(). One object per worker thread: its owner
// triggers it to stop the thread and resets it before starting it again.
// A platform::sockets::Wakeup underneath (see there for what it costs when
// the system has no object to wake a wait with).
class NetInterrupt final
{
public:
    NetInterrupt() = default;
    NetInterrupt(const NetInterrupt&) = delete;
    NetInterrupt& operator=(const NetInterrupt&) = delete;

    void trigger();
    void reset();
    bool triggered() const;
    const platform::sockets::Wakeup& wakeup() const { return wakeup_; }

private:
    platform::sockets::Wakeup wakeup_;
};

// --- Operations ------------------------------------------------------------

// Bracket one transfer: they start and end the system's socket library where
// it needs that (platform::sockets::startUp); on POSIX they do nothing.
void netStartup();
void netCleanup();

// Resolves a dotted-decimal address (no lookup unless verbose and not
// `numeric`) or a host name (forward lookup, at most 8 addresses in the
// resolver's order). Returns nullptr only without text or memory ("gethostpoop
// fuxored"); a name that does not resolve, or any name when `numeric` is set,
// gives a record without address after a failure report. May block in the
// system resolver, which is not interruptible.
HostRecordPtr resolveHost(const char* text, bool numeric);

// Exactly one of `text` (non-null) and `number` (non-zero) must be given.
// A text counts as a number when its leading digits (strtol) are non-zero,
// else as a service name for "tcp". Returns the port, or 0 when invalid: both
// or neither given, a number outside 1..65535, an unknown service name, or a
// name while numericOnly is set. Fills `record` on success and sets its
// serviceName to "?" in any case (a null record gives 0).
std::uint16_t parsePort(PortRecord* record, const char* text, int number);

// The one network interface of this PC that connections to the controller
// leave through. An interface name ties each socket to it (SO_BINDTODEVICE),
// so the routing table cannot send them to another network that happens to
// use the same addresses; where the system refuses that to this process,
// the socket is bound to `address` instead, which the caller has checked
// the route for. Empty name and address 0: any interface, as the routing
// table chooses.
struct LocalLink
{
    char interfaceName[16] = {}; // IFNAMSIZ, terminated
    std::uint32_t address = 0;   // network byte order
};

// Connects to address:port within connectTimeoutSeconds, through `via` when
// given (see LocalLink), else from any local address. Address 0 fails
// without a connect (Linux would reach this host through it). Returns the
// connected socket, or -1 with the connect error pending.
int openConnection(std::uint32_t address, std::uint16_t port,
                   const NetInterrupt* interrupt = nullptr, const LocalLink* via = nullptr);

// A socket bound to `port` (SO_REUSEADDR) and, with `via`, to the link's
// address and tied to its interface, so that it takes only what comes in
// there and answers through it; else to the wildcard address. While the
// port is in use it retries kBindAttempts times, each after a warning and a
// 1-second pause. Returns -1 on failure.
int openListener(std::uint16_t port, const NetInterrupt* interrupt = nullptr,
                 const LocalLink* via = nullptr);

// Listens on `port` with a backlog of 1, waits at most kAcceptWaitSeconds for
// one connection, accepts it and closes the listener. Returns the accepted
// socket, or -1 (time-out: ETIMEDOUT pending).
//
// With `allowedPeer` non-zero (network byte order) a connection from any
// other address is closed at once, unread, reported as "refused connection
// from %s", and the wait goes on for what is left of the same window: a
// stranger can neither feed the caller nor extend the wait.
int acceptOne(std::uint16_t port, const NetInterrupt* interrupt = nullptr,
              std::uint32_t allowedPeer = 0);

// Sends `count` bytes in chunks of kSendChunkSize, each with a budget of
// kSendCallsPerChunk send calls. After every call that sent something,
// `progress` (when given) becomes x0 + sent / count * (0.5 - x0), x0 being
// its value on entry; after the last byte it is exactly 0.5 (x0 in [0, 1]).
// Returns 0 when all was sent, and then has shut down and closed `sock`;
// returns 1 without data, with a count of 0, when the budget ran out ("too
// many output retries") or when interrupted, and then `sock` stays open for
// the caller. Waits for room in the socket without a time limit of its own.
int sendAll(const void* data, int sock, std::uint32_t count,
            std::atomic<double>* progress = nullptr, const NetInterrupt* interrupt = nullptr);

// Waits without a time limit for the peer's first segment or close, makes
// one receive call of at most kReceiveBlockSize bytes, turns every byte above
// 0x7E into '.', copies at most `capacity` of them into `buffer` (no
// terminator) and stores their number in `*count` (not touched when nothing
// arrived; `count` may be null). The rest is discarded.
// Returns 0 after shutting down and closing `sock`; 1 without receiving when
// `buffer` is null, `capacity` is not positive, no memory is left or the wait
// was interrupted, and then `sock` stays open for the caller.
int receiveOnce(char* buffer, int capacity, int sock, int* count,
                const NetInterrupt* interrupt = nullptr);

// Resolves `host` (numericOnly applies), parses `port`, makes exactly one
// connection attempt and sends `data` with sendAll, then pauses
// intervalSeconds. Returns 0 when every byte was sent, else -1 (also for a
// count of 0, which still connects and closes). Every socket and record is
// released before it returns.
// The connection goes through `via` when given (openConnection).
int connectAndSend(const char* host, const char* port, const void* data, std::uint32_t count,
                   std::atomic<double>* progress = nullptr, const NetInterrupt* interrupt = nullptr,
                   const LocalLink* via = nullptr);

// A socket that listens on `port`, on the link's address and interface with
// `via` (openListener), else on all local addresses, and holds up to
// kReportBacklog connections until they are taken, so a peer that connects
// between two receives is not refused. Returns it, or -1 (invalid port, bind
// or listen failed; binding retries as openListener does). Close it with
// closeReportListener.
int openReportListener(const char* port, const NetInterrupt* interrupt = nullptr,
                       const LocalLink* via = nullptr);
void closeReportListener(int listener);

// Takes one report from `listener` (which stays open): accepts connections
// for at most kAcceptWaitSeconds in all, closing those of any peer but
// `allowedPeer` (when non-zero) unread, and receives once, as receiveOnce
// does, from the first allowed one. An allowed peer that sends nothing for
// kReportReceiveMs (or until the window ends) is closed too and the wait goes
// on. Returns the bytes delivered (0 when the peer closed without sending or
// the receive failed), or -1 when no report came within the window, the
// buffer is refused or the call was interrupted.
int receiveReport(int listener, char* buffer, int capacity, const NetInterrupt* interrupt = nullptr,
                  std::uint32_t allowedPeer = 0);

// openReportListener, receiveReport and close: one report on `port`.
// Everything is released before it returns.
int listenAndReceive(const char* port, char* buffer, int capacity,
                     const NetInterrupt* interrupt = nullptr, std::uint32_t allowedPeer = 0);

// --- Observation -----------------------------------------------------------

// What sendAll did in one send call, for tests and tracing.
struct SendStep
{
    long result;        // bytes the call sent, or -1
    std::uint32_t sent; // bytes sent so far by this sendAll
    double progress;    // the progress value after the call; -1 without progress
};
using SendObserver = void (*)(const SendStep&);
// Called on the sending thread after every send call; nullptr (default) for none.
void setSendObserver(SendObserver observer);

// --- Addresses ---------------------------------------------------------------

// What ipv4Address gives for a text that is no address: all ones, as
// inet_addr's INADDR_NONE, which no peer has.
constexpr std::uint32_t kNoIpv4Address = 0xFFFFFFFFu;

// A dotted-decimal IPv4 address in network byte order (the peer check of
// receiveReport takes this form); kNoIpv4Address for a text that is not one,
// or for null.
std::uint32_t ipv4Address(const char* dotted);

} // namespace tav::net
