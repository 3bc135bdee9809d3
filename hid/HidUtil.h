#pragma once

#include "platform/Messaging.h"

#include <atomic>
#include <cstdint>
#include <memory>

class HidCtrl;

namespace tav::platform
{
class JuceMessagePump;
}

// Messages the device library posts to the client's hidden window.
constexpr std::uint32_t WM_HID_REMOVED = TAV_WM_USER + 1;
constexpr std::uint32_t WM_HID_ARRIVED = TAV_WM_USER + 2;
constexpr std::uint32_t WM_HID_INPUT = TAV_WM_USER + 3;

// Device type of each type index: index 0 (update files not usable) names a
// type the library never reports, so no device is ever taken into use.
extern const int deviceTypes[2];

// Owns the hidden callback window and the HID number in use, and wraps the
// device library's calls. Lives on the message thread, apart from write(),
// which the update worker calls.
class HidUtil
{
public:
    HidUtil();
    virtual ~HidUtil();

    // Creates the callback window on the calling thread, then initialises and
    // starts the device library with it. False when another HidUtil is active
    // or the window cannot be made.
    bool start(HidCtrl* ctrl, int typeIndex);
    void stop();

    bool findDevice();
    bool releaseDevice();
    int getFirmwareVersion();
    int read(std::uint8_t* buffer, int size);
    bool write(const std::uint8_t* buffer, int size);

    int getHidNumber() const { return hidNumber; }
    // The device library refused to initialise: another updater holds the
    // controller (hidport.h, HID_Initialize). No controller is then found.
    bool libraryRefused() const { return refused; }
    HidCtrl* getCtrl() const { return ctrl; }

private:
    static std::intptr_t hidWindowProc(TavWindow window, std::uint32_t message,
                                       std::uintptr_t wParam, std::intptr_t lParam);

    HidCtrl* ctrl = nullptr;
    int typeIndex = 0;
    bool refused = false;
    void* instance = nullptr;
    TavWindow window = 0;
    // Read by the update worker in write() while the message thread may
    // release it; an int that the two threads share.
    std::atomic<int> hidNumber{-1};
    // Dispatches the posted messages of the message thread's queue (ours and
    // the library's notification window's) from the framework's event loop.
    std::unique_ptr<tav::platform::JuceMessagePump> pump;
};

// The one started HidUtil, or null; the window procedure reaches the client
// through it.
extern HidUtil* activeHidUtil;
