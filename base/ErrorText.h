#pragma once

// How the POSIX implementations in platform/ word a failure for the
// `std::string* error` out-parameters of the stand-ins: errno is turned into
// text here, once, at the boundary, and the text travels up from there.
// For platform/, the device library and the tools; header-only, so every
// library can use it without linking another.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tav::platform
{

// Stores `text` as the reason when the caller asked for one (`error` not
// null). Never throws: the text was built by the caller, and moving it in
// allocates nothing, so a stand-in that must not throw can report with it.
inline void setError(std::string* error, std::string text) noexcept
{
    if (error)
        *error = std::move(text);
}

// "what: <the system's message for err>", e.g. "open /dev/hidraw0: No such
// file or directory". `err` defaults to errno as it is at the call, so a
// caller reports the call that just failed by naming it; errno itself is left
// as it was, for the caller to act on.
inline std::string errnoText(std::string_view what, int err = errno)
{
    const int saved = errno;
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    errno = saved;
    return text;
}

} // namespace tav::platform
