#pragma once

// One HID interface of the device library as a record: its path, its open
// handle, what its report descriptor says (report lengths and value
// capabilities) and the buffers sized from it. The operations that open,
// describe, close and list such records.
//
// Internal to the device library (hidden symbols). Nothing here keeps state
// between calls or takes a lock: the caller decides who may touch a record.

#include "hidformat/HidDescriptor.h"
#include "hidport/Queries.h"
#include "platform/HidTransport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tav::hidport
{

namespace hid = platform::hid;

// HID numbers 0..127: the bound of the type table, the reader slots and the
// device list alike.
constexpr int kMaxDevices = 128;

// The device types that a type table holds.
constexpr int kNoDevice = -1;

// Room of one value's data and of the buffers a host copies input into.
constexpr std::size_t kValueDataSize = 1024;

// Entries of an input value table, whatever the device declares.
constexpr std::size_t kInputValueSlots = 64;

// HIDP_STATUS_SUCCESS, the status of every filled value.
constexpr std::uint32_t kValueStatusOk = 0x00110000;

// One value capability and its data.
struct HidValue
{
    std::uint16_t usagePage = 0;
    std::uint32_t status = 0;
    std::uint32_t reportId = 0;
    std::uint16_t usage = 0;
    std::uint8_t data[kValueDataSize] = {};
    // BitSize x ReportCount in whole bytes, bounded by the data's room: a
    // longer value is cut, since no host buffer holds more.
    std::uint16_t byteLength = 0;
};

// A HID interface. Move-only; closeDevice() releases what it holds, and so
// does destroying it.
struct HidDevice
{
    std::string path;
    std::unique_ptr<hid::Device> handle;
    int present = 0;
    AudioFields audio;
    // What the Windows HID parser gives as preparsed data and capabilities.
    platform::HidDescriptorInfo preparsed;
    platform::HidCaps caps;
    hid::Attributes attributes;
    std::vector<std::uint8_t> inputReport;
    std::vector<HidValue> inputValues; // kInputValueSlots entries once built
    unsigned inputValueCount = 0;
    std::vector<platform::HidValueCap> inputValueCaps;
    std::vector<std::uint8_t> outputReport;
    std::vector<HidValue> outputValues;
    unsigned outputValueCount = 0;
    std::vector<platform::HidValueCap> outputValueCaps;

    bool isOpen() const { return handle != nullptr; }
};

// The three ways the library opens a path.
enum class OpenUse
{
    listEntry, // query only, shared: the device list
    reader,    // input reports, shared: a reader slot
    writer,    // output reports, shared: one write
};

// Opens `path` for `use` into `device` (which must be closed) and describes
// it: attributes, the parsed report descriptor, caps, and the report buffers
// and value tables sized from them, all zero-filled (a writer gets the output
// side only: it never reads). A writer's open may be confirmed by its first
// write (Transport::openForWrite), so a device that refuses it fails there. On failure (memory
// running out included) the device is left closed and `error` says why when
// there was room to say it. Blocks as the transport's open does.
bool openDevice(hid::Transport& transport, const std::string& path, OpenUse use, HidDevice& device,
                std::string* error = nullptr) noexcept;

// Fills the value tables and report buffers from device.caps and the value
// capabilities in device.preparsed. Returns false when a table cannot be
// allocated.
bool buildValueTables(HidDevice& device);

// Releases everything the record holds and leaves it closed and empty (audio
// fields included). Safe on a record that is partly filled or closed.
void closeDevice(HidDevice& device) noexcept;

// The target controller's interfaces present now: every interface whose path
// contains the target match string, opened as list entries, in the
// transport's order, at most kMaxDevices of them. False (with an empty list)
// when the transport cannot be asked or one matching interface cannot be
// opened or described, or memory runs out: a half list would hand out wrong
// HID numbers.
bool enumerateDevices(hid::Transport& transport, std::vector<HidDevice>& out,
                      std::string* error = nullptr) noexcept;

// True when the path names the target controller (case-sensitive substring).
bool isTargetPath(const std::string& path);

} // namespace tav::hidport
