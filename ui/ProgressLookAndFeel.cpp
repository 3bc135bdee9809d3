#include "ui/ProgressLookAndFeel.h"

ProgressLookAndFeel::~ProgressLookAndFeel() = default;

void ProgressLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width,
                                          int height, double progress,
                                          const juce::String& textToShow)
{
    g.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    juce::ColourGradient gradient(juce::Colour(0xFFA7A7A7), 2.0f, 2.0f, juce::Colour(0xFF6C6C6C),
                                  2.0f, (float)(height - 4), false);
    gradient.addColour(0.5, juce::Colour(0xFF646464));
    g.setGradientFill(gradient);

    // Whole pixels, so the fill ends on a crisp edge.
    const int maxFill = juce::jmax(0, width - 4);
    const int fill = juce::jlimit(0, maxFill, juce::roundToInt(progress * maxFill));
    g.fillRect(2, 2, fill, height - 4);

    if (textToShow.isNotEmpty())
    {
        g.setColour(juce::Colour(0xFFFFFFFF));
        g.setFont(juce::Font(0.8f * (float)height, juce::Font::plain));
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
