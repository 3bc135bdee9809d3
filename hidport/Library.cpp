// The fourteen exports, the library's lifecycle (system-wide lock, transport,
// hidden notification window, device-change watch) and change detection.
//
// Locks, always taken in this order and never while posting:
//  - lifecycleMutex: HID_Initialize, HID_Finalize, HID_Start, HID_Stop, so a
//    host that breaks the calling order cannot tear the state apart;
//  - listMutex: the device list, both type tables and the reader slots; held
//    by every refresh, the write lookup and HID_Input. Readers never take
//    it, so holding it while a reader is joined is safe;
//  - callbackMutex: the host window and message numbers, copied out before
//    anything is posted.
//
// No exception leaves an export, the notification window's procedure or a
// reader's event: each would end the host process. Memory or threads running
// out inside the library come back as the failure the operation already has
// (an enumeration that fails, a device without a reader, a watch that cannot
// start and so no device-change events); the exports that still allocate
// around those catch at their boundary and give their "no device" answer.

#include "hidport/hidport.h"

#include "hidport/Backend.h"
#include "hidport/DeviceList.h"
#include "hidport/LastError.h"
#include "hidport/Queries.h"
#include "platform/DeviceNotify.h"
#include "platform/DeviceTree.h"
#include "platform/HidTransport.h"
#include "platform/LibraryExit.h"
#include "platform/Messaging.h"
#include "platform/NamedLock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

static_assert(sizeof(int) == sizeof(std::int32_t), "the exports pass int arrays as int32_t");
static_assert(sizeof(HidGuid) == sizeof(tav::platform::audio::Guid), "a GUID is 16 bytes");

namespace
{

using namespace tav;
using hidport::DeviceList;
using hidport::TypeTable;

constexpr char kLockName[] = "ZUVUZIRU";
constexpr char kWindowClass[] = "HIDCOM";
constexpr char kWindowTitle[] = "HIDComunication";

// HID_GetHIDnoForASIO's answer when no device fits.
constexpr int32_t kNoHidNumber = -1;

struct Callback
{
    TavWindow window = 0;
    std::uint32_t input = 0;
    std::uint32_t arrival = 0;
    std::uint32_t removal = 0;
};

void postInput(int hidNo);
void postReaderLost();

// The messaging library's C functions are C++ inside, and memory running out
// in them leaves as std::bad_alloc. For the library that is the call failing,
// whose result it does not look at anyway (a failed window or post shows only
// as missing events).
template <typename Result, typename Call> Result quietly(Result failed, Call&& call) noexcept
{
    try
    {
        return call();
    }
    catch (const std::exception&)
    {
        return failed;
    }
}

struct Library
{
    std::mutex lifecycleMutex;
    std::unique_ptr<platform::NamedLock> lock;
    HidInstance instance = nullptr;
    std::atomic<bool> initialised{false};
    // The transport stands in for the HID library a Windows build loads; it
    // is the process's one transport, so a pointer to it stays valid.
    std::atomic<platform::hid::Transport*> transport{nullptr};
    std::atomic<TavWindow> window{0};
    platform::devnotify::DeviceNotifyHandle notification = nullptr;

    std::mutex listMutex;
    bool running = false;
    DeviceList devices{hidport::ReaderEvents{&postInput, &postReaderLost}};
    // As the host was last told. "No device" rather than zero before the
    // first HID_Start, so that a change seen before it cannot report
    // removals of devices the host never heard of.
    TypeTable previous;

    std::mutex callbackMutex;
    Callback callback;

    Library() { previous.fill(hidport::kNoDevice); }
};

// Never destroyed: reader and watch threads that a host left running until
// exit, and the finalisation that runs at exit, may still reach it after
// static destructors would have run. Built in static storage rather than on
// the heap, so that the first export a host calls cannot fail for want of
// memory before it has begun (the constructor allocates nothing).
Library& library()
{
    alignas(Library) static unsigned char storage[sizeof(Library)];
    static Library* const instance = ::new (storage) Library;
    return *instance;
}

Callback callback()
{
    Library& l = library();
    std::lock_guard<std::mutex> guard(l.callbackMutex);
    return l.callback;
}

void postInput(int hidNo)
{
    const Callback c = callback();
    if (c.window != 0 && c.input != 0)
        quietly(0,
                [&] {
                    return tavPostMessage(c.window, c.input, static_cast<std::uintptr_t>(hidNo), 0);
                });
}

// The window thread refreshes on it as on any device change: the reader of a
// device that went away is reaped, and a new one started if the device is
// back under its path already.
void postReaderLost()
{
    const TavWindow window = library().window;
    if (window != 0)
        quietly(0, [&] { return tavPostDeviceChange(window, TAV_DBT_DEVNODES_CHANGED, nullptr); });
}

void stopLocked(Library& l)
{
    std::lock_guard<std::mutex> guard(l.listMutex);
    l.devices.stopReaders();
    l.running = false;
}

// Refreshes the list and tells the host what changed since it was last told.
// Runs inside the host's message dispatch, so it allocates nothing of its own:
// the two tables are compared as copies, outside the lock.
void detectChanges()
{
    Library& l = library();
    TypeTable before;
    TypeTable now;
    {
        std::lock_guard<std::mutex> guard(l.listMutex);
        l.devices.refresh(l.transport, l.running);
        before = l.previous;
        now = l.devices.types();
        l.previous = now;
    }
    const Callback c = callback();
    for (std::size_t k = 0; k < now.size(); ++k)
    {
        const bool arrived = now[k] != hidport::kNoDevice && before[k] == hidport::kNoDevice;
        const bool removed = now[k] == hidport::kNoDevice && before[k] != hidport::kNoDevice;
        const std::uint32_t message = arrived ? c.arrival : removed ? c.removal : 0;
        if (c.window != 0 && message != 0)
            quietly(0, [&] { return tavPostMessage(c.window, message, k, 0); });
    }
}

bool isUsbDeviceInterface(const TavDevBroadcastInterface* header)
{
    static const std::uint8_t usbDevice[16] = TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT;
    return header != nullptr && header->deviceType == TAV_DBT_DEVTYP_DEVICEINTERFACE &&
           std::memcmp(header->classGuid, usbDevice, sizeof usbDevice) == 0;
}

void onDeviceChange(std::uintptr_t event, std::intptr_t lParam)
{
    const auto* header = reinterpret_cast<const TavDevBroadcastInterface*>(lParam);
    switch (event)
    {
    case TAV_DBT_DEVNODES_CHANGED:
        detectChanges();
        break;
    case TAV_DBT_DEVICEARRIVAL:
        if (isUsbDeviceInterface(header))
            detectChanges();
        break;
    case TAV_DBT_QUERYREMOVEDEVICE:
    case TAV_DBT_REMOVEPENDING:
    case TAV_DBT_REMOVECOMPLETE:
        if (header != nullptr && header->deviceType == TAV_DBT_DEVTYP_DEVICEINTERFACE)
            detectChanges();
        break;
    default:
        break;
    }
}

std::intptr_t windowProc(TavWindow window, std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam)
{
    // A window of an earlier initialisation that could not be destroyed
    // (finalised from another thread) must not act for this one.
    if (message == TAV_WM_DEVICECHANGE && window != 0 && window == library().window)
        onDeviceChange(wParam, lParam);
    return tavDefWindowProc(window, message, wParam, lParam);
}

// Refreshes in the current mode and hands the queries the entries; the
// caller holds listMutex until the query has returned.
std::vector<hidport::DeviceEntryView> refreshForQuery()
{
    Library& l = library();
    l.devices.refresh(l.transport, l.running);
    return l.devices.views();
}

void toHidGuid(const platform::audio::Guid& in, HidGuid* out)
{
    if (out != nullptr)
        std::memcpy(out, in.bytes, sizeof in.bytes);
}

// With the library marked as never unloaded (see the CMake target), this runs
// only at process exit, from the loader's finalisation (LibraryExit.h), which
// calls it without holding the loader's lock: joining readers and the watch
// here cannot deadlock on that lock. A lifecycle call still running on
// another thread keeps its lock; the process is ending anyway, so it is
// skipped rather than waited for.
void finaliseAtExit()
{
    Library& l = library();
    std::unique_lock<std::mutex> guard(l.lifecycleMutex, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    guard.unlock();
    HID_Finalize();
}

// HID_Finalize's steps, with the lifecycle mutex held; also the undoing of
// an HID_Initialize that finds the controller in use.
void finaliseLocked(Library& l) noexcept
{
    stopLocked(l);

    if (l.initialised)
    {
        // The watch first, so that nothing is posted to a window being
        // destroyed.
        platform::devnotify::unregisterDeviceNotification(std::exchange(l.notification, nullptr));
        // A window that cannot be destroyed lives on ignored, as one
        // finalised from another thread does (see windowProc).
        const TavWindow window = l.window.exchange(0);
        quietly(0, [&] { return tavDestroyWindow(window); });
        l.transport = nullptr;
        l.initialised = false;
    }
    quietly(0, [] { return tavUnregisterClass(kWindowClass); });
    l.instance = nullptr;
    l.lock.reset();
    {
        std::lock_guard<std::mutex> guard(l.listMutex);
        l.devices.releaseClaims();
    }
}

} // namespace

extern "C"
{

    HIDPORT_API int32_t HID_Initialize(HidInstance instance) noexcept
    {
        // Whatever follows leaves nothing the exit would have to clean up
        // until a reader or the watch exists, which only comes after this.
        platform::runAtLibraryExit(&finaliseAtExit);
        Library& l = library();
        std::lock_guard<std::mutex> life(l.lifecycleMutex);
        platform::hid::Transport* transport = nullptr;
        try
        {
            transport = &platform::hid::systemTransport();
            if (transport->canClaim())
            {
                // Updaters are kept apart by their claims on the controllers
                // (DeviceList.h), which only a user who may update one can
                // hold. The named lock is then the user's own (NamedLock.h):
                // one initialised instance per user, which no other user can
                // take away; without a private place for it the claims
                // alone keep the controller to one updater.
                if (l.initialised)
                {
                    hidport::noteFailure("initialise", "already initialised in this process");
                    return 0;
                }
                auto lock = std::make_unique<platform::NamedLock>(kLockName);
                if (lock->tryAcquire())
                    l.lock = std::move(lock);
                else if (lock->heldByAnother())
                {
                    hidport::noteFailure("initialise", lock->error());
                    return 0;
                }
                else
                    hidport::noteFailure("initialise", lock->error());
            }
            else
            {
                auto lock = std::make_unique<platform::NamedLock>(kLockName);
                // Held by anyone, this process included: another
                // initialised instance exists. Without claims the lock is
                // all that keeps two updaters off one controller, so a lock
                // that cannot be had for any other reason refuses too; only
                // the reason differs, for whoever debugs it.
                if (!lock->tryAcquire())
                {
                    hidport::noteFailure("initialise",
                                         lock->heldByAnother()
                                             ? "the controller is in use by another updater (" +
                                                   lock->error() + ")"
                                             : lock->error());
                    return 0;
                }
                l.lock = std::move(lock);
            }
        }
        catch (const std::exception&)
        {
            return 0;
        }
        HID_SetCallback(0, 0, 0, 0);
        l.instance = instance;
        l.transport = transport;
        if (!l.initialised)
        {
            l.initialised = true;
            quietly(0, [] { return tavRegisterClass(kWindowClass, &windowProc); });
            {
                std::lock_guard<std::mutex> guard(l.listMutex);
                l.running = false;
                l.devices.refresh(transport, false);
            }
            // Hidden by nature: windows of the messaging stand-in are never shown.
            l.window = quietly<TavWindow>(
                0, [] { return tavCreateWindow(kWindowClass, kWindowTitle, nullptr); });
            // Not looked at: without a watch (no window, no thread for it)
            // the library works, only without device-change events.
            std::string reason;
            l.notification =
                platform::devnotify::registerDeviceNotification(l.window, *transport, &reason);
            if (l.notification == nullptr)
                hidport::noteFailure("device-change watch", reason);
            // Devices that came between the first refresh and the registration.
            bool inUse = false;
            {
                std::lock_guard<std::mutex> guard(l.listMutex);
                l.devices.refresh(transport, false);
                inUse = l.devices.sawControllerInUse();
            }
            // A controller that another updater holds is what the named
            // lock's "another initialised instance" meant: the host must
            // not go on beside it.
            if (inUse)
            {
                finaliseLocked(l);
                hidport::noteFailure("initialise", "the controller is in use by another updater");
                return 0;
            }
        }
        return 1;
    }

    HIDPORT_API void HID_Finalize(void) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> life(l.lifecycleMutex);
        finaliseLocked(l);
    }

    HIDPORT_API void HID_SetCallback(TavWindow window, uint32_t inputMessage,
                                     uint32_t arrivalMessage, uint32_t removalMessage) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> guard(l.callbackMutex);
        l.callback = Callback{window, inputMessage, arrivalMessage, removalMessage};
    }

    HIDPORT_API void HID_Start(void) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> life(l.lifecycleMutex);
        platform::hid::Transport* transport = l.transport;
        std::lock_guard<std::mutex> guard(l.listMutex);
        // A second start would rebuild the list under running readers.
        if (!l.initialised || transport == nullptr || l.running)
            return;
        l.devices.refresh(transport, false);
        l.previous = l.devices.types();
        l.devices.startReaders(*transport);
        l.running = true;
    }

    HIDPORT_API void HID_Stop(void) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> life(l.lifecycleMutex);
        stopLocked(l);
    }

    HIDPORT_API int32_t HID_EnumHIDno(int32_t* numbers) noexcept
    {
        if (numbers == nullptr)
            return 0;
        Library& l = library();
        std::lock_guard<std::mutex> guard(l.listMutex);
        l.devices.refresh(l.transport, l.running);
        int32_t count = 0;
        for (int i = 0; i < hidport::kMaxDevices; ++i)
            if (l.devices.type(i) != hidport::kNoDevice)
                numbers[count++] = i;
        return count;
    }

    HIDPORT_API int32_t HID_GetDeviceType(int32_t hidNo) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> guard(l.listMutex);
        return l.devices.type(hidNo);
    }

    HIDPORT_API int32_t HID_GetDeviceCount(void) noexcept
    {
        Library& l = library();
        std::lock_guard<std::mutex> guard(l.listMutex);
        l.devices.refresh(l.transport, l.running);
        int32_t count = 0;
        for (int i = 0; i < hidport::kMaxDevices; ++i)
            count += l.devices.type(i) != hidport::kNoDevice ? 1 : 0;
        return count;
    }

    HIDPORT_API void HID_Input(int32_t hidNo, uint8_t* buffer, int32_t* length) noexcept
    {
        if (length == nullptr)
            return;
        Library& l = library();
        std::lock_guard<std::mutex> guard(l.listMutex);
        *length = l.devices.copyInput(hidNo, buffer);
    }

    HIDPORT_API int32_t HID_Write(int32_t hidNo, const uint8_t* data, int32_t length) noexcept
    {
        Library& l = library();
        try
        {
            std::string path;
            platform::hid::Transport* transport = nullptr;
            {
                std::lock_guard<std::mutex> guard(l.listMutex);
                if (!l.devices.writeTarget(hidNo, path))
                    return 0;
                transport = l.transport;
            }
            // Without the lock: a write may wait on the device, and the list
            // may change meanwhile without harm, since the path is our own
            // copy.
            if (transport == nullptr)
                return 0;
            return DeviceList::writeReport(*transport, path, data, length) ? 1 : 0;
        }
        catch (const std::exception&)
        {
            return 0;
        }
    }

    HIDPORT_API int32_t HID_GetFirmwareVersion(int32_t deviceType, int32_t* versions,
                                               int32_t count) noexcept
    {
        try
        {
            // Creating the system transport is what adds an emulated bus's
            // devices to the device tree, so a host may ask before
            // HID_Initialize.
            platform::hid::systemTransport();
            return hidport::getFirmwareVersion(deviceType, versions, count,
                                               [](std::vector<platform::devtree::DeviceNode>& out)
                                               { return platform::devtree::walkDeviceTree(out); });
        }
        catch (const std::exception&)
        {
            // Nothing stored, as the result says.
            if (versions != nullptr && count > 0)
                std::fill(versions, versions + count, 0);
            return 0;
        }
    }

    HIDPORT_API int32_t HID_GetDriverVersion(int32_t deviceType, char* version) noexcept
    {
        if (version == nullptr)
            return 0;
        try
        {
            return hidport::getDriverVersion(
                deviceType, *reinterpret_cast<char(*)[HID_DRIVER_VERSION_SIZE]>(version));
        }
        catch (const std::exception&)
        {
            version[0] = '\0';
            return 0;
        }
    }

    HIDPORT_API int32_t HID_GetDirectSoundGUID(int32_t hidNo, HidGuid* primary,
                                               HidGuid* secondary) noexcept
    {
        platform::audio::Guid first;
        platform::audio::Guid second;
        int32_t repeated = 0;
        try
        {
            Library& l = library();
            std::lock_guard<std::mutex> guard(l.listMutex);
            repeated = hidport::getDirectSoundGuid(hidNo, primary ? &first : nullptr,
                                                   secondary ? &second : nullptr, &refreshForQuery);
        }
        catch (const std::exception&)
        {
            // As for a number outside the device list: zeroed, flag 0.
            first = platform::audio::Guid{};
            second = platform::audio::Guid{};
            repeated = 0;
        }
        toHidGuid(first, primary);
        toHidGuid(second, secondary);
        return repeated;
    }

    HIDPORT_API int32_t HID_GetHIDnoForASIO(int32_t deviceType, uint32_t asioNumber) noexcept
    {
        try
        {
            Library& l = library();
            std::lock_guard<std::mutex> guard(l.listMutex);
            return hidport::hidNoForAsio(deviceType, asioNumber, &refreshForQuery);
        }
        catch (const std::exception&)
        {
            return kNoHidNumber;
        }
    }

} // extern "C"
