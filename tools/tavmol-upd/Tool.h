#pragma once

// What the commands of tavmol-upd share: the exit codes that scripts tell
// apart, and the error that answers with the usage text.

#include <csignal>
#include <stdexcept>

namespace tav::upd
{

constexpr int kExitOk = 0;
// check: the pair is invalid; make: the pair was not written; flash: the
// pair was refused before anything was sent.
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
// flash: no controller to update (none in update mode).
constexpr int kExitNoController = 3;
// flash: the controller is in use by another updater (this tool or the
// window, of this user or another); nothing was sent.
constexpr int kExitInUse = 4;
// flash: the controller is there, but this user may not open it for reading
// and writing; nothing was sent.
constexpr int kExitNoAccess = 5;
// flash: the attempt failed; the exit code is this plus the error code the
// failed screen shows (0 when the attempt recorded none), so 10..20.
constexpr int kExitFailedBase = 10;
// flash: given up with Ctrl-C. The tool then ends on SIGINT itself, so that
// a calling shell sees an interrupted command; this is what it reports.
constexpr int kExitInterrupted = 128 + SIGINT;

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace tav::upd
