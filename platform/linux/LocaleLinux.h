#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The pieces of the Linux locale stand-in (Locale.h) that decide something,
// kept apart from the file and environment reading so tests can give them
// any system.
namespace tav::platform::posix
{

// The LANGID of a POSIX locale name, language[_territory][.codeset][@modifier]
// ("de_AT.UTF-8" gives 0x0C07). A known language with a territory that has no
// identifier of its own gives the language's default (for example 0x0407 for
// "de_BE"); "C" and "POSIX" give 0x0409. Returns 0 for a language without a
// Windows counterpart here and for anything that is not a locale name.
std::uint16_t langIdFromLocaleName(std::string_view name);

// The user's LANGID from the values of LC_ALL, LC_MESSAGES and LANG (null
// when unset): the first non-empty one decides, because that is the one the
// C library would use for messages. 0x0409 when all are empty or the deciding
// one names no known language.
std::uint16_t userLangIdFromEnvironment(const char* lcAll, const char* lcMessages,
                                        const char* lang);

// An LCID as Windows writes it for EnumSystemLocalesA: "%08X".
std::string lcidString(std::uint32_t lcid);

// The LCID strings of the given locale names, each once, in the order first
// seen; names without a LANGID are left out.
std::vector<std::string> localeIdsFromNames(const std::vector<std::string>& names);

// The locale names stored in a C library locale archive (the binary
// `locale-archive` file, in this machine's byte order). Checks every offset
// against `size`; returns an empty list for data that is not such an archive.
std::vector<std::string> localeArchiveNames(const unsigned char* data, std::size_t size);

// The names of the compiled locales the C library would find. With LOCPATH
// set (`locPath` not null and not empty) the library looks only in the
// directories it lists, so only those are read; otherwise the archive
// `localeDir`/locale-archive and the locale directories in `localeDir` are.
// A locale directory counts when it holds the compiled LC_CTYPE file.
// Unreadable files and directories add nothing.
std::vector<std::string> compiledLocaleNames(const char* locPath, const std::string& localeDir);

} // namespace tav::platform::posix
