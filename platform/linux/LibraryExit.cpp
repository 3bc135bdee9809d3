// The POSIX implementation of LibraryExit.h: one function pointer and an ELF
// destructor, which the loader runs when it finalises the shared object this
// file is linked into.

#include "platform/LibraryExit.h"

#include <atomic>

namespace tav::platform
{

namespace
{

std::atomic<void (*)()> finaliser{nullptr};

__attribute__((destructor)) void runFinaliser()
{
    if (void (*const finalise)() = finaliser.load())
        finalise();
}

} // namespace

void runAtLibraryExit(void (*finalise)()) noexcept
{
    finaliser.store(finalise);
}

} // namespace tav::platform
