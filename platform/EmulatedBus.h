#pragma once

// The emulated HID bus as code: names, the device metadata format, the open
// handshake and the few socket helpers that both sides use. The transport
// (HidTransportEmulated.cpp) and the presenter (EmulatedBusPresenter.cpp) are
// built on it; docs/emulated-hid-bus.md is the same contract in prose for
// programs written elsewhere.
//
// The format functions are pure (no I/O, no globals) so that they can be
// tested and fuzzed on bytes alone.

#include "platform/HidTransport.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace tav::platform::hid::emubus
{

// A device entry is a directory "<name>.dev" in the bus directory. Anything
// else in the bus directory (entries being built, entries being removed,
// files of other programs) is not a device.
inline constexpr char kEntrySuffix[] = ".dev";
inline constexpr char kMetadataFile[] = "device";
inline constexpr char kSocketFile[] = "sock";

inline constexpr int kFormatVersion = 1;

// Longest handshake message either side sends or accepts.
constexpr std::size_t kMaxHandshakeSize = 256;

// Longest report a connection carries. The controller's reports are 1025
// bytes; the bound only keeps a broken peer from making us allocate at will.
constexpr std::size_t kMaxReportSize = 65536;

// Longest metadata file read: a descriptor of 4096 bytes is 8192 hex digits.
constexpr std::size_t kMaxMetadataSize = 16384;
constexpr std::size_t kMaxDescriptorSize = 4096;

inline constexpr char kReplyOk[] = "ok";
inline constexpr char kReplyBusy[] = "busy";
inline constexpr char kReplyErrorPrefix[] = "error ";

// What an entry's metadata file says.
struct DeviceEntry
{
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0;
    int interfaceNumber = -1;
    std::vector<std::uint8_t> descriptor;
};

// The metadata file's text for an entry. The entry must be valid (a path of
// one line, a descriptor of at most kMaxDescriptorSize bytes).
std::string formatMetadata(const DeviceEntry& entry);

// Reads a metadata file's text. Fails, with the reason, on a format version
// other than kFormatVersion, a missing or malformed required key, or a path
// that is empty; unknown keys are ignored so the format can grow.
bool parseMetadata(std::string_view text, DeviceEntry& out, std::string* error = nullptr);

// The first message of a connection: "open none|read|write[ exclusive]".
std::string formatOpenRequest(Access access, bool exclusive);
bool parseOpenRequest(std::string_view message, Access& access, bool& exclusive);

// "emu:<port>/vid_vvvv&pid_pppp&mi_nn", lower-case hex; the interface number
// in two hex digits. Built from the port, never from a counter, so a replug
// on the same port yields the same path.
std::string interfacePath(std::string_view port, std::uint16_t vendorId, std::uint16_t productId,
                          int interfaceNumber);

// Port names are 1 to 64 characters of [A-Za-z0-9._-], not starting with '.':
// they become part of a file name in the bus directory.
bool isValidPortName(std::string_view port);

// True for "<something>.dev".
bool isEntryName(std::string_view name);

// Descriptors of the bus are owned as everywhere in the POSIX backends.
using Fd = UniqueFd;

// A SOCK_SEQPACKET Unix socket connected to, or listening at, a path of any
// length: paths that do not fit sockaddr_un go through /proc/self/fd of their
// directory. Close-on-exec; a connected socket is non-blocking. Return an
// invalid Fd and set error on failure; connectSocket leaves the errno of
// connect() in *connectErrno when given. connect() on a Unix socket waits
// while the listener's backlog is full, and a listener that never accepts
// keeps it full: connectSocket gives up after timeoutMs (errno EAGAIN)
// instead of waiting for ever.
Fd connectSocket(const std::string& socketPath, int timeoutMs, std::string* error,
                 int* connectErrno = nullptr);
Fd listenSocket(const std::string& socketPath, std::string* error);

// Sends one message without blocking for longer than timeoutMs (a reader
// that never reads must not hang its peer). Returns false on error or time-
// out; a peer that has gone shows as EPIPE, never as SIGPIPE.
bool sendMessage(int fd, const void* data, std::size_t size, int timeoutMs, std::string* error);

// Sends `count` messages in order, as many in one system call as the
// connection takes, under the same rules as sendMessage.
bool sendMessages(int fd, const iovec* messages, std::size_t count, int timeoutMs,
                  std::string* error);

// Waits up to timeoutMs (-1: no limit) for one message. Returns its full
// length (which may exceed size; the rest is dropped), 0 when the peer has
// closed the connection (the bus has no empty messages, so 0 is never a
// message), -1 on error and -2 on time-out.
long receiveMessage(int fd, void* buffer, std::size_t size, int timeoutMs, std::string* error);

// Anyone who can write the bus directory can put anything under an entry's
// name. An entry is a directory directly inside the bus directory, its
// `device` a regular file and its `sock` a socket; a symbolic link in any of
// these places, or a FIFO or device node as `device`, is not an entry. These
// open what they name without following a final symbolic link and without
// blocking (opening a FIFO for reading would wait for a writer for ever), and
// return an invalid Fd, with the reason in error, for anything else.
Fd openEntryDirectory(const std::string& entryPath, std::string* error);
Fd openMetadataFile(int entryDirectory, const std::string& entryPath, std::string* error);
bool isSocketIn(int entryDirectory, const std::string& entryPath, std::string* error);

// The entry <busDirectory>/<name> as a client sees it. A presenter holds an
// exclusive flock() on the entry's metadata file for as long as it serves the
// entry, so an entry whose file can be share-locked was left behind by a
// presenter that died: it is `stale`, not a device. Never blocks.
enum class EntryState
{
    live,
    stale,
    invalid, // gone, unreadable, malformed or not made of what an entry is
};
EntryState readEntry(const std::string& busDirectory, const std::string& name, DeviceEntry& out,
                     std::string* error = nullptr);

} // namespace tav::platform::hid::emubus
