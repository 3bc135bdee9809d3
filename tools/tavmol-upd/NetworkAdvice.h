#pragma once

// What tavmol-upd tells a user about the network side: the cause in one
// line, then what to do about it. Pure: the caller prints the lines.

#include <string>
#include <vector>

namespace tav::upd
{

// The controller's interface `name` is there but has no IPv4 address.
std::vector<std::string> adviceNoAddress(const std::string& name);

// Connections cannot be held to `name`, and the route to `deviceAddress`
// goes through `routeName` (empty: no route at all).
std::vector<std::string> adviceRouteElsewhere(const std::string& name, const std::string& routeName,
                                              const std::string& deviceAddress);

// The controller took the requests but no report came in on `port`;
// `name` is the controller's interface when known (empty: not known).
std::vector<std::string> adviceReportsBlocked(int port, const std::string& name,
                                              const std::string& deviceAddress);

} // namespace tav::upd
