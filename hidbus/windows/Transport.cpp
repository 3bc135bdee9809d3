// The emulated-bus backend of HidTransport.h in its Windows form: devices are
// entries of a directory, each naming a message-mode named pipe that every
// open connects to. The contract is docs/emulated-hid-bus.md; the names,
// formats and bookkeeping shared with the POSIX form are in
// hidbus/Contract.h, the Windows helpers in hidbus/windows/Bus.h.
//
// Every pipe handle is overlapped, so that a read can wait for a report and
// for a cancel at once and every wait has a limit.

#include "hidbus/Transport.h"

#include "base/ErrorText.h"
#include "hidbus/windows/Bus.h"
#include "platform/HidTransport.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace tav::platform::hid
{

namespace
{

using emubus::DeviceEntry;
using emubus::EntryState;
using emubus::Handle;
using emubus::NamedEntry;

// A presenter answers the open request from its I/O thread at once; this
// only bounds the wait on one that hangs, for the connect and for the answer
// alike.
constexpr int kHandshakeTimeoutMs = 5000;

// How long a write may wait for the pipe to take it. The presenter reads
// every output report as it arrives, so only a hung presenter ever makes a
// write wait this long.
constexpr int kWriteTimeoutMs = 10000;

// What ReadDirectoryChangesW fills: a change record is about 12 bytes plus
// the name, so this holds a few hundred changes; more than that between two
// reads makes the system report an overflow, and the watch rescans.
constexpr DWORD kChangeBufferSize = 64 * 1024;

// Every live entry of the bus, sorted by path (orderByPath).
bool scanBus(const std::string& directory, std::vector<NamedEntry>& out, std::string* error)
{
    out.clear();
    if (!emubus::isPlainDirectory(directory))
    {
        setError(error, directory + ": not a directory");
        return false;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileW(emubus::widen(emubus::joinPath(directory, "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        setError(error, emubus::lastErrorText("list " + directory));
        return false;
    }
    do
    {
        const std::string name = emubus::narrow(found.cFileName);
        if (!emubus::isEntryName(name))
            continue;
        NamedEntry e{name, {}};
        std::string pipe;
        if (emubus::readEntry(directory, name, e.entry, pipe) == EntryState::live)
            out.push_back(std::move(e));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    emubus::orderByPath(out);
    return true;
}

// Reads the pipe name of the live entry that carries `path` now.
bool findEntry(const std::string& directory, const std::string& path, NamedEntry& out,
               std::string& pipeName, std::string* error)
{
    std::vector<NamedEntry> entries;
    if (!scanBus(directory, entries, error))
        return false;
    for (auto& e : entries)
    {
        if (e.entry.path != path)
            continue;
        // Read again for the pipe: the entry may have been replaced since
        // the scan, and its metadata and pipe must come from the same one.
        DeviceEntry again;
        if (emubus::readEntry(directory, e.name, again, pipeName, error) != EntryState::live ||
            again.path != path)
            break;
        out = NamedEntry{e.name, std::move(again)};
        return true;
    }
    setError(error, "not present: " + path);
    return false;
}

// Connects to a presenter's pipe, waiting up to timeoutMs while all its
// instances are taken (a presenter that never serves one cannot hang us).
Handle connectPipe(const std::string& pipeName, int timeoutMs, std::string* error)
{
    const std::wstring wide = emubus::widen(pipeName);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;)
    {
        // Identification only: the presenter learns who we are, but cannot
        // act as us.
        Handle pipe(CreateFileW(
            wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid())
        {
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
            {
                setError(error, emubus::lastErrorText("message mode " + pipeName));
                return Handle();
            }
            return pipe;
        }
        if (GetLastError() != ERROR_PIPE_BUSY)
        {
            setError(error, emubus::lastErrorText("connect " + pipeName));
            return Handle();
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
        {
            setError(error, "connect " + pipeName + ": timed out");
            return Handle();
        }
        // Wakes when an instance is free; another client may still take it
        // first, hence the loop.
        WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 1000)));
    }
}

class EmulatedPipeDevice final : public Device
{
public:
    EmulatedPipeDevice(DeviceEntry entry, Access access, Handle pipe, Handle cancel,
                       Handle readDone)
        : entry_(std::move(entry)), access_(access), pipe_(std::move(pipe)),
          cancel_(std::move(cancel)), readDone_(std::move(readDone))
    {
        readOp_.hEvent = readDone_.get();
        if (access_ == Access::read)
            readBuffer_.resize(emubus::kMaxReportSize);
    }

    ~EmulatedPipeDevice() override
    {
        // The pending read writes into readOp_ and readBuffer_ until it is
        // over, so it must end before they go.
        if (readPending_)
        {
            CancelIoEx(pipe_.get(), &readOp_);
            DWORD n = 0;
            GetOverlappedResult(pipe_.get(), &readOp_, &n, TRUE);
        }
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
        // An auto-reset event: it stays set until one wait of a read takes
        // it, so a cancel before the read is kept for it.
        if (cancel_.valid())
            SetEvent(cancel_.get());
    }

    long write(const std::uint8_t* report, std::size_t size, std::string* error) override
    {
        if (access_ != Access::write)
        {
            setError(error, "not opened for writing");
            return -1;
        }
        // The other form's rule, kept so that a report is the same on both:
        // an empty message there reads as the end of the connection.
        if (size == 0 || size > emubus::kMaxReportSize)
        {
            setError(error, "report size out of range");
            return -1;
        }
        if (!emubus::writeMessage(pipe_.get(), report, size, kWriteTimeoutMs, error))
            return -1;
        return static_cast<long>(size);
    }

private:
    // One read stays pending across a time-out or a cancel, so that a report
    // arriving meanwhile is kept for the next read rather than lost. The
    // system cancels a read when the thread that started it ends (a reader
    // thread that timed out and left); that read took nothing, so it is
    // started again.
    ReadStatus readOne(std::uint8_t* buffer, std::size_t size, std::size_t& received, int timeoutMs)
    {
        if (gone_)
            return ReadStatus::gone;
        const ULONGLONG deadline =
            GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
        for (;;)
        {
            if (!readPending_)
            {
                ResetEvent(readDone_.get());
                if (!ReadFile(pipe_.get(), readBuffer_.data(),
                              static_cast<DWORD>(readBuffer_.size()), nullptr, &readOp_) &&
                    GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
                    return ended(GetLastError());
                readPending_ = true;
            }
            const HANDLE waits[2] = {cancel_.get(), readDone_.get()};
            const ULONGLONG now = GetTickCount64();
            const DWORD wait =
                timeoutMs < 0 ? INFINITE : static_cast<DWORD>(now >= deadline ? 0 : deadline - now);
            // The cancel comes first, so that it wins over a report that
            // arrives at the same moment, as it does on the other form.
            switch (WaitForMultipleObjects(2, waits, FALSE, wait))
            {
            case WAIT_OBJECT_0:
                return ReadStatus::cancelled;
            case WAIT_OBJECT_0 + 1:
                break;
            case WAIT_TIMEOUT:
                return ReadStatus::timedOut;
            default:
                return ReadStatus::failed;
            }
            readPending_ = false;
            DWORD n = 0;
            if (!GetOverlappedResult(pipe_.get(), &readOp_, &n, FALSE))
            {
                const DWORD err = GetLastError();
                if (err == ERROR_OPERATION_ABORTED)
                    continue;
                if (err != ERROR_MORE_DATA)
                    return ended(err);
                // Longer than any report of the bus: keep its start, drop the
                // rest.
                dropRestOfMessage();
            }
            received = std::min(static_cast<std::size_t>(n), size);
            std::copy_n(readBuffer_.data(), received, buffer);
            return ReadStatus::report;
        }
    }

    ReadStatus ended(DWORD err)
    {
        if (!emubus::isPipeClosed(err))
            return ReadStatus::failed;
        gone_ = true;
        return ReadStatus::gone;
    }

    void dropRestOfMessage()
    {
        std::uint8_t rest[4096];
        std::string ignored;
        // Each call reads one whole message or what is left of one; what is
        // left is there already, so this never waits.
        emubus::readMessage(pipe_.get(), rest, sizeof rest, 0, &ignored);
    }

    const DeviceEntry entry_;
    const Access access_;
    Handle pipe_;
    Handle cancel_;   // auto-reset event, readers only
    Handle readDone_; // manual-reset event of readOp_
    OVERLAPPED readOp_{};
    std::vector<std::uint8_t> readBuffer_;
    bool readPending_ = false; // only touched by the one reader
    std::atomic<bool> reading_{false};
    bool gone_ = false; // only touched by the one reader
};

class EmulatedWatch final : public HotplugWatch
{
public:
    using Callback = std::function<void(HotplugEvent, const std::string&)>;

    static std::unique_ptr<EmulatedWatch> create(const std::string& directory, Callback callback,
                                                 std::string* error)
    {
        Handle dir(CreateFileW(emubus::widen(directory).c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                               nullptr));
        if (!dir.valid())
        {
            setError(error, emubus::lastErrorText("open " + directory));
            return nullptr;
        }
        Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Handle changed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop.valid() || !changed.valid())
        {
            setError(error, emubus::lastErrorText("CreateEvent"));
            return nullptr;
        }
        std::unique_ptr<EmulatedWatch> watch(new EmulatedWatch(
            directory, std::move(callback), std::move(dir), std::move(stop), std::move(changed)));
        // The system records changes from the first request on, so it goes
        // in before the first scan: an entry that appears in between is both
        // scanned and reported, and the book drops the duplicate.
        if (!watch->request())
        {
            setError(error, emubus::lastErrorText("watch " + directory));
            return nullptr;
        }
        std::vector<NamedEntry> entries;
        if (!scanBus(directory, entries, error))
            return nullptr;
        watch->book_.start(entries);
        try
        {
            watch->thread_ = std::thread([w = watch.get()] { w->run(); });
        }
        catch (const std::system_error& e)
        {
            setError(error, std::string("watch thread: ") + e.what());
            return nullptr;
        }
        return watch;
    }

    ~EmulatedWatch() override
    {
        SetEvent(stop_.get());
        if (thread_.joinable())
            thread_.join();
        if (pending_)
        {
            CancelIoEx(dir_.get(), &op_);
            DWORD n = 0;
            GetOverlappedResult(dir_.get(), &op_, &n, TRUE);
        }
    }

private:
    EmulatedWatch(std::string directory, Callback callback, Handle dir, Handle stop, Handle changed)
        : directory_(std::move(directory)), book_(std::move(callback)), dir_(std::move(dir)),
          stop_(std::move(stop)), changed_(std::move(changed))
    {
        op_.hEvent = changed_.get();
        // DWORD-aligned, as the records that the system writes into it are.
        buffer_.reset(new DWORD[kChangeBufferSize / sizeof(DWORD)]);
    }

    bool request()
    {
        ResetEvent(changed_.get());
        pending_ = ReadDirectoryChangesW(dir_.get(), buffer_.get(), kChangeBufferSize, FALSE,
                                         FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME,
                                         nullptr, &op_, nullptr) != 0;
        return pending_;
    }

    void run()
    {
        bool watching = true;
        for (;;)
        {
            const HANDLE waits[2] = {stop_.get(), changed_.get()};
            const DWORD woke = WaitForMultipleObjects(watching ? 2 : 1, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0 + 1)
                return;
            pending_ = false;
            DWORD n = 0;
            const bool ok = GetOverlappedResult(dir_.get(), &op_, &n, FALSE) != 0;
            if (ok && n > 0)
                handle(n);
            else if (!emubus::isPlainDirectory(directory_))
            {
                book_.busGone();
                watching = false;
                continue;
            }
            else
                resync(); // the system's buffer overflowed: changes were lost
            if (!request())
            {
                if (!emubus::isPlainDirectory(directory_))
                    book_.busGone();
                watching = false;
            }
        }
    }

    void handle(DWORD size)
    {
        const auto* base = reinterpret_cast<const std::uint8_t*>(buffer_.get());
        for (DWORD offset = 0; offset < size;)
        {
            const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            const std::string name = emubus::narrow(
                std::wstring_view(change->FileName, change->FileNameLength / sizeof(WCHAR)));
            if (emubus::isEntryName(name))
            {
                switch (change->Action)
                {
                case FILE_ACTION_ADDED:
                case FILE_ACTION_RENAMED_NEW_NAME:
                    appeared(name);
                    break;
                case FILE_ACTION_REMOVED:
                case FILE_ACTION_RENAMED_OLD_NAME:
                    book_.disappeared(name);
                    break;
                default:
                    break;
                }
            }
            if (change->NextEntryOffset == 0)
                break;
            offset += change->NextEntryOffset;
        }
    }

    void appeared(const std::string& name)
    {
        if (book_.knows(name))
            return;
        DeviceEntry entry;
        std::string pipe;
        const EntryState state = emubus::readEntry(directory_, name, entry, pipe);
        book_.appeared(name, state, entry.path);
    }

    void resync()
    {
        std::vector<NamedEntry> entries;
        if (scanBus(directory_, entries, nullptr))
            book_.resync(entries);
    }

    const std::string directory_;
    emubus::HotplugBook book_; // watch thread only, once started
    Handle dir_;
    Handle stop_;    // manual-reset event: the destructor asks the thread to end
    Handle changed_; // manual-reset event of op_
    OVERLAPPED op_{};
    std::unique_ptr<DWORD[]> buffer_;
    bool pending_ = false; // a ReadDirectoryChangesW is in flight
    std::thread thread_;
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
        std::string pipeName;
        if (!findEntry(directory_, path, target, pipeName, error))
            return nullptr;
        Handle pipe = connectPipe(pipeName, kHandshakeTimeoutMs, error);
        if (!pipe.valid())
            return nullptr;
        const std::string request = emubus::formatOpenRequest(access, exclusive);
        if (!emubus::writeMessage(pipe.get(), request.data(), request.size(), kHandshakeTimeoutMs,
                                  error))
            return nullptr;
        char reply[emubus::kMaxHandshakeSize];
        std::string why;
        const long n =
            emubus::readMessage(pipe.get(), reply, sizeof reply, kHandshakeTimeoutMs, &why);
        if (n <= 0)
        {
            setError(error, n == 0 ? "device left during open: " + path : why);
            return nullptr;
        }
        const std::string answer(reply, static_cast<std::size_t>(n));
        if (answer != emubus::kReplyOk)
        {
            setError(error, answer == emubus::kReplyBusy ? "opened exclusively elsewhere: " + path
                                                         : "refused: " + answer);
            return nullptr;
        }
        // Only a read waits, so only a reader needs a way to be cancelled.
        Handle cancel;
        Handle readDone;
        if (access == Access::read)
        {
            cancel.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            readDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!cancel.valid() || !readDone.valid())
            {
                setError(error, emubus::lastErrorText("CreateEvent"));
                return nullptr;
            }
        }
        return std::make_unique<EmulatedPipeDevice>(std::move(target.entry), access,
                                                    std::move(pipe), std::move(cancel),
                                                    std::move(readDone));
    }

    std::unique_ptr<HotplugWatch>
    watch(std::function<void(HotplugEvent, const std::string& path)> callback,
          std::string* error) override
    {
        return EmulatedWatch::create(directory_, std::move(callback), error);
    }

private:
    const std::string directory_;
};

} // namespace

std::unique_ptr<Transport> makeEmulatedBusTransport(const std::string& directory)
{
    return std::make_unique<EmulatedBusTransport>(directory);
}

} // namespace tav::platform::hid
