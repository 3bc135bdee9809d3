#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tav::platform
{

// The system's IPv4 address table: one row per unicast address of an
// interface that is up, as dotted decimal, in the system's order (as
// getifaddrs lists them on Linux, GetAdaptersAddresses on Windows). Returns
// false when the table cannot be read; an empty table is a success. Does
// not block beyond a few calls into the system.
bool readIpv4Addresses(std::vector<std::string>& dottedAddresses);

} // namespace tav::platform
