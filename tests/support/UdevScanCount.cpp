/*
 * Counts udev scans in an atomic, then forwards each to the next definition.
 */
#include "tests/support/UdevScanCount.h"

#include <atomic>
#include <dlfcn.h>
#include <libudev.h>

namespace
{
std::atomic<long> scans{0};
using ScanDevices = int (*)(udev_enumerate*);
} // namespace

long tav::testing::udevScans()
{
    return scans.load();
}

extern "C" int udev_enumerate_scan_devices(udev_enumerate* enumerate)
{
    ++scans;
    // RTLD_NEXT searches past this object, so the call cannot recurse; looked up once, at the
    // first scan.
    static const ScanDevices next =
        reinterpret_cast<ScanDevices>(::dlsym(RTLD_NEXT, "udev_enumerate_scan_devices"));
    return next != nullptr ? next(enumerate) : -1;
}
