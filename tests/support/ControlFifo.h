#pragma once

// The emulator's control FIFO (tavmol-emu --control PATH), from the test's
// side. Opening a FIFO for writing blocks until a reader opens it (fifo(7)),
// so a test whose emulator never started, or has gone, would wait there for
// ever; opened with O_NONBLOCK the open fails with ENXIO instead.

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tav::testing
{

// Writes one command line if an emulator has the FIFO open for reading now;
// false (and nothing written) otherwise. For the end of a test, when the
// emulator may be gone: a command that must arrive goes through a blocking
// open while the emulator runs.
inline bool sayIfRead(const std::string& fifoPath, const std::string& command)
{
    const int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string line = command + "\n";
    ssize_t written;
    do
        written = ::write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    ::close(fd);
    return written == static_cast<ssize_t>(line.size());
}

} // namespace tav::testing
