#include "hidport/Devices.h"

#include "base/ErrorText.h"
#include "product/UsbIds.h"

#include <algorithm>
#include <exception>
#include <new>

namespace tav::hidport
{

namespace
{

using platform::setError;

void fillValue(HidValue& value, const platform::HidValueCap& cap)
{
    value.usagePage = cap.usagePage;
    value.status = kValueStatusOk;
    value.reportId = cap.reportId;
    value.usage = cap.usage;
    // Report size and count are at most 65535 each, so the product needs 64
    // bits before it is bounded by the data's room.
    const std::uint64_t bits = std::uint64_t{cap.bitSize} * cap.reportCount;
    value.byteLength =
        static_cast<std::uint16_t>(std::min<std::uint64_t>((bits + 7) / 8, kValueDataSize));
}

hid::Access accessOf(OpenUse use)
{
    switch (use)
    {
    case OpenUse::reader:
        return hid::Access::read;
    case OpenUse::writer:
        return hid::Access::write;
    case OpenUse::listEntry:
        break;
    }
    return hid::Access::none;
}

} // namespace

bool isTargetPath(const std::string& path)
{
    return path.find(usb::kTargetMatch) != std::string::npos;
}

namespace
{

void buildInputTables(HidDevice& device)
{
    device.inputReport.assign(device.caps.inputReportByteLength, 0);
    device.inputValueCaps = device.preparsed.inputValues;
    device.inputValues.assign(kInputValueSlots, HidValue{});
    // The table has room for 64 values; a device that declares more has
    // the rest dropped rather than written past the table.
    device.inputValueCount = static_cast<unsigned>(
        std::min<std::size_t>(device.inputValueCaps.size(), kInputValueSlots));
    for (unsigned k = 0; k < device.inputValueCount; ++k)
        fillValue(device.inputValues[k], device.inputValueCaps[k]);
}

void buildOutputTables(HidDevice& device)
{
    device.outputReport.assign(device.caps.outputReportByteLength, 0);
    device.outputValueCaps = device.preparsed.outputValues;
    device.outputValues.assign(device.outputValueCaps.size(), HidValue{});
    device.outputValueCount = static_cast<unsigned>(device.outputValueCaps.size());
    for (unsigned k = 0; k < device.outputValueCount; ++k)
        fillValue(device.outputValues[k], device.outputValueCaps[k]);
}

// The tables a use needs. A write's device lives for one report and never
// reads, so it goes without the input side: its value table alone is 64
// entries of over a kilobyte each, allocated and zeroed for every report.
bool buildTablesFor(OpenUse use, HidDevice& device)
{
    if (use != OpenUse::writer)
        return buildValueTables(device);
    try
    {
        buildOutputTables(device);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

} // namespace

bool buildValueTables(HidDevice& device)
{
    try
    {
        buildInputTables(device);
        buildOutputTables(device);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

void closeDevice(HidDevice& device) noexcept
{
    device = HidDevice{};
}

namespace
{

bool openAndDescribe(hid::Transport& transport, const std::string& path, OpenUse use,
                     HidDevice& device, std::string* error)
{
    device.path = path;
    device.present = 1;
    // A write's open may be confirmed by the write itself, which saves the
    // device one round trip per report where opening is one.
    device.handle = use == OpenUse::writer ? transport.openForWrite(path, false, error)
                                           : transport.open(path, accessOf(use), false, error);
    if (!device.handle)
    {
        closeDevice(device);
        return false;
    }
    // The transport says what the system's HID parser makes of the device:
    // where the descriptor's bytes can be read (hidraw, the emulated bus) it
    // is our parser over them; Windows keeps them and answers for itself.
    std::string why;
    if (!device.handle->capabilities(device.preparsed, &why))
    {
        setError(error, "layout of " + path + ": " + why);
        closeDevice(device);
        return false;
    }
    if (!device.handle->attributes(device.attributes, error))
    {
        closeDevice(device);
        return false;
    }
    device.caps = device.preparsed.caps;
    if (!buildTablesFor(use, device))
    {
        setError(error, "out of memory for the value tables of " + path);
        closeDevice(device);
        return false;
    }
    return true;
}

bool listTargets(hid::Transport& transport, std::vector<HidDevice>& out, std::string* error)
{
    std::vector<hid::InterfaceInfo> interfaces;
    if (!transport.enumerate(interfaces, error))
        return false;
    for (const hid::InterfaceInfo& info : interfaces)
    {
        if (!isTargetPath(info.path))
            continue;
        // The type table and the reader slots end at 128; further devices
        // have no HID number to go to.
        if (out.size() == static_cast<std::size_t>(kMaxDevices))
            break;
        HidDevice device;
        if (!openDevice(transport, info.path, OpenUse::listEntry, device, error))
            return false;
        out.push_back(std::move(device));
    }
    return true;
}

} // namespace

bool openDevice(hid::Transport& transport, const std::string& path, OpenUse use, HidDevice& device,
                std::string* error) noexcept
{
    closeDevice(device);
    try
    {
        return openAndDescribe(transport, path, use, device, error);
    }
    catch (const std::exception&)
    {
        // Out of memory, or a backend that throws: a record half filled then
        // is no device either.
        closeDevice(device);
        return false;
    }
}

bool enumerateDevices(hid::Transport& transport, std::vector<HidDevice>& out,
                      std::string* error) noexcept
{
    out.clear();
    try
    {
        if (listTargets(transport, out, error))
            return true;
    }
    catch (const std::exception&)
    {
    }
    out.clear();
    return false;
}

} // namespace tav::hidport
