#include "ui/LangLookAndFeel.h"

#include "ui/ScreenFonts.h"
#include "ui/TxtLoader.h"

namespace
{

// On Linux a typeface draws a character it lacks with its own "missing
// glyph" box, so JUCE reaches the fallback font only when the font's family
// is not installed at all. The language's font therefore has to be the
// item's font itself, not just the fallback.
juce::Font inLanguageFont(juce::Font font, const juce::String& languageFont)
{
    if (languageFont.isNotEmpty())
        font.setTypefaceName(languageFont);
    return font;
}

// The name to draw the language named `text` by: its own face, which the
// Windows name alone does not pick where two languages share it (the two
// Chinese packs). Empty when `text` names no language.
juce::String languageFaceFor(const juce::String& text)
{
    const TxtLoader* loader = TxtLoader::getInstance();
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        if (text == loader->getLanguageName(i))
            return tav::fonts::screenFontName(i, loader->getFontName(i));
    return {};
}

} // namespace

LangLookAndFeel::~LangLookAndFeel() = default;

juce::String LangLookAndFeel::languageFontFor(const juce::String& text)
{
    const TxtLoader* loader = TxtLoader::getInstance();
    for (int i = 0; i < TxtLoader::languageCount; ++i)
        if (text == loader->getLanguageName(i))
            return loader->getFontName(i);
    return {};
}

void LangLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area,
                                        bool isSeparator, bool isActive, bool isHighlighted,
                                        bool isTicked, bool hasSubMenu, const juce::String& text,
                                        const juce::String& shortcutKeyText,
                                        const juce::Drawable* icon, const juce::Colour* textColour)
{
    const juce::Graphics::ScopedSaveState saved(g);
    g.setOrigin(area.getPosition());
    const int width = area.getWidth();
    const int height = area.getHeight();

    if (isSeparator)
    {
        const float y = (float)height * 0.5f;
        g.setColour(juce::Colour(0x33000000));
        g.drawLine(5.5f, y, (float)width - 5.5f, y);
        g.setColour(juce::Colour(0x66FFFFFF));
        g.drawLine(5.5f, y + 1.0f, (float)width - 5.5f, y + 1.0f);
        return;
    }

    juce::Colour colour =
        textColour != nullptr ? *textColour : findColour(juce::PopupMenu::textColourId);
    if (isHighlighted)
    {
        g.setColour(juce::Colour(highlightColour));
        g.fillRect(1, 1, width - 2, height - 2);
        colour = findColour(juce::PopupMenu::highlightedTextColourId);
    }
    g.setColour(colour);
    if (!isActive)
        g.setOpacity(0.3f);

    const juce::String savedFallback = juce::Font::getFallbackFontName();
    const juce::String languageFont = languageFontFor(text);
    if (languageFont.isNotEmpty())
        juce::Font::setFallbackFontName(languageFont);

    juce::Font font(getPopupMenuFont());
    if (font.getHeight() > (float)height / 1.3f)
        font.setHeight((float)height / 1.3f);
    font = inLanguageFont(font, languageFaceFor(text));
    g.setFont(font);

    const int leftBorder = (height * 5) / 4;
    if (icon != nullptr)
    {
        icon->drawWithin(
            g, juce::Rectangle<int>(2, 1, leftBorder - 4, height - 2).toFloat(),
            juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        const juce::Path tick = getTickShape(1.0f);
        const float ascent = font.getAscent();
        g.fillPath(tick, tick.getTransformToScaleToFit(2.0f, (float)height * 0.5f - ascent * 0.5f,
                                                       (float)(leftBorder - 4), ascent, true));
    }

    g.drawFittedText(text, leftBorder, 0, width - leftBorder - 4, height,
                     juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        juce::Font shortcutFont(font);
        shortcutFont.setHeight(shortcutFont.getHeight() * 0.75f);
        shortcutFont.setHorizontalScale(0.95f);
        g.setFont(shortcutFont);
        g.drawText(shortcutKeyText, leftBorder, 0, width - leftBorder - 8, height,
                   juce::Justification::centredRight, true);
    }

    if (hasSubMenu)
    {
        const float arrowHeight = 0.6f * getPopupMenuFont().getAscent();
        const float x = (float)width - (float)height * 0.6f;
        const float middle = (float)height * 0.5f;
        juce::Path arrow;
        arrow.addTriangle(x, middle - arrowHeight * 0.5f, x, middle + arrowHeight * 0.5f,
                          x + arrowHeight * 0.6f, middle);
        g.fillPath(arrow);
    }

    juce::Font::setFallbackFontName(savedFallback);
}

juce::Font LangLookAndFeel::getComboBoxFont(juce::ComboBox& box)
{
    return inLanguageFont(LookAndFeel_V2::getComboBoxFont(box), languageFaceFor(box.getText()));
}
