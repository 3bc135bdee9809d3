#pragma once

// Small helpers for tests that put devices on an emulated HID bus: a private
// bus directory, waiting for something to happen with a generous limit, and a
// recorder for hot-plug events.

#include "platform/EmulatedBusPresenter.h"
#include "platform/HidDescriptorBuilder.h"
#include "platform/HidTransport.h"
#include "platform/UsbIds.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tav::testing
{

// Limit for anything a test waits for; far above what any healthy run needs,
// so that a slow sanitizer build under load never fails on time alone.
constexpr auto kPatience = std::chrono::seconds(20);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir final
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavbus-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir() { removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    static void removeTree(const std::string& path)
    {
        if (path.empty())
            return;
        if (DIR* d = ::opendir(path.c_str()))
        {
            while (const dirent* e = ::readdir(d))
            {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string child = path + "/" + name;
                struct stat st;
                if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    removeTree(child);
                else
                    ::unlink(child.c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    }

private:
    std::string path_;
};

// Polls pred until it holds or kPatience has passed; returns its last value.
inline bool eventually(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs call on the calling thread (windows and message queues belong to a
// thread) while a watchdog gives it kPatience to return: a guard against a
// hang, not a measure of speed. When it has not returned by then, the
// watchdog calls unblock again and again until it has, so that the test still
// ends, and false comes back.
inline bool returnsInTime(const std::function<void()>& call, const std::function<void()>& unblock)
{
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool late = false;
    std::thread watchdog(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (returned.wait_for(lock, kPatience, [&] { return done; }))
                return;
            late = true;
            while (!done)
            {
                lock.unlock();
                unblock();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                lock.lock();
            }
        });
    call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    return !late;
}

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
        changed_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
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
