// The Windows implementation of LibraryExit.h: the finaliser runs from the
// DLL's process detach when the DLL is unloaded (FreeLibrary), and not when
// the process ends. At process exit the system has already ended every
// other thread wherever it was, so a lock one of them held stays held for
// ever and a join or wait on them may hang the exit; the system releases
// what the finaliser would (handles, windows, registrations, the mutex)
// anyway. That is the loader's advice for process detach at exit: do no
// clean-up there.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/LibraryExit.h"

#include <atomic>

namespace tav::platform
{

namespace
{

std::atomic<void (*)()> finaliser{nullptr};

} // namespace

void runAtLibraryExit(void (*finalise)()) noexcept
{
    finaliser.store(finalise);
}

} // namespace tav::platform

// `reserved` is non-null when the process is ending and null for an unload.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        if (void (*const finalise)() = tav::platform::finaliser.load())
            finalise();
    return TRUE;
}
