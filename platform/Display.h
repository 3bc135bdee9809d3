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
// given client size: no resizing and so no maximising. The framework states
// this when it positions a fixed-size window, but then replaces the hints
// with position-only ones, so the program states it once more after the
// window is shown. Returns false when the display or the window is gone.
// Opens and closes a display connection of its own; does not block beyond a
// round trip to the display server.
bool lockWindowSize(void* nativeHandle, int width, int height);

} // namespace tav::platform
