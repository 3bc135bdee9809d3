#include "hid/HidUtil.h"

#include "hid/HidCtrl.h"
#include "hidport/hidport.h"
#include "platform/MessagingJuce.h"

#include <cstring>

const int deviceTypes[2] = {0, HID_TYPE_TAVMOL};

HidUtil* activeHidUtil = nullptr;

namespace
{
constexpr char windowClass[] = "HID_WINDOW_CALLBACK";

// The program's module instance, as the device library and the window class
// are told it: there is one program image, so any address inside it names it.
void* programInstance()
{
    static const char marker = 0;
    return const_cast<char*>(&marker);
}
} // namespace

HidUtil::HidUtil() = default;

HidUtil::~HidUtil()
{
    stop();
}

bool HidUtil::start(HidCtrl* newCtrl, int newTypeIndex)
{
    if (activeHidUtil != nullptr)
        return false;
    activeHidUtil = this;
    ctrl = newCtrl;
    typeIndex = newTypeIndex;

    instance = programInstance();
    if (instance == nullptr)
    {
        stop();
        return false;
    }

    tavRegisterClass(windowClass, &HidUtil::hidWindowProc);
    window = tavCreateWindow(windowClass, windowClass, nullptr);
    if (window == 0)
    {
        stop();
        return false;
    }
    // The window's messages are only dispatched while the framework's loop
    // watches this thread's queue.
    pump = std::make_unique<tav::platform::JuceMessagePump>();

    // Its answer is what tells "in use by another updater" apart from "no
    // controller": both leave the library without a device.
    refused = HID_Initialize(instance) == 0;
    HID_SetCallback(window, WM_HID_INPUT, WM_HID_ARRIVED, WM_HID_REMOVED);
    HID_Start();
    return true;
}

void HidUtil::stop()
{
    releaseDevice();
    if (activeHidUtil == this)
        activeHidUtil = nullptr;
    ctrl = nullptr;

    if (instance != nullptr && window != 0)
    {
        HID_Stop();
        HID_SetCallback(0, 0, 0, 0);
        HID_Finalize();
        tavDestroyWindow(window);
        tavUnregisterClass(windowClass);
        window = 0;
    }
    instance = nullptr;
    pump.reset();
}

bool HidUtil::findDevice()
{
    if (hidNumber >= 0)
        return true;
    std::int32_t numbers[HID_MAX_DEVICES] = {};
    const int count = HID_EnumHIDno(numbers);
    for (int i = 0; i < count && i < HID_MAX_DEVICES; ++i)
    {
        if (typeIndex >= 0 && typeIndex < 2 &&
            HID_GetDeviceType(numbers[i]) == deviceTypes[typeIndex])
        {
            hidNumber = numbers[i];
            return true;
        }
    }
    return false;
}

bool HidUtil::releaseDevice()
{
    if (hidNumber < 0)
        return false;
    hidNumber = -1;
    return true;
}

int HidUtil::getFirmwareVersion()
{
    if (hidNumber < 0 || typeIndex < 0 || typeIndex >= 2)
        return 0;
    std::int32_t versions[2] = {0, 0};
    HID_GetFirmwareVersion(deviceTypes[typeIndex], versions, 1);
    return versions[0];
}

int HidUtil::read(std::uint8_t* buffer, int size)
{
    const int number = hidNumber;
    if (buffer == nullptr || size <= 0 || number < 0)
        return 0;
    // The library copies the device's whole first input value whatever the
    // caller's size, so it always gets a buffer of the largest value it can
    // deliver and the caller gets at most `size` bytes of it.
    std::uint8_t full[1024] = {};
    std::int32_t length = size;
    HID_Input(number, full, &length);
    if (length < 0)
        length = 0;
    if (length > size)
        length = size;
    std::memcpy(buffer, full, static_cast<std::size_t>(length));
    return length;
}

bool HidUtil::write(const std::uint8_t* buffer, int size)
{
    const int number = hidNumber;
    if (buffer == nullptr || size <= 0 || number < 0)
        return false;
    return HID_Write(number, buffer, size) != 0;
}

std::intptr_t HidUtil::hidWindowProc(TavWindow window, std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam)
{
    HidUtil* util = activeHidUtil;
    if (util != nullptr && util->ctrl != nullptr)
    {
        switch (message)
        {
        case WM_HID_REMOVED:
            if (static_cast<int>(wParam) == util->hidNumber && util->releaseDevice())
                util->ctrl->deviceRemoved();
            break;
        case WM_HID_ARRIVED:
            if (util->hidNumber < 0 && util->findDevice())
                util->ctrl->deviceArrived();
            break;
        case WM_HID_INPUT:
            if (static_cast<int>(wParam) == util->hidNumber)
                util->ctrl->reportReceived();
            break;
        default:
            break;
        }
    }
    return tavDefWindowProc(window, message, wParam, lParam);
}
