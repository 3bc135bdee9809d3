#include "platform/common/DeviceNotifyWatch.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tav::platform::devnotify
{
namespace
{

void post(TavWindow window, hid::HotplugEvent event, const std::string& path)
{
    TavDevBroadcastInterface header{};
    header.size = sizeof header;
    header.deviceType = TAV_DBT_DEVTYP_DEVICEINTERFACE;
    const std::uint8_t usbDevice[16] = TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT;
    std::memcpy(header.classGuid, usbDevice, sizeof header.classGuid);
    const std::size_t n = std::min(path.size(), sizeof header.name - 1);
    std::memcpy(header.name, path.data(), n);
    header.name[n] = '\0';
    const std::uint32_t what =
        event == hid::HotplugEvent::added ? TAV_DBT_DEVICEARRIVAL : TAV_DBT_REMOVECOMPLETE;
    // A window that has gone, a full queue or a queue that cannot grow loses
    // the event, as a posted notification is lost on the system too; nothing
    // to do about it here, and an exception would end the watch's thread and
    // with it the process.
    try
    {
        tavPostDeviceChange(window, what, &header);
    }
    catch (const std::exception&)
    {
    }
}

} // namespace

std::unique_ptr<hid::HotplugWatch> watchForWindow(TavWindow window, hid::Transport& transport,
                                                  std::string* error)
{
    return transport.watch([window](hid::HotplugEvent event, const std::string& path)
                           { post(window, event, path); },
                           error);
}

} // namespace tav::platform::devnotify
