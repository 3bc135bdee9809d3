#pragma once

// tavmol-upd flash DIR: one update attempt from the command line, on the
// same procedure, device library and HID client as the window, against the
// first controller found, with the update files in DIR.

#include <string_view>
#include <vector>

namespace tav::upd
{

// args[0] is "flash". Returns the exit code (Tool.h); throws UsageError for
// a wrong command line. Given up with Ctrl-C, it ends the process on SIGINT
// and does not return.
int runFlash(const std::vector<std::string_view>& args);

} // namespace tav::upd
