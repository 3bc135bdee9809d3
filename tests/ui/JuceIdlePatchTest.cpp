// The framework is built with patches that let an idle window sleep
// (cmake/JuceIdlePatch.cmake): a window's refresh timer stops once nothing is
// left to paint and its back buffer is gone (3 s after the last paint), and
// the timer thread sleeps while no timer is due. What sleeps must wake again:
// these show it with the state a user sees, a paint and a timer's callback.
// The waits only guard against a hang.

#include "tests/support/JuceTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace
{

using tav::testing::pumpFor;
using tav::testing::pumpUntil;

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

} // namespace
