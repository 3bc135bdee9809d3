// The Linux source of the system's USB nodes (DeviceTree.h): udev's
// subsystem "usb", device nodes and interface nodes. Everything sysfs shows is
// present: it keeps nothing of a device that has gone.

#include "platform/DeviceTree.h"

#include "base/ErrorText.h"
#include "platform/linux/UdevSupport.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tav::platform::devtree
{

namespace
{

using namespace tav::platform::udevsupport;

// The IDs of a USB device node; false for one that lacks them (a device that
// is leaving while we look).
bool deviceIds(udev_device* usbDevice, UsbNode& node)
{
    unsigned long vendor = 0;
    unsigned long product = 0;
    unsigned long revision = 0;
    if (!hexAttribute(usbDevice, "idVendor", 0xFFFF, vendor) ||
        !hexAttribute(usbDevice, "idProduct", 0xFFFF, product) ||
        !hexAttribute(usbDevice, "bcdDevice", 0xFFFF, revision))
        return false;
    node.vendorId = static_cast<std::uint16_t>(vendor);
    node.productId = static_cast<std::uint16_t>(product);
    node.revision = static_cast<std::uint16_t>(revision);
    return true;
}

} // namespace

bool systemUsbNodes(std::vector<UsbNode>& out, std::string* error)
{
    out.clear();
    UdevPtr context(udev_new());
    if (!context)
    {
        setError(error, errnoText("udev_new"));
        return false;
    }
    EnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate)
    {
        setError(error, errnoText("udev_enumerate_new"));
        return false;
    }
    int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
    if (rc >= 0)
        rc = udev_enumerate_scan_devices(enumerate.get());
    if (rc < 0)
    {
        setError(error, errnoText("udev enumeration of usb", -rc));
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        DevicePtr device(syspath ? udev_device_new_from_syspath(context.get(), syspath) : nullptr);
        if (!device)
            continue;
        const char* type = udev_device_get_devtype(device.get());
        UsbNode node;
        node.location = syspath;
        if (type && std::strcmp(type, "usb_device") == 0)
        {
            if (deviceIds(device.get(), node))
                out.push_back(std::move(node));
        }
        else if (type && std::strcmp(type, "usb_interface") == 0)
        {
            // The parent belongs to `device` and is freed with it.
            udev_device* parent =
                udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
            unsigned long number = 0;
            if (parent && deviceIds(parent, node) &&
                hexAttribute(device.get(), "bInterfaceNumber", 0xFF, number))
            {
                node.interfaceNumber = static_cast<int>(number);
                out.push_back(std::move(node));
            }
        }
    }
    return true;
}

} // namespace tav::platform::devtree
