#include "ui/FontSubstitution.h"

namespace tav::fonts
{

const Substitute* findSubstitute(const juce::String& windowsName)
{
    for (const auto& s : substitutes)
        if (windowsName.equalsIgnoreCase(s.windowsName))
            return &s;
    return nullptr;
}

SubstitutingLookAndFeel::SubstitutingLookAndFeel() = default;
SubstitutingLookAndFeel::~SubstitutingLookAndFeel() = default;

juce::Typeface::Ptr SubstitutingLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    const Substitute* substitute = findSubstitute(font.getTypefaceName());
    if (substitute == nullptr)
        return LookAndFeel_V2::getTypefaceForFont(font);

    if (juce::Font::findAllTypefaceNames().contains(substitute->family))
    {
        juce::Font renamed(font);
        renamed.setTypefaceName(substitute->family);
        // Picks the requested style when the family has it, else its first
        // (regular) face.
        return juce::Font::getDefaultTypefaceForFont(renamed);
    }

    if (auto typeface = loadFromFile(*substitute))
        return typeface;
    return LookAndFeel_V2::getTypefaceForFont(font);
}

juce::Typeface::Ptr SubstitutingLookAndFeel::loadFromFile(const Substitute& substitute)
{
    const std::lock_guard<std::mutex> lock(loadedLock);
    if (auto it = loaded.find(&substitute); it != loaded.end())
        return it->second;

    juce::MemoryBlock data;
    if (!juce::File(substitute.file).loadFileAsData(data))
        return nullptr;
    // FreeType opens face 0 of a collection as it opens a single font; the
    // typeface keeps its own copy of the bytes.
    juce::Typeface::Ptr typeface =
        juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
    // A file that FreeType cannot open still yields a typeface, without name
    // or glyphs; the family check also catches a different font at the path.
    if (typeface == nullptr || typeface->getName() != substitute.family)
        return nullptr;
    loaded.emplace(&substitute, typeface);
    return typeface;
}

ScopedFontSubstitution::ScopedFontSubstitution()
    : previous(&juce::LookAndFeel::getDefaultLookAndFeel())
{
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    // Also empties the cache. JUCE keeps 10 typefaces; the language box alone
    // shows four stand-ins beside the default face, each plain and bold, and
    // an evicted face loses its loaded glyphs.
    juce::Typeface::setTypefaceCacheSize(32);
}

ScopedFontSubstitution::~ScopedFontSubstitution()
{
    juce::LookAndFeel::setDefaultLookAndFeel(previous.get());
    juce::Typeface::clearTypefaceCache();
}

} // namespace tav::fonts
