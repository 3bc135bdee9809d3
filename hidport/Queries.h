#pragma once

// The device library's queries that answer from the device tree, the
// registry, installed driver files and the audio devices rather than from
// HID reports: firmware revisions, driver versions, the DirectSound devices
// of a HID device and the HID device of an ASIO device number. Logic only:
// everything they read comes through the platform stand-ins or through the
// callbacks the library passes in, so tests drive them with laid-out data.
//
// Internal to the device library (hidden symbols); the exports call these.
// All run on the caller's thread and keep no state between calls.

#include "platform/AudioDevices.h"
#include "platform/DeviceTree.h"
#include "platform/WindowsVersion.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tav::hidport
{

using platform::audio::Guid;

// --- Windows version class -----------------------------------------------

// Classifies a Windows version; nullopt stands for a version query that
// failed (class 1). 4 is Windows 2000, 5 Windows XP; only 4 changes a result.
int osClass(const std::optional<platform::winver::WindowsVersionInfo>& version);

// osClass of what the version stand-in reports.
int currentOsClass();

// --- Firmware revisions --------------------------------------------------

// The hardware-ID prefix "USB\VID_vvvv&PID_pppp&REV_" of a device type's row
// of the firmware table (types 1, 2, 3, 4, 9 to 14), or null for a type
// without a row. The string is static.
const char* firmwarePrefix(int deviceType);

// Stores the revisions of the present device nodes whose hardware IDs, upper
// case, are `prefix` followed by exactly four characters, in the order of
// `nodes`, into versions[0..count-1]; stops when count values are stored. A
// revision is read as a decimal number from its leading digits ("0102" is
// 102, "1A00" is 1, "F000" is 0). A node's IDs end at the first empty one.
// Stores nothing for count <= 0. Returns how many values it stored.
int findFirmwareRevisions(const char* prefix,
                          const std::vector<platform::devtree::DeviceNode>& nodes, int* versions,
                          int count);

// Fills `out` with every device node of the system, present or not; the
// library passes devtree::walkDeviceTree. The nodes it returns are used even
// when it reports a partial failure: a source that cannot be asked adds no
// nodes, as a node whose IDs cannot be read is skipped.
using NodeWalk = std::function<bool(std::vector<platform::devtree::DeviceNode>& out)>;

// What HID_GetFirmwareVersion does: zeroes versions[0..count-1], then, when
// the type has a firmware-table row, walks the nodes once and runs
// findFirmwareRevisions. Returns how many values it stored.
int getFirmwareVersion(int deviceType, int* versions, int count, const NodeWalk& walk);

// --- Driver versions -----------------------------------------------------

// The ProductVersion string of a file's version resource (US English with
// the Unicode code page, else US English with the neutral code page), at
// most 255 characters; empty when the file cannot be opened or has none.
std::string readProductVersion(const char* path);

// What HID_GetDriverVersion does: 1 when the driver set of the type is
// installed, else 0, with its product version in `version` (empty when the
// set's parts differ or it is not installed). Types 1 and 2 share one set,
// type 3 has its own, every other type has none. The files are looked up
// below the Windows directory of the version stand-in as
// "<windows dir>\System32\...".
int getDriverVersion(int deviceType, char (&version)[256]);

// --- The device list as the audio queries see it -------------------------

// The audio fields of one device list entry. Trivially copyable, so the
// library may keep it as a member of its entries and move it with them.
struct AudioFields
{
    Guid primaryGuid;
    Guid secondaryGuid;
    int repeated = 0;
    char primaryDescription[1024] = {};
    char secondaryDescription[1024] = {};
};

// One device list entry; index i of a view is HID number i. Only the first
// 128 entries are HID numbers: later ones are never matched or returned.
struct DeviceEntryView
{
    const char* path = nullptr;   // the interface path; null counts as matching nothing
    int type = -1;                // the type table's entry for this HID number
    AudioFields* audio = nullptr; // the entry's own fields; written by the association
};

// Refreshes the device list and returns the view of it afterwards. The
// pointers in the view must stay valid until the query that asked returns.
using DeviceListRefresh = std::function<std::vector<DeviceEntryView>()>;

// --- Device instances and their ParentIdPrefix ----------------------------

// The registry key name below HKEY_LOCAL_MACHINE of the USB device instance
// that a waveOut device interface path belongs to: every code unit from
// 0x60 up lowered by 0x20, the ORB-5500 token found (else the VEX-210
// token), the characters before the next two '#' replaced by '8', the path
// ended at the second of them, the remaining '#' turned into '\', and
// "SYSTEM\CurrentControlSet\Enum" put before it from its fourth character
// on. False when no token or '#' is found, when the path is longer than 259
// code units (longer paths are refused rather than cut), or when the result
// is not valid UTF-16 (the key name is handed on in UTF-8).
bool audioInstanceKeyName(const std::u16string& devicePath, std::string& keyName);

// The same for a device path read from the ASIO registry value of
// `deviceType` (1 or 3): only bytes 0x60 to 0x7F are lowered by 0x20, and
// only that type's token is looked for. False for another type, a missing
// token or '#', or a value longer than 259 bytes.
bool asioInstanceKeyName(const char* value, int deviceType, std::string& keyName);

// Reads the string value "ParentIdPrefix" of key `keyName` below
// HKEY_LOCAL_MACHINE (at most 259 characters). False when the key or value
// is missing, too long, or empty.
bool readParentIdPrefix(const std::string& keyName, char (&prefix)[260]);

// --- Audio association ---------------------------------------------------

// What AssociateAudioEndpoints does for one DirectSound output device:
// finds the waveOut device whose product name equals `description`, the
// ParentIdPrefix of its USB device instance, and records the device in
// every entry of type 1 or above whose path contains that prefix (first
// free slot of primary and secondary; the same description again sets the
// repeated flag). `module` is not used. Always returns true, so the
// enumeration goes on.
bool associateAudioEndpoint(const Guid* guid, const char* description, const char* module,
                            const std::vector<DeviceEntryView>& entries);

// The association step at the end of a refresh: clears the audio fields of
// every entry, then, on Windows NT 5.0 or later, runs associateAudioEndpoint
// for every DirectSound output device.
void runAudioAssociation(const std::vector<DeviceEntryView>& entries);

// What HID_GetDirectSoundGUID does: zeroes the given GUIDs; for a HID number
// in 0..127 refreshes the list and, when the number is within it, copies
// the entry's primary GUID (and its secondary one, but only when `primary`
// is given too) and returns its repeated flag. Else 0. A negative number
// counts as outside the list.
int getDirectSoundGuid(int hidNo, Guid* primary, Guid* secondary, const DeviceListRefresh& refresh);

// What HID_GetHIDnoForASIO does: the first HID number whose type equals
// `deviceType` and whose path contains the ParentIdPrefix of the device
// instance named by the ASIO registry value (name: asioNumber >> 1 in
// decimal) of the type; -1 when there is none. The list is refreshed only
// once that prefix is known. Types other than 1 and 3 give -1 without
// touching the registry or refreshing.
int hidNoForAsio(int deviceType, unsigned asioNumber, const DeviceListRefresh& refresh);

} // namespace tav::hidport
