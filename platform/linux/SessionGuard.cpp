// The session guard on Linux: logind's inhibitor locks over the system bus
// (org.freedesktop.login1(5): Manager.Inhibit(what, who, why, mode) returns
// a descriptor that holds the lock until every copy of it is closed), taken
// through sd-bus, which finds the bus as the other clients of the system do
// ($DBUS_SYSTEM_BUS_ADDRESS, else /run/dbus/system_bus_socket). A machine
// without a system bus or without logind (a container, a distribution with
// another init) simply gets no lock.
//
// The bus connection lives only for the calls: the locks are the
// descriptors, and an idle connection would only be something more to be
// dropped by the bus.
//
// A forced end (the system's shutdown after an inhibitor was overridden, a
// terminal or session that goes away) arrives as SIGTERM or SIGHUP. During
// a hold, where nothing else handles them, a handler notes it in a pipe (all
// a handler may safely do); a
// watcher thread runs the caller's onForcedEnd, puts the earlier disposition
// back and raises the signal again, so that the process ends as it would
// have.

#include "platform/SessionGuard.h"

#include "platform/linux/UniqueFd.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tav::platform
{

namespace
{

// Long enough for logind to consult polkit, short enough that a wedged bus
// cannot keep an update from starting for long.
constexpr std::uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;
constexpr int kForcedEndSignals[] = {SIGTERM, SIGHUP};

// The write end of the pipe the handler notes a signal in; -1 when no hold
// watches signals. One hold at a time does.
std::atomic<int> signalPipe{-1};

extern "C" void noteSignal(int signo)
{
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0)
    {
        const auto byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

std::string errorText(const sd_bus_error& error, int r)
{
    if (sd_bus_error_is_set(&error))
        return std::string(error.name) + (error.message ? std::string(": ") + error.message : "");
    return std::strerror(-r);
}

// One Manager.Inhibit call; the lock's own descriptor, or an invalid one
// with `why` saying what happened.
UniqueFd inhibit(sd_bus* bus, const char* what, const char* who, const char* reason,
                 std::string& why)
{
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    // SD_BUS_ERROR_NULL is a C compound literal; the same all-empty error.
    sd_bus_error error{};
    UniqueFd lock;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                           "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", what, who, reason, "block");
    if (r >= 0)
        r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    int fd = -1;
    if (r >= 0)
        r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0)
    {
        // The reply owns the descriptor it carries.
        lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!lock)
            r = -errno;
    }
    why = r >= 0 ? std::string(what) + ": held" : std::string(what) + ": " + errorText(error, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return lock;
}

} // namespace

struct SessionGuard::Impl
{
    std::vector<UniqueFd> locks;
    std::string detail;
    std::function<void()> onForcedEnd;

    // The forced-end watch: the signal pipe, a pipe that stops the watcher,
    // the dispositions to put back.
    UniqueFd signalRead, signalWrite, stopRead, stopWrite;
    struct sigaction before[std::size(kForcedEndSignals)] = {};
    bool taken[std::size(kForcedEndSignals)] = {};
    bool watching = false;
    std::thread watcher;
    std::mutex callbackLock;
    bool released = false;

    void takeLocks(const char* who, const char* why);
    void watchSignals();
    void watch();
    void restoreSignals();
};

void SessionGuard::Impl::takeLocks(const char* who, const char* why)
{
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0)
    {
        detail = std::string("no system bus: ") + std::strerror(-r);
        return;
    }
    // The lid: logind lets a closed lid suspend past a sleep lock unless its
    // handling is inhibited too; a policy may refuse that one alone.
    for (const char* what : {"sleep:shutdown:idle", "handle-lid-switch"})
    {
        std::string outcome;
        UniqueFd lock = inhibit(bus, what, who, why, outcome);
        detail += (detail.empty() ? "" : "; ") + outcome;
        if (lock)
            locks.push_back(std::move(lock));
        else if (locks.empty())
            break; // no logind, or not for us: the second call would say the same
    }
    sd_bus_flush_close_unref(bus);
}

void SessionGuard::Impl::watchSignals()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    signalRead.reset(fds[0]);
    signalWrite.reset(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    stopRead.reset(fds[0]);
    stopWrite.reset(fds[1]);
    int expected = -1;
    if (!signalPipe.compare_exchange_strong(expected, signalWrite.get()))
        return; // another hold watches already
    watching = true;
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Only a signal whose default would end the process mid-update: a host
    // that handles one itself (tavmol-upd's rule for ending during an
    // attempt) or ignores it keeps it, and so keeps its rule.
    for (std::size_t i = 0; i < std::size(kForcedEndSignals); ++i)
    {
        struct sigaction current = {};
        if (::sigaction(kForcedEndSignals[i], nullptr, &current) != 0 ||
            (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
            continue;
        taken[i] = ::sigaction(kForcedEndSignals[i], &action, &before[i]) == 0;
    }
    watcher = std::thread([this] { watch(); });
}

void SessionGuard::Impl::watch()
{
    pollfd fds[2] = {{signalRead.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
    for (;;)
    {
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        unsigned char signo = 0;
        if (fds[0].revents == 0 || ::read(signalRead.get(), &signo, 1) != 1)
            continue;
        {
            std::lock_guard<std::mutex> hold(callbackLock);
            if (!released && onForcedEnd)
                onForcedEnd();
            released = true;
        }
        // The end goes on as it would have without the hold.
        restoreSignals();
        ::raise(signo);
        return;
    }
}

void SessionGuard::Impl::restoreSignals()
{
    int mine = signalWrite.get();
    if (!signalPipe.compare_exchange_strong(mine, -1))
        return;
    for (std::size_t i = 0; i < std::size(kForcedEndSignals); ++i)
        if (taken[i])
            ::sigaction(kForcedEndSignals[i], &before[i], nullptr);
}

SessionGuard::SessionGuard(const char* who, const char* why, std::function<void()> onForcedEnd)
    : impl_(std::make_unique<Impl>())
{
    impl_->onForcedEnd = std::move(onForcedEnd);
    // Watched first: a shutdown may come while logind is still answering.
    impl_->watchSignals();
    impl_->takeLocks(who, why);
}

SessionGuard::~SessionGuard()
{
    release();
}

void SessionGuard::release()
{
    {
        std::lock_guard<std::mutex> hold(impl_->callbackLock);
        impl_->released = true;
    }
    if (impl_->watching)
    {
        impl_->restoreSignals();
        const char stop = 0;
        [[maybe_unused]] const ssize_t n = ::write(impl_->stopWrite.get(), &stop, 1);
        if (impl_->watcher.joinable() && impl_->watcher.get_id() != std::this_thread::get_id())
            impl_->watcher.join();
        else if (impl_->watcher.joinable())
            impl_->watcher.detach();
        impl_->watching = false;
    }
    impl_->locks.clear();
}

bool SessionGuard::holding() const
{
    return !impl_->locks.empty();
}

const std::string& SessionGuard::detail() const
{
    return impl_->detail;
}

void guardSessionEndFor(void*) {}

} // namespace tav::platform
