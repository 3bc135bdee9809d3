#pragma once

// Which key paths and value names the registry layer accepts (Registry.h).
// The same rules hold on every system, so that a name refused on one is
// refused on all and a caller never depends on where it runs. Internal to
// the registry sources; pure, header-only.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tav::platform::registry::names
{

constexpr std::size_t kMaxPartLength = 255;
constexpr std::size_t kMaxKeyPathLength = 4096;

// One part of a key path, or a value name.
inline bool validPart(std::string_view part)
{
    return !part.empty() && part.size() <= kMaxPartLength && part != "." && part != ".." &&
           part.find('/') == std::string_view::npos;
}

// Splits a backslash-separated key path into its parts (none for a null or
// empty path); false when the path is too long or any part is invalid.
inline bool splitKeyPath(const char* subKey, std::vector<std::string>& parts)
{
    parts.clear();
    if (subKey == nullptr || *subKey == '\0')
        return true;
    if (std::strlen(subKey) > kMaxKeyPathLength)
        return false;
    std::string_view rest = subKey;
    for (;;)
    {
        const std::size_t end = rest.find('\\');
        const std::string_view part = rest.substr(0, end);
        if (!validPart(part))
            return false;
        parts.emplace_back(part);
        if (end == std::string_view::npos)
            return true;
        rest.remove_prefix(end + 1);
    }
}

} // namespace tav::platform::registry::names
