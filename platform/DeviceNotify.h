#pragma once

// Device-change notifications for a registered window: the stand-in for
// registering a window for USB device-interface events. A registration
// watches the HID transport's hot-plug source and turns every interface that
// comes or goes into a posted TAV_WM_DEVICECHANGE message for the window:
//
//   interface added    wParam TAV_DBT_DEVICEARRIVAL
//   interface removed  wParam TAV_DBT_REMOVECOMPLETE
//
// with lParam pointing to a TavDevBroadcastInterface of device type
// TAV_DBT_DEVTYP_DEVICEINTERFACE, the USB device interface class GUID and the
// interface path as its name (cut to TAV_DEVICE_PATH_MAX - 1 bytes). Because
// the messages are posted, the window's procedure sees them on the window's
// own thread, in the order the transport reported the changes, whenever that
// thread pumps its queue. Interfaces present when the registration starts
// are not reported.
//
// Threads: the transport's watch thread posts; it never calls the window
// procedure and takes no lock of the caller's. A post that fails, however it
// fails, loses that one event.
//
// On Windows, for the system's own HID transport, the system itself reports
// the changes to the window (RegisterDeviceNotification for the USB device
// interface class and the HID interface class); the transport's watch is not
// used, the window must exist (registering fails for a missing one), and the
// header the procedure gets carries the class of the interface that changed
// (a USB device or a HID interface) and the system's interface path. Those
// messages are sent by the system, not posted: the procedure runs on the
// window's thread while that thread takes its messages. A transport the
// system does not report (hid::Transport::systemReportsChanges(), false for
// the emulated bus) is watched and posted for as above.

#include "platform/HidTransport.h"
#include "platform/Messaging.h"

#include <string>

namespace tav::platform::devnotify
{

struct Registration;

// Opaque; nullptr is never a registration.
using DeviceNotifyHandle = Registration*;

// Starts delivering device changes of `transport` to `window`. Returns the
// registration, or nullptr (with the reason in the optional error) when the
// window is 0 or the transport cannot watch, its watch thread cannot be
// created or memory runs out: nothing is thrown. The window is not checked for
// existence: posts to a window that has gone simply fail, as they would for
// any poster. The transport must outlive the registration only while
// starting it; the running watch does not refer to it. Does not block
// beyond starting the watch thread.
DeviceNotifyHandle registerDeviceNotification(TavWindow window, hid::Transport& transport,
                                              std::string* error = nullptr) noexcept;

// Stops the watch and frees the registration. Blocks until the watch thread
// has ended, so after it returns nothing more is posted for this
// registration (messages already posted stay queued). Returns true, or false
// for nullptr. Must not be called from a device-change message's own
// delivery on the watch thread (it is not: delivery runs on the window's
// thread).
bool unregisterDeviceNotification(DeviceNotifyHandle handle);

} // namespace tav::platform::devnotify
