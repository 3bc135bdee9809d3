#include "platform/linux/WinsysFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::platform::winsys
{

ReadStatus readRegularFile(int dirFd, const char* name, bool followLinks, std::size_t maxBytes,
                           std::string& out)
{
    out.clear();
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(dirFd, name, flags));
    if (!fd.valid())
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadStatus::missing;
        return errno == ELOOP ? ReadStatus::notRegular : ReadStatus::failed;
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
        return ReadStatus::failed;
    if (!S_ISREG(st.st_mode))
        return ReadStatus::notRegular;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return ReadStatus::tooLarge;

    // The size is checked again while reading: the file may grow after fstat.
    std::string data;
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return ReadStatus::failed;
        }
        if (n == 0)
            break;
        if (data.size() + static_cast<std::size_t>(n) > maxBytes)
            return ReadStatus::tooLarge;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    out.swap(data);
    return ReadStatus::ok;
}

} // namespace tav::platform::winsys
