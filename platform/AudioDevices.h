#pragma once

// The audio output devices as the device library matches them to its HID
// devices: the DirectSound output enumeration (DirectSoundEnumerateA) and
// the waveOut devices with their product names and device interface paths
// (waveOutGetNumDevs, waveOutGetDevCapsA, waveOutMessage with
// DRV_QUERYDEVICEINTERFACESIZE and DRV_QUERYDEVICEINTERFACE).
//
// Windows: the system's own calls, the ANSI forms the device library's
// matching is defined on (DirectSoundEnumerateA, waveOutGetDevCapsA): a
// DirectSound description and a waveOut product name come in the same code
// page and are only ever compared with each other. The device interface
// path is UTF-16 as the driver gives it. A system without audio devices
// lists none.
//
// Linux backing: a list a test or an installation lays out in the file
// named by $TAV_AUDIO_DEVICES (at most 1 MiB). Unset, empty, or a file
// that cannot be read: no devices, as on a system without those drivers.
// One device per line, fields separated by a TAB, in enumeration order:
//
//   dsound<TAB><guid><TAB><description><TAB><module>
//   waveout<TAB><product name><TAB><device interface path>
//
// <guid> is {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx} in hex (its bytes in
// Windows GUID memory order: the first three groups little-endian), or "-"
// for a device without a GUID (DirectSound reports its primary driver that
// way). Texts are UTF-8; a waveOut product name is cut to 31 bytes as
// WAVEOUTCAPSA holds it; the interface path is handed out as UTF-16. Empty
// lines, lines starting with '#', malformed lines and lines beyond the
// first 256 devices of each kind are ignored.
//
// The file is read anew by every call, so a device index is only good for
// as long as the file stays the same (on Windows: for as long as no audio
// device comes or goes). Nothing blocks beyond reading the file or asking the
// audio drivers. Safe from any thread; callbacks run on the calling thread.

#include <cstddef>
#include <cstdint>

namespace tav::platform::audio
{

struct Guid
{
    std::uint8_t bytes[16] = {};

    bool isZero() const
    {
        for (std::uint8_t b : bytes)
            if (b != 0)
                return false;
        return true;
    }
    friend bool operator==(const Guid& a, const Guid& b)
    {
        for (int i = 0; i < 16; ++i)
            if (a.bytes[i] != b.bytes[i])
                return false;
        return true;
    }
    friend bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
};

// Called once per DirectSound output device. `guid` is null for a device
// without one; the texts are never null. Everything it receives is only
// valid during the call. Return true to go on, false to stop.
using DirectSoundCallback = bool (*)(const Guid* guid, const char* description, const char* module,
                                     void* context);

// Calls `callback` for each DirectSound output device in order. False when
// there is no callback or the enumeration itself fails; an empty list is a
// success.
bool enumerateDirectSoundOutputs(DirectSoundCallback callback, void* context);

// The number of waveOut devices; their indexes are 0 to count - 1.
unsigned waveOutDeviceCount();

// The product name of waveOut device `index`, NUL-terminated, at most 31
// characters. False (and an empty name) for an index out of range.
bool waveOutProductName(unsigned index, char (&name)[32]);

// The size in bytes of the device interface path of waveOut device `index`,
// including its terminating NUL (two bytes per UTF-16 code unit). False for
// an index out of range.
bool waveOutInterfaceSize(unsigned index, std::size_t& bytes);

// Copies the device interface path of waveOut device `index`, UTF-16 and
// NUL-terminated, into the caller's buffer of `bytes` bytes. False for an
// index out of range or a buffer smaller than waveOutInterfaceSize says;
// the buffer is then left untouched.
bool waveOutInterface(unsigned index, char16_t* path, std::size_t bytes);

} // namespace tav::platform::audio
