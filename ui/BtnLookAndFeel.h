#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The look of AlineButton: a flat box with a one-step bevel, light on the
// upper-left edge and dark on the lower-right, swapped while pressed. Sides
// that touch a neighbour are drawn flat (square corners, almost no inset).
class BtnLookAndFeel final : public juce::LookAndFeel_V2
{
public:
    // Which corners are drawn round.
    struct Corners
    {
        bool topLeft = false;
        bool topRight = false;
        bool bottomLeft = false;
        bool bottomRight = false;
    };

    ~BtnLookAndFeel() override;

    // The mouse-over flag is not used: the bevel shows only up or down.
    void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                              const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown) override;

    // Marks the button that has keyboard focus the way the program's bevelled
    // look has always done it: a dotted rectangle, one pixel on and one off,
    // drawn just inside the bevel around the caption, in the caption colour.
    void drawFocusRing(juce::Graphics& g, const juce::Button& button);

    // Where the ring lies: this far inside the button on every side.
    static constexpr int focusRingInset = 3;
    static constexpr juce::uint32 focusRingColour = 0xFF101010;

    // Fills the box (x, y, w, h) with `colour` and strokes its bevel with
    // `thickness` (mitred joints, butt ends): white upper-left and black
    // lower-right, or the other way round when `pressed`. A corner is round,
    // with radius `cornerSize` (or half the shorter side when negative), only
    // where neither side meeting there is flat. A box no wider or no taller
    // than the thickness is not drawn at all.
    static void drawBevelBox(juce::Graphics& g, float x, float y, float w, float h,
                             const juce::Colour& colour, float thickness, float cornerSize,
                             bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                             bool pressed);

    // The outline of the box, closed, clockwise from the top-left corner.
    // `cs` is the corner radius of the corners marked round.
    static juce::Path roundedBoxPath(float x, float y, float w, float h, float cs, Corners round);
    // Open: from the bottom-left corner up the left side and along the top.
    static juce::Path upperLeftEdgePath(float x, float y, float w, float h, float cs,
                                        Corners round);
    // Open: from the top-right corner down the right side and along the bottom.
    static juce::Path lowerRightEdgePath(float x, float y, float w, float h, float cs,
                                         Corners round);
};
