#pragma once

// The test thread as the device library's host: a window that records the
// library's three event messages with the thread they were delivered on, and
// a pump for the calling thread's queue (which also carries the library's own
// notification window when the test thread called HID_Initialize).

#include "platform/Messaging.h"
#include "tools/common/Eventually.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace tav::testing
{

// The message numbers the updater registers.
constexpr std::uint32_t kRemovalMessage = TAV_WM_USER + 1;
constexpr std::uint32_t kArrivalMessage = TAV_WM_USER + 2;
constexpr std::uint32_t kInputMessage = TAV_WM_USER + 3;

struct HostEvent
{
    std::uint32_t message;
    int hidNo;
    std::thread::id thread;

    friend bool operator==(const HostEvent& a, const HostEvent& b)
    {
        return a.message == b.message && a.hidNo == b.hidNo && a.thread == b.thread;
    }
};

class HostWindow final
{
public:
    HostWindow()
    {
        tavRegisterClass(kClass, &proc);
        window_ = tavCreateWindow(kClass, "test host", this);
    }
    ~HostWindow()
    {
        tavDestroyWindow(window_);
        tavUnregisterClass(kClass);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    TavWindow window() const { return window_; }

    // Dispatches the calling thread's messages until pred holds; false when
    // kPatience passed first.
    bool pumpUntil(const std::function<bool()>& pred)
    {
        return tav::tools::waitUntil(pred, tav::tools::kPatience,
                                     []
                                     {
                                         TavMsg msg;
                                         if (tavGetMessage(&msg, kPumpWaitMs) == 1)
                                             tavDispatchMessage(&msg);
                                     });
    }

    // Every recorded event except input messages (arrivals and removals).
    std::vector<HostEvent> changes() const
    {
        std::vector<HostEvent> out;
        for (const HostEvent& e : events_)
            if (e.message != kInputMessage)
                out.push_back(e);
        return out;
    }

    bool sawInput(int hidNo) const
    {
        for (const HostEvent& e : events_)
            if (e.message == kInputMessage && e.hidNo == hidNo)
                return true;
        return false;
    }

    std::size_t inputCount() const { return events_.size() - changes().size(); }

    const std::vector<HostEvent>& events() const { return events_; }
    void clear() { events_.clear(); }

private:
    static constexpr char kClass[] = "HIDPORT_TEST_HOST";
    // How long one pass of the pump waits for a message.
    static constexpr int kPumpWaitMs = 20;

    static std::intptr_t proc(TavWindow window, std::uint32_t message, std::uintptr_t wParam,
                              std::intptr_t lParam)
    {
        auto* self = static_cast<HostWindow*>(tavGetWindowUserData(window));
        if (self &&
            (message == kInputMessage || message == kArrivalMessage || message == kRemovalMessage))
            self->events_.push_back(
                {message, static_cast<int>(wParam), std::this_thread::get_id()});
        return tavDefWindowProc(window, message, wParam, lParam);
    }

    TavWindow window_ = 0;
    std::vector<HostEvent> events_; // only the owner thread's dispatch touches it
};

} // namespace tav::testing
