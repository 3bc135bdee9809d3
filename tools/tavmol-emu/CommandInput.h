#pragma once

// Where the emulator's commands come from and what asks it to stop: lines on
// standard input, lines on an optional control channel, and the system's
// requests to end.
//
//   POSIX    stop: SIGINT, SIGTERM, SIGHUP (through a signalfd). Control: a
//            FIFO, made if missing, opened for writing too so that it never
//            reads as ended when one writer closes it.
//   Windows  stop: Ctrl-C, Ctrl-Break, closing the console, logoff and
//            shutdown (a console control handler). Control: a named pipe
//            (\\.\pipe\NAME), made by the emulator; one writer at a time,
//            and a writer that finds it taken waits for it (WaitNamedPipe).
//            Standard input is read by a thread of its own.
//
// One object per process, made before any other thread starts: on POSIX the
// stop signals are blocked for every thread from then on, to the end. Lines reach the
// caller only through wait(), on its thread.

#include <memory>
#include <string>
#include <vector>

namespace tav::emu
{

class CommandInput final
{
public:
    // Takes the stop requests. Throws std::system_error when it cannot.
    CommandInput();
    // Closes what it opened. On POSIX the stop signals stay blocked.
    ~CommandInput();

    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    // Opens the control channel; false, with the reason in `error`, when it
    // cannot be made or opened.
    bool openControl(const std::string& name, std::string& error);

    enum class Event
    {
        lines,      // complete lines arrived (stdin's first, then the channel's)
        inputEnded, // standard input reached its end; reported once, maybe
                    // with lines of the control channel
        stop,       // the system asked the emulator to end
        failed,     // the wait itself failed
    };

    // Blocks until lines arrive, standard input ends or a stop is asked for;
    // a stop wins over everything else. Appends the complete lines to `lines`
    // (a line without its newline waits for the rest of it).
    Event wait(std::vector<std::string>& lines);

    bool hasControl() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tav::emu
