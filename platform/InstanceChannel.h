#pragma once

#include <string>

namespace tav::platform
{

// One running instance per user, and a way for a later start to reach it.
//
// The first instance holds an exclusive lock on a file in a directory that
// only the user can write, and listens on a Unix socket beside it. A later
// start finds the lock taken, connects and hands over its command line. The
// lock belongs to the open file description, so the kernel releases it when
// the holder dies however it dies; a socket file left behind by a killed
// instance is replaced by the next first instance, and a later start never
// trusts a socket unless the lock is held by a live process.
//
// The directory is $XDG_RUNTIME_DIR when it is a directory owned by the user
// that nobody else may write, otherwise /tmp/<appName>-<uid>, created with
// mode 0700 and rejected when it is a symbolic link, owned by someone else or
// open to others.
class InstanceChannel final
{
public:
    enum class Role
    {
        first,  // this process is the running instance; listenFd() is valid
        second, // another instance runs and has been handed the command line
        failed  // neither could be established; error() says why
    };

    // Takes the lock or hands over. May block for up to `handOverTimeoutMs`
    // while a just-started first instance has not yet opened its socket.
    InstanceChannel(const std::string& appName, const std::string& commandLine,
                    int handOverTimeoutMs = 3000);
    ~InstanceChannel();

    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    Role role() const { return role_; }
    const std::string& error() const { return error_; }
    const std::string& directory() const { return dir_; }

    // The listening socket (first instance only, -1 otherwise). Poll it for
    // readability and then call receive(); it never blocks for long.
    int listenFd() const { return listenFd_; }

    // Accepts one pending hand-over. Returns true and fills `commandLine`
    // when a process of the same user delivered one; false when nothing was
    // pending or the peer was refused (another user, or a malformed message).
    // Waits at most `timeoutMs` for a connected peer to send its message.
    bool receive(std::string& commandLine, int timeoutMs = 1000);

private:
    bool prepareDirectory(const std::string& appName);
    bool becomeFirst();
    bool handOver(const std::string& commandLine, int timeoutMs);

    Role role_ = Role::failed;
    std::string error_;
    std::string dir_;
    std::string lockPath_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
};

} // namespace tav::platform
