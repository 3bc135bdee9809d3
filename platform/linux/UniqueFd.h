#pragma once

// An owned POSIX file descriptor, for the POSIX implementations in platform/
// and for the tools. Not a stand-in: code above platform/ never sees a
// descriptor, and a Windows backend has handles of its own.
//
// Owns at most one descriptor and closes it exactly once: on destruction,
// on reset(), or on assignment of another. release() hands it back to the
// caller, who then closes it. close() is never retried on EINTR: Linux has
// freed the descriptor by then, and a retry could close one that another
// thread has just been given.

#include <unistd.h>

namespace tav::platform
{

class UniqueFd final
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tav::platform
