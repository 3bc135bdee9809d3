// The arming of FaultInjection.h and the program's own global operator new,
// which counts against it on every system.

#include "tests/hidport/FaultInjection.h"

#include <cstdlib>
#include <new>

namespace fault
{

thread_local long allocationsBeforeFailure = -1;
thread_local bool allocationFailed = false;
thread_local int threadStartsToFail = 0;

bool allocationFails() noexcept
{
    if (allocationsBeforeFailure == 0)
    {
        allocationsBeforeFailure = -1;
        allocationFailed = true;
        return true;
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    return false;
}

bool threadStartFails() noexcept
{
    if (threadStartsToFail <= 0)
        return false;
    --threadStartsToFail;
    return true;
}

namespace
{

// Out of line, so that the compiler does not see malloc's memory freed where
// it sees an operator new (-Wmismatched-new-delete).
[[gnu::noinline]] void release(void* p) noexcept
{
    std::free(p);
}

} // namespace

} // namespace fault

void* operator new(std::size_t size)
{
    if (fault::allocationFails())
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return ::operator new(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return ::operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    fault::release(p);
}
void operator delete[](void* p) noexcept
{
    fault::release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    fault::release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    fault::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    fault::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    fault::release(p);
}
