#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <vector>

namespace tav::ui
{

class MirroredProgressBar;

// Reads the worker's values for every bar that shows, on one timer of the
// message thread. While a value moves it looks as often as a bar is worth
// redrawing (kMovingIntervalMs); once nothing has moved for kSettleMs it looks
// only every kQuietIntervalMs, so that the pauses of an update (the 5 s after
// the records, the waits for the display unit's reports) wake the program
// twice a second instead of dozens of times; a bar that starts to move again
// does so at most that much later. Without a bar that shows it does not run.
class ProgressPoller final : private juce::Timer
{
public:
    static constexpr int kMovingIntervalMs = 33; // about 30 redraws a second
    static constexpr int kQuietIntervalMs = 500;
    static constexpr int kSettleMs = 500;

    ProgressPoller() = default;
    ~ProgressPoller() override;

    // A bar that shows is read from now on; one that is hidden or goes no
    // longer. Message thread only.
    void add(MirroredProgressBar& bar);
    void remove(MirroredProgressBar& bar);
    bool polls(const MirroredProgressBar& bar) const;

    // The current interval, 0 while nothing is polled.
    int intervalMs() const { return getTimerInterval(); }

private:
    void timerCallback() override;

    std::vector<MirroredProgressBar*> bars;
    int quietMs = 0;

    JUCE_DECLARE_NON_COPYABLE(ProgressPoller)
};

// Holds the value a juce::ProgressBar refers to. Constructed before the bar
// (it is the first base below), because the bar reads its value on
// construction.
struct ProgressMirror
{
    explicit ProgressMirror(const std::atomic<double>& s) : source(s), shown(s.load()) {}
    const std::atomic<double>& source;
    double shown;
};

// A progress bar whose value a worker thread writes. A worker writing the
// plain double the framework's bar refers to would race with the message
// thread, so the worker writes an atomic and the poller copies it on the
// message thread.
//
// The framework's own bar polls its value every 30 ms for as long as it
// shows, and repaints at every poll once the value has reached 1 (or is below
// 0), moved or not. This one does not use that timer: it is repainted when
// the poller finds that its value changed by at least a pixel of its width or
// a percent of its text, and shows the value as it is (the framework's bar
// let an increase creep up at 0.08 % per millisecond). A hidden bar is not
// polled at all.
class MirroredProgressBar final : private ProgressMirror, public juce::ProgressBar
{
public:
    MirroredProgressBar(const std::atomic<double>& value, ProgressPoller& progressPoller);
    ~MirroredProgressBar() override;

    // The value the bar shows now (its last copy of the worker's value).
    double shownValue() const { return shown; }

    // True while the poller reads the worker's value for it, i.e. while it
    // is visible.
    bool isCopying() const { return poller.polls(*this); }

    // Copies the worker's value; repaints when the bar would look different.
    // True when the value changed at all.
    bool refresh();

    void paint(juce::Graphics& g) override;

protected:
    void visibilityChanged() override;

private:
    // What the drawing depends on: the value in whole pixels of the bar's
    // width and in whole percent of its text.
    bool looksDifferent(double a, double b) const;

    ProgressPoller& poller;
    // The value of the last repaint asked for.
    double drawn = shown;

    JUCE_DECLARE_NON_COPYABLE(MirroredProgressBar)
};

} // namespace tav::ui
