#include "net/ControllerLink.h"

#include "net/LcdUpdate.h"
#include "product/UsbIds.h"

#include <algorithm>
#include <cstring>

namespace tav::net
{

namespace
{
constexpr int kDeviceNetworkOctets = 3;
constexpr int kLinkLocalOctets = 2;
} // namespace

ControllerLinkSearch
searchControllerLink(const std::vector<tav::platform::controllernet::Controller>& controllers,
                     const std::string& deviceReference, const std::string& linkLocalReference,
                     bool linkLocalCounts)
{
    ControllerLinkSearch search;
    for (const auto& controller : controllers)
    {
        for (const auto& nic : controller.interfaces)
        {
            // Only an interface in this network namespace can be used; the
            // first one names the problem when none has an address.
            if (nic.index == 0)
                continue;
            if (search.outcome == ControllerLinkSearch::Outcome::notKnown)
            {
                search.outcome = ControllerLinkSearch::Outcome::noAddress;
                search.interfaceName = nic.name;
            }
            const int row =
                matchLocalInterface(nic.addresses, deviceReference, kDeviceNetworkOctets);
            if (row >= 0)
            {
                search.outcome = ControllerLinkSearch::Outcome::found;
                search.interfaceName = nic.name;
                search.localAddress = nic.addresses[static_cast<std::size_t>(row)];
                search.onDeviceNetwork = true;
                return search;
            }
        }
    }
    if (!linkLocalCounts)
        return search;
    for (const auto& controller : controllers)
        for (const auto& nic : controller.interfaces)
        {
            if (nic.index == 0)
                continue;
            const int row =
                matchLocalInterface(nic.addresses, linkLocalReference, kLinkLocalOctets);
            if (row >= 0)
            {
                search.outcome = ControllerLinkSearch::Outcome::found;
                search.interfaceName = nic.name;
                search.localAddress = nic.addresses[static_cast<std::size_t>(row)];
                search.onDeviceNetwork = false;
                return search;
            }
        }
    return search;
}

ControllerLinkSearch findControllerLink(const std::string& deviceReference,
                                        const std::string& linkLocalReference, bool linkLocalCounts)
{
    std::vector<tav::platform::controllernet::Controller> controllers;
    if (!tav::platform::controllernet::findControllers(tav::usb::kVendorId,
                                                       tav::usb::kTargetProductId, controllers))
        return {};
    return searchControllerLink(controllers, deviceReference, linkLocalReference, linkLocalCounts);
}

bool mayBindToInterface(const std::string& interfaceName)
{
    namespace sockets = tav::platform::sockets;
    const sockets::SocketHandle probe = sockets::openTcpSocket();
    if (probe == sockets::kNoSocket)
        return false;
    const bool bound = sockets::bindToDevice(probe, interfaceName.c_str());
    sockets::closeSocket(probe, sockets::Shutdown::both);
    return bound;
}

LocalLink localLinkOf(const ControllerLinkSearch& search)
{
    LocalLink link;
    if (search.outcome != ControllerLinkSearch::Outcome::found)
        return link;
    const std::size_t n = std::min(search.interfaceName.size(), sizeof link.interfaceName - 1);
    std::memcpy(link.interfaceName, search.interfaceName.data(), n);
    link.interfaceName[n] = '\0';
    link.address = ipv4Address(search.localAddress.c_str());
    if (link.address == kNoIpv4Address)
        link.address = 0;
    return link;
}

} // namespace tav::net
