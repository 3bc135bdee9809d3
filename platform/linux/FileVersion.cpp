#include "platform/FileVersion.h"
#include "base/TextLines.h"
#include "platform/linux/WinsysFiles.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

namespace tav::platform::fileversion
{
namespace
{

constexpr std::size_t kMaxPathLength = 4095;
constexpr std::size_t kMaxSidecarBytes = 64 * 1024;

bool linuxPath(const char* path, std::string& out)
{
    if (path == nullptr || *path == '\0' || std::strlen(path) > kMaxPathLength)
        return false;
    out = path;
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return true;
}

} // namespace

bool canOpenForReading(const char* path)
{
    std::string native;
    if (!linuxPath(path, native))
        return false;
    UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return false;
    // A directory opens on Linux, but CreateFileA without backup semantics
    // refuses one; a driver file is always a regular file.
    struct stat st
    {
    };
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> VersionInfo::queryString(const char* subBlock) const
{
    if (subBlock == nullptr)
        return std::nullopt;
    for (const auto& [name, text] : strings_)
        if (::strcasecmp(name.c_str(), subBlock) == 0)
            return text;
    return std::nullopt;
}

std::optional<VersionInfo> readVersionInfo(const char* path)
{
    std::string native;
    if (!linuxPath(path, native) || !canOpenForReading(path))
        return std::nullopt;
    std::string data;
    if (winsys::readRegularFile(AT_FDCWD, (native + ".version").c_str(), true, kMaxSidecarBytes,
                                data) != winsys::ReadStatus::ok)
        return std::nullopt;

    std::vector<std::pair<std::string, std::string>> strings;
    LineReader lines(data);
    for (std::string_view line; lines.next(line);)
    {
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string_view::npos)
            continue;
        strings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return VersionInfo(std::move(strings));
}

} // namespace tav::platform::fileversion
