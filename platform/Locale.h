#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the language choice needs to know about the system's languages: which
// ones the system supports and which one the user works in, both in Windows
// terms (locale and language identifiers), because the language packs are
// keyed by Windows language identifiers.
namespace tav::platform
{

// The locales installed on this system, each as its Windows locale identifier
// (LCID) written as eight upper-case hexadecimal digits ("00000407" for
// German, Germany), each at most once, in no promised order. Stands in for
// EnumSystemLocalesA with LCID_INSTALLED.
//
// On Linux a locale counts as installed when the C library holds compiled
// data for it, that is when a program could switch to it with setlocale; the
// list is what `locale -a` shows, mapped to LCIDs. A locale of a language
// that has no Windows counterpart here is left out; C and POSIX count as
// English (United States), which Windows always has.
//
// On Windows it is EnumSystemLocalesA with LCID_INSTALLED itself.
//
// Reads only local files (no process is started); may be empty.
std::vector<std::string> installedLocaleIds();

// The user's language as a Windows language identifier (LANGID). Stands in
// for GetUserDefaultLangID, which answers it on Windows. Never fails: 0x0409
// (English, United States) when the user's settings name no language or one
// without a Windows counterpart here. On Linux it reads the environment
// only.
std::uint16_t userDefaultLangId();

} // namespace tav::platform
