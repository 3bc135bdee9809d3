#include "ui/BtnLookAndFeel.h"

#include <algorithm>

namespace
{

constexpr float pi = juce::MathConstants<float>::pi;

// A connected side keeps a hair of inset so its edge stroke stays inside the
// button; a free side leaves room for half the bevel.
constexpr float connectedInset = 0.1f;
constexpr float freeInset = 1.25f;

const juce::Colour lightEdge(0xFFFFFFFF);
const juce::Colour darkEdge(0xFF000000);

} // namespace

BtnLookAndFeel::~BtnLookAndFeel() = default;

void BtnLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                          const juce::Colour& backgroundColour,
                                          bool /*shouldDrawButtonAsHighlighted*/,
                                          bool shouldDrawButtonAsDown)
{
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    const float insetLeft = left ? connectedInset : freeInset;
    const float insetRight = right ? connectedInset : freeInset;
    const float insetTop = top ? connectedInset : freeInset;
    const float insetBottom = bottom ? connectedInset : freeInset;

    drawBevelBox(g, insetLeft, insetTop, (float)button.getWidth() - insetLeft - insetRight,
                 (float)button.getHeight() - insetTop - insetBottom, backgroundColour, 2.5f, -1.0f,
                 left, right, top, bottom, shouldDrawButtonAsDown);
}

void BtnLookAndFeel::drawFocusRing(juce::Graphics& g, const juce::Button& button)
{
    const auto ring = button.getLocalBounds().reduced(focusRingInset);
    if (ring.getWidth() < 2 || ring.getHeight() < 2)
        return;
    g.setColour(juce::Colour(focusRingColour));
    // Single whole pixels: a dashed stroke would be smoothed into grey at
    // this size. Every other pixel along each edge, counted from the
    // top-left corner.
    const int left = ring.getX();
    const int top = ring.getY();
    const int right = ring.getRight() - 1;
    const int bottom = ring.getBottom() - 1;
    for (int x = left; x <= right; x += 2)
    {
        g.fillRect(x, top, 1, 1);
        g.fillRect(x, bottom, 1, 1);
    }
    for (int y = top; y <= bottom; y += 2)
    {
        g.fillRect(left, y, 1, 1);
        g.fillRect(right, y, 1, 1);
    }
}

void BtnLookAndFeel::drawBevelBox(juce::Graphics& g, float x, float y, float w, float h,
                                  const juce::Colour& colour, float thickness, float cornerSize,
                                  bool flatLeft, bool flatRight, bool flatTop, bool flatBottom,
                                  bool pressed)
{
    if (thickness >= w || h <= thickness)
        return;

    const float cs = cornerSize >= 0.0f ? cornerSize : std::min(w / 2.0f, h / 2.0f);
    // A zero radius is a square corner: an arc of no size has no direction,
    // and the mitred stroke around it spikes across the whole box.
    const bool canRound = cs > 0.0f;
    Corners round;
    round.topLeft = canRound && !(flatLeft || flatTop);
    round.topRight = canRound && !(flatRight || flatTop);
    round.bottomLeft = canRound && !(flatLeft || flatBottom);
    round.bottomRight = canRound && !(flatRight || flatBottom);

    g.setColour(colour);
    g.fillPath(roundedBoxPath(x, y, w, h, cs, round));

    const juce::PathStrokeType stroke(thickness, juce::PathStrokeType::mitered,
                                      juce::PathStrokeType::butt);
    g.setColour(pressed ? darkEdge : lightEdge);
    g.strokePath(upperLeftEdgePath(x, y, w, h, cs, round), stroke);
    g.setColour(pressed ? lightEdge : darkEdge);
    g.strokePath(lowerRightEdgePath(x, y, w, h, cs, round), stroke);
}

// Arc angles run clockwise from 12 o'clock, as juce::Path::addArc takes them.
juce::Path BtnLookAndFeel::roundedBoxPath(float x, float y, float w, float h, float cs,
                                          Corners round)
{
    const float d = cs * 2.0f;
    juce::Path p;

    if (round.topLeft)
        p.addArc(x, y, d, d, 1.5f * pi, 2.0f * pi, true);
    else
        p.startNewSubPath(x, y);

    if (round.topRight)
    {
        p.lineTo(x + w - cs, y);
        p.addArc(x + w - d, y, d, d, 0.0f, 0.5f * pi);
    }
    else
    {
        p.lineTo(x + w, y);
    }

    if (round.bottomRight)
    {
        p.lineTo(x + w, y + h - cs);
        p.addArc(x + w - d, y + h - d, d, d, 0.5f * pi, pi);
    }
    else
    {
        p.lineTo(x + w, y + h);
    }

    if (round.bottomLeft)
    {
        p.lineTo(x + cs, y + h);
        p.addArc(x, y + h - d, d, d, pi, 1.5f * pi);
    }
    else
    {
        p.lineTo(x, y + h);
    }

    p.closeSubPath();
    return p;
}

juce::Path BtnLookAndFeel::upperLeftEdgePath(float x, float y, float w, float h, float cs,
                                             Corners round)
{
    const float d = cs * 2.0f;
    juce::Path p;

    if (round.bottomLeft)
        p.addArc(x, y + h - d, d, d, pi, 1.5f * pi, true);
    else
        p.startNewSubPath(x, y + h);

    if (round.topLeft)
    {
        p.lineTo(x, y + cs);
        p.addArc(x, y, d, d, 1.5f * pi, 2.0f * pi);
    }
    else
    {
        p.lineTo(x, y);
    }

    p.lineTo(round.topRight ? x + w - cs : x + w, y);
    return p;
}

juce::Path BtnLookAndFeel::lowerRightEdgePath(float x, float y, float w, float h, float cs,
                                              Corners round)
{
    const float d = cs * 2.0f;
    juce::Path p;

    if (round.topRight)
        p.addArc(x + w - d, y, d, d, 0.0f, 0.5f * pi, true);
    else
        p.startNewSubPath(x + w, y);

    if (round.bottomRight)
    {
        p.lineTo(x + w, y + h - cs);
        p.addArc(x + w - d, y + h - d, d, d, 0.5f * pi, pi);
    }
    else
    {
        p.lineTo(x + w, y + h);
    }

    p.lineTo(round.bottomLeft ? x + cs : x, y + h);
    return p;
}
