#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The look of the language combo box: the framework's standard look, except
// that a language name is drawn with glyphs from that language's own font,
// and a highlighted popup item has a fixed dark-blue background.
class LangLookAndFeel final : public juce::LookAndFeel_V2
{
public:
    static constexpr juce::uint32 highlightColour = 0xFF000040;

    ~LangLookAndFeel() override;

    // Draws an item the standard way with two differences: a highlighted
    // item's background is highlightColour (not the highlighted-background
    // colour id), and an item whose text is one of the twelve language names
    // is drawn in that language's own face (tav::fonts::screenFontName). For
    // that item the fallback font name is the language's Windows font while it
    // draws, and the previous fallback is restored after.
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                           bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                           const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColour) override;

    // The closed box shows the selected language's name the same way. The box
    // asks for its font when it lays itself out, so its owner lays it out
    // again after changing the selection.
    juce::Font getComboBoxFont(juce::ComboBox& box) override;

    // The Windows font name of the language whose name is `text`, or the
    // empty text when `text` names no language.
    static juce::String languageFontFor(const juce::String& text);
};
