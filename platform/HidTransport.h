#pragma once

// The HID layer under the device library: find the HID interfaces that are
// present, open one, describe it, read and write whole reports, and hear
// about interfaces coming and going. The real backend is the system's own HID
// layer: the kernel's hidraw devices on Linux, SetupAPI and hid.dll on
// Windows. Beside it the emulated bus (hidbus/), a directory of sockets
// through which a program such as the controller emulator presents devices. Nothing
// above this header knows which one runs.
//
// Errors: operations return false / nullptr / a Status and put the reason
// (the system's error code already translated into words) into the optional
// `error` string, so callers that only need yes or no can ignore it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tav::platform
{
struct HidCollectionInfo; // HidDescriptor.h
}

namespace tav::platform::hid
{

// One HID interface as enumeration sees it.
struct InterfaceInfo
{
    // Stable for as long as the interface stays plugged into the same port,
    // and again after a replug on that port; contains the lower-case match
    // string "vid_vvvv&pid_pppp" of its USB IDs.
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0; // bcdDevice of the USB device
    int interfaceNumber = -1;   // USB interface number, -1 when unknown
};

struct Attributes
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0; // bcdDevice
};

enum class Access
{
    none,  // attributes and descriptor only; no reports
    read,  // input reports, with a read that can be cancelled
    write, // output reports
};

enum class ReadStatus
{
    report,    // a whole input report is in the buffer
    timedOut,  // nothing arrived within the time given
    cancelled, // cancelRead() was called
    gone,      // the device left; no further read will succeed
    failed,    // any other error
};

// An open interface. Not copyable; closing is the destructor. All operations
// may be called from any thread, but only one read at a time (a second read
// while one is pending fails).
class Device
{
public:
    virtual ~Device() = default;

    virtual bool attributes(Attributes& out, std::string* error = nullptr) = 0;

    // The binary report descriptor. Windows keeps it to itself: there this
    // fails and capabilities() is the way to learn the device's layout.
    virtual bool reportDescriptor(std::vector<std::uint8_t>& out, std::string* error = nullptr) = 0;

    // What the HID parser makes of the interface, as HidP_GetCaps and
    // HidP_GetValueCaps give it (HidDescriptor.h): report byte lengths with
    // the report-ID byte, value capabilities in the parser's order. Replaces
    // `out`. The default parses reportDescriptor() and describes the whole
    // descriptor as one device; the Windows backend gives the system parser's
    // answers for its top-level collection. Does not block beyond what
    // reportDescriptor() does.
    virtual bool capabilities(HidCollectionInfo& out, std::string* error = nullptr);

    // Waits up to timeoutMs (-1: no limit) for one input report and copies it,
    // report-ID byte first, into buffer. `received` gets the report's length
    // (a report longer than `size` is cut to `size`). Only for Access::read.
    virtual ReadStatus read(std::uint8_t* buffer, std::size_t size, std::size_t& received,
                            int timeoutMs) = 0;

    // Makes a pending or the next read return ReadStatus::cancelled. Safe from
    // any thread, also while no read is pending.
    virtual void cancelRead() = 0;

    // Sends one whole output report, report-ID byte first, and blocks until
    // the transport has taken it. Returns the bytes taken, or -1 on error.
    // Only for Access::write. Windows takes only reports of the device's
    // longest output length; there a shorter one goes out padded with zeros,
    // and a longer one fails.
    virtual long write(const std::uint8_t* report, std::size_t size,
                       std::string* error = nullptr) = 0;
};

// A claim on one interface for an updater: while it lasts no other claim of
// the interface succeeds, in this or any other process, however many opens
// of any kind share the interface meanwhile. It is what keeps two updaters
// off one controller, and only a user who may write to the interface can
// make one, so nobody who may not update the controller can keep others
// from it. The system drops a claim when its holder ends, however it ends;
// destroying the object lets it go.
class Claim
{
public:
    virtual ~Claim() = default;
};

enum class ClaimStatus
{
    claimed, // `out` holds the claim
    inUse,   // another holder has it
    failed,  // not present, not permitted, or the system failed; see `error`
};

enum class HotplugEvent
{
    added,
    removed,
};

// A running watch for interfaces that come and go. The callback runs on a
// thread of the watch, never on the caller's; the destructor stops that
// thread and returns only after the last callback has returned.
class HotplugWatch
{
public:
    virtual ~HotplugWatch() = default;
};

class Transport
{
public:
    virtual ~Transport() = default;

    // Every HID interface present now, in a stable order (by path). Returns
    // false when the system cannot be asked; an empty list is a success.
    virtual bool enumerate(std::vector<InterfaceInfo>& out, std::string* error = nullptr) = 0;

    // Opens a path that enumerate() returned. `exclusive` refuses other opens
    // while this one lasts. Returns nullptr when the path is not present or
    // cannot be opened.
    virtual std::unique_ptr<Device> open(const std::string& path, Access access, bool exclusive,
                                         std::string* error = nullptr) = 0;

    // Opens a path for one write that follows at once (the device library
    // opens the device for every report it writes); a second write on the
    // device may fail. A backend whose open is a round trip to the device
    // may leave the open to that write rather than wait for it here: this
    // then fails only when the path is not present, and a device that is
    // gone by then or refuses the open (an exclusive open in the way) makes
    // the write fail, with nothing of it delivered. By default the same as
    // open(path, Access::write, exclusive, error).
    virtual std::unique_ptr<Device> openForWrite(const std::string& path, bool exclusive,
                                                 std::string* error = nullptr)
    {
        return open(path, Access::write, exclusive, error);
    }

    // Claims a path that enumerate() returned (Claim above). Does not block
    // beyond the open of the interface (the emulated bus: its handshake,
    // at most 5 s). Backends that cannot claim answer failed.
    virtual ClaimStatus claim(const std::string& path, std::unique_ptr<Claim>& out,
                              std::string* error = nullptr)
    {
        (void)path;
        out.reset();
        if (error != nullptr)
            *error = "this HID backend cannot claim a device";
        return ClaimStatus::failed;
    }

    // Whether claim() works here. Where it does not, the device library
    // keeps updaters apart with its system-wide named lock instead.
    virtual bool canClaim() const { return false; }

    // Starts watching. `callback` gets the event and the interface path.
    virtual std::unique_ptr<HotplugWatch>
    watch(std::function<void(HotplugEvent, const std::string& path)> callback,
          std::string* error = nullptr) = 0;

    // Whether the system itself tells windows registered for device
    // notifications about this transport's devices coming and going: the
    // Windows HID stack does; an emulated bus has no system behind it, and
    // on Linux no system sends such messages at all.
    virtual bool systemReportsChanges() const { return false; }
};

// A node of the target controller that this user cannot open for both
// reading and writing, as an update needs: the controller would be listed,
// but no report could go to it or come back.
struct DeniedNode
{
    std::string node; // the system's name of it: /dev/hidrawN
    std::string path; // as enumerate() gives it
    int error = 0;    // the open's errno (EACCES, EPERM)
};

// The target controller's nodes of the system's own backend that this user
// may not open for reading and writing. The kernel decides as it would for
// the update: each target node is opened O_RDWR and closed again at once, so
// the node's mode, owner and ACL (the uaccess entry udev gives the user of
// the active local session) and the process's capabilities all count, and
// nothing is sent or read. A node that has gone, or fails otherwise, is no
// denial: the update's own open says what is wrong with it. One enumeration
// and one open per target node; for checks when a controller comes and
// before an update starts, not per report. Returns false (with the reason)
// when the system cannot be asked; `out` is then empty. Windows: the HID
// class driver opens its interfaces to every user, so nothing is denied.
bool findDeniedTargets(std::vector<DeniedNode>& out, std::string* error = nullptr);

// The one line that tells the user of a denied node which node, that this
// user lacks access, and what to do, with the command an administrator can
// run for it; no newline.
std::string deniedNodeAdvice(const DeniedNode& denied);

// Whether the device library works through the emulated bus: TAV_HID_BUS
// names a directory (hidport/Backend.h). Its devices are not system nodes.
bool emulatedBusChosen();

// The system's own backend: hidraw on Linux, SetupAPI and hid.dll on Windows.
// Which backend a process uses is the device library's choice
// (hidport/Backend.h); the emulated bus is another backend
// (hidbus/Transport.h).
std::unique_ptr<Transport> makeNativeTransport();

// The same backends by the name of their system, for tests that want one
// explicitly; each exists only in the builds of its system.
std::unique_ptr<Transport> makeHidrawTransport();
std::unique_ptr<Transport> makeWindowsHidTransport();

} // namespace tav::platform::hid
