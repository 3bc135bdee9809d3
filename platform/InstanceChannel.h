#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tav::platform
{

// One running instance per user, and a way for a later start to reach it.
//
// The running instance listens on a Linux abstract Unix socket whose name is
// made of the application name and the real uid of the process, nothing
// else: no environment variable, directory or file takes part, so neither a
// changed environment nor another user's files can split or block the rule,
// and the name vanishes with the process however it ends (no stale state).
// Both ends check the other's credentials (SO_PEERCRED): a later start hands
// its command line only to a listener of its own uid, and the running
// instance drops connections of any other uid.
//
// Abstract names carry no permissions, so another user may bind ours first.
// A start therefore walks a fixed sequence of kSlots names and takes the
// first that is either its user's instance (hand over) or free (listen);
// names that another uid holds are skipped. A start that listens then looks
// at every other name of the sequence once and, if it finds an instance of
// its user there (one that took a lower name another user has since
// released, or a start racing it), hands over to it and stops listening; so
// two instances of one user never both stay, whatever another user does.
// Only another user holding all kSlots names, or releasing one within the
// microseconds two starts race for it, can cost a start its window.
//
// Abstract names belong to the network namespace. Every program of one
// desktop session shares it, which is where the rule matters; a process put
// into a network namespace of its own (by root or a user namespace,
// deliberately) is a separate world that could not reach the controller's
// network side of the first instance either, and our tests rely on exactly
// that to run the program side by side.
class InstanceChannel final
{
public:
    enum class Role
    {
        first,  // this process is the running instance; pollFd() is valid
        second, // another instance runs and holds the command line
        failed  // neither could be established; error() says why
    };

    // Bounds on what a connected peer may cost the running instance.
    struct Limits
    {
        // A longer hand-over is dropped; a later start cuts its command line
        // to this length.
        std::size_t maxMessage = 64 * 1024;
        // A peer that has not delivered its whole hand-over by then (and
        // closed its end) is dropped.
        int peerDeadlineMs = 5000;
        // With this many unfinished peers, the oldest is dropped for a new one.
        std::size_t maxPendingPeers = 16;
    };

    // Number of names in the sequence a start walks.
    static constexpr int kSlots = 256;

    // Becomes the running instance or hands the command line over. Never
    // waits for the running instance to read it: the kernel keeps the
    // connection and its bytes until the running instance's loop takes them,
    // so a second start returns in milliseconds even while the first one is
    // still starting or stopped. Blocks only for short retries (100 ms in all)
    // while names are bound but not listening, and at most about 2 s to write
    // a hand-over that does not fit the socket buffer at once.
    InstanceChannel(const std::string& appName, const std::string& commandLine);
    InstanceChannel(const std::string& appName, const std::string& commandLine,
                    const Limits& limits);
    ~InstanceChannel();

    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    Role role() const { return role_; }
    const std::string& error() const { return error_; }

    // First instance only (-1 otherwise): a descriptor that polls readable
    // whenever service() has something to do (a connection to accept, a peer
    // that sent bytes or closed, a peer's deadline that passed). Owned here.
    int pollFd() const;

    // Does whatever is ready, without ever waiting on a peer, and returns the
    // command lines of the hand-overs completed by it, oldest first. Work is
    // bounded per call; pollFd() stays readable while more is ready. Returns
    // nothing for a second or failed channel.
    std::vector<std::string> service();

    // The abstract socket name of `slot` for `appName` and `uid` (without the
    // leading NUL byte; tools show it with a leading '@').
    static std::string addressName(const std::string& appName, uid_t uid, int slot);

private:
    class Receiver;

    bool walk(const std::string& appName, const std::string& commandLine);
    bool yieldToAnotherInstance(const std::string& appName, int heldSlot,
                                const std::string& commandLine);

    Role role_ = Role::failed;
    std::string error_;
    Limits limits_;
    int heldSlot_ = -1;
    // Present only while this process is the running instance.
    std::unique_ptr<Receiver> receiver_;
};

} // namespace tav::platform
