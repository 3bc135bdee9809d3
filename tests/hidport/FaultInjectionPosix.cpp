// FaultInjection.h on POSIX systems: pthread_create, interposed for the
// program and every shared library it loads.

#include "tests/hidport/FaultInjection.h"

#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace
{

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

} // namespace

// AddressSanitizer interposes pthread_create itself to follow every thread;
// in a sanitizer build the thread start goes on through its interposer.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept
{
    if (fault::threadStartFails())
        return EAGAIN; // "insufficient resources to create another thread"
    static const ThreadCreate next =
        &__interceptor_pthread_create != nullptr
            ? &__interceptor_pthread_create
            : reinterpret_cast<ThreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next(thread, attr, start, arg);
}

std::string fault::whyNotReached()
{
    return {};
}
