#pragma once

// The device side of the emulated HID bus (docs/emulated-hid-bus.md): makes
// one HID interface appear in a bus directory, serves the connections that
// clients open to it, hands their output reports to a handler and sends
// input reports to every connection opened for reading. The controller
// emulator, the benchmark and the tests present devices with it.
//
// Threads: one I/O thread per presenter, started by the constructor and
// joined by the destructor. The output handler runs on that thread; every
// other operation may be called from any thread, including from inside the
// handler (a handler that answers a report, or unplugs the device instead).
// The only thing the handler must not do is destroy its presenter.

#include "platform/HidTransport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tav::platform::hid
{

struct PresentedDevice
{
    // The emulated USB port the device is plugged into: 1 to 64 characters of
    // [A-Za-z0-9._-], not starting with '.'. The interface path is built from
    // it ("emu:<port>/vid_vvvv&pid_pppp&mi_nn"), so replugging on the same
    // port gives the same path. One device per port and interface number on
    // a bus.
    std::string port;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0; // bcdDevice
    int interfaceNumber = 0;    // -1: none (the path then has no "&mi_nn")
    std::vector<std::uint8_t> reportDescriptor;
};

class EmulatedBusPresenter final
{
public:
    // One output report, report-ID byte first, exactly as a client wrote it.
    // Reports of one connection arrive in the order written.
    using OutputHandler = std::function<void(const std::uint8_t* report, std::size_t size)>;

    // Does not plug the device in; call plug(). The bus directory must exist.
    EmulatedBusPresenter(std::string busDirectory, PresentedDevice device, OutputHandler onOutput);

    // Unplugs, then stops the I/O thread.
    ~EmulatedBusPresenter();

    EmulatedBusPresenter(const EmulatedBusPresenter&) = delete;
    EmulatedBusPresenter& operator=(const EmulatedBusPresenter&) = delete;

    // Makes the device appear: builds its entry under a temporary name and
    // renames it into place, so clients see all of it or nothing. Replaces a
    // stale entry of the same port left by a presenter that died. Returns
    // true when plugged (also when it already was); false when the port is
    // served by another live presenter, the port name is invalid or the bus
    // directory cannot be written. Does not block beyond file operations.
    bool plug(std::string* error = nullptr);

    // Makes the device disappear: the entry is renamed away first (so a
    // client that enumerates after the unplug began no longer sees it), then
    // every connection is closed (a pending read returns `gone`), then the
    // entry is deleted. Output reports read but not yet handed to the
    // handler are dropped, as a real device drops what is in flight. Harmless
    // when not plugged.
    void unplug();

    bool plugged() const;

    // The interface path clients see; the same whether plugged or not.
    const std::string& path() const { return path_; }

    // Sends one input report (report-ID byte first, 1 to 65536 bytes) to
    // every connection opened for reading. Never blocks: a reader whose
    // connection is full (it has not read for a while) misses this report,
    // as it would on a real HID device, and droppedInputs() counts it.
    // Returns the number of connections that took the report.
    int sendInput(const std::uint8_t* report, std::size_t size);

    // How many connections of that access are open now.
    int connections(Access access) const;

    std::uint64_t droppedInputs() const;

private:
    struct Impl;
    const std::string path_;
    std::unique_ptr<Impl> impl_;
};

} // namespace tav::platform::hid
