#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tav::platform
{

// The system's IPv4 address table: one row per address of an interface that
// is up, in the kernel's order (as getifaddrs lists them). Returns false when
// the table cannot be read; an empty table is a success. Does not block
// beyond one call into the kernel.
bool readIpv4Addresses(std::vector<std::string>& dottedAddresses);

} // namespace tav::platform
