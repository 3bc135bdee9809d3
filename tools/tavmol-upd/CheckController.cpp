// tavmol-upd check-controller: gathers what ControllerCheck.h judges. Reads
// sysfs (through platform/ControllerNetwork.h), opens the HID node once,
// asks the device library for the firmware version, runs nmcli when it is
// installed (its arguments fixed, no shell) and asks the kernel for the
// route. Sends nothing to the controller.

#include "net/ControllerLink.h"
#include "net/NetToolkit.h"
#include "platform/ControllerNetwork.h"
#include "platform/HidTransport.h"
#include "platform/Sockets.h"
#include "product/NetSettings.h"
#include "product/UsbIds.h"
#include "tools/common/Process.h"
#include "tools/tavmol-upd/ControllerAccess.h"
#include "tools/tavmol-upd/ControllerCheck.h"
#include "tools/tavmol-upd/InterruptWatch.h"
#include "tools/tavmol-upd/Tool.h"
#include "updater/HidClientThread.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace tav::upd
{

namespace
{

using NetworkManager = ControllerFacts::NetworkManager;

// nmcli answers from the daemon at once; one that hangs must not hold the
// check.
constexpr std::chrono::milliseconds kNmcliPatience{5000};

struct NmcliAnswer
{
    bool started = false;
    int exitCode = -1;
    std::vector<std::string> lines;
};

NmcliAnswer runNmcli(const std::vector<std::string>& args)
{
    NmcliAnswer answer;
    std::vector<std::string> argv{"nmcli"};
    argv.insert(argv.end(), args.begin(), args.end());
    tav::tools::Process nmcli(argv, tav::tools::Process::Input::none,
                              tav::tools::Process::Output::pipeWithErrors);
    answer.started = nmcli.started();
    if (!answer.started)
        return answer;
    const auto deadline = std::chrono::steady_clock::now() + kNmcliPatience;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const std::string l = nmcli.line(left);
        if (l.empty())
            break;
        answer.lines.push_back(l);
    }
    answer.exitCode = nmcli.exitCode();
    return answer;
}

void askNetworkManager(const std::string& interfaceName, ControllerFacts& facts)
{
    const NmcliAnswer active =
        runNmcli({"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"});
    if (!active.started)
    {
        facts.networkManager = NetworkManager::notInstalled;
        return;
    }
    if (active.exitCode != 0)
    {
        facts.networkManager = NetworkManager::notRunning;
        facts.networkManagerDetail = active.lines.empty() ? "" : active.lines.front();
        return;
    }
    const NmcliAnswer profiles = runNmcli({"-t", "-f", "NAME", "connection", "show"});
    facts.networkManager =
        judgeNmcliActive(active.lines, profiles.exitCode == 0 ? profiles.lines : active.lines,
                         tav::net::kProfileName, interfaceName, facts.networkManagerDetail);
}

void askDeviceLibrary(ControllerFacts& facts)
{
    std::unique_ptr<tav::update::HidClientThread> client;
    {
        const BlockInterruptsInNewThreads blocked;
        client = std::make_unique<tav::update::HidClientThread>();
    }
    if (client->inUseElsewhere())
        facts.hid = ControllerFacts::Hid::inUse;
    else if (client->connected())
    {
        facts.hid = ControllerFacts::Hid::answered;
        facts.firmwareVersion = client->firmwareVersion();
    }
}

ControllerFacts gather(const std::string& deviceAddress)
{
    ControllerFacts facts;
    facts.deviceAddress = deviceAddress;
    facts.linkLocalReference = tav::net::kLinkLocalReference;
    std::vector<tav::platform::controllernet::Controller> controllers;
    facts.usbKnown = tav::platform::controllernet::findControllers(
        tav::usb::kVendorId, tav::usb::kTargetProductId, controllers);
    if (!controllers.empty())
    {
        const auto& controller = controllers.front();
        facts.hidNode = controller.hidNode;
        facts.nodeOpens = mayOpenForUpdate(controller.hidNode, facts.nodeRefusal);
        std::vector<tav::platform::hid::DeniedNode> denied;
        if (!facts.nodeOpens && tav::platform::hid::findDeniedTargets(denied))
            for (const auto& d : denied)
                if (d.node == controller.hidNode)
                    facts.nodeAdvice = tav::platform::hid::deniedNodeAdvice(d);
        facts.interfaces = controller.interfaces;
    }
    askDeviceLibrary(facts);
    for (const auto& nic : facts.interfaces)
    {
        if (nic.index == 0)
            continue;
        askNetworkManager(nic.name, facts);
        facts.mayBindToInterface = tav::net::mayBindToInterface(nic.name);
        break;
    }
    tav::platform::controllernet::routeInterface(tav::net::ipv4Address(deviceAddress.c_str()),
                                                 facts.routeInterface);
    return facts;
}

} // namespace

int runCheckController(const std::vector<std::string_view>& args)
{
    std::string deviceAddress = tav::net::kDeviceAddress;
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        if (args[i] == "--device-address" && i + 1 < args.size())
        {
            deviceAddress = std::string(args[++i]);
            std::uint32_t parsed = 0;
            if (!tav::platform::sockets::parseAddress(deviceAddress.c_str(), parsed))
                throw UsageError("bad device address '" + deviceAddress + "'");
        }
        else
            throw UsageError("check-controller: unexpected argument '" + std::string(args[i]) +
                             "'");
    }
    const ControllerFacts facts = gather(deviceAddress);
    const std::vector<CheckLine> lines = judgeController(facts);
    for (const CheckLine& l : lines)
        std::printf("%s\n", formatCheckLine(l).c_str());
    std::fflush(stdout);
    return checkExitCode(facts, lines);
}

} // namespace tav::upd
