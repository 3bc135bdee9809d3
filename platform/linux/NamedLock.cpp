#include "platform/NamedLock.h"

#include "base/ErrorText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tav::platform
{
namespace
{

constexpr std::size_t kMaxNameLength = 128;

// Opens the lock file, creating it if needed, or returns -1 with `error` set.
//
// An existing file is opened without O_CREAT on purpose: with
// fs.protected_regular enabled, O_CREAT on another user's file in a sticky
// world-writable directory such as /run/lock or /tmp fails with EACCES even
// though the file is readable. O_NONBLOCK keeps a FIFO planted at the path
// from blocking the open; it is refused right after.
int openLockFile(const std::string& path, std::string& error)
{
    // Bounded: each round only repeats when the file vanished or appeared
    // between two opens.
    for (int round = 0; round < 16; ++round)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
        {
            struct stat st
            {
            };
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            {
                error = "not a regular file: " + path;
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != ENOENT)
        {
            error = errnoText("cannot open " + path);
            return -1;
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            // The umask may have taken bits away; others must be able to read.
            ::fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST)
        {
            error = errnoText("cannot create " + path);
            return -1;
        }
    }
    error = "lock file keeps changing: " + path;
    return -1;
}

} // namespace

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {}

NamedLock::~NamedLock()
{
    release();
}

bool NamedLock::isValidName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.')
        return false;
    for (const char c : name)
    {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::string NamedLock::directory()
{
    const char* env = std::getenv("TAV_LOCK_DIR");
    if (env != nullptr && *env != '\0')
        return env;
    // Only a directory that nobody else may enter: in one that every user
    // shares, anyone can create the file first or hold its lock.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string candidates[] = {runtime != nullptr ? runtime : "",
                                      "/run/user/" + std::to_string(::geteuid())};
    for (const std::string& dir : candidates)
    {
        struct stat st
        {
        };
        if (!dir.empty() && dir[0] == '/' && ::lstat(dir.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return dir;
    }
    return "";
}

bool NamedLock::tryAcquire()
{
    if (fd_ >= 0)
        return true;
    error_.clear();
    if (!isValidName(name_))
    {
        error_ = "invalid lock name";
        return false;
    }
    held_ = false;
    const std::string dir = directory();
    if (dir.empty())
    {
        path_.clear();
        error_ = "no private runtime directory (XDG_RUNTIME_DIR) for the lock";
        return false;
    }
    path_ = dir + "/" + name_ + ".lock";
    const int fd = openLockFile(path_, error_);
    if (fd < 0)
        return false;
    int r;
    do
    {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
    {
        held_ = errno == EWOULDBLOCK;
        error_ = held_ ? "held by another holder" : errnoText("flock " + path_);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void NamedLock::release()
{
    if (fd_ < 0)
        return;
    // Closing the only descriptor of our open file description drops the
    // lock; an explicit unlock would also drop it for a forked child that
    // shares the description, which is not ours to decide.
    ::close(fd_);
    fd_ = -1;
}

} // namespace tav::platform
