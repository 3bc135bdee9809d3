#pragma once

#include "ui/ScreenFonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <mutex>
#include <utility>

// Stand-ins for the Windows font names of the language packs. The packs name
// Windows fonts ("Arial", "Microsoft YaHei", "Malgun Gothic", "MS UI Gothic")
// and the screen makes every font by those names; on Linux none of them is
// installed, and JUCE would draw nothing (an unknown family) or empty boxes.
// Each name is mapped to an installed Debian font that covers its languages.
//
// A Windows name alone cannot pick the face: both Chinese packs name
// "Microsoft YaHei", yet Traditional Chinese needs Traditional glyph forms and
// punctuation placement. So each language has its own row, and the screen
// makes its fonts by the row's family name (screenFontName), which tells the
// faces apart; a bare Windows name still resolves, to its first row.
namespace tav::fonts
{

struct Substitute
{
    // The name as the language packs give it; compared ignoring case, as
    // Windows compares font names.
    const char* windowsName;
    // The languages (indices, inclusive) that this row draws.
    int firstLanguage;
    int lastLanguage;
    // The family name the face reports. For a .ttf it is what JUCE's own font
    // list holds; the faces of a .ttc collection are not in that list.
    const char* family;
    // The regular and the bold face. Read directly only when JUCE's list
    // lacks the family: JUCE scans .ttf/.otf/.pfb/.pcf and skips .ttc
    // collections, whose face is then loaded from memory.
    const char* file;
    const char* boldFile;
    // The face's index inside a collection (fc-query lists it); the regular
    // and bold collections keep their faces in the same order.
    int faceIndex;
    // The Debian package that installs it (scripts/setup.sh).
    const char* package;
};

// The one place the mapping is kept.
inline constexpr Substitute substitutes[] = {
    // Same metrics as Arial, and it covers the Latin and Cyrillic packs.
    {"Arial", 0, 7, "Liberation Sans",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf", 0, "fonts-liberation2"},
    // One collection carries the Japanese, Korean, Simplified and Traditional
    // Chinese faces in regular and real bold weights; each face maps the
    // shared code points to its own region's glyph forms.
    {"Microsoft YaHei", 8, 8, "Noto Sans CJK SC",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 2, "fonts-noto-cjk"},
    {"Microsoft YaHei", 9, 9, "Noto Sans CJK TC",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 3, "fonts-noto-cjk"},
    {"Malgun Gothic", 10, 10, "Noto Sans CJK KR",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 1, "fonts-noto-cjk"},
    {"MS UI Gothic", 11, 11, "Noto Sans CJK JP",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 0, "fonts-noto-cjk"},
};

// The row for a Windows font name (its first row when several languages share
// the name) or for a stand-in family name; null when the name has neither.
const Substitute* findSubstitute(const juce::String& name);

// The row that draws `language`, or null for an index without one.
const Substitute* substituteForLanguage(int language);

// screenFontName (ScreenFonts.h) gives a language's row's family name.

// Face `faceIndex` of an OpenType collection (.ttc/.otc) as a single font
// file: the face's table directory with its tables copied behind it. Font
// data that is not a collection is returned as it is for face 0. Empty when
// the index is out of range or a header or table lies outside `data`.
juce::MemoryBlock extractFace(const juce::MemoryBlock& data, int faceIndex);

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

    // The stand-in for a Windows or stand-in family name, bold when the font
    // is bold and the stand-in has a bold face, else regular; any other name
    // as the standard look resolves it. A stand-in that is not installed
    // gives what JUCE gives for an unknown family.
    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

private:
    juce::Typeface::Ptr loadFromFile(const Substitute& substitute, bool bold);

    // Faces read from files are kept, so that a typeface-cache eviction does
    // not read a multi-megabyte file again. Guarded because JUCE's typeface
    // cache may ask from any thread that measures text.
    std::mutex loadedLock;
    std::map<std::pair<const Substitute*, bool>, juce::Typeface::Ptr> loaded;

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
