// A second process for the device library's tests: loads the library at run
// time and does one thing with it.
//
//   hidport_test_helper LIBRARY init
//       exit status = what HID_Initialize returned (0 or 1); the library is
//       left initialised for the exit to clean up
//   hidport_test_helper LIBRARY leave-running COUNT
//       initialises and starts with COUNT devices present, then returns from
//       main without stopping: the library's own finalisation at exit must
//       end the readers without hanging or crashing
//   hidport_test_helper LIBRARY unload-running COUNT
//       the same, then unloads the library before returning
//
// Exit status 0 means done as asked (init: 0 or 1 as said); 2 a usage or
// load error; 3 an unexpected result.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace
{

template <typename F> F symbol(void* library, const char* name)
{
    void* address = ::dlsym(library, name);
    if (!address)
    {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<F>(address);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    const auto initialize = symbol<std::int32_t (*)(void*)>(library, "HID_Initialize");
    const auto start = symbol<void (*)()>(library, "HID_Start");
    const auto enumerate = symbol<std::int32_t (*)(std::int32_t*)>(library, "HID_EnumHIDno");

    if (std::strcmp(argv[2], "init") == 0)
        return initialize(nullptr);

    const bool unload = std::strcmp(argv[2], "unload-running") == 0;
    if ((!unload && std::strcmp(argv[2], "leave-running") != 0) || argc < 4)
        return 2;
    if (initialize(nullptr) != 1)
        return 3;
    start();
    std::int32_t numbers[128];
    if (enumerate(numbers) != std::atoi(argv[3]))
        return 3;
    if (unload)
        ::dlclose(library);
    return 0;
}
