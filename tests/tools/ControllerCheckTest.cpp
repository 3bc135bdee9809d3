// tavmol-upd check-controller's verdicts: per set of facts, the status of
// each item, what its line says and the exit status; and nmcli's terse
// output as nmcli(1) documents it (fields split at ':', a ':' or '\' inside a
// value escaped with '\').

#include "tools/tavmol-upd/ControllerCheck.h"

#include "tools/tavmol-upd/Tool.h"

#include <gtest/gtest.h>

namespace
{

using tav::upd::CheckLine;
using tav::upd::ControllerFacts;
using Status = CheckLine::Status;
using NetworkManager = ControllerFacts::NetworkManager;

// A controller as a working desktop has it.
ControllerFacts healthy()
{
    ControllerFacts f;
    f.hidNode = "/dev/hidraw3";
    f.nodeOpens = true;
    f.hid = ControllerFacts::Hid::answered;
    f.firmwareVersion = 103;
    tav::platform::controllernet::NetworkInterface nic;
    nic.name = "tavmol0";
    nic.index = 5;
    nic.up = true;
    nic.addresses = {"192.168.77.2"};
    f.interfaces = {nic};
    f.networkManager = NetworkManager::profileActive;
    f.routeInterface = "tavmol0";
    f.mayBindToInterface = true;
    f.deviceAddress = "192.168.77.1";
    f.linkLocalReference = "169.254.0.0";
    return f;
}

const CheckLine* item(const std::vector<CheckLine>& lines, const std::string& name)
{
    for (const CheckLine& l : lines)
        if (l.item == name)
            return &l;
    return nullptr;
}

TEST(CheckController, OneLinePerItemInOrder)
{
    const auto lines = tav::upd::judgeController(healthy());
    std::vector<std::string> items;
    for (const CheckLine& l : lines)
        items.push_back(l.item);
    EXPECT_EQ(items, (std::vector<std::string>{"hid-node", "firmware", "interface", "address",
                                               "networkmanager", "route"}));
    for (const CheckLine& l : lines)
        EXPECT_EQ(l.status, Status::ok) << tav::upd::formatCheckLine(l);
    EXPECT_EQ(tav::upd::formatCheckLine(lines[3]),
              "ok       address         192.168.77.2 on tavmol0");
    EXPECT_EQ(tav::upd::formatCheckLine(lines[1]), "ok       firmware        1.03");
    EXPECT_EQ(tav::upd::checkExitCode(healthy(), lines), tav::upd::kExitOk);
}

TEST(CheckController, EachProblemItsLineItsWayOutAndWhetherItBlocks)
{
    struct Case
    {
        const char* what;
        void (*change)(ControllerFacts&);
        const char* item;
        Status status;
        const char* says; // a part of the line
        int exitCode;
    };
    const Case cases[] = {
        {"no controller",
         [](ControllerFacts& f)
         {
             f = ControllerFacts{};
             f.deviceAddress = "192.168.77.1";
         },
         "hid-node", Status::problem, "connect it in update mode", tav::upd::kExitNoController},
        {"node refused",
         [](ControllerFacts& f)
         {
             f.nodeOpens = false;
             f.nodeRefusal = "Permission denied";
         },
         "hid-node", Status::problem,
         "cannot open it for reading and writing (Permission denied); install the package's udev "
         "rule",
         tav::upd::kExitInvalid},
        {"another updater holds it",
         [](ControllerFacts& f) { f.hid = ControllerFacts::Hid::inUse; }, "firmware",
         Status::problem, "in use by another updater", tav::upd::kExitInvalid},
        {"no network interface", [](ControllerFacts& f) { f.interfaces.clear(); }, "interface",
         Status::problem, "presents no network interface", tav::upd::kExitInvalid},
        {"interface down", [](ControllerFacts& f) { f.interfaces[0].up = false; }, "interface",
         Status::problem, "tavmol0 is down", tav::upd::kExitInvalid},
        {"another name than the package's",
         [](ControllerFacts& f)
         {
             f.interfaces[0].name = "enx0a0b0c0d0e0f";
             f.routeInterface = "enx0a0b0c0d0e0f";
         },
         "interface", Status::ok, "the package's .link would name it tavmol0", tav::upd::kExitOk},
        {"no address", [](ControllerFacts& f) { f.interfaces[0].addresses.clear(); }, "address",
         Status::problem,
         "the controller's network interface tavmol0 has no IPv4 address; bring up the package's "
         "NetworkManager profile on it: nmcli connection up \"TAV-MOL controller\"",
         tav::upd::kExitInvalid},
        {"link-local only", [](ControllerFacts& f) { f.interfaces[0].addresses = {"169.254.4.5"}; },
         "address", Status::problem, "only the link-local 169.254.4.5 on tavmol0",
         tav::upd::kExitInvalid},
        {"NetworkManager absent",
         [](ControllerFacts& f) { f.networkManager = NetworkManager::notInstalled; },
         "networkmanager", Status::skip, "NetworkManager is not installed", tav::upd::kExitOk},
        {"profile not up",
         [](ControllerFacts& f) { f.networkManager = NetworkManager::profileInactive; },
         "networkmanager", Status::problem,
         "profile \"TAV-MOL controller\" is not active on tavmol0; nmcli connection up",
         tav::upd::kExitOk},
        {"profile missing",
         [](ControllerFacts& f) { f.networkManager = NetworkManager::noProfile; }, "networkmanager",
         Status::problem, "NetworkManager has no profile", tav::upd::kExitOk},
        {"route elsewhere, tied anyway", [](ControllerFacts& f) { f.routeInterface = "wlan0"; },
         "route", Status::problem,
         "the kernel routes 192.168.77.1 through wlan0, not tavmol0; updates tie",
         tav::upd::kExitOk},
        {"route elsewhere and no way to tie",
         [](ControllerFacts& f)
         {
             f.routeInterface = "wlan0";
             f.mayBindToInterface = false;
         },
         "route", Status::problem,
         "the route to 192.168.77.1 goes through wlan0, not the controller's network interface "
         "tavmol0",
         tav::upd::kExitInvalid},
    };
    for (const auto& c : cases)
    {
        ControllerFacts f = healthy();
        c.change(f);
        const auto lines = tav::upd::judgeController(f);
        const CheckLine* l = item(lines, c.item);
        ASSERT_NE(l, nullptr) << c.what;
        EXPECT_EQ(l->status, c.status) << c.what;
        EXPECT_NE(l->text.find(c.says), std::string::npos) << c.what << ": " << l->text;
        EXPECT_EQ(tav::upd::checkExitCode(f, lines), c.exitCode) << c.what;
    }
}

TEST(CheckController, NmcliTerseLines)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> active;
        std::vector<std::string> profiles;
        NetworkManager verdict;
        const char* other;
    };
    const Case cases[] = {
        {"active on the interface",
         {"Wired connection 1:eth0", "TAV-MOL controller:tavmol0"},
         {},
         NetworkManager::profileActive,
         ""},
        {"active elsewhere",
         {"TAV-MOL controller:eth1"},
         {},
         NetworkManager::profileElsewhere,
         "eth1"},
        {"known, not active",
         {"Wired connection 1:eth0"},
         {"Wired connection 1", "TAV-MOL controller"},
         NetworkManager::profileInactive,
         ""},
        {"unknown",
         {"Wired connection 1:eth0"},
         {"Wired connection 1"},
         NetworkManager::noProfile,
         ""},
        {"a colon escaped in another name is not a field",
         {"TAV-MOL controller\\:tavmol0:eth0"},
         {"TAV-MOL controller\\:tavmol0"},
         NetworkManager::noProfile,
         ""},
    };
    for (const auto& c : cases)
    {
        std::string other;
        EXPECT_EQ(tav::upd::judgeNmcliActive(c.active, c.profiles, "TAV-MOL controller", "tavmol0",
                                             other),
                  c.verdict)
            << c.what;
        EXPECT_EQ(other, c.other) << c.what;
    }
}

} // namespace
