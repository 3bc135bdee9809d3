#pragma once

// The transport's own hot-plug watch turned into posted device-change
// messages for a window, as DeviceNotify.h describes them: what the
// registration is on Linux, and on Windows for a transport the system does
// not report (the emulated bus).

#include "platform/HidTransport.h"
#include "platform/Messaging.h"

#include <memory>
#include <string>

namespace tav::platform::devnotify
{

// Starts the watch; each event is posted to `window` from the watch's thread
// (a post that fails loses that event). nullptr, with the reason in the
// optional error, when the transport cannot watch. May throw what the
// transport's watch throws (std::system_error, std::bad_alloc).
std::unique_ptr<hid::HotplugWatch> watchForWindow(TavWindow window, hid::Transport& transport,
                                                  std::string* error);

} // namespace tav::platform::devnotify
