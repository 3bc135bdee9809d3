#pragma once

#include <string>

namespace tav::platform
{

// A lock with a name that is unique on the whole system, released by the
// kernel when its holder dies however it dies: "one initialised instance in
// this or any other process".
//
// It is an exclusive flock() on <dir>/<name>.lock. Each NamedLock opens the
// file itself, so its open file description is its own: a second NamedLock
// of the same name fails while the first holds it, in the same process as in
// any other. The lock file is opened read-only (flock needs no write access)
// and created with mode 0644 whatever the umask, so users other than its
// creator can take the lock later; it is never removed, because removing a
// lock file races with a process that has just opened it.
//
// <dir> is $TAV_LOCK_DIR when that is set and non-empty (tests use it to
// stay apart), else the user's private runtime directory: $XDG_RUNTIME_DIR,
// else /run/user/<uid>, whichever is a directory of this user that nobody
// else may enter. Without one there is no <dir> and tryAcquire fails. So
// the name is unique per user, not per system: in a directory every user
// shares, anyone could create the file first or hold its lock and keep
// everyone else out. What must be one per system (an updater per
// controller) is the HID transport's claim (HidTransport.h). The last path
// component is never followed as a symbolic link and must be a regular file.
//
// Names are 1 to 128 characters of [A-Za-z0-9._-] not starting with '.';
// anything else is rejected, so a name can never reach outside <dir>.
// A Windows-style "Global\\" prefix is the caller's to strip (on Windows
// too: the lock adds its own).
//
// A child forked while the lock is held shares the open file description
// and keeps the lock held until it exits or calls exec (the descriptor is
// close-on-exec).
//
// On Windows it is a named mutex instead, "Global\\<name>", visible from
// every session; path() is that name and directory() its "Global\\"
// prefix, into which a set TAV_LOCK_DIR is folded (as one name component)
// so that tests stay apart. The mutex belongs to the thread that took it:
// release on that thread. When its holder ends without letting go, while
// the mutex is still open elsewhere, the next tryAcquire takes it over
// (abandoned). A second NamedLock of a held name in the same process fails
// as it does elsewhere, although the system would let the holder's own
// thread take its mutex again.
//
// Nothing here blocks. Not thread-safe per object; distinct objects may be
// used from distinct threads.
class NamedLock final
{
public:
    explicit NamedLock(std::string name);
    ~NamedLock(); // releases

    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock if nobody holds it. Returns true when this object holds
    // it (also when it already did); false when another holder has it, the
    // name is invalid, or the file cannot be opened. error() says which.
    bool tryAcquire();

    // Lets the lock go. Harmless when not held.
    void release();

    bool held() const { return holding(); }

    // Whether the last tryAcquire failed because another holder has the
    // lock (rather than for want of a directory or a file). On Windows:
    // another owner of the mutex, or a mutex of the name that another user
    // made and this one may not open (ERROR_ACCESS_DENIED); an object of
    // another kind under the name, or the system failing, is not.
    bool heldByAnother() const { return held_; }

    // Why the last tryAcquire failed; empty after a success.
    const std::string& error() const { return error_; }

    // The lock file's path as the last tryAcquire resolved it.
    const std::string& path() const { return path_; }

    static bool isValidName(const std::string& name);

    // The directory lock files are placed in, as resolved right now.
    static std::string directory();

private:
    std::string name_;
    std::string path_;
    std::string error_;
    bool held_ = false;
#ifdef _WIN32
    void* handle_ = nullptr; // the mutex's HANDLE
    bool holding() const
    {
        return handle_ != nullptr;
    }
#else
    int fd_ = -1;
    bool holding() const
    {
        return fd_ >= 0;
    }
#endif
};

} // namespace tav::platform
