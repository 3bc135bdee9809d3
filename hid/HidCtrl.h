#pragma once

#include "hid/HidHandler.h"

#include <atomic>
#include <cstdint>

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
