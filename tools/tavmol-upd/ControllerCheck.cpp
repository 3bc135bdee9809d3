#include "tools/tavmol-upd/ControllerCheck.h"

#include "net/LcdUpdate.h"
#include "product/NetSettings.h"
#include "product/UsbIds.h"
#include "tools/tavmol-upd/NetworkAdvice.h"
#include "tools/tavmol-upd/Tool.h"
#include "updater/UpdateFiles.h"

#include <cstdio>

namespace tav::upd
{

namespace
{
using Status = CheckLine::Status;
using NetworkManager = ControllerFacts::NetworkManager;
using tav::platform::controllernet::NetworkInterface;

constexpr int kDeviceNetworkOctets = 3;
constexpr int kLinkLocalOctets = 2;

CheckLine line(Status status, const char* item, std::string text, bool blocks = false)
{
    return CheckLine{status, item, std::move(text), blocks};
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string all;
    for (const std::string& part : parts)
        all += (all.empty() ? "" : "; ") + part;
    return all;
}

std::string version(int v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", v / 100, v % 100);
    return text;
}

std::string usbIds()
{
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%04x", tav::usb::kVendorId, tav::usb::kTargetProductId);
    return text;
}

// The controller's interface to judge: the first in this network namespace.
const NetworkInterface* usableInterface(const ControllerFacts& facts)
{
    for (const NetworkInterface& nic : facts.interfaces)
        if (nic.index != 0)
            return &nic;
    return nullptr;
}

void judgeHid(const ControllerFacts& facts, std::vector<CheckLine>& lines)
{
    if (!facts.usbKnown)
        lines.push_back(line(Status::problem, "hid-node",
                             "this system cannot say which USB devices are plugged in", true));
    else if (facts.hidNode.empty())
        lines.push_back(line(Status::problem, "hid-node",
                             "no " + std::string(tav::kModelName) + " (USB " + usbIds() +
                                 ") with a HID interface is plugged in; connect it in update mode "
                                 "(hold SHIFT and SYNC while plugging it in)",
                             true));
    else if (facts.nodeOpens)
        lines.push_back(line(Status::ok, "hid-node",
                             facts.hidNode + ": this user can open it for reading and writing"));
    else if (!facts.nodeAdvice.empty())
        lines.push_back(line(Status::problem, "hid-node", facts.nodeAdvice, true));
    else
        lines.push_back(line(
            Status::problem, "hid-node",
            facts.hidNode + ": this user cannot open it for reading and writing (" +
                facts.nodeRefusal +
                "); install the package's udev rule and plug the controller in again, or update "
                "from the active local session",
            true));

    switch (facts.hid)
    {
    case ControllerFacts::Hid::answered:
        lines.push_back(line(Status::ok, "firmware", version(facts.firmwareVersion)));
        break;
    case ControllerFacts::Hid::inUse:
        lines.push_back(line(Status::problem, "firmware",
                             "the controller is in use by another updater; let that update end or "
                             "close it",
                             true));
        break;
    case ControllerFacts::Hid::absent:
        lines.push_back(line(Status::problem, "firmware",
                             "the device library found no controller in update mode to ask", true));
        break;
    }
}

} // namespace

std::vector<CheckLine> judgeController(const ControllerFacts& facts)
{
    std::vector<CheckLine> lines;
    judgeHid(facts, lines);

    const NetworkInterface* nic = usableInterface(facts);
    if (nic == nullptr)
    {
        lines.push_back(line(
            Status::problem, "interface",
            facts.interfaces.empty()
                ? "the controller presents no network interface on its USB connection; plug it "
                  "in again in update mode (its network side comes with it)"
                : "the controller's network interface " + facts.interfaces.front().name +
                      " is not in this network namespace",
            !facts.hidNode.empty()));
        lines.push_back(line(Status::skip, "address", "no interface to look at"));
        lines.push_back(line(Status::skip, "networkmanager", "no interface to look at"));
        lines.push_back(line(Status::skip, "route", "no interface to look at"));
        return lines;
    }

    std::string interfaceText = nic->name;
    if (nic->name != tav::net::kInterfaceName)
        interfaceText +=
            " (the package's .link would name it " + std::string(tav::net::kInterfaceName) + ")";
    if (!nic->up)
        lines.push_back(line(Status::problem, "interface",
                             interfaceText + " is down; bring it up: nmcli connection up \"" +
                                 std::string(tav::net::kProfileName) + "\"",
                             true));
    else
        lines.push_back(line(Status::ok, "interface", interfaceText));

    const int deviceRow =
        tav::net::matchLocalInterface(nic->addresses, facts.deviceAddress, kDeviceNetworkOctets);
    const int linkLocalRow =
        tav::net::matchLocalInterface(nic->addresses, facts.linkLocalReference, kLinkLocalOctets);
    if (deviceRow >= 0)
        lines.push_back(
            line(Status::ok, "address",
                 nic->addresses[static_cast<std::size_t>(deviceRow)] + " on " + nic->name));
    else if (linkLocalRow >= 0)
        lines.push_back(line(Status::problem, "address",
                             "only the link-local " +
                                 nic->addresses[static_cast<std::size_t>(linkLocalRow)] + " on " +
                                 nic->name + ", none on the controller's network " +
                                 facts.deviceAddress + "/24; " + adviceNoAddress(nic->name).back(),
                             true));
    else
        lines.push_back(line(Status::problem, "address", joined(adviceNoAddress(nic->name)), true));

    const std::string profile = "profile \"" + std::string(tav::net::kProfileName) + "\"";
    const std::string up = "nmcli connection up \"" + std::string(tav::net::kProfileName) + "\"";
    switch (facts.networkManager)
    {
    case NetworkManager::notInstalled:
        lines.push_back(line(Status::skip, "networkmanager", "NetworkManager is not installed"));
        break;
    case NetworkManager::notRunning:
        lines.push_back(line(Status::skip, "networkmanager",
                             "NetworkManager does not answer" +
                                 (facts.networkManagerDetail.empty()
                                      ? std::string()
                                      : " (" + facts.networkManagerDetail + ")")));
        break;
    case NetworkManager::profileActive:
        lines.push_back(line(Status::ok, "networkmanager", profile + " is active on " + nic->name));
        break;
    case NetworkManager::profileInactive:
        lines.push_back(line(Status::problem, "networkmanager",
                             profile + " is not active on " + nic->name + "; " + up));
        break;
    case NetworkManager::profileElsewhere:
        lines.push_back(line(Status::problem, "networkmanager",
                             profile + " is active on " + facts.networkManagerDetail + ", not on " +
                                 nic->name + "; " + up + " ifname " + nic->name));
        break;
    case NetworkManager::noProfile:
        lines.push_back(line(Status::problem, "networkmanager",
                             "NetworkManager has no " + profile +
                                 "; install the package, which brings it, or give " + nic->name +
                                 " an address on " + facts.deviceAddress + "/24 yourself"));
        break;
    }

    if (facts.routeInterface == nic->name)
        lines.push_back(
            line(Status::ok, "route", facts.deviceAddress + " is routed through " + nic->name));
    else if (facts.mayBindToInterface)
        lines.push_back(
            line(Status::problem, "route",
                 (facts.routeInterface.empty() ? "the kernel has no route to " + facts.deviceAddress
                                               : "the kernel routes " + facts.deviceAddress +
                                                     " through " + facts.routeInterface) +
                     ", not " + nic->name + "; updates tie their connections to " + nic->name +
                     " and still reach the controller, other programs "
                     "would not"));
    else
        lines.push_back(
            line(Status::problem, "route",
                 joined(adviceRouteElsewhere(nic->name, facts.routeInterface, facts.deviceAddress)),
                 true));
    return lines;
}

std::string formatCheckLine(const CheckLine& l)
{
    const char* status = l.status == Status::ok        ? "ok"
                         : l.status == Status::problem ? "problem"
                                                       : "skip";
    char head[40];
    std::snprintf(head, sizeof head, "%-8s %-15s ", status, l.item.c_str());
    return head + l.text;
}

int checkExitCode(const ControllerFacts& facts, const std::vector<CheckLine>& lines)
{
    if (facts.hidNode.empty() && facts.hid == ControllerFacts::Hid::absent)
        return kExitNoController;
    for (const CheckLine& l : lines)
        if (l.blocksUpdate)
            return kExitInvalid;
    return kExitOk;
}

namespace
{
// The fields of one terse nmcli line.
std::vector<std::string> terseFields(const std::string& text)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
            fields.back() += text[++i];
        else if (text[i] == ':')
            fields.emplace_back();
        else
            fields.back() += text[i];
    }
    return fields;
}
} // namespace

ControllerFacts::NetworkManager judgeNmcliActive(const std::vector<std::string>& activeLines,
                                                 const std::vector<std::string>& profileLines,
                                                 const std::string& profile,
                                                 const std::string& interfaceName,
                                                 std::string& otherDevice)
{
    otherDevice.clear();
    for (const std::string& l : activeLines)
    {
        const auto fields = terseFields(l);
        if (fields.size() < 2 || fields[0] != profile)
            continue;
        if (fields[1] == interfaceName)
            return NetworkManager::profileActive;
        otherDevice = fields[1];
    }
    if (!otherDevice.empty())
        return NetworkManager::profileElsewhere;
    for (const std::string& l : profileLines)
        if (terseFields(l).front() == profile)
            return NetworkManager::profileInactive;
    return NetworkManager::noProfile;
}

} // namespace tav::upd
