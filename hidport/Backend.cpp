#include "hidport/Backend.h"

#include "hidbus/Transport.h"
#include "platform/DeviceTree.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace tav::platform::hid
{

namespace
{

// The devices of an emulated bus as USB nodes of the device tree: per port a
// device node, then its interface nodes, so that the firmware query sees an
// emulated controller's revision as it sees a real one's. The bus keeps no
// trace of a device that has gone, so every node is present.
bool emulatedBusNodes(Transport& bus, std::vector<devtree::UsbNode>& out, std::string* error)
{
    out.clear();
    std::vector<InterfaceInfo> interfaces;
    if (!bus.enumerate(interfaces, error))
        return false;
    std::string lastPort;
    // enumerate() sorts by path, and a path starts with its port, so the
    // interfaces of one device are neighbours.
    for (const InterfaceInfo& i : interfaces)
    {
        const std::string port = i.path.substr(0, i.path.find('/'));
        if (out.empty() || port != lastPort)
        {
            out.push_back({i.vendorId, i.productId, i.revision, -1, true, port});
            lastPort = port;
        }
        if (i.interfaceNumber >= 0)
            out.push_back({i.vendorId, i.productId, i.revision, i.interfaceNumber, true, i.path});
    }
    return true;
}

} // namespace

Transport& systemTransport()
{
    // A function-local static: created once, thread-safe, and destroyed only
    // at exit, after every user of the transport has gone.
    static const std::unique_ptr<Transport> transport = []() -> std::unique_ptr<Transport>
    {
        if (emulatedBusChosen())
        {
            const char* bus = std::getenv("TAV_HID_BUS");
            // A transport of its own, shared with the source alone, so that
            // the tree can still be walked while this one is being destroyed.
            std::shared_ptr<Transport> nodes = makeEmulatedBusTransport(bus);
            std::unique_ptr<Transport> emulated = makeEmulatedBusTransport(bus);
            // Last: should anything before it throw, the next use tries again,
            // and the bus must not become a node source twice.
            devtree::addNodeSource([nodes](std::vector<devtree::UsbNode>& out, std::string* error)
                                   { return emulatedBusNodes(*nodes, out, error); });
            return emulated;
        }
        return makeNativeTransport();
    }();
    return *transport;
}

} // namespace tav::platform::hid
