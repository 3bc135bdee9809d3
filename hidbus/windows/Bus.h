#pragma once

// The emulated HID bus's Windows form: the file, lock and pipe helpers that
// its client (hidbus/windows/Transport.cpp) and its presenter
// (hidbus/windows/Presenter.cpp) share. The contract is the one of
// hidbus/Contract.h and docs/emulated-hid-bus.md with the Windows
// objects in place of the POSIX ones: an entry holds a `pipe` file naming a
// message-mode named pipe instead of a `sock`, and its liveness is a
// LockFileEx lock at kLockOffset of `device` instead of a flock.
//
// Paths are UTF-8 here and wide only at the system calls. Handles are kept as
// `void*` so that this header needs no system header; every function that
// takes one expects a HANDLE. Nothing here blocks longer than its time-out.

#include "hidbus/Contract.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tav::platform::hid::emubus
{

// An owned kernel handle, closed exactly once (on destruction, on reset() or
// on assignment of another). Invalid is nullptr; INVALID_HANDLE_VALUE given
// to it is stored as nullptr, so that the two failure values of the system
// calls need no separate checks.
class Handle final
{
public:
    Handle() = default;
    explicit Handle(void* handle) { reset(handle); }
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void* get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    void* release()
    {
        void* h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(void* handle = nullptr);

private:
    void* handle_ = nullptr;
};

// UTF-8 to UTF-16 for the system calls; empty for text that is not UTF-8.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// "what: <the system's message for err> (error N)". `err` is a Win32 error
// code (GetLastError()).
std::string systemErrorText(std::string_view what, unsigned long err);
// The same for the calling thread's last error.
std::string lastErrorText(std::string_view what);

// "<bus>\<name>".
std::string joinPath(const std::string& directory, std::string_view name);

// Whether something is at path, without following a final reparse point.
bool exists(const std::string& path);

// Whether path is a directory itself (not a junction or symbolic link).
bool isPlainDirectory(const std::string& path);

// Removes an entry, a directory of plain files one level deep, or whatever
// else was put under an entry's name. A junction or symbolic link is removed
// itself, never followed: a link in the bus directory must not make a
// presenter delete files elsewhere. Best effort.
void removeEntryTree(const std::string& path);

// The entry <busDirectory>/<name> as a client sees it, and the name of its
// pipe. A presenter holds an exclusive lock at kLockOffset of the entry's
// metadata file for as long as it serves the entry, so an entry whose file
// can be share-locked there was left behind by a presenter that died: it is
// `stale`, not a device. Never blocks.
EntryState readEntry(const std::string& busDirectory, const std::string& name, DeviceEntry& out,
                     std::string& pipeName, std::string* error = nullptr);

// Whether a presenter still holds the entry at entryPath. Something that is
// not an entry at all is held by nobody.
bool entryHeld(const std::string& entryPath);

// Writes one message to an overlapped pipe handle and waits up to timeoutMs
// for the pipe to take it (a reader that never reads must not hang its peer).
// Returns false on error or time-out; the write is cancelled then.
bool writeMessage(void* pipe, const void* data, std::size_t size, int timeoutMs,
                  std::string* error);

// Waits up to timeoutMs (-1: no limit) for one message on an overlapped pipe
// handle in message read mode. Returns its length, cut to size (the rest of a
// longer message is read and dropped), 0 when the peer has closed the pipe,
// -1 on error and -2 on time-out (the read is cancelled then).
long readMessage(void* pipe, void* buffer, std::size_t size, int timeoutMs, std::string* error);

// Whether a Win32 error code of a pipe operation means that the other end has
// closed it.
bool isPipeClosed(unsigned long err);

} // namespace tav::platform::hid::emubus
