#include "platform/Messaging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace
{

using Header = TavDevBroadcastInterface;

// Small numbers are what a confused caller most likely passes as a handle
// (a HID number, a message number, a boolean); starting the ids high keeps
// such values from ever naming a window.
constexpr TavWindow kFirstWindowId = 0x10001;

struct Queued
{
    TavMsg msg;
    std::uint64_t seq;
    std::unique_ptr<Header> header;
};

struct ThreadQueue
{
    int fd = -1;
    // Guarded by the registry lock: posters on other threads append here.
    std::deque<Queued> pending;
    std::uint64_t nextSeq = 1;
    // Headers of messages this thread has taken but not yet dispatched or
    // discarded, keyed by the message's sequence number. Only the owner
    // thread touches it, so it needs no lock.
    std::unordered_map<std::uint64_t, std::unique_ptr<Header>> taken;
};

// A struct of our own rather than the bare procedure type keeps the hash
// table instantiations local to this library instead of exported from it.
struct ClassRecord
{
    TavWindowProc proc;
};

struct WindowRecord
{
    std::string className;
    TavWindowProc proc;
    std::string title;
    void* userData;
    ThreadQueue* owner;
};

// One lock for classes, windows and every queue: posting, taking and
// destroying all need the window table and the queue together, and none of
// them does more under it than a few container operations.
struct Registry
{
    std::mutex lock;
    std::unordered_map<std::string, ClassRecord> classes;
    std::unordered_map<TavWindow, WindowRecord> windows;
    TavWindow nextId = kFirstWindowId;
};

// Never destroyed: threads that are still running while the process exits
// (and their thread-exit clean-up) may still reach it after static
// destructors would have run.
Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

// The eventfd mirrors "queue not empty": set when the first message arrives,
// drained when the last one leaves, both under the registry lock.
void markPending(const ThreadQueue& q)
{
    const std::uint64_t one = 1;
    ssize_t n;
    do
    {
        n = ::write(q.fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void clearPending(const ThreadQueue& q)
{
    std::uint64_t value;
    ssize_t n;
    do
    {
        n = ::read(q.fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

struct ThreadState
{
    std::unique_ptr<ThreadQueue> queue;
    ~ThreadState();
};

// The state's destructor runs once per thread that created a queue. A plain
// flag tells later calls from the same thread's exit handlers that the state
// is gone, because touching a destroyed thread_local is undefined.
thread_local ThreadState tlsState;
thread_local bool tlsEnded = false;

ThreadState::~ThreadState()
{
    tlsEnded = true;
    if (!queue)
        return;
    std::deque<Queued> dropped;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto it = r.windows.begin(); it != r.windows.end();)
            it = it->second.owner == queue.get() ? r.windows.erase(it) : std::next(it);
        dropped.swap(queue->pending);
        // Closed under the lock so that no poster writes to the number after
        // the kernel has handed it to someone else.
        ::close(queue->fd);
        queue->fd = -1;
    }
    queue.reset();
}

ThreadQueue* ownQueue(bool create)
{
    if (tlsEnded)
        return nullptr;
    ThreadState& state = tlsState;
    if (!state.queue && create)
    {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            return nullptr;
        state.queue = std::make_unique<ThreadQueue>();
        state.queue->fd = fd;
    }
    return state.queue.get();
}

bool validClassName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    return std::strlen(name) <= TAV_MSG_CLASS_NAME_MAX;
}

int post(TavWindow window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
         std::unique_ptr<Header> header)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end())
        return 0;
    ThreadQueue& q = *it->second.owner;
    if (q.pending.size() >= TAV_MSG_QUEUE_LIMIT)
        return 0;
    const bool wasEmpty = q.pending.empty();
    q.pending.push_back(
        Queued{TavMsg{window, message, wParam, lParam, 0}, q.nextSeq++, std::move(header)});
    if (wasEmpty)
        markPending(q);
    return 1;
}

// Takes the oldest message if it was posted before `seqLimit`. Owner thread
// only.
bool take(ThreadQueue& q, std::uint64_t seqLimit, TavMsg* out)
{
    Queued item;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        if (q.pending.empty() || q.pending.front().seq >= seqLimit)
            return false;
        item = std::move(q.pending.front());
        q.pending.pop_front();
        if (q.pending.empty())
            clearPending(q);
    }
    *out = item.msg;
    out->payload = 0;
    if (item.header)
    {
        out->payload = item.seq;
        q.taken.emplace(item.seq, std::move(item.header));
    }
    return true;
}

std::unique_ptr<Header> claimPayload(const TavMsg& msg, bool& missing)
{
    missing = false;
    if (msg.payload == 0)
        return nullptr;
    ThreadQueue* own = ownQueue(false);
    if (own != nullptr)
    {
        const auto it = own->taken.find(msg.payload);
        if (it != own->taken.end())
        {
            auto header = std::move(it->second);
            own->taken.erase(it);
            return header;
        }
    }
    missing = true;
    return nullptr;
}

// The procedure of a window the calling thread owns, or null.
TavWindowProc ownedProc(TavWindow window)
{
    ThreadQueue* own = ownQueue(false);
    if (own == nullptr)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.windows.find(window);
    if (it == r.windows.end() || it->second.owner != own)
        return nullptr;
    return it->second.proc;
}

} // namespace

// The declarations in Messaging.h give every definition below C linkage.

int tavRegisterClass(const char* className, TavWindowProc proc)
{
    if (!validClassName(className) || proc == nullptr)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.classes.emplace(className, ClassRecord{proc}).second ? 1 : 0;
}

int tavUnregisterClass(const char* className)
{
    if (!validClassName(className))
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.classes.find(className);
    if (it == r.classes.end())
        return 0;
    for (const auto& entry : r.windows)
        if (entry.second.className == it->first)
            return 0;
    r.classes.erase(it);
    return 1;
}

TavWindow tavCreateWindow(const char* className, const char* title, void* userData)
{
    if (!validClassName(className))
        return 0;
    ThreadQueue* own = ownQueue(true);
    if (own == nullptr)
        return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto cls = r.classes.find(className);
    if (cls == r.classes.end())
        return 0;
    const TavWindow id = r.nextId++;
    r.windows.emplace(
        id, WindowRecord{cls->first, cls->second.proc, title ? title : "", userData, own});
    return id;
}

int tavDestroyWindow(TavWindow window)
{
    ThreadQueue* own = ownQueue(false);
    if (own == nullptr)
        return 0;
    std::deque<Queued> dropped;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        const auto it = r.windows.find(window);
        if (it == r.windows.end() || it->second.owner != own)
            return 0;
        r.windows.erase(it);
        std::deque<Queued> kept;
        for (auto& item : own->pending)
            (item.msg.window == window ? dropped : kept).push_back(std::move(item));
        own->pending.swap(kept);
        if (own->pending.empty() && !dropped.empty())
            clearPending(*own);
    }
    return 1;
}

int tavIsWindow(TavWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.windows.count(window) != 0 ? 1 : 0;
}

void* tavGetWindowUserData(TavWindow window)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second.userData;
}

int tavGetWindowText(TavWindow window, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    buffer[0] = '\0';
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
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
    return post(window, message, wParam, lParam, nullptr);
}

int tavPostDeviceChange(TavWindow window, uint32_t event, const TavDevBroadcastInterface* header)
{
    if (header == nullptr)
        return post(window, TAV_WM_DEVICECHANGE, event, 0, nullptr);
    auto copy = std::make_unique<Header>(*header);
    copy->size = sizeof(Header);
    copy->name[sizeof copy->name - 1] = '\0';
    const auto lParam = reinterpret_cast<std::intptr_t>(copy.get());
    return post(window, TAV_WM_DEVICECHANGE, event, lParam, std::move(copy));
}

intptr_t tavSendMessage(TavWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    const TavWindowProc proc = ownedProc(window);
    return proc ? proc(window, message, wParam, lParam) : 0;
}

intptr_t tavDefWindowProc(TavWindow, uint32_t, uintptr_t, intptr_t)
{
    return 0;
}

int tavThreadQueueFd(void)
{
    ThreadQueue* own = ownQueue(true);
    return own ? own->fd : -1;
}

int tavPeekMessage(TavMsg* out)
{
    ThreadQueue* own = ownQueue(false);
    if (out == nullptr || own == nullptr)
        return 0;
    return take(*own, std::numeric_limits<std::uint64_t>::max(), out) ? 1 : 0;
}

int tavGetMessage(TavMsg* out, int timeoutMs)
{
    if (out == nullptr)
        return -1;
    ThreadQueue* own = ownQueue(true);
    if (own == nullptr)
        return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;)
    {
        if (take(*own, std::numeric_limits<std::uint64_t>::max(), out))
            return 1;
        int wait = -1;
        if (timeoutMs >= 0)
        {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return 0;
            wait = static_cast<int>(left);
        }
        pollfd p{own->fd, POLLIN, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR)
            return -1;
    }
}

intptr_t tavDispatchMessage(const TavMsg* msg)
{
    if (msg == nullptr)
        return 0;
    bool missing = false;
    // Freed when this function returns, i.e. after the procedure.
    const std::unique_ptr<Header> header = claimPayload(*msg, missing);
    if (missing)
        return 0;
    const TavWindowProc proc = ownedProc(msg->window);
    if (proc == nullptr)
        return 0;
    const std::intptr_t lParam =
        header ? reinterpret_cast<std::intptr_t>(header.get()) : msg->lParam;
    return proc(msg->window, msg->message, msg->wParam, lParam);
}

void tavDiscardMessage(const TavMsg* msg)
{
    if (msg == nullptr)
        return;
    bool missing = false;
    claimPayload(*msg, missing);
}

int tavPumpMessages(int maxMessages)
{
    ThreadQueue* own = ownQueue(false);
    if (own == nullptr)
        return 0;
    std::uint64_t seqLimit;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        seqLimit = own->nextSeq;
    }
    int count = 0;
    TavMsg msg;
    while ((maxMessages <= 0 || count < maxMessages) && take(*own, seqLimit, &msg))
    {
        tavDispatchMessage(&msg);
        ++count;
    }
    return count;
}
