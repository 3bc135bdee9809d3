#include "platform/MessagingJuce.h"
#include "platform/Messaging.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using tav::platform::JuceMessagePump;

namespace
{

// Generous: only reached when a message never arrives.
constexpr auto kDeadline = std::chrono::seconds(60);

struct Delivery
{
    std::uintptr_t wParam;
    bool onMessageThread;
};

// The procedure runs on the message thread only, so these need no lock.
std::vector<Delivery> deliveries;
std::size_t stopAfter = 0;
bool repost = false;

std::intptr_t recordingProc(TavWindow window, std::uint32_t message, std::uintptr_t wParam,
                            std::intptr_t lParam)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    deliveries.push_back({wParam, mm != nullptr && mm->isThisTheMessageThread()});
    if (repost && deliveries.size() < stopAfter)
        tavPostMessage(window, message, wParam + 1, 0);
    if (deliveries.size() == stopAfter && mm != nullptr)
        mm->stopDispatchLoop();
    return tavDefWindowProc(window, message, wParam, lParam);
}

// Stops the JUCE loop if the test's messages never come, so a lost wake-up
// fails the test instead of hanging it.
class Watchdog final
{
public:
    Watchdog()
        : thread_(
              [this]
              {
                  std::unique_lock<std::mutex> lock(mutex_);
                  if (!cv_.wait_for(lock, kDeadline, [this] { return done_; }))
                      if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
                          mm->stopDispatchLoop();
              })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// runDispatchLoopUntil is compiled out (no modal loops), so each test runs
// the real loop once and stops it from the procedure or the watchdog; a
// fresh JUCE instance per test clears the stop flag.
class MessagingJuce : public ::testing::Test
{
protected:
    void SetUp() override
    {
        deliveries.clear();
        stopAfter = 0;
        repost = false;
        ASSERT_EQ(tavRegisterClass("juce.test", recordingProc), 1);
        window = tavCreateWindow("juce.test", "HID_WINDOW_CALLBACK", nullptr);
        ASSERT_NE(window, 0u);
    }

    void TearDown() override
    {
        tavDestroyWindow(window);
        EXPECT_EQ(tavUnregisterClass("juce.test"), 1);
    }

    void runLoop()
    {
        Watchdog watchdog;
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    juce::ScopedJuceInitialiser_GUI juce;
    TavWindow window = 0;
};

TEST_F(MessagingJuce, WorkerPostsAreDispatchedOnTheMessageThreadInOrder)
{
    // More than one pass of the pump handles, so the loop must come back.
    constexpr std::uintptr_t kCount = 1000;
    JuceMessagePump pump;
    ASSERT_TRUE(pump.isActive());
    stopAfter = kCount;
    std::thread worker(
        [this]
        {
            for (std::uintptr_t i = 0; i < kCount; ++i)
                tavPostMessage(window, TAV_WM_USER + 3, i, 0);
        });
    runLoop();
    worker.join();

    ASSERT_EQ(deliveries.size(), kCount);
    for (std::uintptr_t i = 0; i < kCount; ++i)
    {
        EXPECT_EQ(deliveries[i].wParam, i);
        EXPECT_TRUE(deliveries[i].onMessageThread) << i;
    }
}

TEST_F(MessagingJuce, MessagesPostedByTheProcedureKeepTheLoopDispatching)
{
    JuceMessagePump pump;
    ASSERT_TRUE(pump.isActive());
    repost = true;
    stopAfter = 200;
    ASSERT_EQ(tavPostMessage(window, TAV_WM_USER, 0, 0), 1);
    runLoop();
    EXPECT_EQ(deliveries.size(), stopAfter);
}

TEST_F(MessagingJuce, OnlyOnePumpOnTheMessageThreadIsActive)
{
    JuceMessagePump pump;
    EXPECT_TRUE(pump.isActive());
    JuceMessagePump second;
    EXPECT_FALSE(second.isActive());
    std::thread other(
        []
        {
            JuceMessagePump offThread;
            EXPECT_FALSE(offThread.isActive());
        });
    other.join();
}

TEST_F(MessagingJuce, WithoutAPumpMessagesWaitInTheQueue)
{
    {
        JuceMessagePump pump;
        ASSERT_TRUE(pump.isActive());
    }
    ASSERT_EQ(tavPostMessage(window, TAV_WM_USER, 1, 0), 1);
    // The loop handles this call and then the stop it posts; a still
    // registered queue descriptor would be served in those passes too.
    juce::MessageManager::callAsync([]
                                    { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    runLoop();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(tavPumpMessages(0), 1);
    EXPECT_EQ(deliveries.size(), 1u);
}

} // namespace
