// The device side of the emulated HID bus in its Windows form: the entry
// names a message-mode named pipe, and every open is one instance of it.
//
// All pipe I/O is overlapped and completes on one I/O completion port that
// the presenter's thread serves: one instance waits for the next client
// (ConnectNamedPipe), every connection has one read pending, and input
// reports are writes that may pend. Each operation owns its OVERLAPPED and
// holds its connection, so a connection lives until its last operation has
// completed, also after unplug() has closed its handle.

#include "hidbus/Presenter.h"

#include "base/ErrorText.h"
#include "hidbus/windows/Bus.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tav::platform::hid
{

namespace
{

using emubus::Handle;

// How many bytes of input reports may wait in a connection that its reader
// does not read before further reports miss it: about what a Unix socket of
// the other form holds.
constexpr std::size_t kMaxQueuedInput = 256 * 1024;

// The pipe's own buffers; the system treats them as a hint.
constexpr DWORD kPipeBufferSize = 64 * 1024;

// The completion key of the packet that asks the I/O thread to look at
// `stopping`; operations complete with key 0.
constexpr ULONG_PTR kWakeKey = 1;

struct Connection
{
    Handle pipe;
    bool connected = false;   // a client has opened this instance
    bool established = false; // the open request has been answered "ok"
    Access access = Access::none;
    bool exclusive = false;
    bool closing = false;         // closed, or to be closed once its reply is out
    bool dropping = false;        // in the middle of a message longer than any report
    std::size_t queued = 0;       // bytes of writes still pending
    std::uint64_t generation = 0; // the plug it belongs to
};

struct Operation
{
    enum Kind
    {
        connect,
        read,
        write,
    };

    Operation(Kind k, std::shared_ptr<Connection> c) : kind(k), connection(std::move(c)) {}

    OVERLAPPED overlapped{}; // first: the completion hands back its address
    const Kind kind;
    const std::shared_ptr<Connection> connection;
    std::vector<std::uint8_t> data;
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
    }

    std::string scratchName(const char* what)
    {
        static std::atomic<unsigned> counter{0};
        return emubus::joinPath(bus, "." + entryName + "." + std::to_string(GetCurrentProcessId()) +
                                         "." + std::to_string(counter++) + "." + what);
    }

    // A name of the local pipe namespace that no other presenter uses: the
    // process, a counter of this process and the time tell them apart, and
    // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that is taken anyway.
    std::string newPipeName()
    {
        static std::atomic<unsigned> counter{0};
        char name[96];
        std::snprintf(name, sizeof name, "%stav-hidbus-%lu-%u-%llu", emubus::kPipeNamePrefix,
                      GetCurrentProcessId(), counter++,
                      static_cast<unsigned long long>(GetTickCount64()));
        return name;
    }

    bool buildEntry(const std::string& temp, std::string* error);
    void run();
    void completed(Operation& op, bool ok, DWORD transferred, DWORD err,
                   std::vector<std::vector<std::uint8_t>>& outputs);
    void answerOpen(Connection& c, std::string_view request);
    bool listenNext(bool first, std::string* error);
    void startRead(const std::shared_ptr<Connection>& c);
    bool startWrite(const std::shared_ptr<Connection>& c, const std::uint8_t* data,
                    std::size_t size);
    void close(Connection& c);
    bool issued(std::unique_ptr<Operation> op, BOOL started);

    const std::string bus;
    const PresentedDevice device;
    const OutputHandler onOutput;
    const std::string path;
    std::string entryName;

    Handle port; // the I/O completion port of every pipe instance

    mutable std::mutex mutex; // guards everything below
    bool plugged = false;
    bool stopping = false;
    std::string pipeName;
    Handle metadataLock;                  // the entry's `device`, locked while plugged
    std::shared_ptr<Connection> listener; // the instance waiting for a client
    std::vector<std::shared_ptr<Connection>> connections;
    std::uint64_t generation = 0; // bumped on plug and unplug
    std::uint64_t dropped = 0;
    std::size_t outstanding = 0; // operations whose completion has not come

    std::thread thread;
};

// Hands an operation that was just started to the completion port's care:
// it completes there, successfully or not, unless it failed at once.
bool EmulatedBusPresenter::Impl::issued(std::unique_ptr<Operation> op, BOOL started)
{
    const DWORD err = started ? 0 : GetLastError();
    if (started || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA)
    {
        ++outstanding;
        op.release(); // run() takes it back from the completion
        return true;
    }
    if (op->kind == Operation::connect && err == ERROR_PIPE_CONNECTED)
    {
        // A client came between CreateNamedPipe and ConnectNamedPipe: that
        // is a connection at once, and no packet comes for it.
        ++outstanding;
        PostQueuedCompletionStatus(port.get(), 0, 0, &op.release()->overlapped);
        return true;
    }
    return false;
}

bool EmulatedBusPresenter::Impl::listenNext(bool first, std::string* error)
{
    const DWORD flags =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    auto c = std::make_shared<Connection>();
    c->generation = generation;
    c->pipe.reset(CreateNamedPipeW(
        emubus::widen(pipeName).c_str(), flags,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr));
    if (!c->pipe.valid())
    {
        setError(error, emubus::lastErrorText("create pipe " + pipeName));
        return false;
    }
    if (!CreateIoCompletionPort(c->pipe.get(), port.get(), 0, 0))
    {
        setError(error, emubus::lastErrorText("completion port"));
        return false;
    }
    auto op = std::make_unique<Operation>(Operation::connect, c);
    const BOOL started = ConnectNamedPipe(c->pipe.get(), &op->overlapped);
    if (!issued(std::move(op), started))
    {
        setError(error, emubus::lastErrorText("listen " + pipeName));
        return false;
    }
    listener = std::move(c);
    return true;
}

void EmulatedBusPresenter::Impl::startRead(const std::shared_ptr<Connection>& c)
{
    auto op = std::make_unique<Operation>(Operation::read, c);
    op->data.resize(emubus::kMaxReportSize);
    const BOOL started = ReadFile(c->pipe.get(), op->data.data(),
                                  static_cast<DWORD>(op->data.size()), nullptr, &op->overlapped);
    if (!issued(std::move(op), started))
        close(*c); // the client has gone
}

bool EmulatedBusPresenter::Impl::startWrite(const std::shared_ptr<Connection>& c,
                                            const std::uint8_t* data, std::size_t size)
{
    auto op = std::make_unique<Operation>(Operation::write, c);
    op->data.assign(data, data + size);
    const BOOL started = WriteFile(c->pipe.get(), op->data.data(), static_cast<DWORD>(size),
                                   nullptr, &op->overlapped);
    if (!issued(std::move(op), started))
        return false;
    c->queued += size;
    return true;
}

// Closing the handle ends the client's pending read with "gone" and cancels
// our own operations, whose completions still come.
void EmulatedBusPresenter::Impl::close(Connection& c)
{
    c.closing = true;
    if (c.pipe.valid())
    {
        CancelIoEx(c.pipe.get(), nullptr);
        c.pipe.reset();
    }
}

void EmulatedBusPresenter::Impl::run()
{
    std::vector<std::vector<std::uint8_t>> outputs;
    for (;;)
    {
        DWORD transferred = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok =
            GetQueuedCompletionStatus(port.get(), &transferred, &key, &overlapped, INFINITE);
        const DWORD err = ok ? 0 : GetLastError();
        std::uint64_t gen;
        outputs.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (overlapped != nullptr)
            {
                // Operation's first member is its OVERLAPPED.
                std::unique_ptr<Operation> op(reinterpret_cast<Operation*>(overlapped));
                --outstanding;
                completed(*op, ok != 0, transferred, err, outputs);
            }
            else if (key != kWakeKey)
                return; // the port itself failed
            if (stopping && outstanding == 0)
                return;
            gen = generation;
        }
        for (const auto& report : outputs)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (gen != generation)
                    break; // the handler unplugged: the rest was in flight
            }
            onOutput(report.data(), report.size());
        }
    }
}

void EmulatedBusPresenter::Impl::completed(Operation& op, bool ok, DWORD transferred, DWORD err,
                                           std::vector<std::vector<std::uint8_t>>& outputs)
{
    const std::shared_ptr<Connection>& c = op.connection;
    const bool current = plugged && c->generation == generation && !c->closing;
    switch (op.kind)
    {
    case Operation::connect:
        if (current && !ok && err == ERROR_OPERATION_ABORTED)
        {
            // Ended with the thread that started it (plug() on a thread that
            // has gone since): the instance still waits for its client.
            auto again = std::make_unique<Operation>(Operation::connect, c);
            OVERLAPPED* overlapped = &again->overlapped;
            if (issued(std::move(again), ConnectNamedPipe(c->pipe.get(), overlapped)))
                return;
        }
        if (c == listener)
            listener.reset();
        if (!current || !(ok || err == ERROR_PIPE_CONNECTED))
        {
            close(*c);
            return;
        }
        c->connected = true;
        connections.push_back(c);
        startRead(c);
        // The next client gets an instance of its own.
        listenNext(false, nullptr);
        return;
    case Operation::write:
        c->queued -= op.data.size();
        if (c->closing && c->queued == 0)
            close(*c); // the refusal is out
        else if (!ok && err == ERROR_OPERATION_ABORTED)
            ++dropped; // ended with the thread that sent it; the reader stays
        else if (!ok)
            close(*c);
        break;
    case Operation::read:
    {
        const bool more = !ok && err == ERROR_MORE_DATA;
        if (!current || (!ok && !more))
        {
            close(*c);
            break;
        }
        // Longer than any report: its start counts, the rest is dropped.
        const bool continuation = c->dropping;
        c->dropping = more;
        if (!continuation)
        {
            const std::size_t size = transferred;
            if (!c->established)
                answerOpen(*c, std::string_view(reinterpret_cast<const char*>(op.data.data()),
                                                std::min(size, emubus::kMaxHandshakeSize)));
            else if (c->access == Access::write)
                outputs.emplace_back(op.data.begin(),
                                     op.data.begin() + static_cast<std::ptrdiff_t>(size));
            // Anything else a client sends (a reader writing, say) is ignored.
        }
        if (!c->closing)
            startRead(c);
        break;
    }
    }
    if (c->closing)
    {
        for (auto it = connections.begin(); it != connections.end(); ++it)
        {
            if (*it == c)
            {
                connections.erase(it);
                break;
            }
        }
    }
}

void EmulatedBusPresenter::Impl::answerOpen(Connection& c, std::string_view request)
{
    Access access;
    bool exclusive;
    std::string reply = emubus::kReplyOk;
    if (!emubus::parseOpenRequest(request, access, exclusive))
    {
        reply = std::string(emubus::kReplyErrorPrefix) + "bad open request";
    }
    else
    {
        for (const auto& other : connections)
        {
            if (other.get() != &c && other->established && !other->closing &&
                emubus::opensConflict(access, exclusive, other->access, other->exclusive))
                reply = emubus::kReplyBusy;
        }
    }
    std::shared_ptr<Connection> self;
    for (const auto& other : connections)
        if (other.get() == &c)
            self = other;
    const bool sent =
        self && startWrite(self, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    if (!sent)
    {
        close(c);
        return;
    }
    if (reply != emubus::kReplyOk)
    {
        // Closed once the reply is out: closing now could cancel it.
        c.closing = true;
        return;
    }
    c.established = true;
    c.access = access;
    c.exclusive = exclusive;
}

EmulatedBusPresenter::EmulatedBusPresenter(std::string busDirectory, PresentedDevice device,
                                           OutputHandler onOutput)
    : path_(emubus::interfacePath(device.port, device.vendorId, device.productId,
                                  device.interfaceNumber)),
      impl_(std::make_unique<Impl>(std::move(busDirectory), std::move(device), std::move(onOutput),
                                   path_))
{
    impl_->port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

EmulatedBusPresenter::~EmulatedBusPresenter()
{
    unplug();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    if (impl_->port.valid())
        PostQueuedCompletionStatus(impl_->port.get(), 0, kWakeKey, nullptr);
    impl_->thread.join();
}

bool EmulatedBusPresenter::plug(std::string* error)
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.plugged)
        return true;
    if (!d.port.valid())
    {
        setError(error, "completion port could not be created");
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
    const std::string entryPath = emubus::joinPath(d.bus, d.entryName);
    if (emubus::exists(entryPath))
    {
        if (emubus::entryHeld(entryPath))
        {
            setError(error, "port " + d.device.port + " is served by another presenter");
            return false;
        }
        // Left by a presenter that died: move it out of sight, then delete.
        const std::string stale = d.scratchName("stale");
        if (!MoveFileExW(emubus::widen(entryPath).c_str(), emubus::widen(stale).c_str(), 0))
        {
            setError(error, emubus::lastErrorText("rename " + entryPath));
            return false;
        }
        emubus::removeEntryTree(stale);
    }

    const std::string temp = d.scratchName("new");
    if (!CreateDirectoryW(emubus::widen(temp).c_str(), nullptr))
    {
        setError(error, emubus::lastErrorText("create " + temp));
        return false;
    }
    const bool built = d.buildEntry(temp, error);
    if (!built || !MoveFileExW(emubus::widen(temp).c_str(), emubus::widen(entryPath).c_str(), 0))
    {
        if (built)
            setError(error, emubus::lastErrorText("rename to " + entryPath));
        if (d.listener)
            d.close(*d.listener);
        d.listener.reset();
        d.metadataLock.reset();
        emubus::removeEntryTree(temp);
        return false;
    }
    d.plugged = true;
    return true;
}

// Fills the entry being built at `temp`: the metadata file, locked, and the
// pipe (listening) with the file that names it. Called with the mutex held.
bool EmulatedBusPresenter::Impl::buildEntry(const std::string& temp, std::string* error)
{
    Impl& d = *this;
    emubus::DeviceEntry entry;
    entry.path = d.path;
    entry.vendorId = d.device.vendorId;
    entry.productId = d.device.productId;
    entry.revision = d.device.revision;
    entry.interfaceNumber = d.device.interfaceNumber;
    entry.descriptor = d.device.reportDescriptor;
    const std::string metadataPath = emubus::joinPath(temp, emubus::kMetadataFile);
    // Shared for reading, so that clients can read it and test the lock; for
    // deleting, so that the entry can go while a client still looks.
    Handle metadata(CreateFileW(emubus::widen(metadataPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(emubus::kLockOffset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(emubus::kLockOffset >> 32);
    const std::string text = emubus::formatMetadata(entry);
    DWORD written = 0;
    if (!metadata.valid() ||
        !LockFileEx(metadata.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at) ||
        !WriteFile(metadata.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                   nullptr) ||
        written != text.size())
    {
        setError(error, emubus::lastErrorText("write " + metadataPath));
        return false;
    }

    ++d.generation;
    d.pipeName = d.newPipeName();
    if (!d.listenNext(true, error))
        return false;
    const std::string pipePath = emubus::joinPath(temp, emubus::kPipeFile);
    const std::string pipeText = emubus::formatPipeFile(d.pipeName);
    Handle pipeFile(CreateFileW(emubus::widen(pipePath).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipeFile.valid() ||
        !WriteFile(pipeFile.get(), pipeText.data(), static_cast<DWORD>(pipeText.size()), &written,
                   nullptr) ||
        written != pipeText.size())
    {
        setError(error, emubus::lastErrorText("write " + pipePath));
        return false;
    }
    d.metadataLock = std::move(metadata);
    return true;
}

void EmulatedBusPresenter::unplug()
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.plugged)
        return;
    const std::string entryPath = emubus::joinPath(d.bus, d.entryName);
    const std::string gone = d.scratchName("gone");
    const bool moved =
        MoveFileExW(emubus::widen(entryPath).c_str(), emubus::widen(gone).c_str(), 0) != 0;
    if (d.listener)
        d.close(*d.listener);
    d.listener.reset();
    for (auto& c : d.connections)
        d.close(*c);
    d.connections.clear();
    // The lock goes first here: its file cannot be deleted while it is open.
    // The entry is out of sight already, so nobody can take it for stale.
    d.metadataLock.reset();
    emubus::removeEntryTree(moved ? gone : entryPath);
    d.plugged = false;
    ++d.generation;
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
        if (!c->established || c->closing || c->access != Access::read)
            continue;
        if (c->queued + size > kMaxQueuedInput)
            ++d.dropped;
        else if (d.startWrite(c, report, size))
            ++taken;
        // A write that fails at once is a reader that has gone; its pending
        // read ends with the pipe, and that drops the connection.
    }
    return taken;
}

int EmulatedBusPresenter::connections(Access access) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int n = 0;
    for (const auto& c : impl_->connections)
        if (c->established && !c->closing && c->access == access)
            ++n;
    return n;
}

std::uint64_t EmulatedBusPresenter::droppedInputs() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->dropped;
}

} // namespace tav::platform::hid
