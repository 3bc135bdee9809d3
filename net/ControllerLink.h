#pragma once

// Which interface of this PC leads to the controller, and from which of its
// addresses: the controller's own USB network interface where the system can
// name it (platform/ControllerNetwork.h), else the first address of any
// interface on the device network or the link-local network, as the address
// table lists them.

#include "net/NetToolkit.h"
#include "platform/ControllerNetwork.h"

#include <string>
#include <vector>

namespace tav::net
{

struct ControllerLinkSearch
{
    enum class Outcome
    {
        // No interface of the controller is known here (no controller on
        // hidraw, one without a network interface, the emulated HID bus, a
        // system that cannot tell): the address table's rule applies.
        notKnown,
        // The controller's interface has an address on the wanted network.
        found,
        // The controller's interface is there but has no such address.
        noAddress,
    };
    Outcome outcome = Outcome::notKnown;
    std::string interfaceName;    // set unless notKnown
    std::string localAddress;     // set when found
    bool onDeviceNetwork = false; // found on the device network, not the link-local one
};

// Looks at the controllers' network interfaces in `controllers`: the first
// interface with an address whose first 3 octets are `deviceReference`'s
// wins, else (when `linkLocalCounts`) one whose first 2 octets are
// `linkLocalReference`'s. Pure.
ControllerLinkSearch
searchControllerLink(const std::vector<tav::platform::controllernet::Controller>& controllers,
                     const std::string& deviceReference, const std::string& linkLocalReference,
                     bool linkLocalCounts);

// The same for the controllers plugged now (the product's USB IDs).
ControllerLinkSearch findControllerLink(const std::string& deviceReference,
                                        const std::string& linkLocalReference,
                                        bool linkLocalCounts);

// Whether this process may tie a socket to `interfaceName` (SO_BINDTODEVICE),
// tried on a socket of its own.
bool mayBindToInterface(const std::string& interfaceName);

// The link for the toolkit's connections through a found interface.
LocalLink localLinkOf(const ControllerLinkSearch& search);

} // namespace tav::net
