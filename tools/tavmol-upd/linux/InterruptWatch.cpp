#include "tools/tavmol-upd/InterruptWatch.h"

#include <array>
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
using tav::update::EndRequest;

// The pipe's write end for the handler; -1 while no watch exists.
std::atomic<int> handlerPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

struct Watched
{
    int signal;
    char byte; // what the handler writes for it
    EndRequest request;
};
constexpr std::array<Watched, 3> kWatched{{{SIGINT, 'i', EndRequest::interrupt},
                                           {SIGTERM, 't', EndRequest::terminate},
                                           {SIGHUP, 'h', EndRequest::hangup}}};

extern "C" void onRequest(int signal)
{
    const int savedErrno = errno;
    const int fd = handlerPipe.load();
    if (fd >= 0)
    {
        char byte = 'i';
        for (const Watched& w : kWatched)
            if (w.signal == signal)
                byte = w.byte;
        // A full pipe already holds more requests than anyone counts; the
        // write end is non-blocking, so the handler never waits.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

sigset_t watchedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const Watched& w : kWatched)
        sigaddset(&set, w.signal);
    return set;
}
} // namespace

struct InterruptWatch::Impl
{
    int readEnd = -1;
    int writeEnd = -1;
    std::array<struct sigaction, kWatched.size()> previous{};
};

struct BlockInterruptsInNewThreads::Impl
{
    sigset_t previous{};
};

InterruptWatch::InterruptWatch() : impl(std::make_unique<Impl>())
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("cannot make the interrupt pipe");
    impl->readEnd = fds[0];
    impl->writeEnd = fds[1];
    handlerPipe = impl->writeEnd;
    struct sigaction action
    {
    };
    action.sa_handler = onRequest;
    // One handler at a time, so that the pipe keeps the order they came in.
    action.sa_mask = watchedSet();
    // Calls of this thread other than the poll carry on after the handler.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        if (::sigaction(kWatched[i].signal, &action, &impl->previous[i]) != 0)
        {
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j)
                ::sigaction(kWatched[j].signal, &impl->previous[j], nullptr);
            handlerPipe = -1;
            ::close(impl->readEnd);
            ::close(impl->writeEnd);
            errno = error;
            fail("cannot watch for Ctrl-C, SIGTERM and SIGHUP");
        }
}

InterruptWatch::~InterruptWatch()
{
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        ::sigaction(kWatched[i].signal, &impl->previous[i], nullptr);
    handlerPipe = -1;
    ::close(impl->readEnd);
    ::close(impl->writeEnd);
}

std::vector<tav::update::EndRequest> InterruptWatch::wait(int timeoutMs)
{
    const int readEnd = impl->readEnd;
    pollfd p{readEnd, POLLIN, 0};
    // EINTR: the handler has run and written its byte; it is read below.
    ::poll(&p, 1, timeoutMs);
    std::vector<EndRequest> came;
    char bytes[64];
    for (ssize_t n; (n = ::read(readEnd, bytes, sizeof bytes)) > 0;)
        for (ssize_t i = 0; i < n; ++i)
            for (const Watched& w : kWatched)
                if (w.byte == bytes[i])
                    came.push_back(w.request);
    return came;
}

BlockInterruptsInNewThreads::BlockInterruptsInNewThreads() : impl(std::make_unique<Impl>())
{
    const sigset_t watched = watchedSet();
    pthread_sigmask(SIG_BLOCK, &watched, &impl->previous);
}

BlockInterruptsInNewThreads::~BlockInterruptsInNewThreads()
{
    pthread_sigmask(SIG_SETMASK, &impl->previous, nullptr);
}

} // namespace tav::upd
