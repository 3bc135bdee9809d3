#pragma once

#include "ui/BtnLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <memory>

// The program's push button: a flat light box with a one-step bevel (drawn by
// its own BtnLookAndFeel) and a centred one-line caption whose font the
// screen sets per language. All four edges count as connected, so its
// corners are always square.
//
// A button can be told to hold off presses for a while after the screen
// around it changed (see holdOffPresses): a mouse press it refuses neither
// shows as pressed nor clicks. Keys are left to the component that owns the
// button, which knows which key began on which screen.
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

    using Clock = std::chrono::steady_clock;

    // The screen changed at `changedAt`: presses that began before it, the
    // one under way included, and presses that begin within the double-click
    // interval after it are refused. The second click of a double click, or
    // a key held since the old screen, is then never taken for a press of a
    // button that has just appeared under it.
    void holdOffPresses(Clock::time_point changedAt);

    // Whether a press that began at `began` may act. A refused press extends
    // the hold-off by one double-click interval from its own start, so every
    // click of a fast series is refused, however long the series.
    bool takesPressBegunAt(Clock::time_point began);

    // The double-click interval of the desktop (see the definition for where
    // it comes from).
    static Clock::duration doubleClickInterval();

protected:
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    // Returns false for every key: the owner decides what a key does.
    bool keyPressed(const juce::KeyPress& key) override;

private:
    // Owned; the destructor detaches it from the button before it goes.
    std::unique_ptr<BtnLookAndFeel> lookAndFeel;
    juce::Justification justification{juce::Justification::centred};
    juce::String fontName;
    int fontStyle = juce::Font::plain;
    Clock::time_point holdOffUntil{};
    // The mouse press under way: when it began and whether it was refused.
    Clock::time_point pressBegan{};
    bool pressRefused = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AlineButton)
};
