// The Windows implementation of LibraryExit.h. Registering the finaliser
// pins the DLL, as the POSIX build links the library never to be unmapped:
// FreeLibrary then leaves it loaded, so a reader thread a host left running
// never runs code that has gone, and the finaliser is not run from DllMain's
// detach with readers to join. There the loader lock is held, and a thread
// that ends takes that lock on its way out, so such a join never returns.
// Only when the pin fails does the finaliser run from the detach of an
// unload (FreeLibrary).
//
// Nothing runs when the process ends. At process exit the system has
// already ended every other thread wherever it was, so a lock one of them
// held stays held for ever and a join or wait on them may hang the exit;
// the system releases what the finaliser would (handles, windows,
// registrations, the mutex) anyway. That is the loader's advice for process
// detach at exit: do no clean-up there.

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
    // Outside DllMain (the library registers from its exports), where taking
    // a reference to a module is safe; once pinned, later calls change
    // nothing of it.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&runAtLibraryExit), &self);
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
