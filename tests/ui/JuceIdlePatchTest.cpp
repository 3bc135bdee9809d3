// The framework is built with patches that let an idle window sleep
// (cmake/JuceIdlePatch.cmake): a window's refresh timer stops once nothing is
// left to paint and its back buffer is gone (3 s after the last paint), and
// the timer thread sleeps while no timer is due. What sleeps must wake again:
// these show it with the state a user sees, a paint and a timer's callback.
// The message loop, when it may block, dispatches what its wait found
// without polling again. The waits only guard against a hang.

#include "tools/common/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if JUCE_LINUX
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace
{

using tav::tools::pumpFor;
using tav::tools::pumpUntil;

// Longer than the framework keeps a window's back buffer after its last
// paint, after which the patched refresh timer stops.
constexpr int kQuietMs = 3500;

struct PaintCounter final : juce::Component
{
    void paint(juce::Graphics& g) override
    {
        ++paints;
        g.fillAll(juce::Colours::grey);
    }
    int paints = 0;
};

struct OneShot final : juce::Timer
{
    void timerCallback() override
    {
        fired = true;
        stopTimer();
    }
    bool fired = false;
};

TEST(JuceIdlePatch, AWindowThatWentQuietPaintsAgainAndTimersFireAgain)
{
    PaintCounter window;
    window.setBounds(30, 30, 60, 40);
    window.addToDesktop(0);
    window.setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return window.paints > 0; })) << "first paint";

    pumpFor(kQuietMs);
    const int before = window.paints;
    window.repaint();
    EXPECT_TRUE(pumpUntil([&] { return window.paints > before; })) << "repaint after going quiet";

    // Nothing else of this test runs a timer now: the timer thread sleeps
    // until a timer is added.
    OneShot timer;
    timer.startTimer(20);
    EXPECT_TRUE(pumpUntil([&] { return timer.fired; })) << "timer started while none ran";
    window.removeFromDesktop();
}

// A timer started or restarted while the timer thread sleeps counts its
// interval from then: the time the thread had slept before does not count
// against it. (It used to: after a rest a new timer fired at once.) Only the
// lower bound is asserted; a loaded machine can make a timer late, never
// early.
struct Stopwatch final : juce::Timer
{
    void timerCallback() override
    {
        firedAt = std::chrono::steady_clock::now();
        stopTimer();
    }
    std::chrono::steady_clock::time_point firedAt{};
};

TEST(JuceIdlePatch, ATimerStartedAfterARestWaitsItsWholeInterval)
{
    using namespace std::chrono;
    constexpr int kIntervalMs = 300;
    // The framework's counter has whole milliseconds on both ends.
    constexpr auto kAtLeast = milliseconds(kIntervalMs - 2);
    struct Case
    {
        const char* what;
        int otherTimerMs; // a timer that keeps running meanwhile, 0: none
        bool restart;     // the timer runs already and is started again
    };
    const Case cases[] = {
        {"no other timer: the thread sleeps until a timer is added", 0, false},
        {"a long timer runs: the thread sleeps until it is due", 5000, false},
        {"the timer is restarted while the thread waits for it", 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The thread exists, and is then left without a timer.
        OneShot warmUp;
        warmUp.startTimer(10);
        ASSERT_TRUE(pumpUntil([&] { return warmUp.fired; }));

        OneShot other;
        if (c.otherTimerMs > 0)
            other.startTimer(c.otherTimerMs);
        Stopwatch timer;
        if (c.restart)
            timer.startTimer(kIntervalMs + 200);
        pumpFor(c.restart ? kIntervalMs : 1000);

        const auto started = steady_clock::now();
        timer.startTimer(kIntervalMs);
        EXPECT_TRUE(pumpUntil([&] { return !timer.isTimerRunning(); })) << "never fired";
        const auto waited = duration_cast<milliseconds>(timer.firedAt - started);
        EXPECT_GE(waited, kAtLeast) << "fired after " << waited.count() << " ms";
        other.stopTimer();
    }
}

#if JUCE_LINUX
TEST(JuceIdlePatch, TheWaitingLoopDispatchesWhatWokeItOnceAndMessagesFromOtherThreads)
{
    using namespace std::chrono_literals;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int reads = 0, emptyCalls = 0;
    juce::LinuxEventLoop::registerFdCallback(
        fds[0],
        [&](int fd)
        {
            char c;
            if (::read(fd, &c, 1) == 1)
                ++reads;
            else
                ++emptyCalls;
        },
        POLLIN);

    // dispatchNextMessageOnSystemQueue(false) is the program's own loop: it
    // returns once it has dispatched something, which may be another event.
    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(50ms);
            [[maybe_unused]] const auto n = ::write(fds[1], "x", 1);
        });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (reads == 0 && std::chrono::steady_clock::now() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
    writer.join();
    EXPECT_EQ(reads, 1);
    for (int i = 0; i < 3; ++i)
        juce::dispatchNextMessageOnSystemQueue(true);
    EXPECT_EQ(emptyCalls, 0) << "a callback ran for a descriptor that was no longer ready";

    std::atomic<bool> ran{false};
    std::thread poster(
        [&]
        {
            std::this_thread::sleep_for(20ms);
            juce::MessageManager::callAsync([&ran] { ran = true; });
        });
    while (!ran && std::chrono::steady_clock::now() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
    poster.join();
    EXPECT_TRUE(ran) << "a message from another thread did not wake the waiting loop";

    juce::LinuxEventLoop::unregisterFdCallback(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}
#endif

} // namespace
