#pragma once

#include <string>

namespace tav::platform
{

// Whether a graphical display can be opened by this process.
//
// Returns true when a connection to the display named by the environment
// could be opened (and closes it again at once). On false, `reason` receives
// a short, user-facing sentence naming what is missing. Blocks only for as
// long as the display server takes to accept or refuse a connection.
// The program checks this before the GUI framework starts, because the
// framework crashes instead of failing when it has no display.
bool displayAvailable(std::string& reason);

// Tells the window manager that the top-level window `nativeHandle` (the
// platform's window handle as the GUI framework reports it) has exactly the
// given client size: no resizing and so no maximising. `width` and `height`
// are the framework's logical units and `scale` the physical pixels per unit
// that the framework draws that window at (its peer's platform scale factor:
// the monitor's DPI / 96 on Windows, the desktop's announced scale on Linux);
// the native size set is the rounded product, since the system measures
// windows in physical pixels. The framework states the size when it
// positions a fixed-size window, but then replaces the hints with
// position-only ones, so the program states it once more after the window is
// shown, and again whenever the window's scale changes. Returns false when
// the display or the window is gone or the scale is not positive. Opens and
// closes a display connection of its own; does not block beyond a round trip
// to the display server.
bool lockWindowSize(void* nativeHandle, int width, int height, double scale);

} // namespace tav::platform
