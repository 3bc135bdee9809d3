#pragma once

// The controller's own USB network interface: which network interface of
// this PC belongs to the same USB device as the controller's HID interface,
// its IPv4 addresses, and which interface the system's routing picks for an
// address. Linux reads sysfs through libudev (platform/linux/
// ControllerNetwork.cpp); Windows answers "not known"
// (platform/windows/ControllerNetwork.cpp), and callers keep their own rule
// for finding the controller's network there.
//
// Every call reads the system's state at the time of the call, allocates
// nothing for the caller and keeps no descriptor open; none waits on another
// process beyond a kernel netlink answer. Safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace tav::platform::controllernet
{

// One network interface of the controller's USB device.
struct NetworkInterface
{
    std::string name;                   // the kernel's name, e.g. "tavmol0"
    unsigned index = 0;                 // 0: not in this process's network namespace
    std::vector<std::string> addresses; // its IPv4 addresses, dotted, in kernel order
    bool up = false;                    // administratively up (IFF_UP)
};

// One plugged USB device with the wanted IDs and a HID interface.
struct Controller
{
    std::string hidNode;   // its first hidraw node, "/dev/hidraw3"
    std::string usbDevice; // the USB device's sysfs path
    // The network interfaces of that USB device (any of its USB interfaces);
    // empty when it presents none.
    std::vector<NetworkInterface> interfaces;
};

// Every USB device with `vendorId`:`productId` that has a hidraw node, in
// the system's order (sysfs-rules(7): the hidraw node's device, up to the
// parent of devtype usb_device with idVendor/idProduct, and the net class
// devices below that parent). False when the system cannot be asked (and on
// systems without the service); an empty list is a success.
bool findControllers(std::uint16_t vendorId, std::uint16_t productId,
                     std::vector<Controller>& found);

// The interface the system's routing table picks for a connection to
// `address` (IPv4, network byte order), as `ip route get` shows it; false
// when there is no route or it cannot be asked.
bool routeInterface(std::uint32_t address, std::string& interfaceName);

} // namespace tav::platform::controllernet
