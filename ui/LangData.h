#pragma once

#include <cstddef>
#include <cstdint>

// The language files as built into the program. The bytes are generated at
// build time from ui/lang/*.txt, unchanged, so the running program reads
// nothing from disk. All of it is constant and lives for the whole process.
namespace tav::lang
{

inline constexpr int languageCount = 12;
inline constexpr int messageCount = 25;

struct EmbeddedFile
{
    const unsigned char* bytes;
    std::size_t size;
};

// The font names (FONT_WIN, FONT_MAC) and language names (LANG) of all
// languages, in language-index order.
extern const EmbeddedFile commonFile;

// The message pack (section STR) of each language, by language index:
// English, French, German, Spanish, Italian, Dutch, Russian, Portuguese,
// Simplified Chinese, Traditional Chinese, Korean, Japanese.
extern const EmbeddedFile languagePacks[languageCount];

// The Windows language identifier (LANGID) of each language, by language
// index; the language choice compares their low bytes with the system's.
extern const std::uint16_t languageIds[languageCount];

} // namespace tav::lang
