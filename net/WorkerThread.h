#pragma once

#include "net/WaitableEvent.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tav
{

// A thread object with the meaning of the GUI framework's thread class, on
// the standard library alone, so the update's workers run without a window
// and under ThreadSanitizer: run() is the body; a stop request sets a flag
// that the body polls (threadShouldExit) and wakes its pauses (wait); the
// owner joins it.
//
// The object owns its thread. A derived class must stop the thread in its
// own destructor (stopThread(-1)): once it is gone, run() is gone too. The
// base destructor stops and joins as a last resort.
class WorkerThread
{
public:
    WorkerThread() = default;
    virtual ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts run() on a new thread, with the stop request cleared. Does
    // nothing while the thread runs. False when no thread could be made.
    bool startThread();
    // Asks the thread to stop: threadShouldExit() turns true, a pause in
    // wait() ends, and exitSignalSent() runs on the calling thread.
    void signalThreadShouldExit();
    bool threadShouldExit() const { return shouldExit.load(); }
    // Waits up to timeoutMs (negative: without limit) for run() to return;
    // true when it has (or never ran). Joins the ended thread.
    bool waitForThreadToExit(int timeoutMs);
    // signalThreadShouldExit, then waitForThreadToExit.
    bool stopThread(int timeoutMs);
    bool isThreadRunning() const { return running.load(); }

    // A pause of up to ms milliseconds on this object, from any thread; it
    // ends early at notify() or a stop request. True when woken early.
    bool wait(int ms) { return wakeUp.wait(ms); }
    void notify() { wakeUp.signal(); }

protected:
    virtual void run() = 0;
    // Called by signalThreadShouldExit on the asking thread: where a body
    // blocked outside wait() is woken.
    virtual void exitSignalSent() {}

private:
    void body();

    std::atomic<bool> shouldExit{false};
    std::atomic<bool> running{false};
    WaitableEvent wakeUp;
    // Guards `thread` and orders `running` for waitForThreadToExit.
    std::mutex mutex;
    std::condition_variable ended;
    std::thread thread;
};

} // namespace tav
