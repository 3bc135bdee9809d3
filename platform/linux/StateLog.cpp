// The state log on Linux. Everything below the state home is reached through
// directory descriptors (openat, mkdirat, renameat), so once the application
// directory has passed its owner check no later path lookup can be led
// elsewhere; the log file itself is opened with O_NOFOLLOW and checked with
// fstat on the descriptor that is then written. O_NONBLOCK on that open keeps
// a FIFO planted under the log's name from holding the caller: opening one
// for writing without a reader fails with ENXIO instead of waiting.

#include "platform/StateLog.h"

#include "platform/linux/OwnerRule.h"
#include "platform/linux/WinsysFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tav::platform::statelog
{
namespace
{

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersAny = S_IRWXG | S_IRWXO;
constexpr char kRotatedSuffix[] = ".1";
// getpwuid_r's buffer when sysconf gives no hint.
constexpr std::size_t kPasswdBufferSize = 16384;

bool fail(std::string* error, const char* step, int code)
{
    if (error != nullptr)
        *error = std::string(step) + ": " + std::strerror(code);
    return false;
}

bool refuse(std::string* error, const char* why)
{
    if (error != nullptr)
        *error = why;
    return false;
}

bool isPlainName(const char* name)
{
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    // The base-directory rules ignore a relative path as invalid.
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

std::string passwordHome()
{
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : kPasswdBufferSize);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

std::string stateHome()
{
    std::string base = absoluteVariable("XDG_STATE_HOME");
    if (!base.empty())
        return base;
    std::string home = absoluteVariable("HOME");
    if (home.empty())
        home = passwordHome();
    if (home.empty())
        return {};
    return home + "/.local/state";
}

// mkdir -p with 0700 for what is missing; what exists is left as it is.
bool makeDirectories(const std::string& path, std::string* error)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && prefix.back() != '/' &&
            ::mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST)
            return fail(error, "mkdir state home", errno);
        if (slash == std::string::npos)
            return true;
    }
}

bool openApplicationDirectory(const std::string& base, const char* application, UniqueFd& out,
                              std::string* error)
{
    if (!makeDirectories(base, error))
        return false;
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd.valid())
        return fail(error, "open state home", errno);
    if (::mkdirat(baseFd.get(), application, kDirectoryMode) != 0 && errno != EEXIST)
        return fail(error, "mkdir application directory", errno);
    out.reset(::openat(baseFd.get(), application, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid())
        return fail(error, "open application directory", errno);
    struct stat st = {};
    if (::fstat(out.get(), &st) != 0)
        return fail(error, "stat application directory", errno);
    // Ours alone: a sticky folder would still let others put a file in first.
    switch (ownerrule::folderVerdict(st, ::geteuid(), ownerrule::Owners::userOnly, nullptr))
    {
    case ownerrule::Verdict::otherOwner:
        return refuse(error, "application directory belongs to another user");
    case ownerrule::Verdict::othersMayWrite:
        return refuse(error, "application directory is writable by others");
    case ownerrule::Verdict::ok:
        break;
    }
    return true;
}

bool openLogFile(int directory, const char* fileName, UniqueFd& out, struct stat& st,
                 std::string* error)
{
    out.reset(::openat(
        directory, fileName,
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
    if (!out.valid())
        return errno == ELOOP ? refuse(error, "log file is a symbolic link")
                              : fail(error, "open log file", errno);
    if (::fstat(out.get(), &st) != 0)
        return fail(error, "stat log file", errno);
    if (!S_ISREG(st.st_mode))
        return refuse(error, "log file is not a regular file");
    // A second name may sit anywhere on the file system (another user's
    // file that we may write, or one of ours outside this directory): each
    // line would land there too.
    if (st.st_nlink != 1)
        return refuse(error, "log file has more than one link");
    // Wider permissions of a file of ours are narrowed below, not refused.
    if (!ownerrule::ownedAsAllowed(st, ::geteuid(), ownerrule::Owners::userOnly))
        return refuse(error, "log file belongs to another user");
    if ((st.st_mode & kOthersAny) != 0 && ::fchmod(out.get(), kFileMode) != 0)
        return fail(error, "chmod log file", errno);
    return true;
}

bool writeAll(int fd, const std::string& bytes, std::string* error)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(error, "write log file", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool append(const char* application, const char* fileName, std::string_view line,
            std::size_t rotateAboveBytes, std::string* error)
{
    if (!isPlainName(application) || !isPlainName(fileName))
        return refuse(error, "not a plain file name");
    if (line.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
        return refuse(error, "a line may hold no newline or NUL");
    const std::string base = stateHome();
    if (base.empty())
        return refuse(error, "no home directory");

    UniqueFd directory;
    if (!openApplicationDirectory(base, application, directory, error))
        return false;
    UniqueFd file;
    struct stat st = {};
    if (!openLogFile(directory.get(), fileName, file, st, error))
        return false;

    std::string record(line);
    record.push_back('\n');
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0 && (size > rotateAboveBytes || rotateAboveBytes - size < record.size()))
    {
        file.reset();
        const std::string rotated = std::string(fileName) + kRotatedSuffix;
        if (::renameat(directory.get(), fileName, directory.get(), rotated.c_str()) != 0)
            return fail(error, "rotate log file", errno);
        if (!openLogFile(directory.get(), fileName, file, st, error))
            return false;
    }
    if (!writeAll(file.get(), record, error))
        return false;
    // On a network file system a failed write may surface only here.
    if (::close(file.release()) != 0)
        return fail(error, "close log file", errno);
    return true;
}

} // namespace

std::string directoryFor(const char* application)
{
    try
    {
        if (!isPlainName(application))
            return {};
        const std::string base = stateHome();
        return base.empty() ? std::string() : base + "/" + application;
    }
    catch (...)
    {
        return {};
    }
}

bool appendLine(const char* application, const char* fileName, std::string_view line,
                std::size_t rotateAboveBytes, std::string* error) noexcept
{
    try
    {
        return append(application, fileName, line, rotateAboveBytes, error);
    }
    catch (...)
    {
        // Only an allocation can throw here; the log is never worth more.
        return false;
    }
}

} // namespace tav::platform::statelog
