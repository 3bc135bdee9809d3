#pragma once

// TCP over IPv4 and a wake-up for socket waits: the thin layer under the
// socket toolkit (net/NetToolkit.h), which keeps all protocol logic, every
// retry and every diagnostic. POSIX sockets in platform/linux/Sockets.cpp, Windows
// Sockets 2 in platform/windows/Sockets.cpp.
//
// Conventions of every call:
//  - Addresses are IPv4 in network byte order (as they travel), ports in
//    host byte order.
//  - Sockets are created non-blocking and close-on-exec. Nothing here waits,
//    except waitFor() (up to its time-out or a Wakeup) and the two name
//    lookups, which wait for the system resolver and cannot be woken.
//  - A call that fails returns its failure value and leaves the reason in
//    errno as a <cerrno> code (EADDRINUSE, ECONNREFUSED, EAGAIN, ...). The
//    POSIX backend passes the system's errno on; the Windows backend
//    translates its WSAGetLastError() codes into these (leaving its own code
//    in place too), so callers and tests speak one language. errorText()
//    words them.
//  - Thread-safe as the system's sockets are: different sockets on
//    different threads freely; one socket from one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav::platform::sockets
{

// An open socket; kNoSocket for none. Its owner closes it exactly once with
// closeSocket(). An int on every platform: a descriptor on POSIX; Windows
// keeps its socket handles below 2^32 for 32/64-bit interoperability, so its
// backend can hand them out as ints too.
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;

// The lookup errors of lookUpHost() and lookUpName(), numbered as the host
// lookup error (h_errno) is, which is what the toolkit's diagnostics print.
constexpr int kHostNotFound = 1;
constexpr int kTryAgain = 2;
constexpr int kNoRecovery = 3;
constexpr int kNoData = 4;

struct Endpoint
{
    std::uint32_t address = 0; // network byte order
    std::uint16_t port = 0;    // host byte order
};

// Brackets the use of sockets by a process, as a system that needs its
// socket library started asks; balanced calls may nest. POSIX needs none:
// startUp() succeeds and cleanUp() does nothing. On Windows startUp() asks
// for version 1.1 and keeps the library only when exactly that was granted;
// cleanUp() releases one successful startUp() and nothing else. The calls
// below do not depend on either: the Windows backend starts the library for
// its own use once per process, at its first call.
bool startUp();
void cleanUp();

// The system's wording of an errno code of this layer, e.g. for a test's or
// a tool's message. On Windows the C library has no text for the network
// codes, so the socket library's own message for the code it came from is
// given, with that code.
std::string errorText(int code);

// --- Wake-up ------------------------------------------------------------------

// Ends the waitFor() calls it is passed to, from any thread: while triggered,
// every such wait returns WaitResult::woken at once. trigger() and reset()
// never wait. One per waiting thread; its owner triggers it to stop that
// thread and resets it before the thread's next run.
//
// When the system gives no object to wake a wait with (descriptors used up),
// the waits look at the flag every 100 ms instead, so a trigger still ends
// them, only later.
class Wakeup final
{
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void trigger();
    void reset();
    bool triggered() const { return triggered_.load(); }

    // The backend's waitable object (an eventfd on POSIX, a loopback datagram
    // socket on Windows), -1 for none.
    // For waitFor() only.
    std::intptr_t waitable() const { return waitable_; }

private:
    std::intptr_t waitable_;
    std::atomic<bool> triggered_{false};
};

// --- Waiting ----------------------------------------------------------------

enum class Readiness
{
    readable, // data, a connection to accept, the peer's close or an error
    writable, // room to send, or a connect that has completed or failed
};

enum class WaitResult
{
    ready,
    timedOut,
    woken,  // the Wakeup was (or became) triggered
    failed, // the wait itself failed; errno says why
};

// Waits until `socket` is ready for `what`, for at most timeoutMs (negative:
// no limit). kNoSocket waits for nothing, which makes this an interruptible
// pause: it ends with timedOut (or woken). A signal that interrupts the wait
// does not end it. A triggered `wakeup` wins over a ready socket.
WaitResult waitFor(SocketHandle socket, Readiness what, int timeoutMs, const Wakeup* wakeup);

// One socket of a waitForAny() and what it is watched for.
struct Watch
{
    SocketHandle socket = kNoSocket; // kNoSocket: not watched, never ready
    Readiness what = Readiness::readable;
    bool ready = false; // set by the wait
};

// The most sockets one waitForAny() watches: what a Windows wait can take
// beside the wake-up. A server that caps its connections stays below it.
constexpr std::size_t kMaxWatches = 63;

// waitFor() over several sockets: ends with ready as soon as at least one of
// them is, and then says in each Watch whether it is. Every `ready` is false
// after any other result. More than kMaxWatches fail at once with EINVAL, on
// every system alike.
WaitResult waitForAny(std::vector<Watch>& watches, int timeoutMs, const Wakeup* wakeup);

// --- Sockets ----------------------------------------------------------------

// A new IPv4 stream socket for TCP, or kNoSocket.
SocketHandle openTcpSocket();

// Shuts down `how` and closes; kNoSocket is ignored. Closing is clean-up: it
// reports nothing and leaves errno as it was, so the error that made the
// caller close survives it.
enum class Shutdown
{
    receive,
    send,
    both,
};
void closeSocket(SocketHandle socket, Shutdown how);

// SO_REUSEADDR, so a listener can take its port again at once after a
// connection on it ended. False when refused.
bool enableAddressReuse(SocketHandle socket);

// Starts connecting to `remote`. Returns 0 when connected at once,
// EINPROGRESS while the connection is under way (wait for writable, then ask
// connectResult()), else the error (also in errno).
int startConnect(SocketHandle socket, const Endpoint& remote);

// After a wait for writable: 0 when the connection is made, else why it
// failed.
int connectResult(SocketHandle socket);

// Binds to the wildcard address and `port` (0: one of the system's choice).
bool bindAny(SocketHandle socket, std::uint16_t port);
// Binds to one local address and port (0: one of the system's choice), so
// that a listener takes only what comes to that address and a connection
// leaves from it. EADDRNOTAVAIL when the address is not this machine's.
bool bindTo(SocketHandle socket, const Endpoint& local);
bool listenOn(SocketHandle socket, int backlog);

// Ties the socket to one network interface, by its name, so that its
// connection leaves through that interface whatever the routing table says
// (Linux SO_BINDTODEVICE; socket(7)). Linux lets a process without
// CAP_NET_RAW do so since 5.7 as long as the socket is not tied to an
// interface yet, which is how this layer uses it. False with errno EPERM
// where the system refuses it, ENODEV for an unknown name, ENOSYS on
// systems without it (Windows).
bool bindToDevice(SocketHandle socket, const char* interfaceName);

// The socket's own address and port; false when they cannot be read.
bool localEndpoint(SocketHandle socket, Endpoint& out);

// Takes one waiting connection, non-blocking and close-on-exec like every
// socket here, and says where it came from. kNoSocket when none is waiting
// (EAGAIN), when it went away before it was taken (ECONNABORTED), or on error.
SocketHandle acceptConnection(SocketHandle listener, Endpoint& peer);

// Hands as much of `data` as fits to the system without waiting. Returns the
// bytes taken, or -1 (EAGAIN: no room now). A peer that has gone shows as
// EPIPE, never as a signal.
long sendSome(SocketHandle socket, const void* data, std::size_t size);

// Takes what has arrived, up to `size` bytes, without waiting. Returns the
// bytes taken, 0 when the peer has closed, or -1 (EAGAIN: nothing yet).
long receiveSome(SocketHandle socket, void* buffer, std::size_t size);

// --- Addresses and names ------------------------------------------------------

// Dotted decimal, "192.168.7.1".
std::string formatAddress(std::uint32_t address);

// Strict dotted decimal: four decimal parts 0..255, nothing else ("10.1" or
// " 10.0.0.1" are not addresses). False for anything else.
bool parseAddress(const char* text, std::uint32_t& address);

// Forward lookup of IPv4 addresses for `name`: the canonical name (empty
// when the resolver gives none) and at most maxAddresses addresses, in the
// resolver's order. Returns 0, or a lookup error (kHostNotFound ...; an
// errno code when the system call under it failed). Waits for the resolver.
int lookUpHost(const char* name, std::size_t maxAddresses, std::string& canonicalName,
               std::vector<std::uint32_t>& addresses);

// Reverse lookup: the name registered for `address`. Returns 0, or a lookup
// error as lookUpHost does. Waits for the resolver.
int lookUpName(std::uint32_t address, std::string& name);

// The services database for "tcp". False when it has no such entry.
struct Service
{
    std::string name;
    std::uint16_t port = 0; // host byte order
};
bool serviceByName(const char* name, Service& out);
bool serviceByPort(std::uint16_t port, Service& out);

} // namespace tav::platform::sockets
