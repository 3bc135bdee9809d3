// The Windows implementation of Messaging.h (tavmsg.dll): message-only
// windows of real window classes, posted and sent through the system, taken
// from the owner thread's own message queue. The DLL keeps the registry that
// turns the API's never-reused ids into system window handles, so the
// program and the device library, which both link it, meet in one registry.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbt.h>

#include "platform/Messaging.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace
{

using Header = TavDevBroadcastInterface;

// Small numbers are what a confused caller most likely passes as a handle
// (a HID number, a message number, a boolean); starting the ids high keeps
// such values from ever naming a window.
constexpr TavWindow kFirstWindowId = 0x10001;

// Names of the messages this library posts for itself; registered names,
// so no number a caller posts can be taken for them. The system refuses to
// post WM_DEVICECHANGE itself (its lParam would be a pointer it cannot
// carry), so a posted one travels as the plain device-change message, and
// one with a header of ours as the device-change message with the
// header's id.
constexpr wchar_t kDeviceChangeMessageName[] = L"TavMsg.DeviceChange";
constexpr wchar_t kPlainDeviceChangeMessageName[] = L"TavMsg.PlainDeviceChange";
constexpr wchar_t kPumpMarkerMessageName[] = L"TavMsg.PumpMarker";

// A system lock rather than std::mutex: it is also taken from
// DLL_THREAD_DETACH, where only the simplest primitives are safe.
class Lock final
{
public:
    Lock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Lock() { ReleaseSRWLockExclusive(&lock_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    SRWLOCK& lock_;
};

struct ClassRecord
{
    TavWindowProc proc;
    std::wstring systemName;
};

struct WindowRecord
{
    std::string className;
    TavWindowProc proc;
    std::string title;
    void* userData;
    HWND hwnd;
    DWORD owner;
};

// A device-change header on its way: posted (the system queue holds only
// its id), then taken by tavPeekMessage/tavGetMessage or delivered.
struct Payload
{
    TavWindow window;
    DWORD owner;
    std::unique_ptr<Header> header;
};

// One lock for classes, windows and headers; nothing under it calls into a
// window procedure.
struct Registry
{
    SRWLOCK lock = SRWLOCK_INIT;
    std::unordered_map<std::string, ClassRecord> classes;
    std::unordered_map<TavWindow, WindowRecord> windows;
    std::unordered_map<HWND, TavWindow> bySystemHandle;
    std::unordered_map<std::uint64_t, Payload> payloads;
    TavWindow nextId = kFirstWindowId;
    std::uint64_t nextPayload = 1;
};

// Never destroyed: the DLL stays loaded for the life of the process, and
// threads still running at exit may reach it after static destructors.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

HINSTANCE dllInstance = nullptr;

UINT deviceChangeMessage()
{
    static const UINT id = RegisterWindowMessageW(kDeviceChangeMessageName);
    return id;
}

UINT plainDeviceChangeMessage()
{
    static const UINT id = RegisterWindowMessageW(kPlainDeviceChangeMessageName);
    return id;
}

UINT pumpMarkerMessage()
{
    static const UINT id = RegisterWindowMessageW(kPumpMarkerMessageName);
    return id;
}

// The markers of tavPumpMessages: numbered per thread, and the highest one
// the thread has taken from its queue. Markers are taken in posting order,
// so a pump whose marker is at or below that number has reached the end of
// what was queued when it began, even when a nested pump took its marker.
thread_local std::uint64_t tlsLastMarker = 0;
thread_local std::uint64_t tlsMarkerTaken = 0;

bool validClassName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    return std::strlen(name) <= TAV_MSG_CLASS_NAME_MAX;
}

// UTF-8 to the system's UTF-16; empty for text that is not UTF-8.
std::wstring wide(const char* text)
{
    if (text == nullptr || *text == '\0')
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, result.data(), n);
    result.resize(static_cast<std::size_t>(n) - 1);
    return result;
}

// Forgets every window and header of `thread`, without a system call: run
// from DLL_THREAD_DETACH, where the loader lock is held.
void forgetThread(DWORD thread)
{
    Registry& r = registry();
    Lock guard(r.lock);
    for (auto it = r.windows.begin(); it != r.windows.end();)
    {
        if (it->second.owner == thread)
        {
            r.bySystemHandle.erase(it->second.hwnd);
            it = r.windows.erase(it);
        }
        else
            ++it;
    }
    for (auto it = r.payloads.begin(); it != r.payloads.end();)
        it = it->second.owner == thread ? r.payloads.erase(it) : std::next(it);
}

// Takes the header of a device-change message for `window` of the calling
// thread out of the registry; null when it was freed already (dispatched,
// discarded, or its window destroyed).
std::unique_ptr<Header> claimPayload(std::uint64_t id, TavWindow window)
{
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.payloads.find(id);
    if (it == r.payloads.end() || it->second.owner != GetCurrentThreadId() ||
        (window != 0 && it->second.window != window))
        return nullptr;
    auto header = std::move(it->second.header);
    r.payloads.erase(it);
    return header;
}

// The system's device-change header as this API's: same event, same
// interface name (in UTF-8), class GUID in its in-memory layout.
Header translateSystemHeader(const DEV_BROADCAST_HDR& system)
{
    Header header{};
    header.size = sizeof header;
    header.deviceType = system.dbch_devicetype;
    if (system.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return header;
    const auto& iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W&>(system);
    static_assert(sizeof header.classGuid == sizeof(GUID), "a GUID is 16 bytes");
    std::memcpy(header.classGuid, &iface.dbcc_classguid, sizeof header.classGuid);
    // The name runs to its NUL, but never past the size the header gives.
    const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    const std::size_t room =
        system.dbch_size > nameOffset ? (system.dbch_size - nameOffset) / sizeof(wchar_t) : 0;
    const std::size_t length = std::find(iface.dbcc_name, iface.dbcc_name + room, L'\0') -
                               static_cast<const wchar_t*>(iface.dbcc_name);
    const int n = WideCharToMultiByte(CP_UTF8, 0, iface.dbcc_name, static_cast<int>(length),
                                      header.name, sizeof header.name - 1, nullptr, nullptr);
    header.name[n > 0 ? n : 0] = '\0';
    return header;
}

// A system device change: the procedure sees the header in this API's form.
LRESULT deliverDeviceChange(TavWindow window, TavWindowProc proc, WPARAM event, LPARAM lParam)
{
    if (lParam == 0)
        return proc(window, TAV_WM_DEVICECHANGE, event, 0);
    Header header = translateSystemHeader(*reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam));
    return proc(window, TAV_WM_DEVICECHANGE, event, reinterpret_cast<std::intptr_t>(&header));
}

LRESULT deliverPostedDeviceChange(TavWindow window, TavWindowProc proc, WPARAM event,
                                  LPARAM payload)
{
    // Freed when this function returns, i.e. after the procedure.
    const std::unique_ptr<Header> header =
        claimPayload(static_cast<std::uint64_t>(payload), window);
    if (!header)
        return 0;
    return proc(window, TAV_WM_DEVICECHANGE, event, reinterpret_cast<std::intptr_t>(header.get()));
}

// The one system procedure of every class: finds the window's record and
// calls its procedure with the window's id.
LRESULT CALLBACK systemProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    TavWindow window = 0;
    TavWindowProc proc = nullptr;
    {
        Registry& r = registry();
        Lock guard(r.lock);
        const auto it = r.bySystemHandle.find(hwnd);
        if (it != r.bySystemHandle.end())
        {
            window = it->second;
            proc = r.windows.at(window).proc;
            // A window the system destroys (its thread ends, or a caller
            // used DestroyWindow) leaves the registry here.
            if (message == WM_NCDESTROY)
            {
                r.bySystemHandle.erase(it);
                r.windows.erase(window);
                for (auto p = r.payloads.begin(); p != r.payloads.end();)
                    p = p->second.window == window ? r.payloads.erase(p) : std::next(p);
            }
        }
    }
    if (proc == nullptr || message == WM_DESTROY || message == WM_NCDESTROY)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == deviceChangeMessage())
        return deliverPostedDeviceChange(window, proc, wParam, lParam);
    if (message == plainDeviceChangeMessage())
        return proc(window, TAV_WM_DEVICECHANGE, wParam, lParam);
    // The system sends its device changes from a thread of its own; a
    // WM_DEVICECHANGE posted or sent on this thread carries the caller's
    // lParam, which stays untouched as everywhere else.
    if (message == WM_DEVICECHANGE && (InSendMessageEx(nullptr) & ISMEX_SEND) != 0)
        return deliverDeviceChange(window, proc, wParam, lParam);
    return proc(window, message, wParam, lParam);
}

enum class Taken
{
    message, // *out holds a message for one of our windows
    marker,  // a pump marker (tlsMarkerTaken is updated)
    empty,   // nothing left, or a quit request is pending
};

// Turns a system message into this API's, or dispatches / drops it when it
// is not for a live window of ours. Returns whether *out was filled.
bool translate(const MSG& m, TavMsg* out)
{
    {
        Registry& r = registry();
        Lock guard(r.lock);
        const auto it = r.bySystemHandle.find(m.hwnd);
        if (it != r.bySystemHandle.end())
        {
            *out = TavMsg{it->second, m.message, m.wParam, m.lParam, 0};
            if (m.message == plainDeviceChangeMessage())
                out->message = TAV_WM_DEVICECHANGE;
            if (m.message != deviceChangeMessage())
                return true;
            const auto p = r.payloads.find(static_cast<std::uint64_t>(m.lParam));
            if (p == r.payloads.end() || p->second.window != it->second)
                return false;
            out->message = TAV_WM_DEVICECHANGE;
            out->lParam = reinterpret_cast<std::intptr_t>(p->second.header.get());
            out->payload = p->first;
            return true;
        }
    }
    // Another window of this thread (a framework's) gets its message as its
    // own loop would give it; one destroyed since the post gets nothing.
    if (m.hwnd != nullptr && IsWindow(m.hwnd))
        DispatchMessageW(&m);
    return false;
}

Taken takeNext(TavMsg* out)
{
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
    {
        if (m.message == WM_QUIT)
        {
            // Not ours to consume: the thread's own loop must still see it.
            PostQuitMessage(static_cast<int>(m.wParam));
            return Taken::empty;
        }
        if (m.hwnd == nullptr && m.message == pumpMarkerMessage())
        {
            tlsMarkerTaken = std::max(tlsMarkerTaken, static_cast<std::uint64_t>(m.lParam));
            return Taken::marker;
        }
        if (translate(m, out))
            return Taken::message;
    }
    return Taken::empty;
}

// Takes the next message, passing over pump markers.
bool takeMessage(TavMsg* out)
{
    for (;;)
    {
        const Taken t = takeNext(out);
        if (t != Taken::marker)
            return t == Taken::message;
    }
}

bool quitPending()
{
    MSG m;
    return PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}

// The procedure of a window the calling thread owns, or null.
TavWindowProc ownedProc(TavWindow window)
{
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end() || it->second.owner != GetCurrentThreadId())
        return nullptr;
    return it->second.proc;
}

int post(TavWindow window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    if (message == WM_DEVICECHANGE)
        message = plainDeviceChangeMessage();
    // Under the lock, so that the system handle cannot have been destroyed
    // and reused in between; PostMessage never waits for the owner.
    return PostMessageW(it->second.hwnd, message, wParam, lParam) ? 1 : 0;
}

} // namespace

// The loader's calls: the module handle the classes are registered under,
// and the registry's clean-up of a thread that leaves (the system destroys
// its windows after this, without asking the procedures).
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        dllInstance = instance;
    else if (reason == DLL_THREAD_DETACH)
        forgetThread(GetCurrentThreadId());
    return TRUE;
}

// The declarations in Messaging.h give every definition below C linkage.

int tavRegisterClass(const char* className, TavWindowProc proc)
{
    if (!validClassName(className) || proc == nullptr)
        return 0;
    std::wstring systemName = wide(className);
    if (systemName.empty())
        return 0;
    Registry& r = registry();
    Lock guard(r.lock);
    if (r.classes.count(className) != 0)
        return 0;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = systemProcedure;
    wc.hInstance = dllInstance;
    wc.lpszClassName = systemName.c_str();
    if (RegisterClassExW(&wc) == 0)
        return 0;
    r.classes.emplace(className, ClassRecord{proc, std::move(systemName)});
    return 1;
}

int tavUnregisterClass(const char* className)
{
    if (!validClassName(className))
        return 0;
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.classes.find(className);
    if (it == r.classes.end())
        return 0;
    for (const auto& entry : r.windows)
        if (entry.second.className == it->first)
            return 0;
    if (!UnregisterClassW(it->second.systemName.c_str(), dllInstance))
        return 0;
    r.classes.erase(it);
    return 1;
}

TavWindow tavCreateWindow(const char* className, const char* title, void* userData)
{
    if (!validClassName(className))
        return 0;
    std::wstring systemName;
    {
        Registry& r = registry();
        Lock guard(r.lock);
        const auto cls = r.classes.find(className);
        if (cls == r.classes.end())
            return 0;
        systemName = cls->second.systemName;
    }
    // Not under the lock: creation calls the class's system procedure.
    const HWND hwnd = CreateWindowExW(0, systemName.c_str(), wide(title).c_str(), 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, dllInstance, nullptr);
    if (hwnd == nullptr)
        return 0;
    Registry& r = registry();
    Lock guard(r.lock);
    const auto cls = r.classes.find(className);
    if (cls == r.classes.end())
    {
        // The class went meanwhile; the system kept it for this window.
        DestroyWindow(hwnd);
        return 0;
    }
    const TavWindow id = r.nextId++;
    r.windows.emplace(id, WindowRecord{cls->first, cls->second.proc, title ? title : "", userData,
                                       hwnd, GetCurrentThreadId()});
    r.bySystemHandle.emplace(hwnd, id);
    return id;
}

int tavDestroyWindow(TavWindow window)
{
    HWND hwnd = nullptr;
    {
        Registry& r = registry();
        Lock guard(r.lock);
        const auto it = r.windows.find(window);
        if (it == r.windows.end() || it->second.owner != GetCurrentThreadId())
            return 0;
        hwnd = it->second.hwnd;
        r.bySystemHandle.erase(hwnd);
        r.windows.erase(it);
        for (auto p = r.payloads.begin(); p != r.payloads.end();)
            p = p->second.window == window ? r.payloads.erase(p) : std::next(p);
    }
    // Its messages still in the system queue are dropped when taken.
    DestroyWindow(hwnd);
    return 1;
}

int tavIsWindow(TavWindow window)
{
    Registry& r = registry();
    Lock guard(r.lock);
    return r.windows.count(window) != 0 ? 1 : 0;
}

void* tavGetWindowUserData(TavWindow window)
{
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second.userData;
}

int tavGetWindowText(TavWindow window, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    buffer[0] = '\0';
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    const std::string& title = it->second.title;
    const std::size_t n = std::min(title.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int tavPostMessage(TavWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return post(window, message, wParam, lParam);
}

int tavPostDeviceChange(TavWindow window, uint32_t event, const TavDevBroadcastInterface* header)
{
    if (header == nullptr)
        return post(window, WM_DEVICECHANGE, event, 0);
    auto copy = std::make_unique<Header>(*header);
    copy->size = sizeof(Header);
    copy->name[sizeof copy->name - 1] = '\0';
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    const std::uint64_t id = r.nextPayload++;
    if (!PostMessageW(it->second.hwnd, deviceChangeMessage(), event, static_cast<LPARAM>(id)))
        return 0;
    r.payloads.emplace(id, Payload{window, it->second.owner, std::move(copy)});
    return 1;
}

intptr_t tavSendMessage(TavWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    HWND hwnd = nullptr;
    {
        Registry& r = registry();
        Lock guard(r.lock);
        const auto it = r.windows.find(window);
        if (it == r.windows.end() || it->second.owner != GetCurrentThreadId())
            return 0;
        hwnd = it->second.hwnd;
    }
    return SendMessageW(hwnd, message, wParam, lParam);
}

intptr_t tavDefWindowProc(TavWindow, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

int tavThreadQueueFd(void)
{
    return -1;
}

int tavPeekMessage(TavMsg* out)
{
    if (out == nullptr)
        return 0;
    return takeMessage(out) ? 1 : 0;
}

int tavGetMessage(TavMsg* out, int timeoutMs)
{
    if (out == nullptr)
        return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;)
    {
        if (takeMessage(out))
            return 1;
        if (quitPending())
            return 0;
        DWORD wait = INFINITE;
        if (timeoutMs >= 0)
        {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return 0;
            wait = static_cast<DWORD>(left);
        }
        // MWMO_INPUTAVAILABLE: also wake for messages already looked at.
        if (MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
            WAIT_FAILED)
            return -1;
    }
}

intptr_t tavDispatchMessage(const TavMsg* msg)
{
    if (msg == nullptr)
        return 0;
    std::unique_ptr<Header> header;
    if (msg->payload != 0)
    {
        // Freed when this function returns, i.e. after the procedure.
        header = claimPayload(msg->payload, 0);
        if (!header)
            return 0;
    }
    const TavWindowProc proc = ownedProc(msg->window);
    if (proc == nullptr)
        return 0;
    const std::intptr_t lParam =
        header ? reinterpret_cast<std::intptr_t>(header.get()) : msg->lParam;
    return proc(msg->window, msg->message, msg->wParam, lParam);
}

void tavDiscardMessage(const TavMsg* msg)
{
    if (msg != nullptr && msg->payload != 0)
        claimPayload(msg->payload, 0);
}

int tavPumpMessages(int maxMessages)
{
    // A marker behind everything queued now; when it cannot be posted (a
    // full queue), the pump takes at most one queue's worth instead.
    const std::uint64_t marker = ++tlsLastMarker;
    const bool marked = PostThreadMessageW(GetCurrentThreadId(), pumpMarkerMessage(), 0,
                                           static_cast<LPARAM>(marker)) != 0;
    const int limit = maxMessages > 0 ? maxMessages : marked ? INT_MAX : TAV_MSG_QUEUE_LIMIT;
    int count = 0;
    TavMsg msg;
    while (count < limit && !(marked && tlsMarkerTaken >= marker))
    {
        const Taken t = takeNext(&msg);
        if (t == Taken::empty)
            break;
        if (t == Taken::message)
        {
            tavDispatchMessage(&msg);
            ++count;
        }
    }
    return count;
}

void* tavSystemWindow(TavWindow window)
{
    Registry& r = registry();
    Lock guard(r.lock);
    const auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second.hwnd;
}
