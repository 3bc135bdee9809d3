#pragma once

#include "hid/HidHandler.h"
#include "platform/HidTransport.h"

#include <atomic>
#include <cstdint>
#include <vector>

class HidUtil;

// The HID client the updater screen owns: it keeps the connection state, the
// controller's firmware version and its last input report, and forwards the
// device library's events to the screen's HidHandler.
class HidCtrl : public HidHandler
{
public:
    HidCtrl();

    // Events from HidUtil's window procedure, on the message thread.
    void deviceRemoved() override;
    void deviceArrived() override;
    void reportReceived() override;

    virtual ~HidCtrl();

    // Starts the client for the given handler and device-type index and takes
    // a controller that is already connected into use, without an event.
    bool open(HidHandler* handler, int modelIndex);
    void close();

    bool findDevice();
    int getFirmwareVersion();
    int readReport(std::uint8_t* buffer, int size);
    bool writeReport(const std::uint8_t* buffer, int size);
    // From the update worker: marks the transfer as begun and sends one report.
    bool sendReport(const std::uint8_t* buffer, int size);

    // Looks whether this user may open the controller's nodes for reading
    // and writing (platform/HidTransport.h, findDeniedTargets). Where one is
    // denied, a controller in use but not yet updating (state 1) is let go:
    // no report could reach it, so it is not offered for an update. Runs in
    // open(), at each arrival and removal, and where a host would offer an
    // update; never per report. True when nothing is denied. Message thread.
    bool checkAccess();

    // The nodes the last checkAccess() found denied; empty when none.
    std::vector<tav::platform::hid::DeniedNode> deniedNodes;

    // Set by open(): the device library refused to start because another
    // updater holds the controller; no controller will be found.
    bool inUseElsewhere = false;

    HidHandler* handler = nullptr;
    HidUtil* util = nullptr;
    // 0 no controller, 1 connected, 2 the update has sent a report. Written
    // by the update worker in sendReport() and by the message thread.
    std::atomic<int> state{0};
    int firmwareVersion = 0;
    std::uint8_t report[1024] = {};
    int reportLength = 0;
};
