// The controller's network interface on Linux, found as sysfs-rules(7) asks:
// from a hidraw class device up to its parent of subsystem "usb" and devtype
// "usb_device" (the one with idVendor and idProduct), and from every net
// class device up the same way, so that an interface counts only when it
// hangs below the very USB device that carries the controller's HID
// interface. Names are taken from sysfs; the kernel may rename an interface
// (the package's .link does, to tavmol0), so nothing here assumes a name.
//
// The route of `ip route get` is asked from the kernel over rtnetlink
// (rtnetlink(7): RTM_GETROUTE with RTA_DST answers one RTM_NEWROUTE whose
// RTA_OIF is the outgoing interface). No privilege is needed for either.

#include "platform/ControllerNetwork.h"

#include "platform/linux/UniqueFd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tav::platform::controllernet
{
namespace
{

struct UdevDelete
{
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using Udev = std::unique_ptr<udev, UdevDelete>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevDelete>;
using UdevDevice = std::unique_ptr<udev_device, UdevDelete>;

// How long the kernel gets to answer a route question; it answers at once.
constexpr int kNetlinkWaitMs = 1000;

bool hexAttribute(udev_device* device, const char* name, std::uint16_t& value)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (text == nullptr)
        return false;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 16);
    if (end == text || parsed > 0xFFFF)
        return false;
    value = static_cast<std::uint16_t>(parsed);
    return true;
}

// The USB device above `device`, borrowed from it (not to be unref'd).
udev_device* usbDeviceOf(udev_device* device)
{
    return udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
}

// The syspaths of the class devices of `subsystem`, in the system's order.
std::vector<std::string> classDevices(udev* u, const char* subsystem)
{
    std::vector<std::string> paths;
    UdevEnumerate enumerate(udev_enumerate_new(u));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), subsystem) < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return paths;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate.get()); entry != nullptr;
         entry = udev_list_entry_get_next(entry))
        paths.emplace_back(udev_list_entry_get_name(entry));
    return paths;
}

void readAddresses(std::vector<NetworkInterface>& interfaces)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_name == nullptr)
            continue;
        for (NetworkInterface& wanted : interfaces)
        {
            if (wanted.name != entry->ifa_name)
                continue;
            wanted.up = wanted.up || (entry->ifa_flags & IFF_UP) != 0;
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
                wanted.addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
}

} // namespace

bool findControllers(std::uint16_t vendorId, std::uint16_t productId,
                     std::vector<Controller>& found)
{
    found.clear();
    Udev u(udev_new());
    if (!u)
        return false;
    for (const std::string& path : classDevices(u.get(), "hidraw"))
    {
        UdevDevice hidraw(udev_device_new_from_syspath(u.get(), path.c_str()));
        udev_device* usb = hidraw ? usbDeviceOf(hidraw.get()) : nullptr;
        std::uint16_t vid = 0, pid = 0;
        if (usb == nullptr || !hexAttribute(usb, "idVendor", vid) ||
            !hexAttribute(usb, "idProduct", pid) || vid != vendorId || pid != productId)
            continue;
        const std::string usbPath = udev_device_get_syspath(usb);
        bool known = false;
        for (const Controller& c : found)
            known = known || c.usbDevice == usbPath;
        if (known) // a second HID interface of the same device
            continue;
        Controller controller;
        controller.usbDevice = usbPath;
        const char* node = udev_device_get_devnode(hidraw.get());
        controller.hidNode =
            node != nullptr ? node : "/dev/" + std::string(udev_device_get_sysname(hidraw.get()));
        found.push_back(std::move(controller));
    }
    if (found.empty())
        return true;
    for (const std::string& path : classDevices(u.get(), "net"))
    {
        UdevDevice net(udev_device_new_from_syspath(u.get(), path.c_str()));
        udev_device* usb = net ? usbDeviceOf(net.get()) : nullptr;
        if (usb == nullptr)
            continue;
        for (Controller& controller : found)
        {
            if (controller.usbDevice != udev_device_get_syspath(usb))
                continue;
            NetworkInterface nic;
            nic.name = udev_device_get_sysname(net.get());
            nic.index = ::if_nametoindex(nic.name.c_str());
            controller.interfaces.push_back(std::move(nic));
        }
    }
    for (Controller& controller : found)
        readAddresses(controller.interfaces);
    return true;
}

bool routeInterface(std::uint32_t address, std::string& interfaceName)
{
    interfaceName.clear();
    tav::platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return false;
    struct
    {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(sizeof(std::uint32_t))];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) + RTA_SPACE(sizeof(std::uint32_t)));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    auto* destination = reinterpret_cast<rtattr*>(request.attributes);
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
    std::memcpy(RTA_DATA(destination), &address, sizeof address);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = 0;
    do
        ready = ::poll(&p, 1, kNetlinkWaitMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    if (n <= 0)
        return false;
    auto length = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length))
    {
        // NLMSG_ERROR: no route (ENETUNREACH) or the question refused.
        if (h->nlmsg_type != RTM_NEWROUTE)
            return false;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
        int attributeBytes = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, attributeBytes); a = RTA_NEXT(a, attributeBytes))
        {
            if (a->rta_type != RTA_OIF || RTA_PAYLOAD(a) < sizeof(int))
                continue;
            int index = 0;
            std::memcpy(&index, RTA_DATA(a), sizeof index);
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
                return false;
            interfaceName = name;
            return true;
        }
        return false;
    }
    return false;
}

} // namespace tav::platform::controllernet
