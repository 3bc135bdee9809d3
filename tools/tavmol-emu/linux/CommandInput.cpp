// The POSIX form of CommandInput.h: one poll() over a signalfd, standard
// input and the control FIFO.

#include "tools/tavmol-emu/CommandInput.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tav::emu
{

namespace
{

// Collects lines from a descriptor that poll() found readable.
struct LineReader
{
    int fd = -1;
    std::string pending;

    // Appends complete lines to out; false at end of input.
    bool read(std::vector<std::string>& out)
    {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;)
        {
            out.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return true;
    }
};

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace

struct CommandInput::Impl
{
    int signalFd = -1;
    // stdin stays blocking: its file description is shared with whoever
    // started us, and one read after poll() said it is readable never blocks.
    LineReader input{STDIN_FILENO, {}};
    bool inputOpen = true;
    LineReader control; // fd -1: no FIFO
};

// Blocked before any thread starts, so every thread inherits the mask and
// the signals arrive only through the signalfd. They stay blocked for the
// rest of the process: a stop signal is never read from the signalfd, so it
// stays pending, and unblocking it would end the process by it after all.
CommandInput::CommandInput() : impl_(std::make_unique<Impl>())
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    impl_->signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (impl_->signalFd < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
}

CommandInput::~CommandInput()
{
    closeFd(impl_->control.fd);
    closeFd(impl_->signalFd);
}

bool CommandInput::openControl(const std::string& path, std::string& error)
{
    if (::mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST)
    {
        error = "mkfifo " + path + ": " + std::strerror(errno);
        return false;
    }
    // Opened for writing too, so that it never reads as ended when one
    // writer closes it.
    impl_->control.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (impl_->control.fd < 0)
    {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool CommandInput::hasControl() const
{
    return impl_->control.fd >= 0;
}

CommandInput::Event CommandInput::wait(std::vector<std::string>& lines)
{
    Impl& d = *impl_;
    for (;;)
    {
        pollfd fds[] = {
            {d.signalFd, POLLIN, 0},
            {d.inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
            {d.control.fd, POLLIN, 0},
        };
        if (::poll(fds, std::size(fds), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return Event::failed;
        }
        if (fds[0].revents & POLLIN)
            return Event::stop;
        bool ended = false;
        if (d.inputOpen && fds[1].revents != 0 && !d.input.read(lines))
        {
            d.inputOpen = false;
            ended = true;
        }
        if (d.control.fd >= 0 && fds[2].revents != 0)
            d.control.read(lines);
        if (ended)
            return Event::inputEnded;
        if (!lines.empty())
            return Event::lines;
    }
}

} // namespace tav::emu
