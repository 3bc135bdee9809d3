#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace tav::ui
{

// Holds the value a juce::ProgressBar polls. Constructed before the bar (it
// is the first base below), because the bar reads its value on construction.
struct ProgressMirror
{
    explicit ProgressMirror(const std::atomic<double>& s) : source(s), shown(s.load()) {}
    const std::atomic<double>& source;
    double shown;
};

// A progress bar whose value a worker thread writes. The framework's bar
// polls a plain double on the message thread; a worker writing that double
// would race with it, so the worker writes an atomic and this bar copies it
// into the polled double on the message thread.
//
// Both the framework's polling and the copying run only while the bar is
// visible (the screen shows the bars only during an update): a hidden bar
// wakes nobody.
class MirroredProgressBar final : private ProgressMirror, public juce::ProgressBar
{
public:
    explicit MirroredProgressBar(const std::atomic<double>& value)
        : ProgressMirror(value), juce::ProgressBar(shown), copier(*this)
    {
    }

    ~MirroredProgressBar() override { copier.stopTimer(); }

    // The value the bar shows now (its last copy of the worker's value).
    double shownValue() const { return shown; }

    // True while the bar copies the worker's value, i.e. while it is visible.
    bool isCopying() const { return copier.isTimerRunning(); }

protected:
    void visibilityChanged() override
    {
        // The framework's bar starts and stops its own polling here.
        juce::ProgressBar::visibilityChanged();
        if (isVisible())
        {
            // A bar that shows again starts from the value as it is now,
            // not from where it was when it was hidden.
            shown = source.load();
            copier.startTimerHz(kCopiesPerSecond);
        }
        else
        {
            copier.stopTimer();
        }
    }

private:
    // As often as the framework's bar polls the copy (every 30 ms).
    static constexpr int kCopiesPerSecond = 30;

    // The bar is a timer of its own already, so the copying runs on another.
    struct Copier final : juce::Timer
    {
        explicit Copier(MirroredProgressBar& b) : bar(b) {}
        void timerCallback() override { bar.shown = bar.source.load(); }
        MirroredProgressBar& bar;
    };
    Copier copier;
};

} // namespace tav::ui
