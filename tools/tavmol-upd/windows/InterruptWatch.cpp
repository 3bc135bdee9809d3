#include "tools/tavmol-upd/InterruptWatch.h"

#include <atomic>
#include <mutex>
#include <system_error>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tav::upd
{

namespace
{
using tav::update::EndRequest;

// The watcher's event and the requests that came; the system calls the
// handler on a thread of its own, so both are shared with it.
std::atomic<HANDLE> watcherEvent{nullptr};
std::mutex cameMutex; // guards came
std::vector<EndRequest> came;

// The system ends the process 5 s after a CTRL_CLOSE_EVENT at the latest,
// and as soon as the handler returns: held for a little less, so that the
// tool's own end (its exit) normally comes first.
constexpr DWORD kClosingHoldMs = 4500;

BOOL WINAPI onControl(DWORD type)
{
    EndRequest request = EndRequest::interrupt;
    switch (type)
    {
    case CTRL_C_EVENT:
        request = EndRequest::interrupt;
        break;
    case CTRL_BREAK_EVENT:
        request = EndRequest::terminate;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        request = EndRequest::closing;
        break;
    default:
        return FALSE;
    }
    const HANDLE event = watcherEvent.load();
    if (!event)
        return FALSE;
    {
        const std::lock_guard<std::mutex> lock(cameMutex);
        came.push_back(request);
    }
    SetEvent(event);
    if (request == EndRequest::closing)
        Sleep(kClosingHoldMs);
    return TRUE;
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}
} // namespace

struct InterruptWatch::Impl
{
    HANDLE event = nullptr;
};

struct BlockInterruptsInNewThreads::Impl
{
};

InterruptWatch::InterruptWatch() : impl(std::make_unique<Impl>())
{
    impl->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!impl->event)
        fail("cannot make the interrupt event");
    {
        const std::lock_guard<std::mutex> lock(cameMutex);
        came.clear();
    }
    watcherEvent = impl->event;
    if (!SetConsoleCtrlHandler(onControl, TRUE))
    {
        watcherEvent = nullptr;
        CloseHandle(impl->event);
        fail("cannot watch for Ctrl-C");
    }
}

InterruptWatch::~InterruptWatch()
{
    SetConsoleCtrlHandler(onControl, FALSE);
    watcherEvent = nullptr;
    // A handler still holding a closing console's thread no longer uses the
    // event (it set it before it began to wait).
    CloseHandle(impl->event);
}

std::vector<tav::update::EndRequest> InterruptWatch::wait(int timeoutMs)
{
    WaitForSingleObject(impl->event, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    const std::lock_guard<std::mutex> lock(cameMutex);
    std::vector<EndRequest> taken;
    taken.swap(came);
    return taken;
}

// The console's handler thread is the system's, and no other thread sees
// its events: nothing to block.
BlockInterruptsInNewThreads::BlockInterruptsInNewThreads() : impl(std::make_unique<Impl>()) {}

BlockInterruptsInNewThreads::~BlockInterruptsInNewThreads() = default;

} // namespace tav::upd
