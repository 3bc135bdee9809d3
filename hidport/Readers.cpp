#include "hidport/Readers.h"

#include "hidport/LastError.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tav::hidport
{

namespace
{

// Keeps the report's data in the first input value. Bytes the report did not
// fill are zeroed first, so a short report never shows what an earlier one
// left behind.
void keepReport(ReaderSlot& slot, std::size_t received)
{
    std::vector<std::uint8_t>& report = slot.device.inputReport;
    std::fill(report.begin() + static_cast<std::ptrdiff_t>(std::min(received, report.size())),
              report.end(), 0);
    // A report shorter than 55 bytes only has what it has.
    const std::size_t n = std::min(kReportBytesKept, report.size() - 1);
    std::lock_guard<std::mutex> lock(slot.dataMutex);
    std::memcpy(slot.device.inputValues[0].data, report.data() + 1, n);
}

void readerThread(ReaderSlot& slot, const ReaderEvents& events)
{
    HidDevice& device = slot.device;
    // Nothing to read into: the device declares no input report. The thread
    // is done, but the slot stays taken until it is stopped, so no refresh
    // keeps starting readers that have nothing to do.
    if (device.inputReport.empty() || device.inputValues.empty())
        return;
    hid::ReadStatus status = hid::ReadStatus::timedOut;
    while (!slot.stop)
    {
        std::size_t received = 0;
        status = device.handle->read(device.inputReport.data(), device.inputReport.size(), received,
                                     kReadStepMs);
        // A time-out is one step of the wait; a cancel that came without a
        // stop asks for nothing.
        if (status == hid::ReadStatus::timedOut || status == hid::ReadStatus::cancelled)
            continue;
        if (slot.stop)
            break;
        // The device left, or the read failed: no report arrived, so there
        // is nothing to keep and no event to raise.
        if (status != hid::ReadStatus::report || received == 0)
        {
            slot.ended = true;
            break;
        }
        keepReport(slot, received);
        if (events.report)
            events.report(slot.hidNo);
    }
    // Only a device that went away is worth a look at the list: a read that
    // fails on a present device would fail again at once.
    if (slot.ended && status == hid::ReadStatus::gone && events.lost)
        events.lost();
}

} // namespace

bool startReader(hid::Transport& transport, ReaderSlot& slot, const std::string& path, int hidNo,
                 const ReaderEvents& events) noexcept
{
    stopReader(slot);
    std::string reason;
    if (!openDevice(transport, path, OpenUse::reader, slot.device, &reason))
    {
        noteFailure("reader", reason);
        return false;
    }
    slot.hidNo = hidNo;
    slot.stop = false;
    slot.ended = false;
    try
    {
        slot.thread = std::thread([&slot, events] { readerThread(slot, events); });
    }
    catch (const std::exception&)
    {
        // No thread (std::system_error) or no memory for its state or its
        // copy of the events (std::bad_alloc): the slot stays idle, and a
        // later refresh tries again.
        closeDevice(slot.device);
        return false;
    }
    return true;
}

void stopReader(ReaderSlot& slot)
{
    if (slot.running())
    {
        slot.stop = true;
        // The read must be over before the buffers it fills are freed.
        slot.device.handle->cancelRead();
        slot.thread.join();
    }
    // The device is touched under dataMutex by copyInput; the caller keeps
    // that from happening now, but the lock costs nothing here.
    std::lock_guard<std::mutex> lock(slot.dataMutex);
    closeDevice(slot.device);
    slot.ended = false;
    slot.stop = false;
}

int copyInput(ReaderSlot& slot, std::uint8_t* buffer)
{
    if (buffer == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(slot.dataMutex);
    if (!slot.device.isOpen() || slot.device.inputValues.empty())
        return 0;
    const HidValue& first = slot.device.inputValues[0];
    std::memcpy(buffer, first.data, first.byteLength);
    return first.byteLength;
}

} // namespace tav::hidport
