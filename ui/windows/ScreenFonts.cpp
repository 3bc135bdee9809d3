// Windows installs the fonts the language packs name (Arial everywhere, the
// East Asian ones with the system's language support), and its font mapper
// picks the right face for each script, so the names are used as they are.

#include "ui/ScreenFonts.h"

namespace tav::fonts
{

juce::String screenFontName(int, const juce::String& windowsName)
{
    return windowsName;
}

struct ScreenFonts::Impl
{
};

ScreenFonts::ScreenFonts() = default;

ScreenFonts::~ScreenFonts() = default;

} // namespace tav::fonts
