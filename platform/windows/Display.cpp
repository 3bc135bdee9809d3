#include "platform/Display.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <cmath>

namespace tav::platform
{

namespace
{

// AdjustWindowRectExForDpi exists from Windows 10 1607; before it a process
// is at most per-monitor aware of the old kind, whose frames follow the
// system DPI, which AdjustWindowRectEx measures.
bool adjustForDpi(RECT& bounds, DWORD style, bool menu, DWORD exStyle, UINT dpi)
{
    using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = reinterpret_cast<AdjustForDpi>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (adjust != nullptr)
        return adjust(&bounds, style, menu, exStyle, dpi) != FALSE;
    return AdjustWindowRectEx(&bounds, style, menu, exStyle) != FALSE;
}

} // namespace

bool displayAvailable(std::string& reason)
{
    // Windows has no display to open; what can be missing is an interactive
    // window station: a service or a scheduled task without a logged-on
    // desktop gets windows nobody can see or click.
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (station == nullptr ||
        !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
    {
        reason = "the window station of this process cannot be queried";
        return false;
    }
    if ((flags.dwFlags & WSF_VISIBLE) == 0)
    {
        reason = "this process runs without an interactive desktop";
        return false;
    }
    return true;
}

bool lockWindowSize(void* nativeHandle, int logicalWidth, int logicalHeight, double scale)
{
    auto window = static_cast<HWND>(nativeHandle);
    if (window == nullptr || !IsWindow(window) || !(scale > 0.0))
        return false;

    // A window without a sizing border and a maximise box can be neither
    // resized nor maximised; the framework leaves both out for a fixed-size
    // window already, this only makes sure of it.
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR fixed = style & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (fixed != style)
        SetWindowLongPtrW(window, GWL_STYLE, fixed);

    // The client area, not the frame, has the given size, in the physical
    // pixels of the monitor the window is on; the frame is measured at that
    // monitor's DPI too (title bar and borders grow with it).
    const int width = static_cast<int>(std::lround(logicalWidth * scale));
    const int height = static_cast<int>(std::lround(logicalHeight * scale));
    const auto dpi = static_cast<UINT>(std::lround(96.0 * scale));
    RECT bounds{0, 0, width, height};
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (!adjustForDpi(bounds, static_cast<DWORD>(fixed), GetMenu(window) != nullptr, exStyle, dpi))
        return false;
    constexpr UINT kSizeOnly = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
    if (!SetWindowPos(window, nullptr, 0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top,
                      kSizeOnly | SWP_FRAMECHANGED))
        return false;
    // The frame the window really has may not be the one measured for that
    // DPI: while a move between monitors is under way, or where the system
    // draws frames at its own DPI whatever the monitor's (Wine). What the
    // client area lacks or has over is put right from the frame as it is.
    RECT client{};
    RECT outer{};
    if (!GetClientRect(window, &client) || !GetWindowRect(window, &outer))
        return false;
    const int missingWidth = width - (client.right - client.left);
    const int missingHeight = height - (client.bottom - client.top);
    if (missingWidth == 0 && missingHeight == 0)
        return true;
    return SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left + missingWidth,
                        outer.bottom - outer.top + missingHeight, kSizeOnly) != FALSE;
}

} // namespace tav::platform
