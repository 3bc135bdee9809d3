#pragma once

// Small helpers around libudev shared by the stand-ins that read it: owning
// pointers for its objects and the reading of hexadecimal sysfs attributes.
// Internal to platform/; nothing above it includes this.

#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tav::platform::udevsupport
{

struct UdevDeleter
{
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;

// A hexadecimal sysfs attribute such as idVendor ("1209") or bInterfaceNumber
// ("00"). Returns false when it is missing, not hexadecimal, or above max.
inline bool hexAttribute(udev_device* device, const char* name, unsigned long max,
                         unsigned long& out)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 16);
    while (end && (*end == '\n' || *end == ' '))
        ++end;
    if (errno != 0 || end == text || (end && *end) || value > max)
        return false;
    out = value;
    return true;
}

} // namespace tav::platform::udevsupport
