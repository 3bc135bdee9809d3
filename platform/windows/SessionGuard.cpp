// The session guard on Windows. The system asks every top-level window
// whether the session may end (WM_QUERYENDSESSION); one that answers FALSE
// and has a reason set with ShutdownBlockReasonCreate is listed, with the
// reason, on the screen that lets the user cancel or end anyway. Whatever
// the user chooses, WM_ENDSESSION follows, with wParam TRUE when the session
// does end: the process is ended once that message returns ("Shutting
// Down", "WM_ENDSESSION" in the Win32 documentation).
//
// Two kinds of window answer here:
//   - the guard's own hidden top-level window on a thread of its own, for a
//     program without a window: a console program's control handler is no
//     longer told of sign-out or shutdown once user32 is loaded, a hidden
//     window is what the documentation of SetConsoleCtrlHandler offers
//     instead. The same thread keeps the system awake, since
//     SetThreadExecutionState holds only while the calling thread lives.
//   - the program's own top-level windows (guardSessionEndFor), whose
//     framework would otherwise quit on the first WM_QUERYENDSESSION: they
//     are subclassed, and during a hold the question and the end never
//     reach the framework. ShutdownBlockReasonCreate only works on the
//     window's own thread, so a hold's start and end are posted to them.

#include "platform/SessionGuard.h"

#include "platform/windows/WinsysUtf.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tav::platform
{

namespace
{

constexpr wchar_t kWindowClass[] = L"TavSessionGuard";
constexpr wchar_t kHoldChangedMessage[] = L"TavSessionGuardChanged";
constexpr wchar_t kPreviousProcProperty[] = L"TavSessionGuardProc";

// What a hold shares with the windows that answer for it: the reason and
// the caller's onForcedEnd. The mutex is held while onForcedEnd runs, so
// that releasing a hold waits for a call under way.
struct Shared
{
    std::mutex lock;
    bool active = false;
    bool forcedEndCalled = false;
    std::wstring reason;
    std::function<void()> onForcedEnd;
    std::vector<HWND> guardedWindows;
};

Shared& shared()
{
    static Shared* instance = new Shared; // outlives every window and thread
    return *instance;
}

UINT holdChangedMessage()
{
    static const UINT message = RegisterWindowMessageW(kHoldChangedMessage);
    return message;
}

bool holdActive()
{
    std::lock_guard<std::mutex> hold(shared().lock);
    return shared().active;
}

// The session ends: the caller leaves its record, once, whichever window
// hears it first.
void forcedEnd()
{
    auto& s = shared();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.active || s.forcedEndCalled)
        return;
    s.forcedEndCalled = true;
    if (s.onForcedEnd)
        s.onForcedEnd();
}

void applyReason(HWND window)
{
    std::wstring reason;
    bool active = false;
    {
        std::lock_guard<std::mutex> hold(shared().lock);
        active = shared().active;
        reason = shared().reason;
    }
    if (active)
        ShutdownBlockReasonCreate(window, reason.c_str());
    else
        ShutdownBlockReasonDestroy(window);
}

// Answers for a hold when one exists, else nothing; true when answered.
bool answerSessionEnd(HWND window, UINT message, WPARAM wParam, LRESULT& result)
{
    if (message == WM_QUERYENDSESSION && holdActive())
    {
        // Set again here: a window that was made after the hold began has
        // not heard of it.
        applyReason(window);
        result = FALSE;
        return true;
    }
    if (message == WM_ENDSESSION && holdActive())
    {
        if (wParam)
            forcedEnd();
        result = 0;
        return true;
    }
    return false;
}

LRESULT CALLBACK guardedWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto previous = reinterpret_cast<WNDPROC>(GetPropW(window, kPreviousProcProperty));
    LRESULT result = 0;
    if (message == holdChangedMessage())
    {
        applyReason(window);
        return 0;
    }
    if (answerSessionEnd(window, message, wParam, result))
        return result;
    if (message == WM_NCDESTROY)
    {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
        RemovePropW(window, kPreviousProcProperty);
        std::lock_guard<std::mutex> hold(shared().lock);
        auto& windows = shared().guardedWindows;
        for (auto it = windows.begin(); it != windows.end(); ++it)
            if (*it == window)
            {
                windows.erase(it);
                break;
            }
    }
    return previous != nullptr ? CallWindowProcW(previous, window, message, wParam, lParam)
                               : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK ownWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (answerSessionEnd(window, message, wParam, result))
        return result;
    return DefWindowProcW(window, message, wParam, lParam);
}

bool registerOwnClass()
{
    static const bool registered = []
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = ownWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

void postToGuardedWindows()
{
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> hold(shared().lock);
        windows = shared().guardedWindows;
    }
    for (HWND window : windows)
        PostMessageW(window, holdChangedMessage(), 0, 0);
}

} // namespace

struct SessionGuard::Impl
{
    std::thread thread;
    std::atomic<DWORD> threadId{0};
    HANDLE ready = nullptr;
    std::atomic<bool> windowMade{false};
    std::atomic<bool> awake{false};
    bool taken = false;
    std::string detail;

    void run(const std::wstring& reason);
};

void SessionGuard::Impl::run(const std::wstring& reason)
{
    threadId = GetCurrentThreadId();
    // A message queue before `ready`, so that the quit posted by release()
    // cannot be lost.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HWND window = nullptr;
    if (registerOwnClass())
        window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (window != nullptr)
    {
        ShutdownBlockReasonCreate(window, reason.c_str());
        windowMade = true;
    }
    awake = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    SetEvent(ready);
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    SetThreadExecutionState(ES_CONTINUOUS);
    if (window != nullptr)
    {
        ShutdownBlockReasonDestroy(window);
        DestroyWindow(window);
    }
}

SessionGuard::SessionGuard(const char* who, const char* why, std::function<void()> onForcedEnd)
    : impl_(std::make_unique<Impl>())
{
    (void)who; // Windows names the program itself beside the reason.
    std::wstring reason;
    if (why == nullptr || !winsys::toWide(why, std::strlen(why), reason))
        reason = L"Updating";
    {
        auto& s = shared();
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.active)
        {
            impl_->detail = "another hold is active";
            return;
        }
        s.active = true;
        s.forcedEndCalled = false;
        s.reason = reason;
        s.onForcedEnd = std::move(onForcedEnd);
    }
    impl_->taken = true;
    postToGuardedWindows();
    impl_->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (impl_->ready != nullptr)
    {
        impl_->thread = std::thread([impl = impl_.get(), reason] { impl->run(reason); });
        WaitForSingleObject(impl_->ready, INFINITE);
    }
    impl_->detail = std::string(impl_->windowMade ? "session end declined" : "no window") +
                    (impl_->awake ? "; system kept awake" : "; system not kept awake");
}

SessionGuard::~SessionGuard()
{
    release();
}

void SessionGuard::release()
{
    if (!impl_->taken)
        return;
    impl_->taken = false;
    {
        auto& s = shared();
        std::lock_guard<std::mutex> hold(s.lock); // waits for an onForcedEnd under way
        s.active = false;
        s.onForcedEnd = nullptr;
    }
    postToGuardedWindows();
    if (impl_->thread.joinable())
    {
        PostThreadMessageW(impl_->threadId, WM_QUIT, 0, 0);
        impl_->thread.join();
    }
    if (impl_->ready != nullptr)
        CloseHandle(impl_->ready);
    impl_->ready = nullptr;
}

bool SessionGuard::holding() const
{
    return impl_->taken && (impl_->windowMade || impl_->awake);
}

const std::string& SessionGuard::detail() const
{
    return impl_->detail;
}

void guardSessionEndFor(void* nativeWindow)
{
    const auto window = static_cast<HWND>(nativeWindow);
    if (window == nullptr || GetPropW(window, kPreviousProcProperty) != nullptr)
        return;
    const auto previous = GetWindowLongPtrW(window, GWLP_WNDPROC);
    if (previous == 0)
        return;
    SetPropW(window, kPreviousProcProperty, reinterpret_cast<HANDLE>(previous));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(guardedWindowProc));
    {
        std::lock_guard<std::mutex> hold(shared().lock);
        shared().guardedWindows.push_back(window);
    }
    applyReason(window);
}

} // namespace tav::platform
