// The audio devices as DirectSound and the waveOut functions list them (see
// AudioDevices.h).

#include "platform/AudioDevices.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mmsystem.h>

#include <dsound.h>

#include <cstring>

namespace tav::platform::audio
{
namespace
{

// Driver messages that a waveOut device answers through waveOutMessage
// (mmddk.h, which the import headers do not ship).
constexpr UINT kQueryDeviceInterfaceSize = 0x080D; // DRV_QUERYDEVICEINTERFACESIZE
constexpr UINT kQueryDeviceInterface = 0x080C;     // DRV_QUERYDEVICEINTERFACE

struct Enumeration
{
    DirectSoundCallback callback;
    void* context;
};

BOOL CALLBACK onDirectSoundDevice(LPGUID guid, LPCSTR description, LPCSTR module, LPVOID context)
{
    const auto* enumeration = static_cast<const Enumeration*>(context);
    Guid copy;
    if (guid != nullptr)
        std::memcpy(copy.bytes, guid, sizeof copy.bytes); // the same memory order
    return enumeration->callback(guid != nullptr ? &copy : nullptr,
                                 description != nullptr ? description : "",
                                 module != nullptr ? module : "", enumeration->context)
               ? TRUE
               : FALSE;
}

HWAVEOUT deviceHandle(unsigned index)
{
    // The waveOut functions take a device index where a handle would go.
    return reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(index));
}

bool inRange(unsigned index)
{
    return index < waveOutGetNumDevs();
}

} // namespace

bool enumerateDirectSoundOutputs(DirectSoundCallback callback, void* context)
{
    if (callback == nullptr)
        return false;
    Enumeration enumeration{callback, context};
    return SUCCEEDED(DirectSoundEnumerateA(&onDirectSoundDevice, &enumeration));
}

unsigned waveOutDeviceCount()
{
    return waveOutGetNumDevs();
}

bool waveOutProductName(unsigned index, char (&name)[32])
{
    name[0] = '\0';
    WAVEOUTCAPSA caps{};
    if (!inRange(index) || waveOutGetDevCapsA(index, &caps, sizeof caps) != MMSYSERR_NOERROR)
        return false;
    static_assert(sizeof caps.szPname == sizeof name, "WAVEOUTCAPSA holds 31 characters and a NUL");
    std::memcpy(name, caps.szPname, sizeof name);
    name[sizeof name - 1] = '\0';
    return true;
}

bool waveOutInterfaceSize(unsigned index, std::size_t& bytes)
{
    ULONG size = 0;
    if (!inRange(index) ||
        waveOutMessage(deviceHandle(index), kQueryDeviceInterfaceSize,
                       reinterpret_cast<DWORD_PTR>(&size), 0) != MMSYSERR_NOERROR)
        return false;
    bytes = size;
    return true;
}

bool waveOutInterface(unsigned index, char16_t* path, std::size_t bytes)
{
    std::size_t needed = 0;
    if (path == nullptr || !waveOutInterfaceSize(index, needed) || bytes < needed || needed == 0)
        return false;
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 code units on Windows");
    return waveOutMessage(deviceHandle(index), kQueryDeviceInterface,
                          reinterpret_cast<DWORD_PTR>(path),
                          static_cast<DWORD_PTR>(needed)) == MMSYSERR_NOERROR;
}

} // namespace tav::platform::audio
