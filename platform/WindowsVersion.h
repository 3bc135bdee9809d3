#pragma once

// Which Windows the device library runs on and where that Windows lives
// (GetVersionExA, GetWindowsDirectoryA).
//
// Windows: the version the system really is, from RtlGetVersion (GetVersionEx
// reports the version the program's manifest declares support for, not the
// running one); the service-pack text and the directory in UTF-8.
//
// Linux backing: there is no Windows, so both answer from the environment a
// test or an installation lays out, and by default say "nothing there":
//
//   TAV_WINDOWS_VERSION="<platform> <major> <minor>[ <service-pack text>]"
//       three decimal numbers separated by single spaces; everything after
//       the single space that follows <minor> is the service-pack text,
//       verbatim (so "1 4 10  A " carries the text " A "). Unset, empty or
//       malformed: the version query fails.
//   TAV_WINDOWS_DIR=<directory>
//       the Windows directory, a Linux path that the other stand-ins accept
//       in Windows-style paths built on it (see FileVersion.h). Unset or
//       empty: there is none.
//
// Never blocks. Safe from any thread (on Linux: that does not change the
// environment at the same time).

#include <optional>
#include <string>

namespace tav::platform::winver
{

// What GetVersionExA fills in that the device library uses.
struct WindowsVersionInfo
{
    unsigned long platformId = 0; // 0 Win32s, 1 Windows 95 family, 2 Windows NT
    unsigned long majorVersion = 0;
    unsigned long minorVersion = 0;
    std::string servicePack; // szCSDVersion: at most 127 characters
};

// The running Windows version, or nullopt when the query fails.
std::optional<WindowsVersionInfo> queryWindowsVersion();

// The Windows directory without a trailing separator, at most 259
// characters; empty when there is none (a longer setting counts as none, as
// GetWindowsDirectoryA fills nothing into a MAX_PATH buffer that is too
// small).
std::string windowsDirectory();

} // namespace tav::platform::winver
