#pragma once

// Which HID backend the device library works through: the emulated bus when
// the environment variable TAV_HID_BUS names a directory, otherwise the
// system's own (hidraw on Linux, SetupAPI and hid.dll on Windows). The
// backends know nothing of each other; this is the one place that knows them
// all.

#include "platform/HidTransport.h"

namespace tav::platform::hid
{

// The transport of this process, created on first use and kept for the life
// of the process. Taking the emulated bus also adds its devices to the device
// tree (DeviceTree.h), so that the firmware query sees an emulated
// controller's revision as it sees a real one's.
Transport& systemTransport();

} // namespace tav::platform::hid
