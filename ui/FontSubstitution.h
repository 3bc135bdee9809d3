#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <mutex>

// Stand-ins for the Windows font names of the language packs. The packs name
// Windows fonts ("Arial", "Microsoft YaHei", "Malgun Gothic", "MS UI Gothic")
// and the screen makes every font by those names; on Linux none of them is
// installed, and JUCE would draw nothing (an unknown family) or empty boxes.
// Each name is mapped to an installed Debian font that covers its languages.
namespace tav::fonts
{

struct Substitute
{
    // The name as the language packs give it; compared ignoring case, as
    // Windows compares font names.
    const char* windowsName;
    // The family name the font file reports, which is what JUCE's own font
    // list holds.
    const char* family;
    // The regular face. Read directly only when JUCE's list lacks the family:
    // JUCE scans .ttf/.otf/.pfb/.pcf and skips .ttc collections, whose first
    // face is then loaded from memory.
    const char* file;
    // The Debian package that installs it (scripts/setup.sh).
    const char* package;
};

// The one place the mapping is kept.
inline constexpr Substitute substitutes[] = {
    // Same metrics as Arial, and it covers the Latin and Cyrillic packs.
    {"Arial", "Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
     "fonts-liberation2"},
    // Both Chinese packs share this name, so the font needs Simplified and
    // Traditional Han plus the Latin letters and digits inside their texts.
    {"Microsoft YaHei", "WenQuanYi Micro Hei", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
     "fonts-wqy-microhei"},
    {"Malgun Gothic", "NanumGothic", "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
     "fonts-nanum"},
    // The proportional IPA face, as MS UI Gothic is proportional.
    {"MS UI Gothic", "IPAPGothic", "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf",
     "fonts-ipafont-gothic"},
};

// The row for a Windows font name, or null when the name has no stand-in.
const Substitute* findSubstitute(const juce::String& windowsName);

// The framework's standard look, with the Windows font names resolved to
// their stand-ins. JUCE asks only the *default* look-and-feel for typefaces
// (for every juce::Font, whichever look-and-feel draws the component, and for
// the fallback font), so this must be the default one for the mapping to take
// effect: see ScopedFontSubstitution.
class SubstitutingLookAndFeel : public juce::LookAndFeel_V2
{
public:
    SubstitutingLookAndFeel();
    ~SubstitutingLookAndFeel() override;

    // The stand-in for a Windows name, in the font's style where the
    // stand-in has it, else its regular face; any other name as the standard
    // look resolves it. A stand-in that is not installed gives what JUCE
    // gives for an unknown family.
    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

private:
    juce::Typeface::Ptr loadFromFile(const Substitute& substitute);

    // Faces read from files are kept, so that a typeface-cache eviction does
    // not read a multi-megabyte file again. Guarded because JUCE's typeface
    // cache may ask from any thread that measures text.
    std::mutex loadedLock;
    std::map<const Substitute*, juce::Typeface::Ptr> loaded;

    JUCE_DECLARE_NON_COPYABLE(SubstitutingLookAndFeel)
};

// Makes a SubstitutingLookAndFeel the default look-and-feel for its lifetime
// and then restores the previous default. Create it on the message thread
// after the framework is initialised and before the first text is measured;
// destroy it after the last component that draws text. Typefaces resolved
// before or under another default are dropped from JUCE's cache both ways.
class ScopedFontSubstitution final
{
public:
    ScopedFontSubstitution();
    ~ScopedFontSubstitution();

    SubstitutingLookAndFeel& getLookAndFeel() { return lookAndFeel; }

private:
    SubstitutingLookAndFeel lookAndFeel;
    juce::WeakReference<juce::LookAndFeel> previous;

    JUCE_DECLARE_NON_COPYABLE(ScopedFontSubstitution)
};

} // namespace tav::fonts
