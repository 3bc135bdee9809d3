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

// A face's vertical metrics in its own font units. JUCE makes a font's height
// the face's ascent plus descent, so these decide how large an em, and with it
// every glyph, is drawn at a given height.
struct LineMetrics
{
    int unitsPerEm;
    int ascent;
    int descent; // positive: the distance below the baseline
};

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
    // The regular and the bold face. Read directly when JUCE's list lacks
    // the family (JUCE scans .ttf/.otf/.pfb/.pcf and skips .ttc collections,
    // whose face is then loaded from memory) or the face is to take the
    // Windows face's metrics.
    const char* file;
    const char* boldFile;
    // The face's index inside a collection (fc-query lists it); the regular
    // and bold collections keep their faces in the same order.
    int faceIndex;
    // The Debian package that installs it (scripts/setup.sh).
    const char* package;
    // The metrics of the Windows face this row stands in for, given to the
    // stand-in so that a font of the same height draws glyphs of the same
    // size as on Windows (Japanese: as near as its screens allow);
    // windows_metrics::own where the stand-in has them already.
    LineMetrics windowsMetrics;
};

// The Windows faces' metrics are their OS/2 usWinAscent and usWinDescent
// over unitsPerEm: GDI's tmAscent and tmDescent, and DirectWrite's ascent and
// descent for faces that do not ask for their typographic metrics, come from
// these two fields, and JUCE on Windows sizes its fonts by their sum.
namespace windows_metrics
{
// For a stand-in that has its Windows face's metrics already.
inline constexpr LineMetrics own{0, 0, 0};
inline constexpr LineMetrics yaHei{2048, 2167, 536};
// Windows draws Traditional Chinese with Microsoft JhengHei
// (ui/windows/ScreenFonts.cpp), which has YaHei's line height.
inline constexpr LineMetrics jhengHei{2048, 2167, 536};
inline constexpr LineMetrics malgunGothic{2048, 2229, 495};
// MS UI Gothic's ascent and descent (220 and 36 of 256) fill exactly its em,
// but its kana and Latin letters are narrower than Noto's full-width ones: at
// MS UI Gothic's em the Japanese recovery steps need a line more than their
// boxes hold. So the em is as large as every Japanese screen holds, 0.85 of
// the height (1176 units of ascent and descent on Noto's em of 1000), split
// in MS UI Gothic's proportion so that the baseline sits where Windows puts
// it.
inline constexpr LineMetrics msUiGothicAsTheScreensHoldIt{1000, 1011, 165};
} // namespace windows_metrics

// The one place the mapping is kept.
inline constexpr Substitute substitutes[] = {
    // Same metrics as Arial, and it covers the Latin and Cyrillic packs.
    {"Arial", 0, 7, "Liberation Sans",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
     "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf", 0, "fonts-liberation2",
     windows_metrics::own},
    // One collection carries the Japanese, Korean, Simplified and Traditional
    // Chinese faces in regular and real bold weights; each face maps the
    // shared code points to its own region's glyph forms. Its lines are tall
    // (ascent 1160 and descent 288 on an em of 1000, against about 1320 for
    // the Windows faces and 1000 for MS UI Gothic), so at the screen's height
    // its glyphs would come out a tenth to a third smaller than on Windows.
    {"Microsoft YaHei", 8, 8, "Noto Sans CJK SC",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 2, "fonts-noto-cjk",
     windows_metrics::yaHei},
    {"Microsoft YaHei", 9, 9, "Noto Sans CJK TC",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 3, "fonts-noto-cjk",
     windows_metrics::jhengHei},
    {"Malgun Gothic", 10, 10, "Noto Sans CJK KR",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 1, "fonts-noto-cjk",
     windows_metrics::malgunGothic},
    {"MS UI Gothic", 11, 11, "Noto Sans CJK JP",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
     "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", 0, "fonts-noto-cjk",
     windows_metrics::msUiGothicAsTheScreensHoldIt},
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

// A single font (not a collection) with `metrics` as its vertical metrics,
// converted to its own units per em: the ascender and descender of 'hhea',
// and the typographic and Windows ascent and descent of 'OS/2' where it has
// one, so that whichever of them a rasteriser reads gives the same height.
// The line gaps and the glyphs stay as they are, and the two tables'
// checksums are made to add up again. Empty when 'head' or 'hhea' is missing
// or lies outside `font`, or the metrics are not positive.
juce::MemoryBlock withLineMetrics(const juce::MemoryBlock& font, const LineMetrics& metrics);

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
    // is bold and the stand-in has a bold face, else regular, with the
    // Windows face's metrics where its row gives them; any other name as the
    // standard look resolves it. A stand-in that is not installed gives what
    // JUCE gives for an unknown family.
    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

private:
    static juce::Typeface::Ptr listedFace(const juce::Font& font, const Substitute& substitute);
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
