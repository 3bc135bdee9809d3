#include "tools/tavmol-upd/InterruptWatch.h"

#include <atomic>
#include <system_error>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace tav::upd
{

namespace
{
// The watcher's event and count; the system calls the handler on a thread
// of its own, so both are shared with it.
std::atomic<HANDLE> watcherEvent{nullptr};
std::atomic<int> interrupts{0};

BOOL WINAPI onControl(DWORD type)
{
    if (type != CTRL_C_EVENT)
        return FALSE; // Ctrl-Break, closing the console: what they did before
    const HANDLE event = watcherEvent.load();
    if (!event)
        return FALSE;
    ++interrupts;
    SetEvent(event);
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
    interrupts = 0;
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
    CloseHandle(impl->event);
}

int InterruptWatch::wait(int timeoutMs)
{
    WaitForSingleObject(impl->event, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return interrupts.exchange(0);
}

// The console's handler thread is the system's, and no other thread sees
// Ctrl-C: nothing to block.
BlockInterruptsInNewThreads::BlockInterruptsInNewThreads() : impl(std::make_unique<Impl>()) {}

BlockInterruptsInNewThreads::~BlockInterruptsInNewThreads() = default;

} // namespace tav::upd
