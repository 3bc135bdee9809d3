#pragma once

// The emulator's controller behind a hidraw node of the umockdev test bed:
// a thread on the pty master side (the side the test holds as the device)
// that takes each output report the library writes, lets an UpdateSession
// answer it and writes the answer back as an input report. On a pty one
// write may arrive in pieces, so the thread accumulates whole writes.
//
// Between the two sits the kernel, played as tests/support/UmockdevTestBed.h
// describes: the controller declares no report IDs, so the library writes
// the report-ID byte 0 and 1024 bytes, of which the device receives the 1024
// (a non-zero ID would reach it as a 1025th byte, which the session refuses),
// and the device's answers go on the wire as their 1024 bytes alone.

#include "product/HidProtocol.h"
#include "tests/support/UmockdevTestBed.h"
#include "tools/tavmol-emu/UpdateSession.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tav::testing
{

class UmockdevController final
{
public:
    // master stays the caller's; it must outlive this object.
    explicit UmockdevController(int master, tav::emu::Scenario scenario = {})
        : master_(master), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          session_(std::move(scenario))
    {
        thread_ = std::thread([this] { run(); });
    }

    ~UmockdevController()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
    }

    UmockdevController(const UmockdevController&) = delete;
    UmockdevController& operator=(const UmockdevController&) = delete;

    // A copy of the session's log as it stands.
    tav::emu::SessionLog log() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_.log();
    }

    // Reports written back that failed to go out whole.
    int writeErrors() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return writeErrors_;
    }

private:
    void run()
    {
        std::vector<std::uint8_t> pending;
        pending.reserve(tav::hidproto::kWireReportSize);
        std::uint8_t buffer[4096];
        for (;;)
        {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents & POLLIN)
                return;
            if (fds[1].revents & (POLLERR | POLLNVAL))
                return;
            if (!(fds[1].revents & (POLLIN | POLLHUP)))
                continue;
            // Read no further than the end of the current report.
            const std::size_t want = tav::hidproto::kWireReportSize - pending.size();
            const ssize_t k = ::read(master_, buffer, want < sizeof buffer ? want : sizeof buffer);
            if (k < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (k <= 0)
                return; // hung up
            pending.insert(pending.end(), buffer, buffer + k);
            if (pending.size() < tav::hidproto::kWireReportSize)
                continue;
            answer(kernelOutput(std::move(pending)).wire);
            pending.clear();
        }
    }

    // `wire` is what the device received. The session takes reports with
    // their ID byte in front, as the controller's report ID 0 implies.
    void answer(const std::vector<std::uint8_t>& wire)
    {
        std::vector<std::uint8_t> report = wire;
        if (wire.size() == tav::hidproto::kReportSize)
            report.insert(report.begin(), tav::hidproto::kReportId);
        std::vector<std::uint8_t> reply;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const tav::emu::Reply r = session_.handle(report.data(), report.size());
            if (r.action != tav::emu::Reply::Action::send)
                return;
            // Without report IDs the device sends the data alone.
            reply = r.report();
            reply.erase(reply.begin());
        }
        std::size_t done = 0;
        while (done < reply.size())
        {
            const ssize_t k = ::write(master_, reply.data() + done, reply.size() - done);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                ++writeErrors_;
                return;
            }
            done += static_cast<std::size_t>(k);
        }
    }

    const int master_;
    const int stop_;
    mutable std::mutex mutex_;
    tav::emu::UpdateSession session_;
    int writeErrors_ = 0;
    std::thread thread_;
};

} // namespace tav::testing
