#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The look of the two update progress bars: the bar's background colour with
// a grey gradient fill, 2 pixels in from the edges, and the bar's text in
// white. The foreground colour id is not used.
class ProgressLookAndFeel final : public juce::LookAndFeel_V2
{
public:
    ~ProgressLookAndFeel() override;

    // The fill is progress * (width - 4) wide, limited to 0 ... width - 4: a
    // negative progress (the framework's "unknown") draws an empty bar rather
    // than an animation, a progress above 1 a full one.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                         double progress, const juce::String& textToShow) override;
};
