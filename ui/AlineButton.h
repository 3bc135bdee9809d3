#pragma once

#include "ui/BtnLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The program's push button: a flat light box with a one-step bevel (drawn by
// its own BtnLookAndFeel) and a centred one-line caption whose font the
// screen sets per language. All four edges count as connected, so its
// corners are always square.
class AlineButton final : public juce::Button
{
public:
    // Caption colour; the box colour comes from the text-button colour ids
    // juce::TextButton::buttonColourId (up) and buttonOnColourId (toggled on),
    // both black until the owner sets them.
    static constexpr juce::uint32 captionColour = 0xFF101010;
    static constexpr float maxCaptionHeight = 13.0f;

    explicit AlineButton(const juce::String& name);
    ~AlineButton() override;

    // Caption font name and style (juce::Font style flags); "<Sans-Serif>" and
    // plain until set.
    void setFontName(const juce::String& name);
    void setFontStyle(int styleFlags);
    const juce::String& getFontName() const { return fontName; }
    int getFontStyle() const { return fontStyle; }

    // Sets the caption; an unchanged caption is only repainted.
    void setCaption(const juce::String& caption);

    // The caption font at the button's current height: 0.8 of it, at most
    // maxCaptionHeight.
    juce::Font getCaptionFont() const;

protected:
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

private:
    // Owned; the destructor detaches it from the button before it goes.
    std::unique_ptr<BtnLookAndFeel> lookAndFeel;
    juce::Justification justification{juce::Justification::centred};
    juce::String fontName;
    int fontStyle = juce::Font::plain;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AlineButton)
};
