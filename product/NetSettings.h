#pragma once

// The controller's network side as the program knows it: fixed settings of
// the product, from the build's product facts (product/facts.env).

#include "product/ProductFacts.h"

namespace tav::net
{

// Where the controller accepts connections; its first three octets name the
// device network, on which the PC gets an address of its own.
inline constexpr char kDeviceAddress[] = TAV_NET_DEVICE_ADDRESS;
// Only its first two octets count: a PC interface in the link-local network
// also lets an update start.
inline constexpr char kLinkLocalReference[] = TAV_NET_LINK_LOCAL_REFERENCE;

// The controller's ports. The PC's own port of kPollPort's number receives
// the reports.
inline constexpr char kImagePort[] = TAV_NET_IMAGE_PORT;     // the display unit's image
inline constexpr char kAddressPort[] = TAV_NET_ADDRESS_PORT; // the PC's address
inline constexpr char kPollPort[] = TAV_NET_POLL_PORT;       // "request"

// The name the package's systemd .link gives the controller's USB network
// interface, and the NetworkManager profile that gives it its address: what
// a user is told to look for and to bring up.
inline constexpr char kInterfaceName[] = TAV_NET_INTERFACE_NAME;
inline constexpr char kProfileName[] = TAV_NET_PROFILE_NAME;
// The kernel's limit for an interface name (IFNAMSIZ less its terminator).
static_assert(sizeof kInterfaceName > 1 && sizeof kInterfaceName <= 16,
              "an interface name is 1 to 15 characters");

} // namespace tav::net
