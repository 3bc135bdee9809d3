#pragma once

// tavmol-upd check-controller: what it found about a plugged controller
// (gathered by runCheckController, CheckController.cpp) and the verdict per
// item, one line each. The verdict is pure, so that tests reach it with any
// facts.

#include "platform/ControllerNetwork.h"

#include <string>
#include <string_view>
#include <vector>

namespace tav::upd
{

struct ControllerFacts
{
    // The system could be asked which USB devices there are.
    bool usbKnown = true;
    // The controller's HID node on USB; empty when none was found.
    std::string hidNode;
    bool nodeOpens = false;
    std::string nodeRefusal; // why it did not open
    // The device library's own words for a node this user may not open, the
    // same the window and flash give (platform/HidTransport.h,
    // deniedNodeAdvice); empty where it has none.
    std::string nodeAdvice;
    enum class Hid
    {
        answered, // the device library took it into use and read its version
        absent,   // the device library found none
        inUse,    // another updater holds it
    };
    Hid hid = Hid::absent;
    int firmwareVersion = 0; // 103 is 1.03
    // The controller's network interfaces (those of its USB device).
    std::vector<tav::platform::controllernet::NetworkInterface> interfaces;
    enum class NetworkManager
    {
        notInstalled, // no nmcli
        notRunning,   // nmcli could not reach it
        profileActive,
        profileInactive,  // the profile exists but is not up on the interface
        profileElsewhere, // up, but on another device
        noProfile,
    };
    NetworkManager networkManager = NetworkManager::notInstalled;
    std::string networkManagerDetail; // nmcli's words, the other device
    // The interface the kernel routes the device address through; empty:
    // no route.
    std::string routeInterface;
    // This process may tie its sockets to the controller's interface.
    bool mayBindToInterface = false;
    std::string deviceAddress;
    std::string linkLocalReference;
};

struct CheckLine
{
    enum class Status
    {
        ok,
        problem,
        skip,
    };
    Status status = Status::ok;
    std::string item;
    std::string text; // what was found, then "; " and the way out
    bool blocksUpdate = false;
};

std::vector<CheckLine> judgeController(const ControllerFacts& facts);

// "ok      address     192.168.77.2 on tavmol0", as printed.
std::string formatCheckLine(const CheckLine& line);

// 0 when nothing blocks an update, 3 without a controller, else 1.
int checkExitCode(const ControllerFacts& facts, const std::vector<CheckLine>& lines);

// Parses nmcli's terse "NAME:DEVICE" lines (nmcli(1): fields separated by
// ':', a ':' or '\' inside a value escaped with '\') into its verdict on
// `profile` and `interfaceName`.
ControllerFacts::NetworkManager judgeNmcliActive(const std::vector<std::string>& activeLines,
                                                 const std::vector<std::string>& profileLines,
                                                 const std::string& profile,
                                                 const std::string& interfaceName,
                                                 std::string& otherDevice);

// runCheckController's arguments after the command name; throws UsageError.
int runCheckController(const std::vector<std::string_view>& args);

} // namespace tav::upd
