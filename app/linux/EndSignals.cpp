// Requests to end the program on Linux: SIGINT (Ctrl-C in the terminal that
// started it), SIGTERM (kill, systemctl stop, logging out) and SIGHUP (that
// terminal closed). main() blocks them in every thread before any starts
// (blockEndSignals), so none can end the process half way through an
// update; they wait in a signalfd that the message loop reads, and the
// application answers each by the rule of updater/EndRequests.h.

#include "app/linux/EndSignals.h"
#include "app/Application.h"

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{

sigset_t endSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

bool blockEndSignals()
{
    const sigset_t set = endSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void Application::listenForEndRequests()
{
    const sigset_t set = endSignals();
    endRequestFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (endRequestFd < 0)
        return;
    juce::LinuxEventLoop::registerFdCallback(
        endRequestFd,
        [this](int fd)
        {
            signalfd_siginfo info;
            while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            {
                const int signo = static_cast<int>(info.ssi_signo);
                using tav::update::EndRequest;
                const EndRequest request = signo == SIGHUP   ? EndRequest::hangup
                                           : signo == SIGINT ? EndRequest::interrupt
                                                             : EndRequest::terminate;
                const char* name = signo == SIGHUP   ? "SIGHUP"
                                   : signo == SIGINT ? "SIGINT"
                                                     : "SIGTERM";
                // As a shell reports a program ended by the signal.
                endRequested(request, name, 128 + signo);
            }
        });
}

void Application::stopListeningForEndRequests()
{
    if (endRequestFd < 0)
        return;
    juce::LinuxEventLoop::unregisterFdCallback(endRequestFd);
    ::close(endRequestFd);
    endRequestFd = -1;
}
