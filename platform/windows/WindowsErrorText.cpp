#include "platform/windows/WindowsErrorText.h"

#define WIN32_LEAN_AND_MEAN
// libstdc++ defines it already on this system; windows.h must see it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tav::platform
{

std::string windowsErrorText(std::string_view what, unsigned long code)
{
    const DWORD saved = GetLastError();
    char message[512] = {};
    // Never the caller's locale's inserts: a message with %1 in it would
    // otherwise read arguments that are not there.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, message, sizeof message, nullptr);
    // The system ends its messages with CR LF.
    while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n' || message[n - 1] == ' '))
        --n;
    std::string text(what);
    text += ": ";
    if (n > 0)
        text.append(message, n);
    else
        text += "unknown error";
    text += " (error " + std::to_string(code) + ")";
    SetLastError(saved);
    return text;
}

} // namespace tav::platform
