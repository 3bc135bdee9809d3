#pragma once

// Ctrl-C while an update runs. The handler does nothing but write a byte to
// a pipe (async-signal-safe); the owner polls the pipe and decides what a
// SIGINT means. While no watch exists SIGINT does what it did before (by
// default: it ends the process at once).
//
// SIGINT must reach the thread that polls: every other thread of the process
// has to block it (see BlockInterruptsInNewThreads), or the signal may land
// in a worker, cut one of its system calls short and never be seen here.
//
// On Windows Ctrl-C reaches a console control handler, which the system runs
// on a thread of its own: the handler counts it and wakes the watcher, and
// no thread needs to block anything.

#include <memory>

namespace tav::upd
{

class InterruptWatch
{
public:
    // Installs the handler. Throws std::system_error when the pipe or the
    // handler cannot be set up; one watch at a time.
    InterruptWatch();
    // Puts back what SIGINT did before.
    ~InterruptWatch();

    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Waits up to timeoutMs for a SIGINT; returns how many came since the
    // last call (0 after the time-out). Blocks the calling thread.
    int wait(int timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Threads started while an object of this lives block SIGINT, so that the
// process-directed signal goes to the thread that watches for it. Blocks it
// in the calling thread for the object's life (threads inherit the mask of
// the thread that starts them), then unblocks it again.
class BlockInterruptsInNewThreads
{
public:
    BlockInterruptsInNewThreads();
    ~BlockInterruptsInNewThreads();

    BlockInterruptsInNewThreads(const BlockInterruptsInNewThreads&) = delete;
    BlockInterruptsInNewThreads& operator=(const BlockInterruptsInNewThreads&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tav::upd
