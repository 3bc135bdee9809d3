// logind-standin BUS-ADDRESS [--refuse WHAT]...: plays logind's inhibitor
// locks on a private bus, for tests. Only what the tests meet is there,
// written from logind's documented D-Bus interface (org.freedesktop.login1(5),
// "Manager Object", Inhibit(), and the inhibitor-lock description it points
// to, freedesktop.org's "Inhibitor Locks"):
//
//   - the name org.freedesktop.login1, object /org/freedesktop/login1,
//     interface org.freedesktop.login1.Manager, method
//     Inhibit(s what, s who, s why, s mode) -> h;
//   - `what` is a colon-separated list of "shutdown", "sleep", "idle",
//     "handle-power-key", "handle-suspend-key", "handle-hibernate-key",
//     "handle-lid-switch", "handle-reboot-key"; `mode` is "block" or
//     "delay", and "delay" is only for "sleep" and "shutdown"; anything else
//     is org.freedesktop.DBus.Error.InvalidArgs;
//   - the lock is held until the returned descriptor is closed (all copies
//     of it): here the write end of a pipe, whose read end sees the hang-up;
//   - a type the policy refuses (--refuse) is
//     org.freedesktop.DBus.Error.AccessDenied, as logind answers when
//     polkit says no.
//
// Prints "ready" once it owns the name, then one line per event:
//   inhibit id=N what=W who=O why=Y mode=M
//   refused what=W mode=M
//   released id=N
// and ends when its standard input does (or on SIGTERM).

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Lock
{
    int id;
    int readEnd;
};

std::vector<Lock> locks;
std::set<std::string> refused;
int nextId = 1;

const std::set<std::string> kKinds = {"shutdown",
                                      "sleep",
                                      "idle",
                                      "handle-power-key",
                                      "handle-suspend-key",
                                      "handle-hibernate-key",
                                      "handle-lid-switch",
                                      "handle-reboot-key"};

bool validWhat(const std::string& what, bool delay)
{
    if (what.empty())
        return false;
    std::size_t from = 0;
    for (;;)
    {
        const std::size_t colon = what.find(':', from);
        const std::string kind = what.substr(from, colon - from);
        if (kKinds.count(kind) == 0 || (delay && kind != "sleep" && kind != "shutdown"))
            return false;
        if (colon == std::string::npos)
            return true;
        from = colon + 1;
    }
}

bool anyRefused(const std::string& what)
{
    std::size_t from = 0;
    for (;;)
    {
        const std::size_t colon = what.find(':', from);
        if (refused.count(what.substr(from, colon - from)) != 0)
            return true;
        if (colon == std::string::npos)
            return false;
        from = colon + 1;
    }
}

int inhibit(sd_bus_message* call, void*, sd_bus_error* error)
{
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0)
        return r;
    const std::string modeText = mode;
    if ((modeText != "block" && modeText != "delay") || !validWhat(what, modeText == "delay"))
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid what or mode");
    if (anyRefused(what))
    {
        std::printf("refused what=%s mode=%s\n", what, mode);
        std::fflush(stdout);
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -errno;
    const int id = nextId++;
    locks.push_back({id, ends[0]});
    std::printf("inhibit id=%d what=%s who=%s why=%s mode=%s\n", id, what, who, why, mode);
    std::fflush(stdout);
    // sd-bus sends a copy of the descriptor; ours goes at once, so the
    // caller's copies are the only ones left.
    r = sd_bus_reply_method_return(call, "h", ends[1]);
    ::close(ends[1]);
    return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: logind-standin BUS-ADDRESS [--refuse WHAT]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--refuse") == 0)
            refused.insert(argv[i + 1]);

    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", kManager, nullptr);
    if (r >= 0)
        r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0)
    {
        std::fprintf(stderr, "logind-standin: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;)
    {
        while ((r = sd_bus_process(bus, nullptr)) > 0)
        {
        }
        if (r < 0)
            break;
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
        for (const Lock& lock : locks)
            fds.push_back({lock.readEnd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
        {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents != 0)
            {
                const Lock lock = locks[i - 2];
                std::printf("released id=%d\n", lock.id);
                std::fflush(stdout);
                ::close(lock.readEnd);
                locks[i - 2].readEnd = -1;
            }
        std::vector<Lock> open;
        for (const Lock& lock : locks)
            if (lock.readEnd >= 0)
                open.push_back(lock);
        locks = open;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
