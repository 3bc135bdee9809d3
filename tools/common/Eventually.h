#pragma once

// Waiting, for the tests and the benches: for a condition to hold, for a call
// to return. Every wait has a limit far above what a healthy run needs, so
// that a loaded sanitizer build never fails on time alone; the limits guard
// against hangs and measure nothing. Nothing here starts a thread except
// returnsInTime's watchdog.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tav::tools
{

// Limit for anything a test or a bench waits for.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

// How long eventually() sleeps between two checks.
constexpr std::chrono::milliseconds kPollInterval{5};

// Checks `done`, running `between` after each failed check, until `done`
// holds or `limit` has passed; returns whether it held. Blocks the calling
// thread for as long as that takes; `between` is what keeps it from spinning
// (a sleep, or dispatching the thread's messages).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      const std::function<void()>& between)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        between();
    }
    return true;
}

// Polls `done` until it holds or kPatience has passed; returns whether it held.
inline bool eventually(const std::function<bool()>& done)
{
    return waitUntil(done, kPatience, [] { std::this_thread::sleep_for(kPollInterval); });
}

// Runs `call` on the calling thread (windows and message queues belong to a
// thread) while a watchdog gives it kPatience to return. When it has not
// returned by then, the watchdog calls `unblock` again and again until it
// has, so that the test still ends, and false comes back.
inline bool returnsInTime(const std::function<void()>& call, const std::function<void()>& unblock)
{
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool late = false;
    std::thread watchdog(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (returned.wait_for(lock, kPatience, [&] { return done; }))
                return;
            late = true;
            while (!done)
            {
                lock.unlock();
                unblock();
                std::this_thread::sleep_for(kPollInterval);
                lock.lock();
            }
        });
    call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    return !late;
}

} // namespace tav::tools
