#include "platform/DeviceNotify.h"

#include "base/ErrorText.h"
#include "platform/common/DeviceNotifyWatch.h"

#include <exception>
#include <memory>

namespace tav::platform::devnotify
{

struct Registration
{
    std::unique_ptr<hid::HotplugWatch> watch;
};

DeviceNotifyHandle registerDeviceNotification(TavWindow window, hid::Transport& transport,
                                              std::string* error) noexcept
{
    if (window == 0)
    {
        setError(error, "no window");
        return nullptr;
    }
    try
    {
        auto registration = std::make_unique<Registration>();
        registration->watch = watchForWindow(window, transport, error);
        if (!registration->watch)
            return nullptr;
        return registration.release();
    }
    catch (const std::exception& e)
    {
        // A backend whose watch thread cannot be created says so by
        // std::system_error, one without memory by std::bad_alloc.
        setError(error, std::string("device-change watch: ") + e.what());
        return nullptr;
    }
}

bool unregisterDeviceNotification(DeviceNotifyHandle handle)
{
    if (handle == nullptr)
        return false;
    // The watch's destructor joins its thread after the last callback.
    delete handle;
    return true;
}

} // namespace tav::platform::devnotify
