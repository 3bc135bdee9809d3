#ifndef HIDPORT_H
#define HIDPORT_H

/*
 * hidport: the device library through which a host reaches the USB HID
 * interfaces of the TAV-MOL controller. Fourteen plain C functions, nothing
 * else is exported.
 *
 * Model
 * - One set of state per process; a system-wide lock admits one initialised
 *   instance of the library on the whole system (this or any other process).
 * - A device is addressed by its HID number, 0..127: its index in the
 *   library's device list. While the library runs (HID_Start .. HID_Stop) a
 *   device keeps its HID number while present; one that comes back with the
 *   same interface path gets its number back, unless a new device took it
 *   meanwhile; a new device takes the lowest number whose device has gone,
 *   else the next after the last.
 * - Device types: 14 is the TAV-MOL controller, -1 no device. 1..4 and
 *   9..13 name other models of the queries; the device list only ever holds
 *   the controller.
 * - Events are window messages posted (never sent) to the host window set
 *   with HID_SetCallback, wParam = HID number, lParam = 0:
 *     input message    after each input report, from that device's reader
 *                      thread; fetch the data with HID_Input
 *     arrival message  a HID number's type went from -1 to a device type
 *     removal message  a HID number's type went from a device type to -1
 *   Arrival and removal come from the library's hidden notification window,
 *   which belongs to the thread that called HID_Initialize: that thread must
 *   pump its message queue (tavPumpMessages / tavGetMessage +
 *   tavDispatchMessage, or a JUCE host's pump) for device changes to be
 *   seen at all. No data travels with an event.
 * - Data crosses only by copy; nothing allocated on one side is freed on
 *   the other. No export keeps a pointer it was given.
 *
 * Calling order: HID_Initialize, HID_SetCallback, HID_Start; then, from any
 * thread, HID_Input, HID_Write and the queries; at the end HID_Stop,
 * HID_SetCallback(0, 0, 0, 0) and HID_Finalize on the thread that called
 * HID_Initialize. Every export is safe in any state (before HID_Initialize,
 * after HID_Stop or HID_Finalize, called twice), with HID numbers out of
 * range and with null pointers: it then does nothing and gives the "no
 * device" answer stated below. Nor does memory or threads running out end
 * the process: an export then gives that answer too, a device whose reader
 * cannot start goes without one (it can still be written to) until a later
 * refresh, and when the device-change watch cannot start, HID_Initialize
 * still succeeds but no arrival or removal is ever posted.
 *
 * Unloading: the library stays mapped until the process exits (dlclose does
 * not unmap it, because a reader thread left running would otherwise run
 * code that is gone). At exit it runs HID_Finalize itself if the host did
 * not; a host should still call HID_Stop and HID_Finalize first.
 */

#include <stdint.h>

/* Exported from the library, imported by its hosts. The library's own build
 * defines HIDPORT_BUILDING; a host defines nothing. Elsewhere than on
 * Windows the library is built with hidden symbols, and these fourteen are
 * the ones made visible. */
#if defined(_WIN32)
#if defined(HIDPORT_BUILDING)
#define HIDPORT_API __declspec(dllexport)
#else
#define HIDPORT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define HIDPORT_API __attribute__((visibility("default")))
#else
#define HIDPORT_API
#endif

/* No exception leaves an export; for a C++ host the declarations say so. */
#ifdef __cplusplus
#define HIDPORT_NOEXCEPT noexcept
#else
#define HIDPORT_NOEXCEPT
#endif

#ifdef __cplusplus
#define HIDPORT_BEGIN_DECLS                                                                        \
    extern "C"                                                                                     \
    {
#define HIDPORT_END_DECLS }
#else
#define HIDPORT_BEGIN_DECLS
#define HIDPORT_END_DECLS
#endif

HIDPORT_BEGIN_DECLS

/* A window handle of the messaging library (platform/Messaging.h spells the
 * same type); 0 is no window. */
typedef uintptr_t TavWindow;

/* The host's module instance: opaque, stored, never dereferenced. */
typedef void* HidInstance;

/* A GUID in the Windows layout (16 bytes). */
typedef struct HidGuid
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} HidGuid;

/* Room an HID_EnumHIDno array must have, and the highest HID number + 1. */
#define HID_MAX_DEVICES 128

/* The controller's device type; no device is -1. */
#define HID_TYPE_TAVMOL 14
#define HID_TYPE_NONE (-1)

/* Room the HID_GetDriverVersion buffer must have. */
#define HID_DRIVER_VERSION_SIZE 256

/* --- lifecycle ----------------------------------------------------------- */

/* Takes the system-wide lock, opens the HID transport, creates the hidden
 * notification window on the calling thread, builds the device list and
 * starts watching for device changes. Clears the host window and message
 * numbers (call HID_SetCallback after it). Returns 1, or 0 when another
 * initialised instance exists anywhere on the system (this process
 * included; nothing changes then) or the transport cannot be opened. */
HIDPORT_API int32_t HID_Initialize(HidInstance instance) HIDPORT_NOEXCEPT;

/* HID_Stop, then ends the device-change watch, destroys the notification
 * window (only possible on the thread that created it; from another thread
 * the window lives on, ignored, until that thread ends), closes the
 * transport and releases the system-wide lock. Harmless when not
 * initialised. Blocks while readers are joined. */
HIDPORT_API void HID_Finalize(void) HIDPORT_NOEXCEPT;

/* Stores the host window and the three message numbers. A message number of
 * 0 turns that event off; a window of 0 turns every event off. Events are
 * dropped, not queued, while off. */
HIDPORT_API void HID_SetCallback(TavWindow window, uint32_t inputMessage, uint32_t arrivalMessage,
                                 uint32_t removalMessage) HIDPORT_NOEXCEPT;

/* Rebuilds the device list and starts one reader thread per device. Devices
 * present now get no arrival message: ask with HID_EnumHIDno. Does nothing
 * when not initialised or already running. */
HIDPORT_API void HID_Start(void) HIDPORT_NOEXCEPT;

/* Stops and joins every reader, closes the devices and releases the device
 * list; HID_GetDeviceType keeps answering from the last refresh. Blocks
 * until every reader has ended (a pending read is cancelled, so this is
 * quick). Harmless when not running. */
HIDPORT_API void HID_Stop(void) HIDPORT_NOEXCEPT;

/* --- devices -------------------------------------------------------------- */

/* Refreshes the device list, then writes every HID number that holds a
 * device into numbers[], ascending, and returns how many it wrote (0..128).
 * numbers must have room for HID_MAX_DEVICES entries; entries beyond the
 * count are left untouched. NULL: returns 0. */
HIDPORT_API int32_t HID_EnumHIDno(int32_t* numbers) HIDPORT_NOEXCEPT;

/* The device type at a HID number as the last refresh saw it (no refresh
 * here); -1 for no device and for numbers outside 0..127. */
HIDPORT_API int32_t HID_GetDeviceType(int32_t hidNo) HIDPORT_NOEXCEPT;

/* Refreshes the device list and returns how many HID numbers hold a device. */
HIDPORT_API int32_t HID_GetDeviceCount(void) HIDPORT_NOEXCEPT;

/* Copies the latest input data of a HID number into buffer and sets *length
 * to the bytes copied: the byte length of the device's first input value
 * (at most 1024; the controller's is 1024). The data is the report after
 * its report-ID byte; bytes beyond the first 54 of the report are always
 * zero. *length is 0 (and nothing is copied) when no reader is open for the
 * number, the device has no input value, or the number is out of range. The
 * value of *length on entry is not used: buffer must have room for the
 * device's length, so a caller that does not know it passes 1024 bytes.
 * NULL length: nothing happens; NULL buffer: *length is set to 0. */
HIDPORT_API void HID_Input(int32_t hidNo, uint8_t* buffer, int32_t* length) HIDPORT_NOEXCEPT;

/* Sends one output report to a HID number's device, through a connection
 * opened for this one write: report ID 0, then length bytes of data, then
 * zeros up to the device's output report length. Returns 1 when the whole
 * report was taken, else 0: no device at the number, out of range, the
 * device cannot be opened or has no output report, the write fails, a
 * negative length, data NULL with a length above 0, or a length above the
 * output report length minus 1 (such a report is not sent at all rather
 * than cut). Blocks until the transport has taken the report. May be called
 * from any thread. */
HIDPORT_API int32_t HID_Write(int32_t hidNo, const uint8_t* data, int32_t length) HIDPORT_NOEXCEPT;

/* --- queries -------------------------------------------------------------- */

/* Sets versions[0..count-1] to 0, then stores the firmware revisions of the
 * present USB devices of a device type, in the order of the device tree,
 * at most count of them. A revision is the four characters of the REV_
 * field of the device's hardware ID read as a decimal number ("0103" is
 * 103). Returns how many it stored; nothing for a type without a firmware
 * table row, count <= 0 or versions NULL. */
HIDPORT_API int32_t HID_GetFirmwareVersion(int32_t deviceType, int32_t* versions,
                                           int32_t count) HIDPORT_NOEXCEPT;

/* Writes the product version of the driver set installed for a device type
 * into version (room for HID_DRIVER_VERSION_SIZE bytes, NUL-terminated;
 * empty when the set's parts differ or it is not installed). Returns 1 when
 * installed, else 0 (also for version NULL). */
HIDPORT_API int32_t HID_GetDriverVersion(int32_t deviceType, char* version) HIDPORT_NOEXCEPT;

/* Refreshes the device list, then copies the DirectSound output devices of
 * the USB device behind a HID number into primary and secondary (either may
 * be NULL; secondary is only filled when primary is given). Both are zeroed
 * first. Returns the entry's "same device seen twice" flag, 0 for a number
 * outside the device list. */
HIDPORT_API int32_t HID_GetDirectSoundGUID(int32_t hidNo, HidGuid* primary,
                                           HidGuid* secondary) HIDPORT_NOEXCEPT;

/* The HID number of the device behind an ASIO device number of a device
 * type (1 or 3), or -1 when there is none. */
HIDPORT_API int32_t HID_GetHIDnoForASIO(int32_t deviceType, uint32_t asioNumber) HIDPORT_NOEXCEPT;

HIDPORT_END_DECLS

#endif /* HIDPORT_H */
