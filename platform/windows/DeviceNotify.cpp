// The Windows implementation of DeviceNotify.h: for the system's HID
// transport the system delivers the changes itself
// (RegisterDeviceNotification on the window's system handle), and tavmsg's
// window procedure hands them on in this API's form. A transport the system
// knows nothing of (the emulated bus) is watched instead, as on Linux.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbt.h>

#include "platform/DeviceNotify.h"

#include "platform/common/DeviceNotifyWatch.h"

#include <cstring>
#include <exception>
#include <memory>

namespace tav::platform::devnotify
{

namespace
{

// The USB device interface class the library decodes arrivals of, and the
// HID interface class: the HID interface itself comes and goes after and
// before its USB device, and a removal of any class counts.
constexpr GUID kUsbDeviceClass = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID kHidClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

HDEVNOTIFY registerClass(HWND hwnd, const GUID& interfaceClass)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void setSystemError(std::string* error, const char* what)
{
    if (error != nullptr)
        *error = std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

} // namespace

struct Registration
{
    HDEVNOTIFY usbDevice = nullptr;
    HDEVNOTIFY hid = nullptr;
    // In place of the two above for a transport the system does not report.
    std::unique_ptr<hid::HotplugWatch> watch;

    ~Registration()
    {
        if (hid != nullptr)
            UnregisterDeviceNotification(hid);
        if (usbDevice != nullptr)
            UnregisterDeviceNotification(usbDevice);
    }
};

DeviceNotifyHandle registerDeviceNotification(TavWindow window, hid::Transport& transport,
                                              std::string* error) noexcept
{
    const HWND hwnd = static_cast<HWND>(tavSystemWindow(window));
    if (hwnd == nullptr)
    {
        if (error != nullptr)
            *error = window == 0 ? "no window" : "no such window";
        return nullptr;
    }
    std::unique_ptr<Registration> registration(new (std::nothrow) Registration);
    if (!registration)
    {
        if (error != nullptr)
            *error = "out of memory";
        return nullptr;
    }
    if (!transport.systemReportsChanges())
    {
        try
        {
            registration->watch = watchForWindow(window, transport, error);
        }
        catch (const std::exception& e)
        {
            if (error != nullptr)
                *error = std::string("device-change watch: ") + e.what();
            return nullptr;
        }
        return registration->watch ? registration.release() : nullptr;
    }
    registration->usbDevice = registerClass(hwnd, kUsbDeviceClass);
    if (registration->usbDevice == nullptr)
    {
        setSystemError(error, "cannot register for USB device changes");
        return nullptr;
    }
    registration->hid = registerClass(hwnd, kHidClass);
    if (registration->hid == nullptr)
    {
        setSystemError(error, "cannot register for HID interface changes");
        return nullptr;
    }
    return registration.release();
}

bool unregisterDeviceNotification(DeviceNotifyHandle handle)
{
    if (handle == nullptr)
        return false;
    delete handle;
    return true;
}

} // namespace tav::platform::devnotify
