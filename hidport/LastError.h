#pragma once

// Why the device library's last platform call failed, per thread. The
// exports answer only 0 or "no device" (hidport.h), but the platform layer
// says why in words; this keeps its last word on the thread that got it, so
// a developer can explain a failed write or refresh in a debugger or a test,
// and, with TAV_HIDPORT_DEBUG set to anything but "" or "0", on stderr.
//
// Internal to the device library (hidden symbols). Never throws, never
// blocks beyond the one write to stderr.

#include <string>

namespace tav::hidport
{

// The calling thread's last failure, "<what>: <reason>"; empty before the
// first. Valid until this thread's next noteFailure().
const std::string& lastError() noexcept;

// Keeps "<what>: <reason>" as the calling thread's last failure (an empty
// reason reads "no reason given") and writes it as one line "hidport:
// <what>: <reason>" to stderr when the debug variable is set. Without memory
// for the text the last failure is left empty rather than stale.
void noteFailure(const char* what, const std::string& reason) noexcept;

} // namespace tav::hidport
