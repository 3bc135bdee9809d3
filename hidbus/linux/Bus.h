#pragma once

// The emulated HID bus's POSIX form: the few socket and file helpers that
// both sides use on Linux. The transport (hidbus/linux/Transport.cpp) and the
// presenter (hidbus/linux/Presenter.cpp) are built on it and on the contract
// shared with the Windows form (hidbus/Contract.h);
// docs/emulated-hid-bus.md is the same contract in prose for programs written
// elsewhere.

#include "hidbus/Contract.h"
#include "platform/HidTransport.h"
#include "platform/linux/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace tav::platform::hid::emubus
{

// Descriptors of the bus are owned as everywhere in the POSIX backends.
using Fd = UniqueFd;

// A SOCK_SEQPACKET Unix socket connected to, or listening at, a path of any
// length: paths that do not fit sockaddr_un go through /proc/self/fd of their
// directory. Close-on-exec; a connected socket is non-blocking. Return an
// invalid Fd and set error on failure; connectSocket leaves the errno of
// connect() in *connectErrno when given. connect() on a Unix socket waits
// while the listener's backlog is full, and a listener that never accepts
// keeps it full: connectSocket gives up after timeoutMs (errno EAGAIN)
// instead of waiting for ever; with a timeoutMs of 0 it does not wait at all.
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
// message), -1 on error and -2 on time-out. Messages the peer sent before it
// closed are still received, also when it closed with messages of ours
// unread (which the kernel reports as a reset first).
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
EntryState readEntry(const std::string& busDirectory, const std::string& name, DeviceEntry& out,
                     std::string* error = nullptr);

} // namespace tav::platform::hid::emubus
