#pragma once

// How many udev enumerations (udev_enumerate_scan_devices) this process has
// made. A program that links UdevScanCount.cpp defines that libudev function
// itself; the dynamic linker binds every call to it, the backend's and the
// device library's included, to the program's definition first, which
// counts the call and hands it on to libudev's.

namespace tav::testing
{

long udevScans();

} // namespace tav::testing
