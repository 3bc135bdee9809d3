#include "platform/WindowsVersion.h"

#include <cstdlib>
#include <cstring>

namespace tav::platform::winver
{
namespace
{

constexpr std::size_t kMaxServicePack = 127;
constexpr std::size_t kMaxDirectory = 259;

// Reads one decimal number of at most 9 digits, so it cannot overflow.
bool readNumber(const char*& p, unsigned long& value)
{
    value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9')
    {
        if (++digits > 9)
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    return digits > 0;
}

} // namespace

std::optional<WindowsVersionInfo> queryWindowsVersion()
{
    const char* text = std::getenv("TAV_WINDOWS_VERSION");
    if (text == nullptr)
        return std::nullopt;
    WindowsVersionInfo info;
    const char* p = text;
    if (!readNumber(p, info.platformId) || *p++ != ' ' || !readNumber(p, info.majorVersion) ||
        *p++ != ' ' || !readNumber(p, info.minorVersion))
        return std::nullopt;
    if (*p == ' ')
        info.servicePack.assign(p + 1, ::strnlen(p + 1, kMaxServicePack));
    else if (*p != '\0')
        return std::nullopt;
    return info;
}

std::string windowsDirectory()
{
    const char* dir = std::getenv("TAV_WINDOWS_DIR");
    if (dir == nullptr || std::strlen(dir) > kMaxDirectory)
        return {};
    std::string result(dir);
    while (result.size() > 1 && (result.back() == '/' || result.back() == '\\'))
        result.pop_back();
    return result;
}

} // namespace tav::platform::winver
