#include "updater/HidClientThread.h"

#include "hid/HidUtil.h"
#include "platform/Messaging.h"

namespace tav::update
{

namespace
{
// The device-type index of a pair of update files that passed their checks.
constexpr int kUsableFilesModel = 1;
// How often the pump looks whether it is to end; the closing owner waits
// at most this long for it.
constexpr int kPumpWaitMs = 50;
} // namespace

HidClientThread::HidClientThread()
    : link([this](const std::uint8_t* report, int size) { send(report, size); })
{
    thread = std::thread([this] { pump(); });
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [this] { return isOpen; });
}

HidClientThread::~HidClientThread()
{
    quit = true;
    thread.join();
}

void HidClientThread::beginAttempt()
{
    link.beginAttempt();
    attemptBegun = true;
}

std::vector<tav::platform::hid::DeniedNode> HidClientThread::deniedNodes() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return denied;
}

void HidClientThread::noteController()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        denied = ctrl.deniedNodes;
    }
    controllerInUse = ctrl.state != 0;
    version = ctrl.firmwareVersion;
    number = ctrl.util != nullptr ? ctrl.util->getHidNumber() : -1;
}

void HidClientThread::deviceRemoved()
{
    noteController();
    if (attemptBegun)
        link.controllerChanged();
}

void HidClientThread::deviceArrived()
{
    noteController();
    if (attemptBegun)
        link.controllerChanged();
}

void HidClientThread::reportReceived()
{
    link.replyArrived(ctrl.report, ctrl.reportLength, attemptBegun);
}

void HidClientThread::pump()
{
    ctrl.open(this, kUsableFilesModel);
    usedElsewhere = ctrl.inUseElsewhere;
    noteController();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
    }
    opened.notify_all();
    while (!quit)
    {
        TavMsg message;
        if (tavGetMessage(&message, kPumpWaitMs) == 1)
            tavDispatchMessage(&message);
    }
    // The library's windows belong to this thread: it is closed here.
    ctrl.close();
}

} // namespace tav::update
