// File version information from the system's version resources (see
// FileVersion.h): the block GetFileVersionInfoW copies out is kept whole, and
// every query is VerQueryValueW on it.

#include "platform/FileVersion.h"
#include "platform/windows/WinsysUtf.h"

#include <cstring>
#include <cwchar>

namespace tav::platform::fileversion
{
namespace
{

constexpr std::size_t kMaxPathLength = 4095;
constexpr wchar_t kStringFileInfo[] = L"\\StringFileInfo\\";

bool widePath(const char* path, std::wstring& out)
{
    if (path == nullptr || *path == '\0')
        return false;
    const std::size_t length = ::strnlen(path, kMaxPathLength + 1);
    return length <= kMaxPathLength && winsys::toWide(path, length, out);
}

bool isStringEntry(const std::wstring& subBlock)
{
    constexpr std::size_t prefixLength = sizeof kStringFileInfo / sizeof(wchar_t) - 1;
    return subBlock.size() > prefixLength &&
           ::_wcsnicmp(subBlock.c_str(), kStringFileInfo, prefixLength) == 0;
}

} // namespace

bool canOpenForReading(const char* path)
{
    std::wstring wide;
    if (!widePath(path, wide))
        return false;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open, and a
    // driver file is always a regular file.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

std::optional<std::string> VersionInfo::queryString(const char* subBlock) const
{
    std::wstring wide;
    if (subBlock == nullptr || block_.empty() ||
        !winsys::toWide(subBlock, std::strlen(subBlock), wide) || !isStringEntry(wide))
        return std::nullopt;
    void* value = nullptr;
    UINT units = 0;
    if (!VerQueryValueW(block_.data(), wide.c_str(), &value, &units) || value == nullptr)
        return std::nullopt;
    // The length counts characters and, depending on who wrote the
    // resource, the terminating NUL; the text ends at the first NUL.
    const auto* text = static_cast<const wchar_t*>(value);
    std::string utf8;
    if (!winsys::toUtf8(text, ::wcsnlen(text, units), utf8))
        return std::nullopt;
    return utf8;
}

std::optional<VersionInfo> readVersionInfo(const char* path)
{
    std::wstring wide;
    if (!widePath(path, wide) || !canOpenForReading(path))
        return std::nullopt;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data()))
        return std::nullopt;
    return VersionInfo(std::move(block));
}

} // namespace tav::platform::fileversion
