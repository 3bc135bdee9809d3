#pragma once

// The device list of the library, its type table and the 128 reader slots,
// with the two refresh modes:
//
//  - stopped: rebuild everything from scratch; no readers.
//  - running: update in place. A device keeps its HID number while present;
//    one that comes back with its old path gets its old entry back; a new
//    path takes the lowest entry whose device has gone, or a new one at the
//    end. The list never shrinks. Devices that leave have their readers
//    stopped; present devices without a reader get one.
//
// Not thread-safe by itself: every member function except the static
// writeReport() must be called with the library's list mutex held, by one
// thread at a time. Readers never take that mutex, so holding it while
// readers are stopped and joined cannot deadlock.
//
// Internal to the device library (hidden symbols).

#include "hidport/Devices.h"
#include "hidport/Readers.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tav::hidport
{

using TypeTable = std::array<int, kMaxDevices>;

class DeviceList final
{
public:
    explicit DeviceList(ReaderEvents events);
    // Stops every reader.
    ~DeviceList();

    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // Refreshes in the mode `running` selects. A null transport (the library
    // is not initialised) counts as an enumeration that fails: the stopped
    // mode then leaves the list empty and every type -1, the running mode
    // changes nothing. Returns false when the enumeration failed, and then
    // notes the platform's reason as the thread's last error. Memory
    // running out counts as the enumeration failing, or, later on, leaves a
    // new device without a HID number or a device without a reader until a
    // later refresh; nothing is thrown.
    bool refresh(hid::Transport* transport, bool running) noexcept;

    // Starts a reader for every HID number that holds a device (after a
    // stopped-mode refresh). A reader that cannot start (no thread, no
    // memory) leaves its HID number without one until a running refresh.
    void startReaders(hid::Transport& transport) noexcept;

    // Stops and joins every reader in ascending order, then releases the
    // device list. The type table stays as it is.
    void stopReaders();

    const TypeTable& types() const { return types_; }

    // Type of a HID number; -1 outside 0..127.
    int type(int hidNo) const;

    // HID_Input: copies the HID number's latest input data; returns the
    // bytes copied (0 without an open reader device, out of range, or a null
    // buffer).
    int copyInput(int hidNo, std::uint8_t* buffer);

    // The path a write to the HID number goes to: false when there is no
    // device list, the number is out of range, its type is -1 or its device
    // has gone.
    bool writeTarget(int hidNo, std::string& path) const;

    // HID_Write's I/O, without the list: opens `path` for writing, sends
    // report ID 0, the data and zero padding up to the output report length,
    // and closes it again. True when the transport took exactly the output
    // report length. Refuses (false, nothing sent) a length above the output
    // report length minus 1, a negative length, null data with a length, and
    // a device without an output report. A failure is also noted as the
    // thread's last error (LastError.h). Blocks as the transport's write
    // does; needs no lock.
    static bool writeReport(hid::Transport& transport, const std::string& path,
                            const std::uint8_t* data, int length, std::string* error = nullptr);

    // The entries as the queries see them; pointers valid until the list
    // changes.
    std::vector<DeviceEntryView> views();

    std::size_t size() const { return list_.size(); }

    // Claims (HidTransport.h) of the controllers this list holds, kept from
    // the refresh that first saw one until it leaves or releaseClaims().
    // With a transport that can claim, every refresh claims each target it
    // lists; a target it cannot claim gets type -1, so that no reader, no
    // write and no host ever use it, and one that another updater holds is
    // remembered as seen in use. A transport that cannot claim leaves the
    // types as they are (the library's named lock keeps updaters apart).
    void releaseClaims() noexcept;
    // Whether a refresh since the last releaseClaims() found a controller
    // that another updater holds.
    bool sawControllerInUse() const { return sawInUse_; }

private:
    // True when `path` is claimed now (or claims are not in use).
    bool claimTarget(hid::Transport& transport, const std::string& path) noexcept;
    void dropClaimsNotIn(const std::vector<HidDevice>& present) noexcept;

    bool refreshStopped(hid::Transport* transport) noexcept;
    bool refreshRunning(hid::Transport* transport) noexcept;
    // The steps of a running refresh: departures stop their readers; new
    // paths take an entry (true when any did); types follow the list and
    // present targets without a reader get one.
    void markDepartures(const std::vector<HidDevice>& fresh) noexcept;
    bool placeArrivals(std::vector<HidDevice>& fresh) noexcept;
    void updateTypesAndReaders(hid::Transport& transport) noexcept;
    bool grow() noexcept;
    void runAudioAssociation() noexcept;

    const ReaderEvents events_;
    std::vector<HidDevice> list_;
    TypeTable types_;
    std::array<ReaderSlot, kMaxDevices> slots_;
    std::map<std::string, std::unique_ptr<hid::Claim>> claims_;
    bool sawInUse_ = false;
};

} // namespace tav::hidport
