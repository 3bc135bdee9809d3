#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tav
{

// An auto-reset event: signal() lets one wait() through (or the next one,
// when nobody waits), and a successful wait() resets it. A value handed over
// with it is written before signal() and read after the wait succeeded; the
// event's mutex orders the two. Any thread may call any member.
class WaitableEvent final
{
public:
    // Waits up to timeoutMs (negative: without limit). True when signalled.
    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto isSet = [this] { return signalled; };
        if (timeoutMs < 0)
            changed.wait(lock, isSet);
        else if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet))
            return false;
        signalled = false;
        return true;
    }

    void signal()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        changed.notify_one();
    }

    void reset()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        signalled = false;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
};

} // namespace tav
