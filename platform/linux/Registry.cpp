// Registry stand-in backed by a directory tree (see Registry.h for the
// layout). Every lookup goes through descriptors opened with O_NOFOLLOW below
// the root, and every name is checked before it is used, so neither a crafted
// name nor a link in the tree leads outside it.

#include "platform/Registry.h"
#include "platform/common/RegistryNames.h"
#include "platform/linux/WinsysFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tav::platform::registry
{
namespace
{

using names::splitKeyPath;
using names::validPart;
using winsys::ReadStatus;

constexpr const char* kDefaultRoot = "/etc/tav-registry";
constexpr std::size_t kMaxValueFileBytes = 64 * 1024;

std::atomic<std::uint64_t> accesses{0};

bool hasType(int dirFd, const char* name, bool directory)
{
    struct stat st
    {
    };
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Keys and values live in separate namespaces in the registry, so a subkey
// and a value may share a name: only entries of the wanted kind count.
bool findEntry(int dirFd, const std::string& name, bool directory, std::string& actual)
{
    if (hasType(dirFd, name.c_str(), directory))
    {
        actual = name;
        return true;
    }
    UniqueFd scanFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!scanFd.valid())
        return false;
    DIR* dir = ::fdopendir(scanFd.get());
    if (dir == nullptr)
        return false;
    scanFd.release(); // now owned by dir
    bool found = false;
    while (const dirent* entry = ::readdir(dir))
    {
        if (::strcasecmp(entry->d_name, name.c_str()) != 0)
            continue;
        if (found && std::strcmp(entry->d_name, actual.c_str()) >= 0)
            continue;
        if (hasType(dirFd, entry->d_name, directory))
        {
            actual = entry->d_name;
            found = true;
        }
    }
    ::closedir(dir);
    return found;
}

Status openChildKey(int dirFd, const std::string& part, UniqueFd& out)
{
    std::string actual;
    if (!findEntry(dirFd, part, true, actual))
        return Status::notFound;
    out.reset(::openat(dirFd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.valid())
        return Status::ok;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Status::notFound
                                                                 : Status::failed;
}

Status walk(UniqueFd start, const std::vector<std::string>& parts, UniqueFd& result)
{
    UniqueFd current = std::move(start);
    for (const std::string& part : parts)
    {
        UniqueFd next;
        const Status status = openChildKey(current.get(), part, next);
        if (status != Status::ok)
            return status;
        current = std::move(next);
    }
    result = std::move(current);
    return Status::ok;
}

const char* rootDirectory()
{
    const char* env = std::getenv("TAV_REGISTRY_ROOT");
    return env != nullptr && *env != '\0' ? env : kDefaultRoot;
}

} // namespace

Key::Key(Key&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

Key& Key::operator=(Key&& other) noexcept
{
    if (this != &other)
    {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Key::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Status openKey(Root root, const char* subKey, Key& out)
{
    ++accesses;
    out.close();
    std::vector<std::string> parts;
    if (!splitKeyPath(subKey, parts))
        return Status::invalidName;
    UniqueFd rootFd(::open(rootDirectory(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return errno == ENOENT || errno == ENOTDIR ? Status::notFound : Status::failed;
    UniqueFd hive;
    Status status =
        openChildKey(rootFd.get(),
                     root == Root::localMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER", hive);
    UniqueFd key;
    if (status == Status::ok)
        status = walk(std::move(hive), parts, key);
    out.fd_ = key.release();
    return status;
}

Status openKey(const Key& parent, const char* subKey, Key& out)
{
    ++accesses;
    std::vector<std::string> parts;
    Status status = splitKeyPath(subKey, parts) ? Status::ok : Status::invalidName;
    if (status == Status::ok && !parent.isOpen())
        status = Status::notFound;
    // The walk starts from a duplicate, so `out` may be `parent` itself.
    UniqueFd key;
    if (status == Status::ok)
    {
        UniqueFd start(::openat(parent.fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        status = start.valid() ? walk(std::move(start), parts, key) : Status::failed;
    }
    out.close();
    out.fd_ = key.release();
    return status;
}

Status queryString(const Key& key, const char* valueName, char* out, std::size_t outSize)
{
    ++accesses;
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
    if (valueName == nullptr || !validPart(valueName))
        return Status::invalidName;
    if (!key.isOpen())
        return Status::notFound;
    std::string actual;
    if (!findEntry(key.fd_, valueName, false, actual))
        return Status::notFound;
    std::string text;
    switch (winsys::readRegularFile(key.fd_, actual.c_str(), false, kMaxValueFileBytes, text))
    {
    case ReadStatus::ok:
        break;
    case ReadStatus::missing:
    case ReadStatus::notRegular:
        return Status::notFound;
    case ReadStatus::tooLarge:
        return Status::moreData;
    case ReadStatus::failed:
        return Status::failed;
    }
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    else if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (out == nullptr || text.size() + 1 > outSize)
        return Status::moreData;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return Status::ok;
}

std::uint64_t accessCount()
{
    return accesses.load();
}

} // namespace tav::platform::registry
