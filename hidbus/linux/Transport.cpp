// The emulated-bus backend of HidTransport.h: devices are entries of a
// directory, each with a SOCK_SEQPACKET socket that every open connects to.
// The contract is docs/emulated-hid-bus.md; names and formats are in
// hidbus/linux/Bus.h.

#include "hidbus/Transport.h"

#include "base/ErrorText.h"
#include "hidbus/linux/Bus.h"
#include "platform/HidTransport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tav::platform::hid
{

namespace
{

using emubus::DeviceEntry;
using emubus::EntryState;
using emubus::Fd;

// A presenter accepts and answers the open request from its I/O thread at
// once; this only bounds the wait on one that hangs, for the connect and for
// the answer alike.
constexpr int kHandshakeTimeoutMs = 5000;

// How long a write may wait for room in the connection before it fails. The
// presenter reads every output report as it arrives, so only a hung presenter
// ever makes a write wait this long.
constexpr int kWriteTimeoutMs = 10000;

struct NamedEntry
{
    std::string name; // directory entry name, "<x>.dev"
    DeviceEntry entry;
};

// Every live entry of the bus, sorted by path; of two entries that claim the
// same path (a presenter breaking the contract) the first by name wins.
bool scanBus(const std::string& directory, std::vector<NamedEntry>& out, std::string* error)
{
    out.clear();
    // Owned, so that memory running out part way through closes it too.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
    if (!dir)
    {
        setError(error, errnoText("opendir " + directory));
        return false;
    }
    while (const dirent* d = ::readdir(dir.get()))
    {
        const std::string name = d->d_name;
        if (!emubus::isEntryName(name))
            continue;
        NamedEntry e{name, {}};
        if (emubus::readEntry(directory, name, e.entry) == EntryState::live)
            out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(),
              [](const NamedEntry& a, const NamedEntry& b) {
                  return a.entry.path != b.entry.path ? a.entry.path < b.entry.path
                                                      : a.name < b.name;
              });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const NamedEntry& a, const NamedEntry& b)
                          { return a.entry.path == b.entry.path; }),
              out.end());
    return true;
}

// Waits for the presenter's answer to the open request on `socket`; true
// for "ok", else false with the reason.
bool openAnswered(int socket, const std::string& path, std::string* error)
{
    char reply[emubus::kMaxHandshakeSize];
    std::string why;
    const long n = emubus::receiveMessage(socket, reply, sizeof reply, kHandshakeTimeoutMs, &why);
    if (n <= 0)
    {
        setError(error, n == 0 ? "device left during open: " + path : why);
        return false;
    }
    const std::string_view answer(reply, std::min(static_cast<std::size_t>(n), sizeof reply));
    if (answer == emubus::kReplyOk)
        return true;
    setError(error, answer == emubus::kReplyBusy ? "opened exclusively elsewhere: " + path
                                                 : "refused: " + std::string(answer));
    return false;
}

// One connection made ahead for the next open for one write, to a presenter
// that welcomes them (connect-ahead in its metadata): a write leaves it
// behind as soon as its own report is sent, so that the next report goes out
// without a connect and the presenter has accepted its connection long
// before (docs/emulated-hid-bus.md, "Connections made ahead"). One is kept
// in all: a program writes to one device at a time.
class ConnectionsAhead
{
public:
    // The connection made ahead to socketPath, or none.
    Fd take(const std::string& socketPath)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (socketPath_ != socketPath)
            return Fd();
        socketPath_.clear();
        return std::move(fd_);
    }

    // Connects ahead to socketPath, in place of whatever was kept. A
    // listener whose backlog is full is not waited for: the next write then
    // connects itself.
    void makeFor(const std::string& socketPath)
    {
        Fd fd = emubus::connectSocket(socketPath, 0, nullptr);
        const std::lock_guard<std::mutex> lock(mutex_);
        socketPath_ = fd.valid() ? socketPath : std::string();
        fd_ = std::move(fd);
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        socketPath_.clear();
        fd_.reset();
    }

private:
    std::mutex mutex_;
    std::string socketPath_;
    Fd fd_;
};

// The connection of a write open that is made by its first write
// (Transport::openForWrite): where to connect and what to ask for.
struct DeferredOpen
{
    std::string socketPath;
    std::string request;
    std::shared_ptr<ConnectionsAhead> ahead; // null: the presenter wants none
    bool used = false;                       // the one write has been made
};

class EmulatedDevice final : public Device
{
public:
    EmulatedDevice(DeviceEntry entry, Access access, Fd socket, Fd cancel)
        : entry_(std::move(entry)), access_(access), socket_(std::move(socket)),
          cancel_(std::move(cancel))
    {
    }

    // A write open whose connection the first write makes.
    EmulatedDevice(DeviceEntry entry, DeferredOpen deferred)
        : entry_(std::move(entry)), access_(Access::write), deferred_(std::move(deferred)),
          openPending_(true)
    {
    }

    bool attributes(Attributes& out, std::string*) override
    {
        out.vendorId = entry_.vendorId;
        out.productId = entry_.productId;
        out.versionNumber = entry_.revision;
        return true;
    }

    bool reportDescriptor(std::vector<std::uint8_t>& out, std::string*) override
    {
        out = entry_.descriptor;
        return true;
    }

    ReadStatus read(std::uint8_t* buffer, std::size_t size, std::size_t& received,
                    int timeoutMs) override
    {
        received = 0;
        if (access_ != Access::read)
            return ReadStatus::failed;
        if (reading_.exchange(true))
            return ReadStatus::failed;
        const ReadStatus status = readOne(buffer, size, received, timeoutMs);
        reading_ = false;
        return status;
    }

    void cancelRead() override
    {
        // Nothing to cancel on a handle that does not read (and has no eventfd).
        if (!cancel_.valid())
            return;
        const std::uint64_t one = 1;
        // The counter only saturates after 2^64 - 2 cancels, and a full
        // counter still wakes the reader, so the result needs no check.
        [[maybe_unused]] const ssize_t n = ::write(cancel_.get(), &one, sizeof one);
    }

    long write(const std::uint8_t* report, std::size_t size, std::string* error) override
    {
        if (access_ != Access::write)
        {
            setError(error, "not opened for writing");
            return -1;
        }
        // An empty message would read as end of connection on the other side.
        if (size == 0 || size > emubus::kMaxReportSize)
        {
            setError(error, "report size out of range");
            return -1;
        }
        const std::lock_guard<std::mutex> lock(writeMutex_);
        if (openPending_)
        {
            openPending_ = false;
            return openAndWrite(report, size, error);
        }
        if (deferred_.used)
        {
            setError(error, "one report per open for one write");
            return -1;
        }
        if (!emubus::sendMessage(socket_.get(), report, size, kWriteTimeoutMs, error))
            return -1;
        return static_cast<long>(size);
    }

private:
    // The write of a deferred open: sends the open request and the report in
    // one go on a connection made ahead (or a new one) and ends the sending
    // side, so that the presenter finds all of it in one pass, then connects
    // ahead for the next write where the presenter welcomes that, and waits
    // for the answer. A presenter that refuses the open closes the
    // connection without reading on, so the report is dropped with it.
    long openAndWrite(const std::uint8_t* report, std::size_t size, std::string* error)
    {
        deferred_.used = true;
        const iovec messages[2] = {
            {deferred_.request.data(), deferred_.request.size()},
            {const_cast<std::uint8_t*>(report), size},
        };
        std::string why;
        bool sent = false;
        if (deferred_.ahead)
            socket_ = deferred_.ahead->take(deferred_.socketPath);
        // A failed send delivers nothing: a connection made ahead that the
        // presenter has closed since (or that outlived its presenter) leaves
        // the report to a new connection, which fails as any open of a gone
        // device when the device is gone.
        if (socket_.valid())
            sent = emubus::sendMessages(socket_.get(), messages, 2, kWriteTimeoutMs, &why);
        if (!sent)
        {
            socket_ = emubus::connectSocket(deferred_.socketPath, kHandshakeTimeoutMs, error);
            if (!socket_.valid())
                return -1;
            sent = emubus::sendMessages(socket_.get(), messages, 2, kWriteTimeoutMs, &why);
        }
        if (sent)
            ::shutdown(socket_.get(), SHUT_WR);
        if (deferred_.ahead)
            deferred_.ahead->makeFor(deferred_.socketPath);
        // Also when the send failed: a refusal closes the connection, and its
        // answer says more than the broken pipe does.
        if (!openAnswered(socket_.get(), entry_.path, error))
            return -1;
        if (!sent)
        {
            setError(error, why);
            return -1;
        }
        return static_cast<long>(size);
    }

    ReadStatus readOne(std::uint8_t* buffer, std::size_t size, std::size_t& received, int timeoutMs)
    {
        if (gone_)
            return ReadStatus::gone;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            pollfd p[2] = {{cancel_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
            int wait = -1;
            if (timeoutMs >= 0)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                wait = left < 0 ? 0 : static_cast<int>(left);
            }
            const int rc = ::poll(p, 2, wait);
            if (rc < 0)
            {
                if (errno == EINTR)
                    continue;
                return ReadStatus::failed;
            }
            if (rc == 0)
                return ReadStatus::timedOut;
            if (p[0].revents & POLLIN)
            {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t n = ::read(cancel_.get(), &count, sizeof count);
                return ReadStatus::cancelled;
            }
            if (p[1].revents == 0)
                continue;
            const ssize_t n = ::recv(socket_.get(), buffer, size, MSG_TRUNC | MSG_DONTWAIT);
            if (n > 0)
            {
                received = std::min(static_cast<std::size_t>(n), size);
                return ReadStatus::report;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n == 0 || errno == ECONNRESET)
            {
                gone_ = true;
                return ReadStatus::gone;
            }
            return ReadStatus::failed;
        }
    }

    const DeviceEntry entry_;
    const Access access_;
    Fd socket_;
    Fd cancel_; // eventfd, readers only; readable while a cancel is pending
    std::atomic<bool> reading_{false};
    bool gone_ = false;     // only touched by the one reader
    std::mutex writeMutex_; // guards socket_, deferred_ and openPending_ of a deferred open
    DeferredOpen deferred_;
    bool openPending_ = false;
};

class EmulatedWatch final : public HotplugWatch
{
public:
    using Callback = std::function<void(HotplugEvent, const std::string&)>;

    static std::unique_ptr<EmulatedWatch> create(const std::string& directory, Callback callback,
                                                 std::string* error)
    {
        Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify.valid())
        {
            setError(error, errnoText("inotify_init1"));
            return nullptr;
        }
        // The watch goes in before the first scan, so an entry that appears
        // in between is both scanned and reported; handle() drops the
        // duplicate rather than missing it.
        const std::uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(inotify.get(), directory.c_str(), mask) < 0)
        {
            setError(error, errnoText("inotify_add_watch " + directory));
            return nullptr;
        }
        Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop.valid())
        {
            setError(error, errnoText("eventfd"));
            return nullptr;
        }
        std::vector<NamedEntry> entries;
        if (!scanBus(directory, entries, error))
            return nullptr;
        std::unique_ptr<EmulatedWatch> watch(
            new EmulatedWatch(directory, std::move(callback), std::move(inotify), std::move(stop)));
        for (auto& e : entries)
            watch->known_[e.name] = watch->lastPath_[e.name] = e.entry.path;
        try
        {
            watch->thread_ = std::thread([w = watch.get()] { w->run(); });
        }
        catch (const std::system_error& e)
        {
            // Out of threads: as much a watch that cannot start as one
            // without inotify.
            setError(error, std::string("watch thread: ") + e.what());
            return nullptr;
        }
        return watch;
    }

    ~EmulatedWatch() override
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable())
            thread_.join();
    }

private:
    EmulatedWatch(std::string directory, Callback callback, Fd inotify, Fd stop)
        : directory_(std::move(directory)), callback_(std::move(callback)),
          inotify_(std::move(inotify)), stop_(std::move(stop))
    {
    }

    void run()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        bool watching = true;
        for (;;)
        {
            pollfd p[2] = {{stop_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
            if (::poll(p, watching ? 2 : 1, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents & POLLIN)
                return;
            const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n <= 0)
                continue;
            for (ssize_t off = 0; off < n;)
            {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                watching = handle(*ev) && watching;
            }
        }
    }

    // Returns false once the bus directory itself has gone.
    bool handle(const inotify_event& ev)
    {
        if (ev.mask & IN_Q_OVERFLOW)
        {
            resync();
            return true;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
        {
            for (const auto& [name, path] : known_)
                callback_(HotplugEvent::removed, path);
            known_.clear();
            return false;
        }
        const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
        if (!emubus::isEntryName(name))
            return true;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO))
        {
            if (known_.count(name) != 0)
                return true; // also seen by the first scan
            DeviceEntry entry;
            const EntryState state = emubus::readEntry(directory_, name, entry);
            std::string path;
            if (state == EntryState::live)
                path = entry.path;
            else if (state == EntryState::invalid && lastPath_.count(name) != 0)
                // Gone again before we looked (an unplug right after the
                // plug): the name is what it was last time, and reporting the
                // arrival keeps every removal paired with one.
                path = lastPath_[name];
            // Otherwise the entry was made in place against the contract and
            // is still incomplete, or came and went unseen: nothing to say.
            if (!path.empty())
            {
                known_[name] = path;
                lastPath_[name] = path;
                callback_(HotplugEvent::added, path);
            }
        }
        else if (ev.mask & (IN_MOVED_FROM | IN_DELETE))
        {
            const auto it = known_.find(name);
            if (it != known_.end())
            {
                const std::string path = it->second;
                known_.erase(it);
                callback_(HotplugEvent::removed, path);
            }
        }
        return true;
    }

    // The kernel dropped events: compare what is there with what we knew.
    void resync()
    {
        std::vector<NamedEntry> entries;
        if (!scanBus(directory_, entries, nullptr))
            return;
        std::map<std::string, std::string> now;
        for (auto& e : entries)
            now[e.name] = lastPath_[e.name] = e.entry.path;
        for (const auto& [name, path] : known_)
        {
            const auto it = now.find(name);
            if (it == now.end() || it->second != path)
                callback_(HotplugEvent::removed, path);
        }
        for (const auto& [name, path] : now)
        {
            const auto it = known_.find(name);
            if (it == known_.end() || it->second != path)
                callback_(HotplugEvent::added, path);
        }
        known_ = std::move(now);
    }

    const std::string directory_;
    const Callback callback_;
    Fd inotify_;
    Fd stop_;
    // Watch thread only: entry name -> path of the entries present now, and
    // of every entry ever seen (an entry's name and path belong together, as
    // both come from its port).
    std::map<std::string, std::string> known_;
    std::map<std::string, std::string> lastPath_;
    std::thread thread_;
};

// The claim's connection: the presenter lets the claim go when it closes.
class EmulatedClaim final : public Claim
{
public:
    explicit EmulatedClaim(Fd socket) : socket_(std::move(socket)) {}

private:
    Fd socket_;
};

class EmulatedBusTransport final : public Transport
{
public:
    explicit EmulatedBusTransport(std::string directory) : directory_(std::move(directory)) {}

    bool enumerate(std::vector<InterfaceInfo>& out, std::string* error) override
    {
        out.clear();
        std::vector<NamedEntry> entries;
        if (!scanBus(directory_, entries, error))
            return false;
        for (const auto& e : entries)
            out.push_back({e.entry.path, e.entry.vendorId, e.entry.productId, e.entry.revision,
                           e.entry.interfaceNumber});
        return true;
    }

    std::unique_ptr<Device> open(const std::string& path, Access access, bool exclusive,
                                 std::string* error) override
    {
        NamedEntry target;
        if (!find(path, target, error))
            return nullptr;
        Fd socket = emubus::connectSocket(socketPathOf(target), kHandshakeTimeoutMs, error);
        if (!socket.valid())
            return nullptr;
        const std::string request = emubus::formatOpenRequest(access, exclusive);
        if (!emubus::sendMessage(socket.get(), request.data(), request.size(), kHandshakeTimeoutMs,
                                 error) ||
            !openAnswered(socket.get(), path, error))
            return nullptr;
        // Only a read waits, so only a reader needs a way to be cancelled.
        Fd cancel;
        if (access == Access::read)
        {
            cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!cancel.valid())
            {
                setError(error, errnoText("eventfd"));
                return nullptr;
            }
        }
        return std::make_unique<EmulatedDevice>(std::move(target.entry), access, std::move(socket),
                                                std::move(cancel));
    }

    // Finds the entry now and leaves the connection, the open request and
    // its answer to the first write (docs/emulated-hid-bus.md, "Handshake"):
    // the presenter is woken once per report rather than three times.
    std::unique_ptr<Device> openForWrite(const std::string& path, bool exclusive,
                                         std::string* error) override
    {
        NamedEntry target;
        if (!find(path, target, error))
            return nullptr;
        DeferredOpen deferred{socketPathOf(target),
                              emubus::formatOpenRequest(Access::write, exclusive),
                              target.entry.connectAhead ? ahead_ : nullptr};
        return std::make_unique<EmulatedDevice>(std::move(target.entry), std::move(deferred));
    }

    // A connection that asked for the claim and keeps it while it stays
    // open; the presenter answers a second one busy. Connecting needs write
    // permission on the entry's socket, which is the bus's way of saying
    // who may use the device.
    ClaimStatus claim(const std::string& path, std::unique_ptr<Claim>& out,
                      std::string* error) override
    {
        out.reset();
        NamedEntry target;
        if (!find(path, target, error))
            return ClaimStatus::failed;
        Fd socket = emubus::connectSocket(socketPathOf(target), kHandshakeTimeoutMs, error);
        if (!socket.valid())
            return ClaimStatus::failed;
        if (!emubus::sendMessage(socket.get(), emubus::kClaimRequest,
                                 std::strlen(emubus::kClaimRequest), kHandshakeTimeoutMs, error))
            return ClaimStatus::failed;
        char reply[emubus::kMaxHandshakeSize];
        std::string why;
        const long n =
            emubus::receiveMessage(socket.get(), reply, sizeof reply, kHandshakeTimeoutMs, &why);
        if (n <= 0)
        {
            setError(error, n == 0 ? "device left during claim: " + path : why);
            return ClaimStatus::failed;
        }
        const std::string_view answer(reply, std::min(static_cast<std::size_t>(n), sizeof reply));
        if (answer == emubus::kReplyBusy)
        {
            setError(error, "claimed by another updater: " + path);
            return ClaimStatus::inUse;
        }
        if (answer != emubus::kReplyOk)
        {
            setError(error, "claim refused: " + std::string(answer));
            return ClaimStatus::failed;
        }
        out = std::make_unique<EmulatedClaim>(std::move(socket));
        return ClaimStatus::claimed;
    }

    bool canClaim() const override { return true; }

    std::unique_ptr<HotplugWatch>
    watch(std::function<void(HotplugEvent, const std::string& path)> callback,
          std::string* error) override
    {
        return EmulatedWatch::create(directory_, std::move(callback), error);
    }

private:
    std::string socketPathOf(const NamedEntry& entry) const
    {
        return directory_ + "/" + entry.name + "/" + emubus::kSocketFile;
    }

    // An entry as a scan found it, and the identity of its metadata file then.
    struct Found
    {
        NamedEntry named;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        off_t size = 0;
    };

    // The live entry of `path`. The device library opens the device once for
    // every report it writes, and a scan of the bus reads every entry's
    // metadata (a dozen system calls each): an entry found before is taken
    // again while its metadata file is still the very file it was read from.
    // A replug makes a new entry with a new file, an unplug renames the entry
    // away, and a presenter that died leaves a socket nobody listens on, so
    // that the connect fails as the open of a gone device does.
    bool find(const std::string& path, NamedEntry& out, std::string* error)
    {
        {
            const std::lock_guard<std::mutex> lock(foundMutex_);
            const auto it = found_.find(path);
            if (it != found_.end() && unchanged(it->second))
            {
                out = it->second.named;
                return true;
            }
        }
        // Something changed on the bus: a connection made ahead may belong
        // to an entry that is gone.
        ahead_->clear();
        std::vector<NamedEntry> entries;
        if (!scanBus(directory_, entries, error))
            return false;
        const std::lock_guard<std::mutex> lock(foundMutex_);
        found_.clear();
        for (auto& e : entries)
        {
            Found f;
            if (!identify(e.name, f))
                continue;
            f.named = std::move(e);
            const std::string key = f.named.entry.path;
            found_.emplace(key, std::move(f));
        }
        const auto it = found_.find(path);
        if (it == found_.end())
        {
            setError(error, "not present: " + path);
            return false;
        }
        out = it->second.named;
        return true;
    }

    // The identity of entry `name`'s metadata file (not following a link in
    // its place); false when there is no such regular file.
    bool identify(const std::string& name, Found& f) const
    {
        struct stat st;
        const std::string file = directory_ + "/" + name + "/" + emubus::kMetadataFile;
        if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return false;
        f.device = st.st_dev;
        f.inode = st.st_ino;
        f.changed = st.st_ctim;
        f.size = st.st_size;
        return true;
    }

    bool unchanged(const Found& f) const
    {
        Found now;
        return identify(f.named.name, now) && now.device == f.device && now.inode == f.inode &&
               now.changed.tv_sec == f.changed.tv_sec && now.changed.tv_nsec == f.changed.tv_nsec &&
               now.size == f.size;
    }

    const std::string directory_;
    std::mutex foundMutex_; // guards found_: opens come from several threads
    std::map<std::string, Found> found_;
    const std::shared_ptr<ConnectionsAhead> ahead_ = std::make_shared<ConnectionsAhead>();
};

} // namespace

std::unique_ptr<Transport> makeEmulatedBusTransport(const std::string& directory)
{
    return std::make_unique<EmulatedBusTransport>(directory);
}

} // namespace tav::platform::hid
