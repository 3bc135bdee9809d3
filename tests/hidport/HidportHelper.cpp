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

#include "tests/support/SharedLibrary.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

template <typename F> F symbol(tav::testing::SharedLibrary& library, const char* name)
{
    const F address = library.function<F>(name);
    if (!address)
    {
        std::fprintf(stderr, "missing %s: %s\n", name, library.error().c_str());
        std::exit(2);
    }
    return address;
}

// Does what the arguments after the library's path ask; unloads the
// library only for unload-running.
int act(tav::testing::SharedLibrary& library, int argc, char** argv)
{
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
        library.unload();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    tav::testing::SharedLibrary library(argv[1]);
    if (!library.loaded())
    {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        return 2;
    }
    const int status = act(library, argc, argv);
    // What is still loaded stays so for the exit to deal with, as in a host
    // that ends without unloading it.
    library.keepLoaded();
    return status;
}
