#pragma once

// The device tree as the device library's firmware query walks it: every USB
// device node and every USB interface node of the system, each with its
// hardware IDs spelled as Windows spells them and whether it is present.
//
//   device node:     USB\VID_vvvv&PID_pppp&REV_rrrr, USB\VID_vvvv&PID_pppp
//   interface node:  USB\VID_vvvv&PID_pppp&REV_rrrr&MI_nn, USB\VID_vvvv&PID_pppp&MI_nn
//
// (upper-case hex; rrrr is bcdDevice, nn the interface number). On Linux the
// nodes come from udev (subsystem "usb"), and every node that sysfs shows is
// present: sysfs keeps nothing of a device that has gone. On Windows they come
// from SetupAPI (every node the USB bus driver ever made, present or not, read
// from its own hardware IDs), and a node is present when CfgMgr32 can read its
// status: the system keeps the nodes of devices unplugged long ago. Further
// sources can
// be plugged in (the emulated bus adds the devices it presents, so that the
// firmware query sees an emulated controller); such a source may also report
// nodes that are not present.
//
// Rendering IDs from numbers and reading them back are pure; the walk is a
// thin shell over the sources. Nothing here blocks beyond reading sysfs or
// the system's device database.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tav::platform::devtree
{

// One node as a source describes it, in numbers.
struct UsbNode
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0; // bcdDevice of the USB device (also on its interfaces)
    int interfaceNumber = -1;   // -1 for the device node, 0..255 for an interface node
    bool present = true;
    // Where the node comes from (a sysfs path, an emulated port), for
    // messages and debuggers only; not part of any ID.
    std::string location;
};

// One node of the walk.
struct DeviceNode
{
    // Most specific first; never empty for a rendered USB node.
    std::vector<std::string> hardwareIds;
    bool present = true;
    std::string location;
};

// The hardware IDs of a node, in the order above. Pure. An interface number
// outside 0..255 counts as a device node.
std::vector<std::string> hardwareIds(const UsbNode& node);

// hardwareIds() plus the present flag and location. Pure.
DeviceNode renderNode(const UsbNode& node);

// The numbers of the most specific ID of a node, as hardwareIds() spells it
// (hex digits in either case): the IDs, revision and, after "&MI_", the
// interface number; -1 when there is none. False, leaving `out` as it was,
// for anything else: other buses, root hubs, an ID without a revision, text
// after the revision or interface number. `present` and `location` are left
// at their defaults. Pure.
bool parseUsbHardwareId(const std::string& id, UsbNode& out);

// A source of nodes. Replaces `out` with its nodes, device nodes before their
// interfaces; returns false (and a reason in the optional error) when it
// cannot be asked. Called on the walking thread.
using NodeSource = std::function<bool(std::vector<UsbNode>& out, std::string* error)>;

// The system's own USB nodes: from udev in udev's order (by sysfs path, so a
// device comes before its interfaces); from SetupAPI in the order of its walk,
// present or not, with the device instance ID as the location.
bool systemUsbNodes(std::vector<UsbNode>& out, std::string* error = nullptr);

// Asks every source in order and renders their nodes into `out`, in that
// order. A source that fails adds nothing; the others still count. Returns
// false when any source failed, with the reasons joined in `error`. Does not
// touch the process-wide registry below.
bool collectNodes(const std::vector<NodeSource>& sources, std::vector<DeviceNode>& out,
                  std::string* error = nullptr);

// Process-wide registry of the extra sources. addNodeSource returns an id
// (> 0) for removeNodeSource. Once removeNodeSource has returned, the source
// is never called again, so whatever it refers to may be freed. Safe from
// any thread; a source must not add or remove sources itself (it runs under
// the registry's lock).
int addNodeSource(NodeSource source);
void removeNodeSource(int id);

// The walk the firmware query uses: systemUsbNodes first, then every
// registered source in the order it was added. Same results as collectNodes.
bool walkDeviceTree(std::vector<DeviceNode>& out, std::string* error = nullptr);

} // namespace tav::platform::devtree
