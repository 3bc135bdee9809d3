#include "platform/Display.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

namespace tav::platform
{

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

bool lockWindowSize(void* nativeHandle, int width, int height)
{
    auto window = static_cast<HWND>(nativeHandle);
    if (window == nullptr || !IsWindow(window))
        return false;

    // A window without a sizing border and a maximise box can be neither
    // resized nor maximised; the framework leaves both out for a fixed-size
    // window already, this only makes sure of it.
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR fixed = style & ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (fixed != style)
        SetWindowLongPtrW(window, GWL_STYLE, fixed);

    // The client area, not the frame, has the given size.
    RECT bounds{0, 0, width, height};
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (!AdjustWindowRectEx(&bounds, static_cast<DWORD>(fixed), GetMenu(window) != nullptr,
                            exStyle))
        return false;
    return SetWindowPos(window, nullptr, 0, 0, bounds.right - bounds.left,
                        bounds.bottom - bounds.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED) != FALSE;
}

} // namespace tav::platform
