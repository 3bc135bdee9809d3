#include "hid/HidCtrl.h"

#include "hid/HidUtil.h"

#include <cstring>

HidCtrl::HidCtrl() = default;

HidCtrl::~HidCtrl()
{
    close();
}

bool HidCtrl::open(HidHandler* newHandler, int modelIndex)
{
    handler = newHandler;
    util = new HidUtil();
    state = 0;
    firmwareVersion = 0;
    std::memset(report, 0, sizeof report);
    reportLength = 0;
    inUseElsewhere = false;
    if (!util->start(this, modelIndex))
    {
        close();
        return false;
    }
    inUseElsewhere = util->libraryRefused();
    if (findDevice())
    {
        state = 1;
        firmwareVersion = getFirmwareVersion();
        reportLength = readReport(report, static_cast<int>(sizeof report));
    }
    checkAccess();
    return true;
}

bool HidCtrl::checkAccess()
{
    deniedNodes.clear();
    // The emulated bus's devices are sockets of the bus, not system nodes.
    if (tav::platform::hid::emulatedBusChosen())
        return true;
    std::vector<tav::platform::hid::DeniedNode> denied;
    // A system that cannot be asked leaves the answer to the update's opens.
    if (!tav::platform::hid::findDeniedTargets(denied) || denied.empty())
        return true;
    deniedNodes = std::move(denied);
    if (state == 1)
    {
        if (util != nullptr)
            util->releaseDevice();
        state = 0;
        firmwareVersion = 0;
        std::memset(report, 0, sizeof report);
        reportLength = 0;
    }
    return false;
}

void HidCtrl::close()
{
    handler = nullptr;
    if (util != nullptr)
    {
        util->stop();
        delete util;
        util = nullptr;
    }
}

bool HidCtrl::findDevice()
{
    return util != nullptr && util->findDevice();
}

int HidCtrl::getFirmwareVersion()
{
    return util != nullptr ? util->getFirmwareVersion() : 0;
}

int HidCtrl::readReport(std::uint8_t* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    return util != nullptr ? util->read(buffer, size) : 0;
}

bool HidCtrl::writeReport(const std::uint8_t* buffer, int size)
{
    return util != nullptr && util->write(buffer, size);
}

bool HidCtrl::sendReport(const std::uint8_t* buffer, int size)
{
    if (state == 0)
        return false;
    state = 2;
    return writeReport(buffer, size);
}

void HidCtrl::deviceRemoved()
{
    if (state == 2)
        state = 0;
    else if (state == 1)
        state = findDevice() ? 1 : 0;

    if (state == 1)
        checkAccess();
    if (state != 0)
    {
        firmwareVersion = getFirmwareVersion();
        reportLength = readReport(report, static_cast<int>(sizeof report));
        if (handler != nullptr)
            handler->deviceArrived();
    }
    else
    {
        firmwareVersion = 0;
        std::memset(report, 0, sizeof report);
        reportLength = 0;
        // What is left may still be a node this user cannot open.
        checkAccess();
        if (handler != nullptr)
            handler->deviceRemoved();
    }
}

void HidCtrl::deviceArrived()
{
    state = 1;
    firmwareVersion = getFirmwareVersion();
    reportLength = readReport(report, static_cast<int>(sizeof report));
    // A controller this user cannot open is no controller to update: the
    // screen hears of it as of one that left.
    if (!checkAccess())
    {
        if (handler != nullptr)
            handler->deviceRemoved();
        return;
    }
    if (handler != nullptr)
        handler->deviceArrived();
}

void HidCtrl::reportReceived()
{
    std::uint8_t buffer[1024] = {};
    const int n = readReport(buffer, static_cast<int>(sizeof buffer));
    if (n > 0)
        std::memcpy(report, buffer, static_cast<std::size_t>(n));
    reportLength = n;
    if (handler != nullptr)
        handler->reportReceived();
}
