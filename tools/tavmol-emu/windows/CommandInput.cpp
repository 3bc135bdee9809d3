// The Windows form of CommandInput.h.
//
// Standard input may be a console, a pipe, a file or NUL, and only a file
// can be read with overlapped I/O: a thread of its own reads it with plain
// ReadFile calls and hands the bytes over with an event. The control pipe is
// the caller's thread's own, in overlapped mode, so that one wait covers the
// stop request, standard input and the pipe.
//
// The console control handler runs on a thread the system makes for it. It
// only sets the stop event; for closing the console, logoff and shutdown,
// after which the system ends the process once the handler returns, it
// also waits (up to kCloseGraceMs) until the emulator has written its
// results and said "bye".

#include "tools/tavmol-emu/CommandInput.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <system_error>

namespace tav::emu
{

namespace
{

// The system waits 5 s for a handler of a console close before it ends the
// process anyway; this leaves it time to do so.
constexpr DWORD kCloseGraceMs = 4500;
// How long the end waits for the input thread after cancelling its read.
constexpr DWORD kReaderEndMs = 1000;
constexpr DWORD kPipeBufferBytes = 4096;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// Set by the handler, waited for by wait(); "done" is set when the emulator
// has finished. Made once and kept for the process's life: the handler's
// thread may still be waiting on them while the process ends.
std::atomic<HANDLE> stopEvent{nullptr};
std::atomic<HANDLE> doneEvent{nullptr};

BOOL WINAPI onControl(DWORD type)
{
    const HANDLE stop = stopEvent.load();
    if (!stop)
        return FALSE;
    SetEvent(stop);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(doneEvent.load(), kCloseGraceMs);
    return TRUE;
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

HANDLE processEvent(std::atomic<HANDLE>& slot, BOOL manualReset)
{
    if (!slot.load())
    {
        const HANDLE event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
        if (!event)
            fail("cannot make an event");
        slot = event;
    }
    return slot.load();
}

std::string systemText(DWORD code)
{
    return std::system_category().message(static_cast<int>(code));
}

// Splits bytes into lines as they come; a carriage return before the line
// feed is dropped, as a console or a Windows writer puts one there.
struct LineSplitter
{
    std::string pending;

    void add(const char* data, std::size_t size, std::vector<std::string>& out)
    {
        pending.append(data, size);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;)
        {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            out.push_back(std::move(line));
            pending.erase(0, nl + 1);
        }
    }
};

// What the input thread hands over; shared with it, so that a thread whose
// read could not be cancelled never outlives what it writes to.
struct InputShare
{
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE arrived = nullptr; // auto-reset: set after every hand-over
    std::mutex mutex;         // guards bytes and ended
    std::string bytes;
    bool ended = false;
};

DWORD WINAPI readInput(void* parameter)
{
    const auto share = std::unique_ptr<std::shared_ptr<InputShare>>(
        static_cast<std::shared_ptr<InputShare>*>(parameter));
    InputShare& s = **share;
    char buffer[4096];
    for (;;)
    {
        DWORD got = 0;
        // A pipe whose writer has gone fails with ERROR_BROKEN_PIPE: its end.
        const bool ok = ReadFile(s.input, buffer, sizeof buffer, &got, nullptr) != 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (ok && got > 0)
                s.bytes.append(buffer, got);
            else
                s.ended = true;
        }
        SetEvent(s.arrived);
        if (!ok || got == 0)
            return 0;
    }
}

} // namespace

struct CommandInput::Impl
{
    std::shared_ptr<InputShare> input = std::make_shared<InputShare>();
    HANDLE reader = nullptr; // the input thread
    LineSplitter inputLines;
    bool inputOpen = true;

    // The control pipe and its one overlapped operation.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE pipeEvent = nullptr; // manual reset, as overlapped I/O wants
    OVERLAPPED overlapped{};
    bool connecting = false; // waiting for a writer rather than reading
    char pipeBuffer[kPipeBufferBytes];
    LineSplitter controlLines;

    ~Impl()
    {
        if (reader)
        {
            CancelSynchronousIo(reader);
            WaitForSingleObject(reader, kReaderEndMs);
            CloseHandle(reader);
        }
        if (pipe != INVALID_HANDLE_VALUE)
            closePipe();
        if (pipeEvent)
            CloseHandle(pipeEvent);
        if (input->arrived)
            CloseHandle(input->arrived);
    }

    void startInput()
    {
        input->input = GetStdHandle(STD_INPUT_HANDLE);
        input->arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!input->arrived)
            fail("cannot make an event");
        if (input->input == nullptr || input->input == INVALID_HANDLE_VALUE)
        {
            input->ended = true; // no standard input at all: it has ended
            SetEvent(input->arrived);
            return;
        }
        auto* share = new std::shared_ptr<InputShare>(input);
        reader = CreateThread(nullptr, 0, readInput, share, 0, nullptr);
        if (!reader)
        {
            delete share;
            fail("cannot start reading standard input");
        }
    }

    // Takes what the input thread has handed over; true when the end came.
    bool takeInput(std::vector<std::string>& lines)
    {
        std::string bytes;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(input->mutex);
            bytes.swap(input->bytes);
            ended = input->ended;
        }
        const std::size_t before = lines.size();
        inputLines.add(bytes.data(), bytes.size(), lines);
        // The lines before the end first, as a read on POSIX gives them.
        if (!ended || !inputOpen || lines.size() > before)
            return false;
        inputOpen = false;
        return true;
    }

    void closePipe()
    {
        CancelIo(pipe);
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

    // Starts waiting for the next writer, or reading from the one there.
    // Loops over what completes at once: a writer that came and went
    // before we looked, reads of what is already there.
    void armPipe()
    {
        for (;;)
        {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = pipeEvent;
            if (connecting)
            {
                if (ConnectNamedPipe(pipe, &overlapped))
                    return; // completed: the event is set
                const DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING)
                    return;
                if (error == ERROR_PIPE_CONNECTED)
                {
                    connecting = false;
                    continue;
                }
                if (error == ERROR_NO_DATA) // a writer that has closed again already
                {
                    DisconnectNamedPipe(pipe);
                    continue;
                }
                closePipe(); // broken for good: no more control commands
                return;
            }
            if (ReadFile(pipe, pipeBuffer, sizeof pipeBuffer, nullptr, &overlapped) ||
                GetLastError() == ERROR_IO_PENDING)
                return; // the event says when it is done
            // The writer has gone: wait for the next one.
            DisconnectNamedPipe(pipe);
            connecting = true;
        }
    }

    // The pipe's operation has completed.
    void pipeDone(std::vector<std::string>& lines)
    {
        DWORD got = 0;
        const bool ok = GetOverlappedResult(pipe, &overlapped, &got, FALSE) != 0;
        if (connecting)
        {
            if (ok)
                connecting = false;
            else
                DisconnectNamedPipe(pipe);
        }
        else if (ok)
        {
            controlLines.add(pipeBuffer, got, lines);
        }
        else
        {
            DisconnectNamedPipe(pipe);
            connecting = true;
        }
        armPipe();
    }
};

CommandInput::CommandInput() : impl_(std::make_unique<Impl>())
{
    // Lines end in a bare line feed, as on Linux: scripts and tests compare
    // them byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    processEvent(doneEvent, TRUE);
    ResetEvent(processEvent(stopEvent, TRUE));
    if (!SetConsoleCtrlHandler(onControl, TRUE))
        fail("cannot watch for Ctrl-C");
    impl_->startInput();
}

CommandInput::~CommandInput()
{
    SetEvent(doneEvent.load());
    SetConsoleCtrlHandler(onControl, FALSE);
}

bool CommandInput::openControl(const std::string& name, std::string& error)
{
    Impl& d = *impl_;
    if (name.compare(0, sizeof kPipePrefix - 1, kPipePrefix) != 0 ||
        name.size() == sizeof kPipePrefix - 1)
    {
        error = "not a pipe name (\\\\.\\pipe\\NAME): " + name;
        return false;
    }
    d.pipeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!d.pipeEvent)
    {
        error = "cannot make an event: " + systemText(GetLastError());
        return false;
    }
    // The first instance, so that a name someone else holds is an error
    // rather than a pipe shared with a stranger.
    d.pipe = CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        kPipeBufferBytes, 0, nullptr);
    if (d.pipe == INVALID_HANDLE_VALUE)
    {
        error = "CreateNamedPipe " + name + ": " + systemText(GetLastError());
        return false;
    }
    d.connecting = true;
    d.armPipe();
    return true;
}

bool CommandInput::hasControl() const
{
    return impl_->pipe != INVALID_HANDLE_VALUE;
}

CommandInput::Event CommandInput::wait(std::vector<std::string>& lines)
{
    Impl& d = *impl_;
    const HANDLE stop = stopEvent.load();
    for (;;)
    {
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
            return Event::stop;
        const bool ended = d.takeInput(lines);
        if (ended)
            return Event::inputEnded;
        if (!lines.empty())
            return Event::lines;

        HANDLE handles[3] = {stop};
        DWORD count = 1;
        if (d.inputOpen)
            handles[count++] = d.input->arrived;
        const DWORD pipeIndex = count;
        if (d.pipe != INVALID_HANDLE_VALUE)
            handles[count++] = d.pipeEvent;
        const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (waited == WAIT_FAILED)
            return Event::failed;
        if (d.pipe != INVALID_HANDLE_VALUE && waited == WAIT_OBJECT_0 + pipeIndex)
            d.pipeDone(lines);
    }
}

} // namespace tav::emu
