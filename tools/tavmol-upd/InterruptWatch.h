#pragma once

// Requests to end the tool while an update runs: Ctrl-C (SIGINT), SIGTERM
// (kill, systemctl stop, logging out) and SIGHUP (the terminal closed). The
// handler does nothing but write a byte to a pipe (async-signal-safe); the
// owner polls the pipe and decides what each request means
// (updater/EndRequests.h). While no watch exists the three signals do what
// they did before (by default: they end the process at once).
//
// The signals must reach the thread that polls: every other thread of the
// process has to block them (see BlockInterruptsInNewThreads), or a signal
// may land in a worker, cut one of its system calls short and never be seen
// here.
//
// On Windows the console's control events reach a handler that the system
// runs on a thread of its own: Ctrl-C is an interrupt, Ctrl-Break a
// terminate, and a console that closes (or a session that ends) is
// `closing`; the handler passes them on and wakes the watcher, and no thread
// needs to block anything. For `closing` the handler then holds the system's
// thread, since the process ends as soon as it returns: the attempt's stop
// and its log line get the few seconds the system allows.

#include "updater/EndRequests.h"

#include <memory>
#include <vector>

namespace tav::upd
{

class InterruptWatch
{
public:
    // Installs the handler. Throws std::system_error when the pipe or the
    // handler cannot be set up; one watch at a time.
    InterruptWatch();
    // Puts back what the signals did before.
    ~InterruptWatch();

    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Waits up to timeoutMs for a request; returns those that came since the
    // last call, in order (none after the time-out). Blocks the calling
    // thread.
    std::vector<tav::update::EndRequest> wait(int timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Threads started while an object of this lives block the watched signals,
// so that the process-directed signal goes to the thread that watches for
// it. Blocks them in the calling thread for the object's life (threads
// inherit the mask of the thread that starts them), then unblocks them again.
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
