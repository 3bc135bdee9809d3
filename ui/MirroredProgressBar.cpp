#include "ui/MirroredProgressBar.h"

#include <algorithm>

namespace tav::ui
{

ProgressPoller::~ProgressPoller()
{
    stopTimer();
}

void ProgressPoller::add(MirroredProgressBar& bar)
{
    if (!polls(bar))
        bars.push_back(&bar);
    // A bar that shows may be about to move: look closely at first.
    quietMs = 0;
    startTimer(kMovingIntervalMs);
}

void ProgressPoller::remove(MirroredProgressBar& bar)
{
    bars.erase(std::remove(bars.begin(), bars.end(), &bar), bars.end());
    if (bars.empty())
        stopTimer();
}

bool ProgressPoller::polls(const MirroredProgressBar& bar) const
{
    return std::find(bars.begin(), bars.end(), &bar) != bars.end();
}

void ProgressPoller::timerCallback()
{
    bool moved = false;
    for (auto* bar : bars)
        moved = bar->refresh() || moved;
    quietMs = moved ? 0 : quietMs + getTimerInterval();
    const int wanted = quietMs >= kSettleMs ? kQuietIntervalMs : kMovingIntervalMs;
    if (getTimerInterval() != wanted)
        startTimer(wanted);
}

MirroredProgressBar::MirroredProgressBar(const std::atomic<double>& value,
                                         ProgressPoller& progressPoller)
    : ProgressMirror(value), juce::ProgressBar(shown), poller(progressPoller)
{
}

MirroredProgressBar::~MirroredProgressBar()
{
    poller.remove(*this);
}

bool MirroredProgressBar::refresh()
{
    const double value = source.load();
    if (value == shown)
        return false;
    shown = value;
    // Against what was last drawn, so that small steps add up.
    if (looksDifferent(value, drawn))
    {
        drawn = value;
        repaint();
        if (auto* handler = getAccessibilityHandler())
            handler->notifyAccessibilityEvent(juce::AccessibilityEvent::valueChanged);
    }
    return true;
}

bool MirroredProgressBar::looksDifferent(double a, double b) const
{
    const auto inRange = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (inRange(a) != inRange(b))
        return true;
    const auto clamped = [](double v) { return juce::jlimit(0.0, 1.0, v); };
    return juce::roundToInt(clamped(a) * getWidth()) != juce::roundToInt(clamped(b) * getWidth()) ||
           juce::roundToInt(clamped(a) * 100.0) != juce::roundToInt(clamped(b) * 100.0);
}

void MirroredProgressBar::paint(juce::Graphics& g)
{
    // The text the framework's bar shows by default: the percentage, none
    // for a value outside 0 ... 1.
    juce::String text;
    if (shown >= 0.0 && shown <= 1.0)
        text << juce::roundToInt(shown * 100.0) << '%';
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), shown, text);
}

void MirroredProgressBar::visibilityChanged()
{
    // The framework's bar would start its own polling here; the poller
    // stands in for it.
    if (isVisible())
    {
        // A bar that shows again starts from the value as it is now, not
        // from where it was when it was hidden.
        shown = drawn = source.load();
        repaint();
        poller.add(*this);
    }
    else
    {
        poller.remove(*this);
    }
}

} // namespace tav::ui
