// The address table on Windows: the IP Helper's GetAdaptersAddresses for
// IPv4, unicast addresses of the adapters that are up, in the order the
// system lists its adapters. The table's size is only known by asking, and
// it may grow between the question and the read (an adapter arriving), so
// the read is retried a few times with the size the system asked for.

#include "platform/IpTable.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
// Winsock 2 before windows.h (which would bring the old winsock.h), and
// iphlpapi.h after both.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstddef>

namespace tav::platform
{
namespace
{

// Room for a handful of adapters; the system says when it needs more.
constexpr ULONG kFirstBufferBytes = 16 * 1024;
constexpr int kReadAttempts = 4;
constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                         GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;

std::string dotted(const sockaddr_in& address)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

// The adapters' list in `buffer`; false when it cannot be read.
bool readAdapters(std::vector<unsigned char>& buffer)
{
    ULONG size = kFirstBufferBytes;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt)
    {
        buffer.resize(size);
        const ULONG rc =
            ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc == ERROR_SUCCESS)
            return true;
        // No adapter with an IPv4 address at all: an empty table.
        if (rc == ERROR_NO_DATA)
        {
            buffer.clear();
            return true;
        }
        if (rc != ERROR_BUFFER_OVERFLOW)
            return false;
    }
    return false;
}

} // namespace

bool readIpv4Addresses(std::vector<std::string>& dottedAddresses)
{
    dottedAddresses.clear();
    std::vector<unsigned char> buffer;
    if (!readAdapters(buffer))
        return false;
    if (buffer.empty())
        return true;
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next)
    {
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next)
        {
            const SOCKET_ADDRESS& address = unicast->Address;
            if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET ||
                address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)))
                continue;
            dottedAddresses.push_back(
                dotted(*reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)));
        }
    }
    return true;
}

} // namespace tav::platform
