// Windows installs the fonts the language packs name (Arial everywhere, the
// East Asian ones with the system's language support), and its font mapper
// picks the right face for each script, so the names are used as they are,
// with one exception: both Chinese packs name "Microsoft YaHei", the
// Simplified Chinese face, whose glyph forms and punctuation (a full stop or
// comma low at the left of its cell) are the mainland's. Traditional Chinese
// is drawn with the system's Traditional Chinese face, whose punctuation sits
// in the centre of the cell.

#include "ui/ScreenFonts.h"

#include "ui/LangIndex.h"

namespace tav::fonts
{

juce::String screenFontName(int language, const juce::String& windowsName)
{
    if (language == tav::lang::language::chineseTraditional)
        return "Microsoft JhengHei";
    return windowsName;
}

struct ScreenFonts::Impl
{
};

ScreenFonts::ScreenFonts() = default;

ScreenFonts::~ScreenFonts() = default;

} // namespace tav::fonts
