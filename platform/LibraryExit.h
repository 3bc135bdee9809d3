#pragma once

// Finalisation of a shared library by the system's loader, for a library
// that must clean up after a host that did not (the device library joins its
// reader threads). Not a stand-in of a Parts service: the loader's hook
// differs per platform, and only this header names none.
//
// The device library is never unmapped once loaded (see its CMake target),
// so the loader finalises it only at process exit. The POSIX implementation
// runs the function from the loader's finalisation (after the host's atexit
// handlers), where the loader does not hold its lock, so the function may
// join threads. The Windows implementation pins the DLL when the function
// is registered (so FreeLibrary never unloads it from then on) and runs
// nothing when the process ends: by then the system has ended the other
// threads wherever they stood, so joining or locking may hang, and the
// system frees what is left.

namespace tav::platform
{

// Makes `finalise` the function the loader runs when it finalises the
// library this is linked into; a later call replaces an earlier one, nullptr
// runs nothing. Never blocks, never throws; any thread.
void runAtLibraryExit(void (*finalise)()) noexcept;

} // namespace tav::platform
