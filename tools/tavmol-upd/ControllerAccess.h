#pragma once

// Whether this user may open the controller's HID node for reading and
// writing, as an update must. One small function so that a fuller check
// (the active session's ACL, the udev rule) can take its place.

#include <string>

namespace tav::upd
{

// Tries to open `node` for reading and writing and closes it again at once
// (opening a hidraw node sends nothing to the device). False with the
// system's reason in `why` when it cannot be opened.
bool mayOpenForUpdate(const std::string& node, std::string& why);

} // namespace tav::upd
