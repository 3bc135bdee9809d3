// The running Windows and its directory (see WindowsVersion.h).

#include "platform/WindowsVersion.h"
#include "platform/windows/WinsysUtf.h"

#include <cwchar>

namespace tav::platform::winver
{
namespace
{

constexpr std::size_t kMaxServicePack = 127;

// RtlGetVersion is exported by ntdll but declared only in the driver kit's
// headers; it answers without the compatibility shims that make GetVersionEx
// report an older Windows to a program whose manifest does not name the
// running one.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

bool rtlGetVersion(OSVERSIONINFOW& info)
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return false;
    const auto function = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    return function != nullptr && function(&info) == 0; // STATUS_SUCCESS
}

} // namespace

std::optional<WindowsVersionInfo> queryWindowsVersion()
{
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!rtlGetVersion(info))
        return std::nullopt;
    WindowsVersionInfo version;
    version.platformId = info.dwPlatformId;
    version.majorVersion = info.dwMajorVersion;
    version.minorVersion = info.dwMinorVersion;
    const std::size_t units = ::wcsnlen(info.szCSDVersion, kMaxServicePack);
    if (!winsys::toUtf8(info.szCSDVersion, units, version.servicePack))
        version.servicePack.clear();
    return version;
}

std::string windowsDirectory()
{
    wchar_t directory[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
    std::string result;
    if (length == 0 || length >= MAX_PATH || !winsys::toUtf8(directory, length, result))
        return {};
    while (result.size() > 1 && (result.back() == '\\' || result.back() == '/'))
        result.pop_back();
    return result;
}

} // namespace tav::platform::winver
