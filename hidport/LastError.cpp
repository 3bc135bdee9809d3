#include "hidport/LastError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace tav::hidport
{

namespace
{

constexpr char kDebugVariable[] = "TAV_HIDPORT_DEBUG";

// Per thread, like the system's own last-error value: a reader or a host's
// worker thread must not see, or overwrite, another thread's reason.
thread_local std::string last;

bool readDebugVariable()
{
    const char* value = std::getenv(kDebugVariable);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

bool debugEnabled()
{
    // Read once: the environment is not for reading while other threads may
    // change it, and a host sets this before it loads the library.
    static const bool enabled = readDebugVariable();
    return enabled;
}

} // namespace

const std::string& lastError() noexcept
{
    return last;
}

void noteFailure(const char* what, const std::string& reason) noexcept
{
    const char* because = reason.empty() ? "no reason given" : reason.c_str();
    try
    {
        last = std::string(what) + ": " + because;
    }
    catch (const std::exception&)
    {
        last.clear();
    }
    if (debugEnabled())
        std::fprintf(stderr, "hidport: %s: %s\n", what, because);
}

} // namespace tav::hidport
