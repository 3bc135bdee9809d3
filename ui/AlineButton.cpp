#include "ui/AlineButton.h"

#include <algorithm>

AlineButton::AlineButton(const juce::String& name)
    : juce::Button(name), lookAndFeel(std::make_unique<BtnLookAndFeel>()),
      fontName(juce::Font::getDefaultSansSerifFontName())
{
    setLookAndFeel(lookAndFeel.get());
    setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF000000));
    setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xFF000000));
    setConnectedEdges(ConnectedOnLeft | ConnectedOnRight | ConnectedOnTop | ConnectedOnBottom);
}

AlineButton::~AlineButton()
{
    setLookAndFeel(nullptr);
}

void AlineButton::setFontName(const juce::String& name)
{
    fontName = name;
}

void AlineButton::setFontStyle(int styleFlags)
{
    fontStyle = styleFlags;
}

void AlineButton::setCaption(const juce::String& caption)
{
    if (getButtonText() == caption)
        repaint();
    else
        setButtonText(caption);
}

juce::Font AlineButton::getCaptionFont() const
{
    return juce::Font(fontName, std::min(maxCaptionHeight, 0.8f * (float)getHeight()), fontStyle);
}

void AlineButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown)
{
    const auto colour = findColour(getToggleState() ? juce::TextButton::buttonOnColourId
                                                    : juce::TextButton::buttonColourId);
    getLookAndFeel().drawButtonBackground(g, *this, colour, shouldDrawButtonAsHighlighted,
                                          shouldDrawButtonAsDown);

    g.setFont(getCaptionFont());
    g.setColour(juce::Colour(captionColour));
    // The caption moves one pixel right and down while pressed, with the
    // swapped bevel, so the button seems to sink.
    const int offset = shouldDrawButtonAsDown ? 5 : 4;
    g.drawFittedText(getButtonText(), offset, offset, getWidth() - 8, getHeight() - 8,
                     justification, 1, 0.7f);
}
