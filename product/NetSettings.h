#pragma once

// The controller's network side as the program knows it: fixed settings of
// the product, kept in one place.
namespace tav::net
{

// Where the controller accepts connections; its first three octets name the
// device network, on which the PC gets an address of its own.
inline constexpr char kDeviceAddress[] = "192.168.77.1";
// Only its first two octets count: a PC interface in the link-local network
// also lets an update start.
inline constexpr char kLinkLocalReference[] = "169.254.0.0";

inline constexpr char kImagePort[] = "10000";   // receives the display unit's image
inline constexpr char kAddressPort[] = "10001"; // receives the PC's address
inline constexpr char kPollPort[] = "10002";    // receives "request"; the PC's own port
                                                // 10002 receives the reports

} // namespace tav::net
