// The device tree of DeviceTree.h: the rendering of hardware IDs, the walk
// over sources, and the udev source of the system's USB nodes.

#include "platform/DeviceTree.h"

#include "platform/ErrorText.h"
#include "platform/UdevSupport.h"

#include <libudev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

struct Registry
{
    std::mutex mutex;
    int nextId = 1;
    std::vector<std::pair<int, NodeSource>> sources; // in the order added
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

std::vector<std::string> hardwareIds(const UsbNode& node)
{
    char base[32];
    std::snprintf(base, sizeof base, "USB\\VID_%04X&PID_%04X", node.vendorId, node.productId);
    char revision[16];
    std::snprintf(revision, sizeof revision, "&REV_%04X", node.revision);
    if (node.interfaceNumber < 0 || node.interfaceNumber > 0xFF)
        return {std::string(base) + revision, base};
    char interface[8];
    std::snprintf(interface, sizeof interface, "&MI_%02X",
                  static_cast<unsigned>(node.interfaceNumber));
    return {std::string(base) + revision + interface, std::string(base) + interface};
}

DeviceNode renderNode(const UsbNode& node)
{
    return DeviceNode{hardwareIds(node), node.present, node.location};
}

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

bool collectNodes(const std::vector<NodeSource>& sources, std::vector<DeviceNode>& out,
                  std::string* error)
{
    out.clear();
    bool complete = true;
    std::string reasons;
    std::vector<UsbNode> nodes;
    for (const NodeSource& source : sources)
    {
        nodes.clear();
        std::string reason;
        if (!source || !source(nodes, &reason))
        {
            complete = false;
            reasons += (reasons.empty() ? "" : "; ") + (reason.empty() ? "no source" : reason);
            continue;
        }
        for (const UsbNode& node : nodes)
            out.push_back(renderNode(node));
    }
    if (!complete)
        setError(error, reasons);
    return complete;
}

int addNodeSource(NodeSource source)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int id = r.nextId++;
    r.sources.emplace_back(id, std::move(source));
    return id;
}

void removeNodeSource(int id)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.sources.begin(); it != r.sources.end(); ++it)
    {
        if (it->first == id)
        {
            r.sources.erase(it);
            return;
        }
    }
}

bool walkDeviceTree(std::vector<DeviceNode>& out, std::string* error)
{
    Registry& r = registry();
    // Held while the sources run, so that a source removed by another thread
    // is not called after removeNodeSource has returned.
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<NodeSource> sources;
    sources.reserve(r.sources.size() + 1);
    sources.emplace_back([](std::vector<UsbNode>& nodes, std::string* reason)
                         { return systemUsbNodes(nodes, reason); });
    for (const auto& entry : r.sources)
        sources.push_back(entry.second);
    return collectNodes(sources, out, error);
}

} // namespace tav::platform::devtree
