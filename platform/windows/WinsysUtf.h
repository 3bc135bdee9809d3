#pragma once

// UTF-8 <-> UTF-16 for the Windows sources of the registry, file-version and
// Windows-version services, which hand their callers UTF-8 while the system
// speaks UTF-16. Both directions refuse invalid input rather than replace
// it: a replaced character would name another key or file. Windows only;
// nothing outside platform/*Windows.cpp includes it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <climits>
#include <cstddef>
#include <string>

namespace tav::platform::winsys
{

// `size` bytes of UTF-8 as UTF-16; false for invalid UTF-8.
inline bool toWide(const char* text, std::size_t size, std::wstring& out)
{
    out.clear();
    if (size == 0)
        return true;
    if (size > INT_MAX)
        return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size),
                                      nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size), &out[0],
                               n) == n;
}

inline bool toWide(const std::string& text, std::wstring& out)
{
    return toWide(text.data(), text.size(), out);
}

// `size` UTF-16 code units as UTF-8; false for an unpaired surrogate.
inline bool toUtf8(const wchar_t* text, std::size_t size, std::string& out)
{
    out.clear();
    if (size == 0)
        return true;
    if (size > INT_MAX)
        return false;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(size),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(size), &out[0],
                               n, nullptr, nullptr) == n;
}

} // namespace tav::platform::winsys
