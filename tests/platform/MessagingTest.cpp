#include "platform/Messaging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbt.h>
#else
#include <poll.h>
#endif

namespace
{

// Generous: only reached when a wake-up is lost.
constexpr int kWaitMs = 60000;

struct Seen
{
    TavWindow window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    void* userData;
    std::thread::id thread;
};

// The userData of every test window: what its procedure saw.
struct Recorder
{
    std::vector<Seen> seen;
    std::intptr_t result = 0;
    std::function<void(const Seen&)> onMessage;
};

std::intptr_t recordingProc(TavWindow window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam)
{
    void* userData = tavGetWindowUserData(window);
    auto* rec = static_cast<Recorder*>(userData);
    const Seen s{window, message, wParam, lParam, userData, std::this_thread::get_id()};
    rec->seen.push_back(s);
    if (rec->onMessage)
        rec->onMessage(s);
    return rec->result;
}

std::intptr_t otherProc(TavWindow, std::uint32_t, std::uintptr_t, std::intptr_t)
{
    return 2;
}

#ifndef _WIN32
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
#endif

// Each test registers a class of its own name and leaves no window behind,
// so the tests also pass when run in one process.
class Messaging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cls =
            std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(tavRegisterClass(cls.c_str(), recordingProc), 1);
    }

    void TearDown() override
    {
        for (const TavWindow w : windows)
            tavDestroyWindow(w);
        EXPECT_EQ(tavUnregisterClass(cls.c_str()), 1) << "a window of the class survived";
    }

    TavWindow make(Recorder& rec, const char* title = "")
    {
        const TavWindow w = tavCreateWindow(cls.c_str(), title, &rec);
#ifdef _WIN32
        EXPECT_NE(w, 0u) << "system error " << GetLastError();
#else
        EXPECT_NE(w, 0u);
#endif
        windows.push_back(w);
        return w;
    }

    std::string cls;
    std::vector<TavWindow> windows;
};

TEST(MessagingClasses, RegistrationRules)
{
    const std::string longest(TAV_MSG_CLASS_NAME_MAX, 'c');
    const std::string tooLong(TAV_MSG_CLASS_NAME_MAX + 1, 'c');
    struct Case
    {
        const char* what;
        const char* name;
        TavWindowProc proc;
        int expected;
    };
    const Case cases[] = {
        {"null name", nullptr, recordingProc, 0},
        {"empty name", "", recordingProc, 0},
        {"null procedure", "classes.noproc", nullptr, 0},
        {"name too long", tooLong.c_str(), recordingProc, 0},
        {"longest name", longest.c_str(), recordingProc, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavRegisterClass(c.name, c.proc), c.expected) << c.what;
    EXPECT_EQ(tavUnregisterClass(longest.c_str()), 1);
    EXPECT_EQ(tavUnregisterClass(tooLong.c_str()), 0);
    EXPECT_EQ(tavUnregisterClass(nullptr), 0);

    // Registering a taken name fails and leaves the first procedure in place.
    ASSERT_EQ(tavRegisterClass("classes.twice", otherProc), 1);
    EXPECT_EQ(tavRegisterClass("classes.twice", recordingProc), 0);
    const TavWindow w = tavCreateWindow("classes.twice", nullptr, nullptr);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(tavSendMessage(w, TAV_WM_USER, 0, 0), 2);

    EXPECT_EQ(tavUnregisterClass("classes.twice"), 0) << "a window of the class exists";
    EXPECT_EQ(tavDestroyWindow(w), 1);
    EXPECT_EQ(tavUnregisterClass("classes.twice"), 1);
    EXPECT_EQ(tavUnregisterClass("classes.twice"), 0);
    EXPECT_EQ(tavCreateWindow("classes.twice", nullptr, nullptr), 0u);
    EXPECT_EQ(tavCreateWindow(nullptr, nullptr, nullptr), 0u);
}

TEST_F(Messaging, ProcedureSeesItsWindowUserDataAndMessage)
{
    Recorder rec;
    rec.result = 42;
    const TavWindow w = make(rec, "HIDComunication");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(tavIsWindow(w), 1);
    EXPECT_EQ(tavGetWindowUserData(w), &rec);

    char text[32];
    EXPECT_EQ(tavGetWindowText(w, text, sizeof text), 15);
    EXPECT_STREQ(text, "HIDComunication");
    EXPECT_EQ(tavGetWindowText(w, text, 4), 3);
    EXPECT_STREQ(text, "HID");
    EXPECT_EQ(tavGetWindowText(w, text, 0), 0);
    EXPECT_EQ(tavGetWindowText(w, nullptr, 8), 0);

    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER + 3, 7, -5), 1);
    EXPECT_TRUE(rec.seen.empty()) << "posting must not call the procedure";
    TavMsg msg;
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    EXPECT_EQ(msg.window, w);
    EXPECT_EQ(tavDispatchMessage(&msg), 42);
    ASSERT_EQ(rec.seen.size(), 1u);
    const Seen& s = rec.seen[0];
    EXPECT_EQ(s.window, w);
    EXPECT_EQ(s.message, TAV_WM_USER + 3);
    EXPECT_EQ(s.wParam, 7u);
    EXPECT_EQ(s.lParam, -5);
    EXPECT_EQ(s.userData, &rec);

    // Sending runs the procedure at once, without the queue.
    EXPECT_EQ(tavSendMessage(w, TAV_WM_USER, 1, 2), 42);
    EXPECT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(tavPeekMessage(&msg), 0);
    EXPECT_EQ(tavDefWindowProc(w, TAV_WM_DEVICECHANGE, 1, 2), 0);
}

TEST_F(Messaging, MissingStaleAndGarbageHandlesAreRejected)
{
    Recorder rec;
    const TavWindow destroyed = make(rec);
    ASSERT_EQ(tavDestroyWindow(destroyed), 1);
    const TavWindow alive = make(rec);
    EXPECT_NE(alive, destroyed) << "handles must not be reused";

    const TavWindow bad[] = {
        0, destroyed, 1, 0x403, 0xdeadbeef, UINTPTR_MAX, reinterpret_cast<TavWindow>(&rec)};
    for (const TavWindow w : bad)
    {
        SCOPED_TRACE(w);
        EXPECT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 0);
        EXPECT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVNODES_CHANGED, nullptr), 0);
        EXPECT_EQ(tavIsWindow(w), 0);
        EXPECT_EQ(tavGetWindowUserData(w), nullptr);
        char text[8] = "x";
        EXPECT_EQ(tavGetWindowText(w, text, sizeof text), 0);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(tavSendMessage(w, TAV_WM_USER, 0, 0), 0);
        EXPECT_EQ(tavDestroyWindow(w), 0);
    }
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(tavPumpMessages(0), 0);
}

#ifndef _WIN32
// There is no descriptor on Windows (tavThreadQueueFd returns -1 there).
TEST_F(Messaging, QueueFdIsReadableExactlyWhileMessagesWait)
{
    Recorder rec;
    const TavWindow w = make(rec);
    const int fd = tavThreadQueueFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tavThreadQueueFd(), fd);
    EXPECT_FALSE(readable(fd));

    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 1);
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 1, 0), 1);
    EXPECT_TRUE(readable(fd));
    TavMsg msg;
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    EXPECT_TRUE(readable(fd)) << "one message is still waiting";
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(tavPeekMessage(&msg), 0);
    EXPECT_EQ(tavPeekMessage(nullptr), 0);
}
#endif

TEST_F(Messaging, OneThreadsMessagesArriveInPostingOrderAcrossWindows)
{
    Recorder rec;
    const TavWindow a = make(rec);
    const TavWindow b = make(rec);
    for (std::uintptr_t i = 0; i < 6; ++i)
        ASSERT_EQ(tavPostMessage(i % 2 ? b : a, TAV_WM_USER, i, 0), 1);
    EXPECT_EQ(tavPumpMessages(0), 6);
    ASSERT_EQ(rec.seen.size(), 6u);
    for (std::uintptr_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(rec.seen[i].wParam, i);
        EXPECT_EQ(rec.seen[i].window, i % 2 ? b : a);
    }
}

TEST_F(Messaging, DestroyDropsQueuedMessagesAndLaterPostsFail)
{
    Recorder rec;
    const TavWindow a = make(rec);
    const TavWindow b = make(rec);
    for (std::uintptr_t i = 0; i < 5; ++i)
        ASSERT_EQ(tavPostMessage(i % 2 ? b : a, TAV_WM_USER, i, 0), 1);
    const TavDevBroadcastInterface header{0, TAV_DBT_DEVTYP_DEVICEINTERFACE, {}, "dropped"};
    ASSERT_EQ(tavPostDeviceChange(a, TAV_DBT_DEVICEARRIVAL, &header), 1);

    ASSERT_EQ(tavDestroyWindow(a), 1);
    EXPECT_EQ(tavIsWindow(a), 0);
    EXPECT_EQ(tavPostMessage(a, TAV_WM_USER, 9, 0), 0);
#ifndef _WIN32
    EXPECT_TRUE(readable(tavThreadQueueFd())) << "b's messages are still waiting";
#endif

    EXPECT_EQ(tavPumpMessages(0), 2);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].wParam, 1u);
    EXPECT_EQ(rec.seen[1].wParam, 3u);

    // Destroying the last window with mail leaves nothing readable behind.
    ASSERT_EQ(tavPostMessage(b, TAV_WM_USER, 0, 0), 1);
    ASSERT_EQ(tavDestroyWindow(b), 1);
#ifndef _WIN32
    EXPECT_FALSE(readable(tavThreadQueueFd()));
#endif
    EXPECT_EQ(tavPumpMessages(0), 0);
    EXPECT_EQ(tavDestroyWindow(b), 0);
}

TEST_F(Messaging, PumpLeavesMessagesPostedDuringItForTheNextPump)
{
    Recorder rec;
    const TavWindow w = make(rec);
    // Every message posts its successor, as a procedure that re-arms itself.
    rec.onMessage = [](const Seen& s)
    {
        if (s.wParam < 4)
            tavPostMessage(s.window, s.message, s.wParam + 1, 0);
    };
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 1);
    for (int pump = 0; pump < 5; ++pump)
        EXPECT_EQ(tavPumpMessages(0), 1) << "pump " << pump;
    EXPECT_EQ(tavPumpMessages(0), 0);
    EXPECT_EQ(rec.seen.size(), 5u);

    rec.onMessage = nullptr;
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 1);
    EXPECT_EQ(tavPumpMessages(3), 3);
    EXPECT_EQ(tavPumpMessages(-1), 7);
}

TEST_F(Messaging, FullQueueRefusesPostsUntilPumped)
{
    Recorder rec;
    const TavWindow a = make(rec);
    const TavWindow b = make(rec);
    for (int i = 0; i < TAV_MSG_QUEUE_LIMIT; ++i)
        ASSERT_EQ(tavPostMessage(a, TAV_WM_USER, 0, 0), 1) << i;
#ifdef _WIN32
    // The bound is the system's own limit of posted messages per queue.
    if (tavPostMessage(a, TAV_WM_USER, 0, 0) == 1)
    {
        tavPumpMessages(0);
        GTEST_SKIP() << "this system (Wine) does not bound a thread's posted messages";
    }
#endif
    EXPECT_EQ(tavPostMessage(a, TAV_WM_USER, 0, 0), 0);
    EXPECT_EQ(tavPostMessage(b, TAV_WM_USER, 0, 0), 0) << "the bound is per thread queue";
    EXPECT_EQ(tavPumpMessages(1), 1);
    EXPECT_EQ(tavPostMessage(b, TAV_WM_USER, 0, 0), 1);
    EXPECT_EQ(tavPumpMessages(0), TAV_MSG_QUEUE_LIMIT);
}

TEST_F(Messaging, ProcedureMayCreatePostSendAndDestroyWindows)
{
    Recorder rec;
    Recorder spawnedRec;
    const TavWindow w = make(rec);
    TavWindow spawned = 0;
    rec.onMessage = [&](const Seen& s)
    {
        spawned = make(spawnedRec);
        tavPostMessage(spawned, TAV_WM_USER, 1, 0);
        tavSendMessage(spawned, TAV_WM_USER, 2, 0);
        EXPECT_EQ(tavDestroyWindow(s.window), 1);
        EXPECT_EQ(tavIsWindow(s.window), 0);
    };
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 1);
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 1);
    EXPECT_EQ(tavPumpMessages(0), 1) << "the second message went with its window";
    EXPECT_EQ(rec.seen.size(), 1u);
    ASSERT_NE(spawned, 0u);
    ASSERT_EQ(spawnedRec.seen.size(), 1u);
    EXPECT_EQ(spawnedRec.seen[0].wParam, 2u);
    EXPECT_EQ(tavPumpMessages(0), 1);
    ASSERT_EQ(spawnedRec.seen.size(), 2u);
    EXPECT_EQ(spawnedRec.seen[1].wParam, 1u);
}

TEST_F(Messaging, ManyThreadsPostingArriveCompleteAndInOrderPerSender)
{
    constexpr int kSenders = 8;
    constexpr int kPerSender = 1000;
    constexpr std::size_t kTotal = kSenders * kPerSender;
    Recorder rec;
    const TavWindow w = make(rec);
    const auto me = std::this_thread::get_id();

    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back(
            [&, s]
            {
                ++ready;
                while (ready.load() < kSenders)
                    std::this_thread::yield();
                for (int i = 0; i < kPerSender; ++i)
                    if (tavPostMessage(w, TAV_WM_USER, static_cast<std::uintptr_t>(s), i) != 1)
                        ++refused;
            });

    TavMsg msg;
    while (rec.seen.size() < kTotal && tavGetMessage(&msg, kWaitMs) == 1)
        tavDispatchMessage(&msg);
    for (auto& t : senders)
        t.join();

    EXPECT_EQ(refused.load(), 0);
    ASSERT_EQ(rec.seen.size(), kTotal);
    std::vector<std::intptr_t> next(kSenders, 0);
    for (const Seen& s : rec.seen)
    {
        ASSERT_LT(s.wParam, static_cast<std::uintptr_t>(kSenders));
        ASSERT_EQ(s.lParam, next[s.wParam]) << "sender " << s.wParam;
        ++next[s.wParam];
        ASSERT_EQ(s.thread, me) << "procedures run on the owner thread only";
    }
}

TEST_F(Messaging, GetMessageWaitsForAPostFromAnotherThread)
{
    Recorder rec;
    const TavWindow w = make(rec);
    TavMsg msg;
    EXPECT_EQ(tavGetMessage(nullptr, 0), -1);
    EXPECT_EQ(tavGetMessage(&msg, 0), 0);
    EXPECT_EQ(tavGetMessage(&msg, 20), 0);

    std::thread poster(
        [w]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            tavPostMessage(w, TAV_WM_USER, 5, 0);
        });
    const int got = tavGetMessage(&msg, kWaitMs);
    poster.join();
    ASSERT_EQ(got, 1);
    EXPECT_EQ(msg.window, w);
    EXPECT_EQ(msg.wParam, 5u);
}

TEST_F(Messaging, OtherThreadsMayPostButNotDestroySendOrDispatch)
{
    Recorder rec;
    const TavWindow w = make(rec);
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 1, 0), 1);
    TavMsg msg;
    ASSERT_EQ(tavPeekMessage(&msg), 1);

    std::thread other(
        [&]
        {
    // With a queue of its own, so that only ownership can refuse it.
#ifdef _WIN32
            TavMsg none;
            EXPECT_EQ(tavPeekMessage(&none), 0);
#else
            EXPECT_GE(tavThreadQueueFd(), 0);
#endif
            EXPECT_EQ(tavDestroyWindow(w), 0);
            EXPECT_EQ(tavSendMessage(w, TAV_WM_USER, 0, 0), 0);
            EXPECT_EQ(tavDispatchMessage(&msg), 0);
            TavMsg mine;
            EXPECT_EQ(tavPeekMessage(&mine), 0) << "queues are per thread";
            EXPECT_EQ(tavPostMessage(w, TAV_WM_USER, 2, 0), 1);
            EXPECT_EQ(tavGetWindowUserData(w), &rec);
        });
    other.join();

    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(tavIsWindow(w), 1);
    EXPECT_EQ(tavDispatchMessage(&msg), 0);
    EXPECT_EQ(tavPumpMessages(0), 1);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].wParam, 1u);
    EXPECT_EQ(rec.seen[1].wParam, 2u);
}

TEST_F(Messaging, ThreadExitDestroysItsWindowsAndDropsTheirMail)
{
    Recorder rec;
    const TavWindow mine = make(rec);
    TavWindow theirs[2] = {0, 0};
    std::thread owner(
        [&]
        {
            for (TavWindow& w : theirs)
                w = tavCreateWindow(cls.c_str(), nullptr, &rec);
            tavPostMessage(theirs[0], TAV_WM_USER, 0, 0);
            const TavDevBroadcastInterface h{0, TAV_DBT_DEVTYP_DEVICEINTERFACE, {}, "queued"};
            tavPostDeviceChange(theirs[1], TAV_DBT_DEVICEARRIVAL, &h);
            TavMsg taken;
            tavPeekMessage(&taken); // taken but never dispatched: freed at exit
        });
    owner.join();

    for (const TavWindow w : theirs)
    {
        ASSERT_NE(w, 0u);
        EXPECT_EQ(tavIsWindow(w), 0);
        EXPECT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 0);
    }
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(tavIsWindow(mine), 1) << "another thread's windows stay";
}

TavDevBroadcastInterface usbInterface(const char* path)
{
    TavDevBroadcastInterface h{};
    h.deviceType = TAV_DBT_DEVTYP_DEVICEINTERFACE;
    const std::uint8_t guid[16] = TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT;
    std::memcpy(h.classGuid, guid, sizeof guid);
    std::strncpy(h.name, path, sizeof h.name - 1);
    return h;
}

struct DeliveredHeader
{
    std::uintptr_t event = 0;
    std::intptr_t lParam = 0;
    TavDevBroadcastInterface copy{};
};

TEST_F(Messaging, DeviceChangeDeliversACopyOfTheHeader)
{
    Recorder rec;
    std::vector<DeliveredHeader> delivered;
    rec.onMessage = [&](const Seen& s)
    {
        ASSERT_EQ(s.message, TAV_WM_DEVICECHANGE);
        DeliveredHeader d;
        d.event = s.wParam;
        d.lParam = s.lParam;
        if (s.lParam != 0)
            d.copy = *reinterpret_cast<const TavDevBroadcastInterface*>(s.lParam);
        delivered.push_back(d);
    };
    const TavWindow w = make(rec);

    TavDevBroadcastInterface header = usbInterface("usb-1-2:1.0/vid_1209&pid_0001");
    header.size = 3; // whatever the poster left there
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVICEARRIVAL, &header), 1);
    std::strcpy(header.name, "changed after posting");

    TavDevBroadcastInterface unterminated = usbInterface("");
    std::memset(unterminated.name, 'x', sizeof unterminated.name);
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_REMOVECOMPLETE, &unterminated), 1);
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVNODES_CHANGED, nullptr), 1);

    EXPECT_EQ(tavPumpMessages(0), 3);
    ASSERT_EQ(delivered.size(), 3u);

    const std::uint8_t usbGuid[16] = TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT;
    EXPECT_EQ(delivered[0].event, TAV_DBT_DEVICEARRIVAL);
    EXPECT_NE(delivered[0].lParam, reinterpret_cast<std::intptr_t>(&header));
    EXPECT_EQ(delivered[0].copy.size, sizeof(TavDevBroadcastInterface));
    EXPECT_EQ(delivered[0].copy.deviceType, TAV_DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(std::memcmp(delivered[0].copy.classGuid, usbGuid, 16), 0);
    EXPECT_STREQ(delivered[0].copy.name, "usb-1-2:1.0/vid_1209&pid_0001");

    EXPECT_EQ(delivered[1].event, TAV_DBT_REMOVECOMPLETE);
    EXPECT_EQ(std::strlen(delivered[1].copy.name), sizeof unterminated.name - 1);

    EXPECT_EQ(delivered[2].event, TAV_DBT_DEVNODES_CHANGED);
    EXPECT_EQ(delivered[2].lParam, 0);
}

// The header's memory is checked by AddressSanitizer in the sanitizer build:
// each path below would leak it or touch it after it was freed.
TEST_F(Messaging, DeviceChangeHeaderIsFreedOnceWhateverBecomesOfTheMessage)
{
    Recorder rec;
    std::vector<std::string> names;
    rec.onMessage = [&](const Seen& s)
    { names.push_back(reinterpret_cast<const TavDevBroadcastInterface*>(s.lParam)->name); };
    const TavWindow w = make(rec);
    const TavDevBroadcastInterface h = usbInterface("path");

    // Dispatched, then the same message again from a copy.
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVICEARRIVAL, &h), 1);
    TavMsg msg;
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    EXPECT_NE(msg.payload, 0u);
    const TavMsg copy = msg;
    tavDispatchMessage(&msg);
    EXPECT_EQ(tavDispatchMessage(&copy), 0);
    tavDiscardMessage(&copy);
    EXPECT_EQ(names.size(), 1u);

    // Discarded: the procedure never sees it.
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVICEARRIVAL, &h), 1);
    ASSERT_EQ(tavGetMessage(&msg, kWaitMs), 1);
    tavDiscardMessage(&msg);
    tavDiscardMessage(&msg);
    EXPECT_EQ(tavDispatchMessage(&msg), 0);
    EXPECT_EQ(names.size(), 1u);

    // Taken, then its window destroyed before dispatch.
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_DEVICEARRIVAL, &h), 1);
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    // Still queued when the window goes.
    ASSERT_EQ(tavPostDeviceChange(w, TAV_DBT_REMOVECOMPLETE, &h), 1);
    ASSERT_EQ(tavDestroyWindow(w), 1);
    EXPECT_EQ(tavDispatchMessage(&msg), 0);
    EXPECT_EQ(names.size(), 1u);

    // A plain post never takes ownership of what lParam points to.
    const TavWindow v = make(rec);
    ASSERT_EQ(tavPostMessage(v, TAV_WM_DEVICECHANGE, TAV_DBT_DEVICEARRIVAL,
                             reinterpret_cast<std::intptr_t>(&h)),
              1);
    ASSERT_EQ(tavPeekMessage(&msg), 1);
    EXPECT_EQ(msg.payload, 0u);
    tavDispatchMessage(&msg);
    EXPECT_EQ(names.size(), 2u);
}

#ifdef _WIN32
TEST_F(Messaging, WindowsAreRealMessageOnlyWindowsOfTheClass)
{
    Recorder rec;
    const TavWindow w = make(rec, "title");
    const HWND hwnd = static_cast<HWND>(tavSystemWindow(w));
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(IsWindow(hwnd));
    wchar_t name[TAV_MSG_CLASS_NAME_MAX + 1];
    ASSERT_GT(GetClassNameW(hwnd, name, TAV_MSG_CLASS_NAME_MAX + 1), 0);
    EXPECT_EQ(std::wstring(name), std::wstring(cls.begin(), cls.end()));
    EXPECT_NE(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow()) << "not a message-only window";
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());

    // A window the system destroys leaves the registry with it.
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(tavIsWindow(w), 0);
    EXPECT_EQ(tavSystemWindow(w), nullptr);
    EXPECT_EQ(tavPostMessage(w, TAV_WM_USER, 0, 0), 0);
    EXPECT_TRUE(rec.seen.empty()) << "destroy messages are not the procedure's";
}

// A window of this thread that is not ours, as a framework's would be.
struct ForeignWindow
{
    static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_USER + 9)
            ++received;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    ForeignWindow()
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"test.foreign";
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
    }
    ~ForeignWindow()
    {
        DestroyWindow(hwnd);
        UnregisterClassW(L"test.foreign", GetModuleHandleW(nullptr));
    }
    HWND hwnd;
    static inline int received = 0;
};

TEST_F(Messaging, OtherWindowsOfTheThreadGetTheirMessagesOnTheWay)
{
    Recorder rec;
    const TavWindow w = make(rec);
    ForeignWindow foreign;
    ASSERT_NE(foreign.hwnd, nullptr);
    ForeignWindow::received = 0;
    ASSERT_TRUE(PostMessageW(foreign.hwnd, WM_USER + 9, 0, 0));
    ASSERT_EQ(tavPostMessage(w, TAV_WM_USER, 1, 0), 1);
    ASSERT_TRUE(PostMessageW(foreign.hwnd, WM_USER + 9, 0, 0));
    EXPECT_EQ(tavPumpMessages(0), 1) << "only this API's messages count";
    EXPECT_EQ(ForeignWindow::received, 2);
    EXPECT_EQ(rec.seen.size(), 1u);
}

// What the system sends for a device interface change: WM_DEVICECHANGE,
// sent from a thread of the system's, with lParam pointing to a
// DEV_BROADCAST_DEVICEINTERFACE_W whose dbcc_size covers the name and its
// NUL (Microsoft's documentation of WM_DEVICECHANGE, DBT_DEVICEARRIVAL and
// DEV_BROADCAST_DEVICEINTERFACE). Wine has no HID devices to plug, so the
// message is sent by hand from another thread.
TEST_F(Messaging, SystemDeviceChangeReachesTheProcedureInThisApisForm)
{
    Recorder rec;
    std::vector<DeliveredHeader> delivered;
    rec.onMessage = [&](const Seen& s)
    {
        DeliveredHeader d;
        d.event = s.wParam;
        d.lParam = s.lParam;
        if (s.lParam != 0)
            d.copy = *reinterpret_cast<const TavDevBroadcastInterface*>(s.lParam);
        delivered.push_back(d);
    };
    const TavWindow w = make(rec);
    const HWND hwnd = static_cast<HWND>(tavSystemWindow(w));
    ASSERT_NE(hwnd, nullptr);

    const wchar_t path[] = L"\\\\?\\HID#VID_1209&PID_0001#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-"
                           L"88cb-001111000030}";
    std::vector<std::uint8_t> storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + sizeof path);
    auto* iface = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    iface->dbcc_size =
        static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + sizeof path);
    iface->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    iface->dbcc_classguid = {
        0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    std::memcpy(iface->dbcc_name, path, sizeof path);
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};

    std::atomic<bool> sent{false};
    std::thread system(
        [&]
        {
            SendMessageW(hwnd, WM_DEVICECHANGE, TAV_DBT_DEVICEARRIVAL,
                         reinterpret_cast<LPARAM>(iface));
            SendMessageW(hwnd, WM_DEVICECHANGE, TAV_DBT_DEVNODES_CHANGED, 0);
            SendMessageW(hwnd, WM_DEVICECHANGE, TAV_DBT_REMOVECOMPLETE,
                         reinterpret_cast<LPARAM>(&volume));
            sent = true;
        });
    // Sent messages are delivered while the owner takes its messages.
    TavMsg msg;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!sent && std::chrono::steady_clock::now() < deadline)
        if (tavGetMessage(&msg, 10) == 1)
            tavDispatchMessage(&msg);
    system.join();

    ASSERT_EQ(delivered.size(), 3u);
    const std::uint8_t hidGuid[16] = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                                      0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};
    EXPECT_EQ(delivered[0].event, TAV_DBT_DEVICEARRIVAL);
    EXPECT_EQ(delivered[0].copy.size, sizeof(TavDevBroadcastInterface));
    EXPECT_EQ(delivered[0].copy.deviceType, TAV_DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(std::memcmp(delivered[0].copy.classGuid, hidGuid, 16), 0);
    EXPECT_STREQ(delivered[0].copy.name, "\\\\?\\HID#VID_1209&PID_0001#7&1a2b&0&0000#{4d1e55b2-"
                                         "f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(delivered[1].event, TAV_DBT_DEVNODES_CHANGED);
    EXPECT_EQ(delivered[1].lParam, 0);
    EXPECT_EQ(delivered[2].event, TAV_DBT_REMOVECOMPLETE);
    EXPECT_EQ(delivered[2].copy.deviceType, static_cast<std::uint32_t>(DBT_DEVTYP_VOLUME));
    EXPECT_STREQ(delivered[2].copy.name, "");
}
#endif

} // namespace
