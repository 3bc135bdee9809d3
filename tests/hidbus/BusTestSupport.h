#pragma once

// Small helpers for tests that put devices on an emulated HID bus: the
// target controller as presented, a recorder for hot-plug events, and a FIFO
// writer that releases a blocked open.

#include "hidbus/Presenter.h"
#include "hidformat/HidDescriptorBuilder.h"
#include "platform/HidTransport.h"
#include "product/UsbIds.h"
#include "tools/common/Eventually.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tav::testing
{

#ifndef _WIN32
// Plays the writer of a FIFO once: every open(2) of it for reading that waits
// for a writer (fifo(7)) returns, and a read then sees end of file. Harmless
// when nobody waits or the path is no FIFO.
inline void openFifoForWriting(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}
#endif

// Collects hot-plug events from a watch's thread.
class HotplugLog final
{
public:
    using Event = std::pair<platform::hid::HotplugEvent, std::string>;

    std::function<void(platform::hid::HotplugEvent, const std::string&)> callback()
    {
        return [this](platform::hid::HotplugEvent e, const std::string& path)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.emplace_back(e, path);
            changed_.notify_all();
        };
    }

    // Waits until at least n events have arrived; returns all of them.
    std::vector<Event> waitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, tav::tools::kPatience, [&] { return events_.size() >= n; });
        return events_;
    }

    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The target controller as a test presents it on the emulated bus: the
// build's test IDs, interface 0 and the controller's report descriptor.
inline platform::hid::PresentedDevice controllerDevice(const std::string& port,
                                                       std::uint16_t revision = 0x0103)
{
    platform::hid::PresentedDevice d;
    d.port = port;
    d.vendorId = usb::kVendorId;
    d.productId = usb::kTargetProductId;
    d.revision = revision;
    d.interfaceNumber = 0;
    d.reportDescriptor = platform::controllerReportDescriptor();
    return d;
}

} // namespace tav::testing
