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

AlineButton::Clock::duration AlineButton::doubleClickInterval()
{
    // X11 has no desktop-wide double-click time that the framework could
    // read; the framework counts two clicks as a double click within this
    // interval (400 ms, also GTK's default), so a click it would join to the
    // one before is exactly a click held off here.
    return std::chrono::milliseconds(juce::MouseEvent::getDoubleClickTimeout());
}

void AlineButton::holdOffPresses(Clock::time_point changedAt)
{
    holdOffUntil = std::max(holdOffUntil, changedAt + doubleClickInterval());
    // A press that began on the old screen and ends on this one.
    if (isMouseButtonDown())
    {
        pressRefused = true;
        setState(buttonNormal);
    }
}

bool AlineButton::takesPressBegunAt(Clock::time_point began)
{
    if (began >= holdOffUntil)
        return true;
    holdOffUntil = std::max(holdOffUntil, began + doubleClickInterval());
    return false;
}

void AlineButton::mouseDown(const juce::MouseEvent& e)
{
    pressBegan = Clock::now();
    pressRefused = !takesPressBegunAt(pressBegan);
    if (!pressRefused)
        juce::Button::mouseDown(e);
}

void AlineButton::mouseDrag(const juce::MouseEvent& e)
{
    if (!pressRefused)
        juce::Button::mouseDrag(e);
}

void AlineButton::mouseUp(const juce::MouseEvent& e)
{
    if (pressRefused)
    {
        pressRefused = false;
        setState(isMouseOver() ? buttonOver : buttonNormal);
        return;
    }
    juce::Button::mouseUp(e);
}

bool AlineButton::keyPressed(const juce::KeyPress&)
{
    // The framework's button clicks on Return by itself; the screen must be
    // able to refuse a key that was held down when it changed.
    return false;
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

    if (hasKeyboardFocus(false))
        lookAndFeel->drawFocusRing(g, *this);
}
