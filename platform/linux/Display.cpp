#include "platform/Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tav::platform
{

bool displayAvailable(std::string& reason)
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
    {
        reason = "no X display is set (the DISPLAY variable is empty)";
        return false;
    }
    ::Display* display = XOpenDisplay(name);
    if (display == nullptr)
    {
        reason = std::string("cannot open the X display \"") + name + "\"";
        return false;
    }
    XCloseDisplay(display);
    return true;
}

bool lockWindowSize(void* nativeHandle, int logicalWidth, int logicalHeight, double scale)
{
    if (nativeHandle == nullptr || !(scale > 0.0))
        return false;
    const int width = static_cast<int>(std::lround(logicalWidth * scale));
    const int height = static_cast<int>(std::lround(logicalHeight * scale));
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const auto window = static_cast<::Window>(reinterpret_cast<std::uintptr_t>(nativeHandle));
    bool ok = false;
    if (XSizeHints* hints = XAllocSizeHints())
    {
        long supplied = 0;
        XGetWMNormalHints(display, window, hints, &supplied);
        hints->flags |= PMinSize | PMaxSize;
        hints->min_width = hints->max_width = width;
        hints->min_height = hints->max_height = height;
        XSetWMNormalHints(display, window, hints);
        XFree(hints);
        XSync(display, False);
        ok = true;
    }
    XCloseDisplay(display);
    return ok;
}

} // namespace tav::platform
