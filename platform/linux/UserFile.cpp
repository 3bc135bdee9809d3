// A file the user hands the program, on Linux. The name is looked up once
// through a descriptor of the folder, and what it names is stat'ed before it
// is opened: only a regular file is opened at all, so a device node planted
// under the name never sees an open (which for some devices is an action of
// its own), and O_NONBLOCK on that open keeps a FIFO swapped in meanwhile from
// holding the caller (fifo(7): a non-blocking open for reading succeeds at
// once). Every check after the open is made on the descriptor that is read.
//
// A link lies in the folder it was read from, so that folder's rule covers
// who made it; what it leads to lies in another folder, found from the open
// descriptor (/proc/self/fd, proc(5)) and held to the same rule.

#include "platform/UserFile.h"

#include "platform/linux/OwnerRule.h"
#include "platform/linux/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::platform::userfile
{
namespace
{

constexpr std::size_t kReadChunk = 1 << 20;

ReadStatus say(std::string* reason, ReadStatus status, const std::string& why)
{
    if (reason != nullptr)
        *reason = why;
    return status;
}

std::string octalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe (FIFO)";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

ReadStatus judgeFolder(const std::string& name, const struct stat& folder, uid_t entryOwner,
                       std::string* reason)
{
    using ownerrule::Verdict;
    switch (
        ownerrule::folderVerdict(folder, ::geteuid(), ownerrule::Owners::userOrRoot, &entryOwner))
    {
    case Verdict::otherOwner:
        return say(reason, ReadStatus::refused,
                   "its folder " + name + " belongs to another user (uid " +
                       std::to_string(folder.st_uid) + ")");
    case Verdict::othersMayWrite:
        return say(reason, ReadStatus::refused,
                   "its folder " + name + " may be written by other users (mode " +
                       octalMode(folder.st_mode) + ")");
    case Verdict::ok:
        break;
    }
    return ReadStatus::ok;
}

ReadStatus judgeFile(const struct stat& st, std::string* reason)
{
    using ownerrule::Verdict;
    switch (ownerrule::objectVerdict(st, ::geteuid(), ownerrule::Owners::userOrRoot))
    {
    case Verdict::otherOwner:
        return say(reason, ReadStatus::refused,
                   "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    case Verdict::othersMayWrite:
        return say(reason, ReadStatus::refused,
                   "other users may write it (mode " + octalMode(st.st_mode) + ")");
    case Verdict::ok:
        break;
    }
    return ReadStatus::ok;
}

// The folder the open file actually lies in, for a name that was a link.
ReadStatus judgeLinkTarget(int fd, const struct stat& file, std::string* reason)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return say(reason, ReadStatus::refused, "it is a link, and where it leads cannot be told");
    std::string path(target, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st = {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return say(reason, ReadStatus::refused,
                   "it is a link, and the folder it leads to cannot be checked");
    return judgeFolder(folder, st, file.st_uid, reason);
}

ReadStatus openChecked(const std::string& folder, const char* fileName, UniqueFd& out,
                       struct stat& st, std::string* reason)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return errno == ENOENT || errno == ENOTDIR
                   ? say(reason, ReadStatus::missing, "its folder " + folder + " does not exist")
                   : say(reason, ReadStatus::cannotOpen,
                         "its folder " + folder + " cannot be opened: " + std::strerror(errno));
    struct stat folderSt = {};
    struct stat entry = {};
    if (::fstat(dir.get(), &folderSt) != 0)
        return say(reason, ReadStatus::cannotOpen,
                   "its folder " + folder + " cannot be examined: " + std::strerror(errno));
    if (::fstatat(dir.get(), fileName, &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? say(reason, ReadStatus::missing, "it does not exist")
                               : say(reason, ReadStatus::cannotOpen,
                                     std::string("it cannot be examined: ") + std::strerror(errno));
    const bool isLink = S_ISLNK(entry.st_mode);
    if (::fstatat(dir.get(), fileName, &st, 0) != 0)
    {
        if (errno == ENOENT)
            return say(reason, ReadStatus::missing, "it is a link that leads nowhere");
        if (errno == ELOOP)
            return say(reason, ReadStatus::notRegular, "it is a loop of links");
        return say(reason, ReadStatus::cannotOpen,
                   std::string("it cannot be examined: ") + std::strerror(errno));
    }
    const std::string linkTo = isLink ? "a link to " : "";
    if (!S_ISREG(st.st_mode))
        return say(reason, ReadStatus::notRegular,
                   "it is " + linkTo + kindOf(st.st_mode) + ", not a regular file");

    out.reset(::openat(dir.get(), fileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out.valid())
        return say(reason, ReadStatus::cannotOpen,
                   std::string("it cannot be opened: ") + std::strerror(errno));
    if (::fstat(out.get(), &st) != 0)
        return say(reason, ReadStatus::cannotOpen,
                   std::string("it cannot be examined: ") + std::strerror(errno));
    // Swapped for something else between the look and the open.
    if (!S_ISREG(st.st_mode))
        return say(reason, ReadStatus::notRegular,
                   "it is " + linkTo + kindOf(st.st_mode) + ", not a regular file");

    ReadStatus verdict = judgeFolder(folder, folderSt, entry.st_uid, reason);
    if (verdict == ReadStatus::ok)
        verdict = judgeFile(st, reason);
    if (verdict == ReadStatus::ok && isLink)
        verdict = judgeLinkTarget(out.get(), st, reason);
    return verdict;
}

ReadStatus readAll(int fd, std::size_t size, std::vector<std::uint8_t>& out, std::string* reason)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::read(fd, out.data() + done, std::min(kReadChunk, size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return say(reason, ReadStatus::cannotRead,
                       std::string("it cannot be read: ") + std::strerror(errno));
        if (n == 0)
            return say(reason, ReadStatus::cannotRead, "it became shorter while it was read");
        done += static_cast<std::size_t>(n);
    }
    return ReadStatus::ok;
}

ReadStatus read(const std::string& folder, const char* fileName, std::size_t largestBytes,
                std::vector<std::uint8_t>& out, std::string* reason)
{
    if (fileName == nullptr || *fileName == '\0' || std::strchr(fileName, '/') != nullptr)
        return say(reason, ReadStatus::cannotOpen, "it is not a plain file name");
    UniqueFd fd;
    struct stat st = {};
    const ReadStatus opened = openChecked(folder, fileName, fd, st, reason);
    if (opened != ReadStatus::ok)
        return opened;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (st.st_size < 0 || size > largestBytes)
        return say(reason, ReadStatus::tooLarge,
                   "it is too large (" + std::to_string(st.st_size) + " bytes)");
    const ReadStatus status = readAll(fd.get(), static_cast<std::size_t>(size), out, reason);
    if (status != ReadStatus::ok)
        out.clear();
    return status;
}

} // namespace

ReadStatus readWhole(const std::string& folder, const char* fileName, std::size_t largestBytes,
                     std::vector<std::uint8_t>& out, std::string* reason) noexcept
{
    try
    {
        out.clear();
        return read(folder, fileName, largestBytes, out, reason);
    }
    catch (...)
    {
        // Only an allocation can throw: the buffer or a reason's text.
        out.clear();
        out.shrink_to_fit();
        return ReadStatus::cannotRead;
    }
}

} // namespace tav::platform::userfile
