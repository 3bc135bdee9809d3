#include "platform/HidTransport.h"

#include <cstdlib>
#include <sys/stat.h>

namespace tav::platform::hid
{

Transport& systemTransport()
{
    // A function-local static: created once, thread-safe, and destroyed only
    // at exit, after every user of the transport has gone.
    static const std::unique_ptr<Transport> transport = []() -> std::unique_ptr<Transport>
    {
        const char* bus = std::getenv("TAV_HID_BUS");
        struct stat st;
        if (bus && *bus && ::stat(bus, &st) == 0 && S_ISDIR(st.st_mode))
            return makeEmulatedBusTransport(bus);
        return makeHidrawTransport();
    }();
    return *transport;
}

} // namespace tav::platform::hid
