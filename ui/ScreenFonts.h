#pragma once

#include <juce_graphics/juce_graphics.h>

#include <memory>

// The fonts the screen draws with. The language packs name Windows fonts
// ("Arial", "Microsoft YaHei", "Malgun Gothic", "MS UI Gothic"): Windows has
// them, Linux draws them with installed stand-ins (FontSubstitution.h).
namespace tav::fonts
{

// The name to make `language`'s fonts by. On Windows the pack's own name; on
// Linux its stand-in's family name, which picks the language's own face where
// a Windows name is shared. Falls back to `windowsName` for a language
// without a stand-in.
juce::String screenFontName(int language, const juce::String& windowsName);

// Whatever the system needs for the packs' font names to draw, for as long as
// it exists. Create it on the message thread after the framework is
// initialised and before the first text is measured; destroy it after the
// last component that draws text.
class ScreenFonts final
{
public:
    ScreenFonts();
    ~ScreenFonts();

    ScreenFonts(const ScreenFonts&) = delete;
    ScreenFonts& operator=(const ScreenFonts&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace tav::fonts
