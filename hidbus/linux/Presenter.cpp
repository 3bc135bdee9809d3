#include "hidbus/Presenter.h"

#include "base/ErrorText.h"
#include "hidbus/linux/Bus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tav::platform::hid
{

namespace
{

using emubus::Fd;

// Removes an entry, a directory of plain files one level deep, or whatever
// else was put under an entry's name. A symbolic link is removed itself,
// never followed: a link in the bus directory must not make a presenter
// delete files elsewhere.
void removeEntryTree(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        ::unlink(dir.c_str());
        return;
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr)
    {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d))
    {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d); // closes fd
    ::rmdir(dir.c_str());
}

// Whether a presenter still holds the entry at dir (see hidbus/linux/Bus.h).
// Something that is not an entry at all is held by nobody.
bool entryHeld(const std::string& dir)
{
    const Fd entry = emubus::openEntryDirectory(dir, nullptr);
    if (!entry.valid())
        return false;
    const Fd f = emubus::openMetadataFile(entry.get(), dir, nullptr);
    return f.valid() && ::flock(f.get(), LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Connection
{
    Fd fd;
    bool established = false; // the open request has been answered "ok"
    Access access = Access::none;
    bool exclusive = false;
    bool claim = false; // holds the device's one claim (emubus::kClaimRequest)
    bool closing = false;
    // A writer's "ok", sent once the reports that came with its open request
    // have been handed over (see Impl::sendOwedAnswers).
    bool answerOwed = false;
};

// Output reports read in one pass of the I/O thread. The buffers stay for the
// next pass, so that a report costs no allocation.
struct OutputBatch
{
    std::vector<std::vector<std::uint8_t>> reports;
    std::size_t count = 0;

    void add(const std::uint8_t* data, std::size_t size)
    {
        if (count == reports.size())
            reports.emplace_back();
        reports[count++].assign(data, data + size);
    }
};

} // namespace

struct EmulatedBusPresenter::Impl
{
    Impl(std::string busDirectory, PresentedDevice presented, OutputHandler handler,
         std::string interfacePath)
        : bus(std::move(busDirectory)), device(std::move(presented)), onOutput(std::move(handler)),
          path(std::move(interfacePath))
    {
        char suffix[16] = "";
        if (device.interfaceNumber >= 0)
            std::snprintf(suffix, sizeof suffix, "_mi%02x", device.interfaceNumber & 0xFF);
        entryName = device.port + suffix + emubus::kEntrySuffix;
        for (auto& buffer : receiveBuffers)
            buffer.resize(emubus::kMaxReportSize);
    }

    std::string scratchName(const char* what)
    {
        static std::atomic<unsigned> counter{0};
        return bus + "/." + entryName + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter++) + "." + what;
    }

    void wakeThread()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    void run();
    bool receiveFrom(Connection& c, OutputBatch& outputs);
    void answerOpen(Connection& c, std::string_view request);
    void sendOwedAnswers(std::uint64_t gen);

    const std::string bus;
    const PresentedDevice device;
    const OutputHandler onOutput;
    const std::string path;
    std::string entryName;

    Fd wake; // eventfd: plug state changed, or stop
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex; // guards everything below
    bool plugged = false;
    Fd listen;
    Fd metadataLock; // holds the entry's flock while plugged
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t generation = 0; // bumped on plug and unplug
    std::uint64_t dropped = 0;

    // I/O thread only.
    // A connection opened for one write brings its open request, its report
    // and its end at once: one system call takes them all.
    static constexpr std::size_t kMessagesPerReceive = 4;
    std::vector<std::uint8_t> receiveBuffers[kMessagesPerReceive];
    std::thread thread;
};

void EmulatedBusPresenter::Impl::run()
{
    std::vector<pollfd> fds;
    OutputBatch outputs;
    for (;;)
    {
        std::uint64_t gen;
        fds.clear();
        fds.push_back({wake.get(), POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(mutex);
            gen = generation;
            if (plugged)
                fds.push_back({listen.get(), POLLIN, 0});
            for (const auto& c : connections)
                fds.push_back({c->fd.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (stopping)
            return;
        if (fds[0].revents & POLLIN)
        {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }

        outputs.count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A plug or unplug since the poll set was built: its descriptors
            // may be closed or reused, so its results mean nothing.
            if (gen != generation || !plugged)
                continue;
            // Connections in the poll set are the first fds.size() - 2 of
            // the list: only this thread adds or removes them.
            for (std::size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    receiveFrom(*connections[i - 2], outputs);
            // One connection per pass: the poll says again when more wait.
            // A client that opens for one write sends its open request and
            // the report right after connecting, so they are read at once
            // rather than after another poll.
            if (fds[1].revents & POLLIN)
            {
                Fd fd(::accept4(listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (fd.valid())
                {
                    auto c = std::make_unique<Connection>();
                    c->fd = std::move(fd);
                    connections.push_back(std::move(c));
                    receiveFrom(*connections.back(), outputs);
                }
            }
        }

        for (std::size_t i = 0; i < outputs.count; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (gen != generation)
                    break; // the handler unplugged: the rest was in flight
            }
            const auto& report = outputs.reports[i];
            onOutput(report.data(), report.size());
        }
        sendOwedAnswers(gen);
    }
}

// A writer that sends its open request and a report in one go waits for the
// answer; the handler's reply to the report, which goes to the readers, is
// what the device's user waits for. Answering the writer after the handler
// has run puts that reply first.
void EmulatedBusPresenter::Impl::sendOwedAnswers(std::uint64_t gen)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An unplug since the pass began has closed every connection.
    if (gen != generation)
        return;
    for (const auto& c : connections)
    {
        if (!c->answerOwed)
            continue;
        c->answerOwed = false;
        // Also to a connection whose client has ended its sending side
        // after its one report: it still reads the answer. A fresh
        // connection has room for this short reply, so the time limit only
        // matters for a client that has already gone.
        if (!emubus::sendMessage(c->fd.get(), emubus::kReplyOk, std::strlen(emubus::kReplyOk), 1000,
                                 nullptr))
            c->closing = true;
    }
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const std::unique_ptr<Connection>& c)
                                     { return c->closing; }),
                      connections.end());
}

bool EmulatedBusPresenter::Impl::receiveFrom(Connection& c, OutputBatch& outputs)
{
    iovec parts[kMessagesPerReceive];
    mmsghdr messages[kMessagesPerReceive];
    for (;;)
    {
        for (std::size_t i = 0; i < kMessagesPerReceive; ++i)
        {
            parts[i] = {receiveBuffers[i].data(), receiveBuffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(c.fd.get(), messages, kMessagesPerReceive,
                                 MSG_TRUNC | MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
        {
            c.closing = true;
            return false;
        }
        for (int i = 0; i < n; ++i)
        {
            // Messages are never empty, so an empty one is the end of the
            // connection; everything after it is too.
            const std::size_t length = messages[i].msg_len;
            if (length == 0)
            {
                c.closing = true;
                return false;
            }
            const std::uint8_t* data = receiveBuffers[i].data();
            const std::size_t size = std::min(length, receiveBuffers[i].size());
            if (!c.established)
            {
                answerOpen(c, std::string_view(reinterpret_cast<const char*>(data),
                                               std::min(size, emubus::kMaxHandshakeSize)));
                if (c.closing)
                    return false;
            }
            else if (c.access == Access::write)
            {
                outputs.add(data, size);
            }
            // Anything else a client sends (a reader writing, say) is ignored.
        }
        // Fewer than asked for: the connection has nothing more for now.
        if (static_cast<std::size_t>(n) < kMessagesPerReceive)
            return true;
    }
}

void EmulatedBusPresenter::Impl::answerOpen(Connection& c, std::string_view request)
{
    Access access;
    bool exclusive;
    std::string reply = emubus::kReplyOk;
    const bool claim = request == emubus::kClaimRequest;
    if (claim)
    {
        // As a query-only open for the sharing rules; only another claim
        // is in its way.
        access = Access::none;
        exclusive = false;
        for (const auto& other : connections)
            if (other.get() != &c && other->established && !other->closing && other->claim)
                reply = emubus::kReplyBusy;
    }
    else if (!emubus::parseOpenRequest(request, access, exclusive))
    {
        reply = std::string(emubus::kReplyErrorPrefix) + "bad open request";
    }
    else
    {
        for (const auto& other : connections)
        {
            // One that closed in this pass counts no more, though it is only
            // dropped at the pass's end.
            if (other.get() != &c && other->established && !other->closing &&
                emubus::opensConflict(access, exclusive, other->access, other->exclusive))
                reply = emubus::kReplyBusy;
        }
    }
    const bool ok = reply == emubus::kReplyOk;
    // A writer's reports need no answer before them, so its "ok" waits for
    // the end of the pass; a reader's comes now, before any input report.
    if (ok && access == Access::write)
    {
        c.answerOwed = true;
    }
    // A fresh connection has room for this short reply, so the time limit
    // only matters for a client that has already gone.
    else if (!emubus::sendMessage(c.fd.get(), reply.data(), reply.size(), 1000, nullptr) || !ok)
    {
        c.closing = true;
        return;
    }
    c.established = true;
    c.access = access;
    c.exclusive = exclusive;
    c.claim = claim;
}

EmulatedBusPresenter::EmulatedBusPresenter(std::string busDirectory, PresentedDevice device,
                                           OutputHandler onOutput)
    : path_(emubus::interfacePath(device.port, device.vendorId, device.productId,
                                  device.interfaceNumber)),
      impl_(std::make_unique<Impl>(std::move(busDirectory), std::move(device), std::move(onOutput),
                                   path_))
{
    impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

EmulatedBusPresenter::~EmulatedBusPresenter()
{
    unplug();
    impl_->stopping = true;
    impl_->wakeThread();
    impl_->thread.join();
}

bool EmulatedBusPresenter::plug(std::string* error)
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.plugged)
        return true;
    if (!d.wake.valid())
    {
        setError(error, "eventfd could not be created");
        return false;
    }
    if (!emubus::isValidPortName(d.device.port))
    {
        setError(error, "invalid port name: " + d.device.port);
        return false;
    }
    if (d.device.reportDescriptor.size() > emubus::kMaxDescriptorSize)
    {
        setError(error, "report descriptor too long");
        return false;
    }
    const std::string entryPath = d.bus + "/" + d.entryName;
    struct stat st;
    if (::lstat(entryPath.c_str(), &st) == 0)
    {
        if (entryHeld(entryPath))
        {
            setError(error, "port " + d.device.port + " is served by another presenter");
            return false;
        }
        // Left by a presenter that died: move it out of sight, then delete.
        const std::string stale = d.scratchName("stale");
        if (::rename(entryPath.c_str(), stale.c_str()) < 0)
        {
            setError(error, errnoText("rename " + entryPath));
            return false;
        }
        removeEntryTree(stale);
    }

    const std::string temp = d.scratchName("new");
    if (::mkdir(temp.c_str(), 0755) < 0)
    {
        setError(error, errnoText("mkdir " + temp));
        return false;
    }
    emubus::DeviceEntry entry;
    entry.path = d.path;
    entry.vendorId = d.device.vendorId;
    entry.productId = d.device.productId;
    entry.revision = d.device.revision;
    entry.interfaceNumber = d.device.interfaceNumber;
    entry.descriptor = d.device.reportDescriptor;
    // The I/O thread waits for a connection's request as for any message,
    // and counts a connection as an open only from its request on.
    entry.connectAhead = true;
    const std::string metadataPath = temp + "/" + emubus::kMetadataFile;
    Fd metadata(
        ::open(metadataPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    std::string why;
    if (!metadata.valid() || ::flock(metadata.get(), LOCK_EX | LOCK_NB) < 0 ||
        !writeAll(metadata.get(), emubus::formatMetadata(entry)))
    {
        setError(error, errnoText("write " + metadataPath));
        removeEntryTree(temp);
        return false;
    }
    Fd listen = emubus::listenSocket(temp + "/" + emubus::kSocketFile, &why);
    if (!listen.valid())
    {
        setError(error, why);
        removeEntryTree(temp);
        return false;
    }
    if (::rename(temp.c_str(), entryPath.c_str()) < 0)
    {
        setError(error, errnoText("rename to " + entryPath));
        removeEntryTree(temp);
        return false;
    }
    d.listen = std::move(listen);
    d.metadataLock = std::move(metadata);
    d.plugged = true;
    ++d.generation;
    d.wakeThread();
    return true;
}

void EmulatedBusPresenter::unplug()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.plugged)
        return;
    const std::string gone = d.scratchName("gone");
    const bool moved = ::rename((d.bus + "/" + d.entryName).c_str(), gone.c_str()) == 0;
    d.listen.reset();
    for (auto& c : d.connections)
        ::shutdown(c->fd.get(), SHUT_RDWR);
    d.connections.clear();
    if (moved)
        removeEntryTree(gone);
    d.metadataLock.reset();
    d.plugged = false;
    ++d.generation;
    d.wakeThread();
}

bool EmulatedBusPresenter::plugged() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plugged;
}

int EmulatedBusPresenter::sendInput(const std::uint8_t* report, std::size_t size)
{
    if (size == 0 || size > emubus::kMaxReportSize)
        return 0;
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    int taken = 0;
    for (const auto& c : d.connections)
    {
        if (!c->established || c->access != Access::read)
            continue;
        if (::send(c->fd.get(), report, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            ++taken;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            ++d.dropped;
        // Any other error is a reader that has gone; the I/O thread sees it
        // hang up and drops the connection.
    }
    return taken;
}

int EmulatedBusPresenter::connections(Access access) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    for (const auto& c : impl_->connections)
        if (c->established && c->access == access)
            ++n;
    return n;
}

std::uint64_t EmulatedBusPresenter::droppedInputs() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->dropped;
}

} // namespace tav::platform::hid
