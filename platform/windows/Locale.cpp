// The system's locales and the user's language, from the system itself (see
// Locale.h).

#include "platform/Locale.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>

namespace tav::platform
{
namespace
{

constexpr std::uint16_t kEnglishUs = 0x0409;

// EnumSystemLocalesA hands its callback no context; the callback runs on the
// calling thread, so a thread's own list pointer is enough.
thread_local std::vector<std::string>* collecting = nullptr;

BOOL CALLBACK onLocale(LPSTR lcid)
{
    if (lcid == nullptr)
        return FALSE;
    // Locale.h promises upper-case digits; not every system writes them so
    // (Wine writes lower case).
    std::string id(lcid, ::strnlen(lcid, 16));
    for (char& c : id)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    if (std::find(collecting->begin(), collecting->end(), id) == collecting->end())
        collecting->push_back(std::move(id));
    return TRUE;
}

} // namespace

std::vector<std::string> installedLocaleIds()
{
    std::vector<std::string> ids;
    collecting = &ids;
    EnumSystemLocalesA(&onLocale, LCID_INSTALLED);
    collecting = nullptr;
    return ids;
}

std::uint16_t userDefaultLangId()
{
    const LANGID id = GetUserDefaultLangID();
    return id != 0 ? id : kEnglishUs;
}

} // namespace tav::platform
