/*
 * Runs one restartable thread around run(). startThread() and body() record in `running`, under
 * the mutex, whether it is active; stopping raises shouldExit, wakes the thread and waits on
 * `ended` until body() clears `running`.
 */
#include "net/WorkerThread.h"

#include <chrono>
#include <system_error>

namespace tav
{

WorkerThread::~WorkerThread()
{
    stopThread(-1);
}

bool WorkerThread::startThread()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (running)
        return true;
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (thread.joinable())
        thread.join();
    shouldExit = false;
    running = true;
    try
    {
        thread = std::thread(&WorkerThread::body, this);
    }
    catch (const std::system_error&)
    {
        running = false;
        return false;
    }
    return true;
}

void WorkerThread::body()
{
    run();
    // Notifying under the mutex means a waiter gets the lock only once this thread needs it no
    // more, so joining while holding it cannot deadlock.
    const std::lock_guard<std::mutex> lock(mutex);
    running = false;
    ended.notify_all();
}

void WorkerThread::signalThreadShouldExit()
{
    // Set before notify(), so a woken thread already sees it.
    shouldExit = true;
    notify();
    exitSignalSent();
}

bool WorkerThread::waitForThreadToExit(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto hasEnded = [this] { return !running; };
    if (timeoutMs < 0)
        ended.wait(lock, hasEnded);
    else if (!ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), hasEnded))
        return false;
    // The body has nothing left to do but return; joining it here keeps the
    // object free of a finished thread that nobody joins.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    return true;
}

bool WorkerThread::stopThread(int timeoutMs)
{
    signalThreadShouldExit();
    return waitForThreadToExit(timeoutMs);
}

} // namespace tav
