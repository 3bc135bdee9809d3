#pragma once

// The reader of one HID number: a thread that reads the device's input
// reports, keeps the latest data in the device's first input value and
// announces each report.
//
// Internal to the device library (hidden symbols).

#include "hidport/Devices.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tav::hidport
{

// A reader waits for a report in steps of this length and looks at its stop
// flag before each step, so it ends within about this time of being asked to
// even when nobody cancels its read.
constexpr int kReadStepMs = 1000;

// The reader copies this many bytes after the report-ID byte into its first
// input value; the rest of the value's data stays zero.
constexpr std::size_t kReportBytesKept = 54;

// What a reader tells its owner, on the reader's thread, with no lock of the
// library held, so both may post.
struct ReaderEvents
{
    // After every report, with the reader's HID number.
    std::function<void(int hidNo)> report;
    // Once, when the reader ends because its device went away: someone has
    // to look at the device list again, since the slot stays taken until a
    // refresh reaps it (and the device may already be back).
    std::function<void()> lost;
};

// Reader state of one HID number. Idle (no thread, device closed) or
// reading; the controlling thread moves it between the two with
// startReader / stopReader.
//
// Who touches what while a reader runs:
//  - the reader: device.handle (read), device.inputReport, and the first
//    input value's data under dataMutex;
//  - anyone: copyInput() under dataMutex; stop and ended (atomics);
//  - nothing else touches the device until the thread has been joined.
struct ReaderSlot
{
    HidDevice device;
    std::atomic<bool> stop{false};
    // Set by the reader when it ends without having been asked to (its
    // device went away, or a read failed), so that a refresh can reap it
    // and start a new one.
    std::atomic<bool> ended{false};
    std::thread thread;
    int hidNo = -1;
    std::mutex dataMutex;

    bool running() const { return thread.joinable(); }
};

// Opens `path` for reading into the idle slot and starts its thread. Returns
// false, leaving the slot idle, when the open or the thread start fails
// (no thread can be created, memory runs out).
bool startReader(hid::Transport& transport, ReaderSlot& slot, const std::string& path, int hidNo,
                 const ReaderEvents& events) noexcept;

// Sets the stop flag, cancels the pending read, waits for the thread and
// closes the device: the slot is idle afterwards. Blocks until the thread has
// ended (at once after the cancel). Harmless on an idle slot. Must not be
// called by the reader itself.
void stopReader(ReaderSlot& slot);

// Copies the first input value's data, as many bytes as its byte length,
// into buffer and returns that length; 0 when the slot has no open device or
// buffer is null. buffer must have room for the length (at most
// kValueDataSize). The caller keeps the slot from being stopped meanwhile.
int copyInput(ReaderSlot& slot, std::uint8_t* buffer);

} // namespace tav::hidport
