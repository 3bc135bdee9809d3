#pragma once

#include "hid/HidCtrl.h"
#include "hid/HidHandler.h"
#include "updater/HidReplyLink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tav::update
{

// The program's HID client for a host without a window framework (a
// command-line tool, a test): a thread of its own opens the client and pumps
// that thread's messages, because the device library posts its events to the
// window of the thread that opened the client (hidport.h); that thread takes
// the part of the program's message thread. The controller's replies and its
// comings and goings reach an attempt through the reply channel this object
// owns, as the screen hands them over.
//
// Only for update files that passed their checks: the client is opened with
// the device-type index of a usable pair, so the controller is taken into use.
//
// The constructor blocks until the client is open and has looked for a
// controller; the destructor closes the client on its thread and joins it.
// An attempt that uses replyLink() must end before this object goes.
class HidClientThread final : public HidHandler
{
public:
    HidClientThread();
    ~HidClientThread();

    HidClientThread(const HidClientThread&) = delete;
    HidClientThread& operator=(const HidClientThread&) = delete;

    // Where an attempt sends its reports and waits for the replies.
    HidReplyLink& replyLink() { return link; }

    // The controller in use now; its firmware version as read when it was
    // taken into use (0: none); the device library's number of it (-1: none).
    // Any thread.
    bool connected() const { return controllerInUse; }
    int firmwareVersion() const { return version; }
    int hidNumber() const { return number; }
    // No controller because another updater holds it (HidCtrl::inUseElsewhere).
    bool inUseElsewhere() const { return usedElsewhere; }
    // The controller's nodes this user may not open for reading and writing,
    // as the client last looked (HidCtrl::checkAccess); while any is, no
    // controller is in use. Any thread.
    std::vector<tav::platform::hid::DeniedNode> deniedNodes() const;

    // From now on the client's events belong to an attempt: a reply wakes
    // it, and a controller that leaves or comes ends its conversation. Call
    // before the attempt starts, so that a removal in between is not lost.
    void beginAttempt();

    // HidHandler, on the client's thread.
    void deviceRemoved() override;
    void deviceArrived() override;
    void reportReceived() override;

private:
    void pump();
    void noteController();
    // The reply channel's way out, on the attempt's thread.
    void send(const std::uint8_t* report, int size) { ctrl.sendReport(report, size); }

    HidReplyLink link;
    HidCtrl ctrl;
    std::atomic<bool> attemptBegun{false};
    std::atomic<bool> controllerInUse{false};
    std::atomic<bool> usedElsewhere{false};
    std::atomic<int> version{0};
    std::atomic<int> number{-1};
    std::atomic<bool> quit{false};
    mutable std::mutex mutex; // guards isOpen and denied
    std::vector<tav::platform::hid::DeniedNode> denied;
    std::condition_variable opened;
    bool isOpen = false;
    // Declared last: it starts once everything above is there.
    std::thread thread;
};

} // namespace tav::update
