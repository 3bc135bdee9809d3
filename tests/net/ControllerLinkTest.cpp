// Which interface leads to the controller: the controller's own network
// interfaces as sysfs lists them (platform/ControllerNetwork.h), searched for
// an address on the device network first, then on the link-local one.

#include "net/ControllerLink.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using tav::net::ControllerLinkSearch;
using tav::platform::controllernet::Controller;
using tav::platform::controllernet::NetworkInterface;
using Outcome = ControllerLinkSearch::Outcome;

NetworkInterface nic(const char* name, unsigned index, std::vector<std::string> addresses)
{
    NetworkInterface n;
    n.name = name;
    n.index = index;
    n.addresses = std::move(addresses);
    n.up = true;
    return n;
}

Controller controllerWith(std::vector<NetworkInterface> interfaces)
{
    Controller c;
    c.hidNode = "/dev/hidraw0";
    c.usbDevice = "/sys/devices/pci0000:00/usb1/1-1";
    c.interfaces = std::move(interfaces);
    return c;
}

TEST(ControllerLinkSearch, TheControllersOwnInterfaceOrNone)
{
    struct Case
    {
        const char* what;
        std::vector<Controller> controllers;
        bool linkLocalCounts;
        Outcome outcome;
        const char* interfaceName;
        const char* localAddress;
        bool onDeviceNetwork;
    };
    const Case cases[] = {
        {"no controller on USB: the address table's rule",
         {},
         true,
         Outcome::notKnown,
         "",
         "",
         false},
        {"a controller without a network interface",
         {controllerWith({})},
         true,
         Outcome::notKnown,
         "",
         "",
         false},
        {"its interface in another network namespace",
         {controllerWith({nic("tavmol0", 0, {"192.168.77.2"})})},
         true,
         Outcome::notKnown,
         "",
         "",
         false},
        {"its interface on the device network",
         {controllerWith({nic("tavmol0", 7, {"10.1.1.1", "192.168.77.2"})})},
         true,
         Outcome::found,
         "tavmol0",
         "192.168.77.2",
         true},
        {"its interface without an address",
         {controllerWith({nic("tavmol0", 7, {})})},
         true,
         Outcome::noAddress,
         "tavmol0",
         "",
         false},
        {"its interface on another network only",
         {controllerWith({nic("tavmol0", 7, {"192.168.78.2"})})},
         true,
         Outcome::noAddress,
         "tavmol0",
         "",
         false},
        {"link-local where it counts",
         {controllerWith({nic("tavmol0", 7, {"169.254.10.20"})})},
         true,
         Outcome::found,
         "tavmol0",
         "169.254.10.20",
         false},
        {"link-local where it does not count (the transfer's wait)",
         {controllerWith({nic("tavmol0", 7, {"169.254.10.20"})})},
         false,
         Outcome::noAddress,
         "tavmol0",
         "",
         false},
        {"the device network wins over an earlier link-local interface",
         {controllerWith({nic("usb0", 6, {"169.254.10.20"}), nic("tavmol0", 7, {"192.168.77.2"})})},
         true,
         Outcome::found,
         "tavmol0",
         "192.168.77.2",
         true},
    };
    for (const auto& c : cases)
    {
        const ControllerLinkSearch s = tav::net::searchControllerLink(
            c.controllers, "192.168.77.1", "169.254.0.0", c.linkLocalCounts);
        EXPECT_EQ(s.outcome, c.outcome) << c.what;
        EXPECT_EQ(s.interfaceName, c.interfaceName) << c.what;
        EXPECT_EQ(s.localAddress, c.localAddress) << c.what;
        EXPECT_EQ(s.onDeviceNetwork, c.onDeviceNetwork) << c.what;
    }
}

TEST(ControllerLinkSearch, TheToolkitsLinkCarriesNameAndAddress)
{
    ControllerLinkSearch s;
    EXPECT_EQ(tav::net::localLinkOf(s).interfaceName[0], '\0');
    EXPECT_EQ(tav::net::localLinkOf(s).address, 0u);
    s.outcome = Outcome::found;
    s.interfaceName = "tavmol0";
    s.localAddress = "192.168.77.2";
    const tav::net::LocalLink link = tav::net::localLinkOf(s);
    EXPECT_STREQ(link.interfaceName, "tavmol0");
    EXPECT_EQ(link.address, tav::net::ipv4Address("192.168.77.2"));
}

} // namespace
