#include "tools/tavmol-upd/InterruptWatch.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace tav::upd
{

namespace
{
// The pipe's write end for the handler; -1 while no watch exists.
std::atomic<int> handlerPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

extern "C" void onInterrupt(int)
{
    const int savedErrno = errno;
    const int fd = handlerPipe.load();
    if (fd >= 0)
    {
        const char byte = 'i';
        // A full pipe already holds more interrupts than anyone counts; the
        // write end is non-blocking, so the handler never waits.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}
} // namespace

struct InterruptWatch::Impl
{
    int readEnd = -1;
    int writeEnd = -1;
    struct sigaction previous
    {
    };
};

struct BlockInterruptsInNewThreads::Impl
{
    sigset_t previous{};
};

InterruptWatch::InterruptWatch() : impl(std::make_unique<Impl>())
{
    auto& [readEnd, writeEnd, previous] = *impl;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("cannot make the interrupt pipe");
    readEnd = fds[0];
    writeEnd = fds[1];
    handlerPipe = writeEnd;
    struct sigaction action
    {
    };
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Calls of this thread other than the poll carry on after the handler.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &previous) != 0)
    {
        handlerPipe = -1;
        ::close(readEnd);
        ::close(writeEnd);
        fail("cannot watch for Ctrl-C");
    }
}

InterruptWatch::~InterruptWatch()
{
    auto& [readEnd, writeEnd, previous] = *impl;
    ::sigaction(SIGINT, &previous, nullptr);
    handlerPipe = -1;
    ::close(readEnd);
    ::close(writeEnd);
}

int InterruptWatch::wait(int timeoutMs)
{
    const int readEnd = impl->readEnd;
    pollfd p{readEnd, POLLIN, 0};
    // EINTR: the handler has run and written its byte; it is read below.
    ::poll(&p, 1, timeoutMs);
    int count = 0;
    char bytes[64];
    for (ssize_t n; (n = ::read(readEnd, bytes, sizeof bytes)) > 0;)
        count += static_cast<int>(n);
    return count;
}

BlockInterruptsInNewThreads::BlockInterruptsInNewThreads() : impl(std::make_unique<Impl>())
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &impl->previous);
}

BlockInterruptsInNewThreads::~BlockInterruptsInNewThreads()
{
    pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
}

} // namespace tav::upd
