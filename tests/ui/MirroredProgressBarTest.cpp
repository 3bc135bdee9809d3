// The update's progress bars, as they show in a window: each is drawn again
// only when its worker's value has changed by what the bar can show (a pixel
// of its width, a percent of its text), and one poller reads both, slowly
// once nothing moves. The framework's own bar repainted every 30 ms for as
// long as its value was 1 (or unknown), moved or not: the 5 s pause after the
// records kept the program awake. The waits only guard against a hang; a
// "not repainted" is looked at over a stretch of pumped time, which a loaded
// machine can only make quieter.

#include "ui/MirroredProgressBar.h"
#include "tools/common/MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>

namespace
{

using tav::tools::pumpFor;
using tav::tools::pumpUntil;
using tav::ui::MirroredProgressBar;
using tav::ui::ProgressPoller;

// Counts the bar's drawings and keeps what the last one was asked to show.
struct CountingLook final : juce::LookAndFeel_V2
{
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar&, int, int, double progress,
                         const juce::String& text) override
    {
        ++draws;
        lastProgress = progress;
        lastText = text;
        g.fillAll(juce::Colours::black);
    }
    int draws = 0;
    double lastProgress = -2.0;
    juce::String lastText;
};

// A window the width of the screen's bars (380) holding one bar.
class BarWindow final
{
public:
    explicit BarWindow(double initial) : value(initial), bar(value, poller)
    {
        bar.setLookAndFeel(&look);
        bar.setBounds(40, 40, 380, 20);
        bar.addToDesktop(0);
        bar.setVisible(true);
    }
    ~BarWindow()
    {
        bar.removeFromDesktop();
        bar.setLookAndFeel(nullptr);
    }
    // Pumps until the bar has been drawn since `draws`.
    bool drawnAfter(int draws)
    {
        return pumpUntil([&] { return look.draws > draws; });
    }
    // Pumps until the bar has not been drawn for a stretch (up to 5 s). A
    // window that has just been mapped is drawn for the program's own
    // repaint and for what the X server and the window manager do to it
    // (Expose, its frame and place); apart on a loaded machine, they are two
    // drawings. A bar that keeps drawing itself never settles.
    bool settled()
    {
        for (int stretches = 0; stretches < 5000 / kSettleStretchMs; ++stretches)
        {
            const int draws = look.draws;
            pumpFor(kSettleStretchMs);
            if (look.draws == draws)
                return true;
        }
        return false;
    }
    static constexpr int kSettleStretchMs = 300;

    std::atomic<double> value;
    ProgressPoller poller;
    CountingLook look;
    MirroredProgressBar bar;
};

TEST(MirroredProgressBar, AValueThatHoldsIsNotDrawnAgain)
{
    struct Case
    {
        double value;
        const char* text; // what the bar shows
    };
    // Among them the values the framework's bar repainted for ever: the end
    // of the records (1), the framework's "unknown" (below 0) and above 1.
    const Case cases[] = {{0.0, "0%"}, {0.5, "50%"}, {1.0, "100%"}, {-1.0, ""}, {1.5, ""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        BarWindow w(c.value);
        ASSERT_TRUE(w.drawnAfter(0)) << "first paint";
        ASSERT_TRUE(w.settled()) << "drawn again and again after it showed";
        EXPECT_EQ(w.look.lastProgress, c.value);
        EXPECT_EQ(w.look.lastText, c.text);
        const int draws = w.look.draws;
        pumpFor(1000);
        EXPECT_EQ(w.look.draws, draws) << "drawn again without a change";
    }
}

TEST(MirroredProgressBar, IsDrawnAgainWhenItsValueMovesByAPixelOrAPercent)
{
    BarWindow w(0.2);
    ASSERT_TRUE(w.drawnAfter(0));
    ASSERT_TRUE(w.settled()) << "drawn again and again after it showed";

    // 0.0005 of 380 pixels is a fifth of one, and no percent: not worth a
    // paint, but the bar keeps the value.
    int draws = w.look.draws;
    w.value = 0.2005;
    ASSERT_TRUE(pumpUntil([&] { return w.bar.shownValue() == 0.2005; }));
    pumpFor(300);
    EXPECT_EQ(w.look.draws, draws) << "drawn for less than a pixel";

    // Small steps add up to a pixel.
    for (const double v : {0.2010, 0.2015, 0.2020, 0.2025})
    {
        w.value = v;
        ASSERT_TRUE(pumpUntil([&] { return w.bar.shownValue() == v; }));
    }
    EXPECT_TRUE(w.drawnAfter(draws)) << "steps that add up to a pixel";
    EXPECT_GT(w.look.lastProgress, 0.2005);

    struct Step
    {
        double to;
        const char* text;
    };
    const Step steps[] = {{0.5, "50%"}, {1.0, "100%"}, {-1.0, ""}, {0.0, "0%"}};
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.to);
        draws = w.look.draws;
        w.value = s.to;
        EXPECT_TRUE(w.drawnAfter(draws));
        EXPECT_EQ(w.look.lastProgress, s.to);
        EXPECT_EQ(w.look.lastText, s.text);
    }
}

TEST(MirroredProgressBar, OnePollerReadsTheBarsThatShowAndSlowsDownWhenNothingMoves)
{
    BarWindow w(0.0);
    std::atomic<double> otherValue{0.0};
    MirroredProgressBar other(otherValue, w.poller);
    EXPECT_FALSE(other.isCopying()) << "not read before it shows";
    other.setVisible(true);
    EXPECT_TRUE(w.bar.isCopying());
    EXPECT_TRUE(other.isCopying());

    EXPECT_TRUE(
        pumpUntil([&] { return w.poller.intervalMs() == ProgressPoller::kQuietIntervalMs; }))
        << "slows down once nothing moves";
    w.value = 0.3;
    EXPECT_TRUE(pumpUntil([&] { return w.bar.shownValue() == 0.3; }));
    EXPECT_EQ(w.poller.intervalMs(), ProgressPoller::kMovingIntervalMs) << "looks closely again";

    // A bar that is hidden is not read; one that shows again starts from the
    // value as it is then.
    other.setVisible(false);
    EXPECT_FALSE(other.isCopying());
    otherValue = 0.7;
    pumpFor(200);
    EXPECT_EQ(other.shownValue(), 0.0);
    other.setVisible(true);
    EXPECT_EQ(other.shownValue(), 0.7);

    other.setVisible(false);
    w.bar.setVisible(false);
    EXPECT_EQ(w.poller.intervalMs(), 0) << "nothing shows: the poller stops";
}

} // namespace
