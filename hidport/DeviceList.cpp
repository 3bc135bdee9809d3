#include "hidport/DeviceList.h"

#include "base/ErrorText.h"
#include "hidport/LastError.h"
#include "product/UsbIds.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace tav::hidport
{

namespace
{

bool holdsPath(const std::vector<HidDevice>& list, const std::string& path)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const HidDevice& d) { return d.path == path; });
}

// The enumeration of a refresh; a failure is noted with the platform's reason.
bool enumerateForRefresh(hid::Transport* transport, std::vector<HidDevice>& fresh)
{
    if (transport == nullptr)
        return false; // not initialised: nothing failed, there is nothing to ask
    std::string reason;
    if (enumerateDevices(*transport, fresh, &reason))
        return true;
    noteFailure("refresh", reason);
    return false;
}

// The open and the send of one output report; false with the reason.
bool sendReport(hid::Transport& transport, const std::string& path, const std::uint8_t* data,
                int length, std::string& reason)
{
    if (length < 0 || (data == nullptr && length > 0))
    {
        reason = "no data, or a negative length";
        return false;
    }
    HidDevice device;
    if (!openDevice(transport, path, OpenUse::writer, device, &reason))
        return false;
    std::vector<std::uint8_t>& report = device.outputReport;
    // Cutting the data to fit would send a report the caller did not write.
    if (report.empty() || static_cast<std::size_t>(length) > report.size() - 1)
    {
        reason = "report does not fit the output report of " + path;
        return false;
    }
    report[0] = 0;
    if (length > 0)
        std::memcpy(report.data() + 1, data, static_cast<std::size_t>(length));
    const long taken = device.handle->write(report.data(), report.size(), &reason);
    if (taken == static_cast<long>(report.size()))
        return true;
    if (taken >= 0)
        reason = "the device took " + std::to_string(taken) + " of " +
                 std::to_string(report.size()) + " bytes";
    return false;
}

} // namespace

DeviceList::DeviceList(ReaderEvents events) : events_(std::move(events))
{
    types_.fill(kNoDevice);
}

DeviceList::~DeviceList()
{
    stopReaders();
}

bool DeviceList::refresh(hid::Transport* transport, bool running) noexcept
{
    return running ? refreshRunning(transport) : refreshStopped(transport);
}

bool DeviceList::refreshStopped(hid::Transport* transport) noexcept
{
    for (ReaderSlot& slot : slots_)
        stopReader(slot);
    list_.clear();
    types_.fill(kNoDevice);
    std::vector<HidDevice> fresh;
    if (!enumerateForRefresh(transport, fresh))
        return false;
    list_ = std::move(fresh);
    dropClaimsNotIn(list_);
    for (std::size_t i = 0; i < list_.size(); ++i)
        types_[i] = isTargetPath(list_[i].path) && claimTarget(*transport, list_[i].path)
                        ? usb::kTargetDeviceType
                        : kNoDevice;
    runAudioAssociation();
    return true;
}

bool DeviceList::claimTarget(hid::Transport& transport, const std::string& path) noexcept
{
    if (!transport.canClaim())
        return true;
    try
    {
        if (claims_.count(path) != 0)
            return true;
        std::unique_ptr<hid::Claim> claim;
        std::string reason;
        const hid::ClaimStatus status = transport.claim(path, claim, &reason);
        if (status == hid::ClaimStatus::claimed)
        {
            claims_.emplace(path, std::move(claim));
            return true;
        }
        if (status == hid::ClaimStatus::inUse)
            sawInUse_ = true;
        noteFailure("claim", reason);
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void DeviceList::dropClaimsNotIn(const std::vector<HidDevice>& present) noexcept
{
    for (auto it = claims_.begin(); it != claims_.end();)
    {
        const bool stays =
            std::any_of(present.begin(), present.end(),
                        [&](const HidDevice& d) { return d.path == it->first && d.present != 0; });
        it = stays ? std::next(it) : claims_.erase(it);
    }
}

void DeviceList::releaseClaims() noexcept
{
    claims_.clear();
    sawInUse_ = false;
}

bool DeviceList::refreshRunning(hid::Transport* transport) noexcept
{
    std::vector<HidDevice> fresh;
    if (!enumerateForRefresh(transport, fresh))
        return false;
    markDepartures(fresh);
    const bool changed = placeArrivals(fresh);
    fresh.clear();
    updateTypesAndReaders(*transport);
    if (changed)
        runAudioAssociation();
    return true;
}

void DeviceList::markDepartures(const std::vector<HidDevice>& fresh) noexcept
{
    for (std::size_t i = 0; i < list_.size(); ++i)
    {
        if (holdsPath(fresh, list_[i].path))
        {
            list_[i].present = 1;
            continue;
        }
        list_[i].present = 0;
        stopReader(slots_[i]);
    }
}

bool DeviceList::placeArrivals(std::vector<HidDevice>& fresh) noexcept
{
    bool changed = false;
    for (auto it = fresh.begin(); it != fresh.end();)
    {
        if (holdsPath(list_, it->path))
        {
            ++it;
            continue;
        }
        const auto gone = std::find_if(list_.begin(), list_.end(),
                                       [](const HidDevice& d) { return d.present == 0; });
        std::size_t index = 0;
        if (gone != list_.end())
        {
            index = static_cast<std::size_t>(gone - list_.begin());
        }
        else if (list_.size() < static_cast<std::size_t>(kMaxDevices) && grow())
        {
            index = list_.size() - 1;
        }
        else
        {
            // Every HID number is taken by a present device, or the list
            // cannot grow for want of memory: this one has none to go to
            // until a later refresh finds one.
            ++it;
            continue;
        }
        list_[index] = std::move(*it);
        it = fresh.erase(it);
        changed = true;
    }
    return changed;
}

void DeviceList::updateTypesAndReaders(hid::Transport& transport) noexcept
{
    dropClaimsNotIn(list_);
    for (std::size_t i = 0; i < list_.size(); ++i)
    {
        const bool target = list_[i].present != 0 && isTargetPath(list_[i].path) &&
                            claimTarget(transport, list_[i].path);
        types_[i] = target ? usb::kTargetDeviceType : kNoDevice;
        ReaderSlot& slot = slots_[i];
        // A reader that ended on its own (its device went and came back
        // before anyone looked, or a read failed) would otherwise keep the
        // slot from ever reading again.
        if (target && slot.running() && slot.ended)
            stopReader(slot);
        // A failed open leaves the slot without a reader until a later
        // refresh tries again.
        if (target && !slot.running())
            startReader(transport, slot, list_[i].path, static_cast<int>(i), events_);
    }
}

bool DeviceList::grow() noexcept
{
    try
    {
        list_.emplace_back();
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

void DeviceList::startReaders(hid::Transport& transport) noexcept
{
    for (std::size_t i = 0; i < list_.size(); ++i)
        if (types_[i] != kNoDevice && !slots_[i].running())
            startReader(transport, slots_[i], list_[i].path, static_cast<int>(i), events_);
}

void DeviceList::stopReaders()
{
    for (ReaderSlot& slot : slots_)
        stopReader(slot);
    list_.clear();
}

int DeviceList::type(int hidNo) const
{
    if (hidNo < 0 || hidNo >= kMaxDevices)
        return kNoDevice;
    return types_[static_cast<std::size_t>(hidNo)];
}

int DeviceList::copyInput(int hidNo, std::uint8_t* buffer)
{
    if (hidNo < 0 || hidNo >= kMaxDevices)
        return 0;
    return hidport::copyInput(slots_[static_cast<std::size_t>(hidNo)], buffer);
}

bool DeviceList::writeTarget(int hidNo, std::string& path) const
{
    if (hidNo < 0 || hidNo >= kMaxDevices || list_.empty() || type(hidNo) == kNoDevice)
        return false;
    const auto i = static_cast<std::size_t>(hidNo);
    if (i >= list_.size() || list_[i].present == 0)
        return false;
    path = list_[i].path;
    return true;
}

bool DeviceList::writeReport(hid::Transport& transport, const std::string& path,
                             const std::uint8_t* data, int length, std::string* error)
{
    std::string reason;
    if (sendReport(transport, path, data, length, reason))
        return true;
    noteFailure("write", reason);
    platform::setError(error, std::move(reason));
    return false;
}

std::vector<DeviceEntryView> DeviceList::views()
{
    std::vector<DeviceEntryView> out;
    const std::size_t n = std::min(list_.size(), static_cast<std::size_t>(kMaxDevices));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({list_[i].path.c_str(), types_[i], &list_[i].audio});
    return out;
}

void DeviceList::runAudioAssociation() noexcept
{
    try
    {
        hidport::runAudioAssociation(views());
    }
    catch (const std::exception&)
    {
        // The association clears every entry's audio fields before it looks
        // for endpoints, so an entry is left either associated or without
        // endpoints, never half way; the next change tries again.
    }
}

} // namespace tav::hidport
