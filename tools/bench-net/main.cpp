// bench-net: how fast the socket toolkit's connectAndSend sends the display
// unit's image, against socat sending the same file to the same listener,
// and their ratio. Each run is one connection carrying the whole image, as
// the updater sends it (read into one buffer, 8192-byte chunks, send
// progress kept); the two senders take turns, run by run, so that a change
// in the machine's load touches both alike.
//
//   bench-net sink [--port P]                     take connections and discard
//                                                 what arrives (default 10000)
//   bench-net send --host A [--port P] [--size MIB] [--runs N] [--socat PATH]
//
// A run ends when the sender has handed its last byte to the kernel and
// closed, which at most the socket buffers (a few MiB) leave in flight: the
// default size of 256 MiB makes that small, and it is the same for both.
// Throughput is MiB/s of the image; the figures are the median and the best
// of the runs. tools/bench-net/run.sh puts the sink and the sender into two
// network namespaces joined by a veth pair.

#include "net/NetToolkit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

int usage()
{
    std::fputs("usage: bench-net sink [--port P]\n"
               "       bench-net send --host A [--port P] [--size MIB] [--runs N] [--socat PATH]\n",
               stderr);
    return 2;
}

int sink(int port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 4) != 0)
    {
        std::fprintf(stderr, "bench-net: sink on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    // Large reads, so that the sink is never what limits the sender.
    std::vector<char> buffer(1 << 20);
    for (;;)
    {
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "bench-net: accept: %s\n", std::strerror(errno));
            return 1;
        }
        while (::recv(s, buffer.data(), buffer.size(), 0) > 0)
        {
        }
        ::close(s);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// socat -u OPEN:file TCP:host:port, timed from spawn to exit.
bool socatRun(const std::string& socat, const std::string& file, const std::string& host, int port,
              double& seconds)
{
    const std::string from = "OPEN:" + file + ",rdonly";
    const std::string to = "TCP:" + host + ":" + std::to_string(port);
    char* argv[] = {const_cast<char*>(socat.c_str()), const_cast<char*>("-u"),
                    const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, socat.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int send(const std::string& host, int port, int sizeMiB, int runs, const std::string& socat)
{
    const std::size_t size = static_cast<std::size_t>(sizeMiB) << 20;
    std::vector<char> image(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : image)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    char file[] = "/tmp/bench-net-XXXXXX";
    const int fd = ::mkstemp(file);
    if (fd < 0)
        return 1;
    const bool written = ::write(fd, image.data(), size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written)
    {
        ::unlink(file);
        return 1;
    }

    const std::string portText = std::to_string(port);
    std::vector<double> toolkit;
    std::vector<double> bySocat;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run)
    {
        std::atomic<double> progress{0.0};
        const auto t0 = Clock::now();
        ok = tav::net::connectAndSend(host.c_str(), portText.c_str(), image.data(),
                                      static_cast<std::uint32_t>(size), &progress) == 0;
        toolkit.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok)
        {
            std::fprintf(stderr, "bench-net: connectAndSend to %s:%d failed: %s\n", host.c_str(),
                         port, std::strerror(tav::net::pendingSocketError()));
            break;
        }
        if (!socat.empty())
        {
            double seconds = 0;
            ok = socatRun(socat, file, host, port, seconds);
            bySocat.push_back(seconds);
            if (!ok)
                std::fprintf(stderr, "bench-net: socat to %s:%d failed\n", host.c_str(), port);
        }
    }
    ::unlink(file);
    if (!ok)
        return 1;

    const double mib = static_cast<double>(sizeMiB);
    std::printf("image %d MiB to %s:%d, %d runs each, alternating\n", sizeMiB, host.c_str(), port,
                runs);
    std::printf("%-14s %14s %14s\n", "sender", "median MiB/s", "best MiB/s");
    const double toolkitRate = mib / median(toolkit);
    std::printf("%-14s %14.1f %14.1f\n", "connectAndSend", toolkitRate,
                mib / *std::min_element(toolkit.begin(), toolkit.end()));
    if (!bySocat.empty())
    {
        const double socatRate = mib / median(bySocat);
        std::printf("%-14s %14.1f %14.1f\n", "socat", socatRate,
                    mib / *std::min_element(bySocat.begin(), bySocat.end()));
        std::printf("ratio connectAndSend/socat (medians): %.2f\n", toolkitRate / socatRate);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    std::string host;
    std::string socat;
    int port = 10000;
    int sizeMiB = 256;
    int runs = 7;
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--host")
            host = value;
        else if (option == "--port")
            port = std::atoi(value);
        else if (option == "--size")
            sizeMiB = std::atoi(value);
        else if (option == "--runs")
            runs = std::atoi(value);
        else if (option == "--socat")
            socat = value;
        else
            return usage();
    }
    // Both limits keep the size a 32-bit count, as the updater's send takes it.
    if (port < 1 || port > 65535 || sizeMiB < 1 || sizeMiB > 2047 || runs < 1)
        return usage();
    std::signal(SIGPIPE, SIG_IGN);
    if (mode == "sink")
        return sink(port);
    if (mode == "send" && !host.empty())
        return send(host, port, sizeMiB, runs, socat);
    return usage();
}
