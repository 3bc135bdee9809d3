#pragma once

// The emulator's USB HID side: one or more controllers on the emulated HID
// bus, each answering the update conversation (UpdateSession) and writing
// what it received (SessionRecorder). The network side, when there is one,
// is a sibling of this class that main wires up beside it.
//
// Threads: every controller's reports are handled on its presenter's I/O
// thread; plug/unplug/status may be called from any thread. Events (a
// scenario unplug) reach the sink on an I/O thread.

#include "hidbus/Presenter.h"
#include "tools/tavmol-emu/Scenario.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tav::emu
{

struct HidSideConfig
{
    std::string bus;
    int count = 1;
    std::uint16_t revision = 0x0100;  // bcdDevice, the firmware version the host reads
    std::string portPrefix = "port-"; // device K sits on port <prefix>K
    std::string outDir;               // empty: nothing is written
    Scenario scenario;
};

class HidSide final
{
public:
    using EventSink = std::function<void(const std::string& line)>;

    // Creates the controllers unplugged.
    HidSide(HidSideConfig config, EventSink events);
    // Unplugs every controller (writing its final results) and stops them.
    ~HidSide();

    HidSide(const HidSide&) = delete;
    HidSide& operator=(const HidSide&) = delete;

    int count() const { return static_cast<int>(controllers_.size()); }

    // Device numbers are 1-based. plug starts a new session for the device
    // (results in <outDir>/dev<K>/session-<S>); plugging a plugged device
    // does nothing. Both return false for a number out of range.
    bool plug(int device, std::string* error = nullptr);
    bool unplug(int device);
    bool plugged(int device) const;
    std::string path(int device) const;

    // "device K PATH plugged|unplugged session=S reports=R verdict=ok|fail"
    std::string status(int device) const;

private:
    struct Controller;
    void handle(Controller& c, const std::uint8_t* report, std::size_t size);
    void record(Controller& c, bool final);
    Controller* find(int device) const;

    const HidSideConfig config_;
    const EventSink events_;
    std::vector<std::unique_ptr<Controller>> controllers_;
};

} // namespace tav::emu
