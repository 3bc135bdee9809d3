// bench-hidbus: the median round trip of one 1025-byte output report and a
// 1025-byte reply through the emulated HID bus (transport + presenter),
// against the same exchange on a bare socketpair(SOCK_SEQPACKET), and their
// ratio. The difference is what the bus adds: the presenter's poll loop and
// hand-over to its handler, and the transport's cancellable read.
//
//   bench-hidbus [--iterations N]     (default 5000, after 500 to warm up)

#include "hidbus/Presenter.h"
#include "hidbus/Transport.h"
#include "platform/HidTransport.h"
#include "product/HidProtocol.h"
#include "product/UsbIds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
using namespace tav::platform::hid;

// The controller's reports as they cross the bus, report ID in front.
constexpr std::size_t kReportSize = tav::hidproto::kWireReportSize;
constexpr int kWarmUp = 500;

double medianMicroseconds(std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Each exchange is timed alone; the median keeps scheduler hiccups out.
template <typename RoundTrip> bool measure(int iterations, RoundTrip roundTrip, double& median)
{
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < kWarmUp + iterations; ++i)
    {
        const auto t0 = Clock::now();
        if (!roundTrip(i))
            return false;
        const auto t1 = Clock::now();
        if (i >= kWarmUp)
            samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    median = medianMicroseconds(samples);
    return true;
}

bool benchBus(int iterations, double& median)
{
    char pattern[] = "/tmp/bench-hidbus-XXXXXX";
    if (!::mkdtemp(pattern))
        return false;
    const std::string dir = pattern;
    bool ok = false;
    {
        PresentedDevice device;
        device.port = "bench";
        device.vendorId = tav::usb::kVendorId;
        device.productId = tav::usb::kTargetProductId;
        EmulatedBusPresenter* self = nullptr;
        EmulatedBusPresenter presenter(dir, device,
                                       [&self](const std::uint8_t* report, std::size_t size)
                                       {
                                           // The reply is the report itself: the
                                           // same bytes travel each way.
                                           self->sendInput(report, size);
                                       });
        self = &presenter;
        auto transport = makeEmulatedBusTransport(dir);
        std::string error;
        std::unique_ptr<Device> writer, reader;
        if (presenter.plug(&error) &&
            (writer = transport->open(presenter.path(), Access::write, false, &error)) &&
            (reader = transport->open(presenter.path(), Access::read, false, &error)))
        {
            std::vector<std::uint8_t> out(kReportSize, 0x5A), in(kReportSize);
            out[0] = 0;
            ok = measure(
                iterations,
                [&](int i)
                {
                    out[1] = static_cast<std::uint8_t>(i);
                    std::size_t got = 0;
                    return writer->write(out.data(), out.size()) ==
                               static_cast<long>(kReportSize) &&
                           reader->read(in.data(), in.size(), got, 10000) == ReadStatus::report &&
                           got == kReportSize && in[1] == out[1];
                },
                median);
        }
        else
        {
            std::fprintf(stderr, "bench-hidbus: %s\n", error.c_str());
        }
        writer.reset();
        reader.reset();
    }
    ::rmdir(dir.c_str());
    return ok;
}

bool benchSocketpair(int iterations, double& median)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        return false;
    std::thread echo(
        [fd = sv[1]]
        {
            std::vector<std::uint8_t> buf(kReportSize);
            for (;;)
            {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0 ||
                    ::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        });
    std::vector<std::uint8_t> out(kReportSize, 0x5A), in(kReportSize);
    const bool ok = measure(
        iterations,
        [&](int i)
        {
            out[1] = static_cast<std::uint8_t>(i);
            return ::send(sv[0], out.data(), out.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(kReportSize) &&
                   ::recv(sv[0], in.data(), in.size(), 0) == static_cast<ssize_t>(kReportSize) &&
                   in[1] == out[1];
        },
        median);
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 5000;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc)
            iterations = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: bench-hidbus [--iterations N]\n");
            return 2;
        }
    }
    if (iterations < 1)
    {
        std::fprintf(stderr, "bench-hidbus: --iterations must be positive\n");
        return 2;
    }
    double bus = 0, bare = 0;
    if (!benchBus(iterations, bus) || !benchSocketpair(iterations, bare))
    {
        std::fprintf(stderr, "bench-hidbus: a round trip failed\n");
        return 1;
    }
    std::printf("round trip of a %zu-byte report and its %zu-byte reply, median of %d:\n",
                kReportSize, kReportSize, iterations);
    std::printf("  emulated HID bus (transport + presenter)  %9.1f us\n", bus);
    std::printf("  bare socketpair(SOCK_SEQPACKET)           %9.1f us\n", bare);
    std::printf("  ratio                                     %9.2f\n", bus / bare);
    return 0;
}
