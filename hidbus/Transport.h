#pragma once

// The client side of the emulated HID bus: a HID backend (HidTransport.h)
// over a bus directory in which presenters (Presenter.h) show devices. The
// device library takes it when the environment names a bus
// (hidport/Backend.h); tests and benchmarks may make one for any directory.

#include "platform/HidTransport.h"

#include <memory>
#include <string>

namespace tav::platform::hid
{

// A transport over the bus in `directory` (docs/emulated-hid-bus.md).
std::unique_ptr<Transport> makeEmulatedBusTransport(const std::string& directory);

} // namespace tav::platform::hid
