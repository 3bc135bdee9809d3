#pragma once

#include "ui/LangData.h"
#include "ui/LangFile.h"
#include "ui/LangIndex.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The program's texts in the twelve languages. One object per process,
// reached through getInstance(); it holds the font and language names of all
// languages and the 25 message texts of the current one, decoded from the
// embedded language files. Used only on the message thread, so there is no
// lock.
class TxtLoader
{
public:
    static constexpr int languageCount = tav::lang::languageCount;
    static constexpr int messageCount = tav::lang::messageCount;

    // Creates the loader on the first call: reads the font and language
    // names, picks the start language from the system and loads its texts.
    static TxtLoader* getInstance();
    // Destroys the loader; a later getInstance() creates a new one.
    static void deleteInstance();

    virtual ~TxtLoader();

    // Message `index` (0..24) of the current language, else the empty text.
    const juce::String& getText(int index) const;
    // Name and Windows font name of language `index` (0..11), else the
    // empty text.
    const juce::String& getLanguageName(int index) const;
    const juce::String& getFontName(int index) const;
    const juce::String& getCurrentFontName() const;

    // Makes `index` (0..11) the current language and loads its texts; does
    // nothing when it already is the current one or is out of range.
    void setLanguage(int index);

    // Reads up to `maxCount` entries of `section` into out[0..]; slots
    // without an entry keep their text. Entries are decoded from UTF-8.
    static void loadSection(const void* data, std::size_t size, tav::lang::Section section,
                            juce::String* out, int maxCount);
    // The decoded bytes of one entry line's quoted text.
    static std::string readQuoted(const char* line);

    // The start language for a system with these installed locales (LCID
    // strings) and this user language (LANGID); fills `installed`, in which
    // English is always set. A language counts as installed when some
    // installed locale shares its identifier's low byte; the start language
    // is the user's language when it has a pack and is installed, else
    // English.
    static int chooseLanguage(const std::vector<std::string>& installedLocaleIds,
                              std::uint16_t userLangId, bool (&installed)[languageCount]);

    // The updater screen reads currentLanguage and installed directly; the
    // strings are meant to be reached through the getters above.
    int currentLanguage = -1;
    juce::String emptyText;
    bool installed[languageCount] = {};
    juce::String fontNames[languageCount];
    juce::String languageNames[languageCount];
    juce::String texts[messageCount];

private:
    TxtLoader();

    // Fills `installed` from this system and returns the start language.
    int detectLanguage();

    JUCE_DECLARE_NON_COPYABLE(TxtLoader)
};
