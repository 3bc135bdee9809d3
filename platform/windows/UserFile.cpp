// A file the user hands the program, on Windows. A folder holds no FIFOs or
// sockets here (named pipes live in their own namespace, \\.\pipe\), but a
// name may still be a folder, a link to one, or a link that leads nowhere;
// the file is opened following links and then has to be a disk file that is
// not a directory (GetFileType, GetFileInformationByHandle). The folder the
// program lies in, or the one the user started it in, is guarded by its ACL,
// which the system inherits into it: no owner is compared here, as the state
// log compares none (StateLog.cpp).

#include "platform/UserFile.h"

#include "platform/windows/WinsysUtf.h"

#include <algorithm>
#include <cstring>

namespace tav::platform::userfile
{
namespace
{

constexpr DWORD kReadChunk = 1 << 20;

ReadStatus say(std::string* reason, ReadStatus status, const std::string& why)
{
    if (reason != nullptr)
        *reason = why;
    return status;
}

std::string codeText(DWORD code)
{
    return "error " + std::to_string(code);
}

class Handle final
{
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle()
    {
        if (valid())
            ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

ReadStatus read(const std::string& folder, const char* fileName, std::size_t largestBytes,
                std::vector<std::uint8_t>& out, std::string* reason)
{
    if (fileName == nullptr || *fileName == '\0' || std::strpbrk(fileName, "/\\:") != nullptr)
        return say(reason, ReadStatus::cannotOpen, "it is not a plain file name");
    std::string joined = folder;
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/')
        joined.push_back('\\');
    joined += fileName;
    std::wstring path;
    if (!winsys::toWide(joined.data(), joined.size(), path))
        return say(reason, ReadStatus::cannotOpen, "its path is not valid UTF-8");

    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? say(reason, ReadStatus::missing, "it does not exist")
                   : say(reason, ReadStatus::cannotOpen,
                         "it cannot be examined: " + codeText(code));
    }
    // The attributes are the link's own; the open below follows it.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return say(reason, ReadStatus::notRegular, "it is a folder, not a regular file");

    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid())
    {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return say(reason, ReadStatus::missing, "it is a link that leads nowhere");
        if (code == ERROR_CANT_RESOLVE_FILENAME)
            return say(reason, ReadStatus::notRegular, "it is a loop of links");
        return say(reason, ReadStatus::cannotOpen, "it cannot be opened: " + codeText(code));
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        ::GetFileInformationByHandle(file.get(), &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return say(reason, ReadStatus::notRegular, "it is not a regular file");

    LARGE_INTEGER size = {};
    if (::GetFileSizeEx(file.get(), &size) == 0 || size.QuadPart < 0)
        return say(reason, ReadStatus::cannotRead, "its size cannot be read");
    if (static_cast<unsigned long long>(size.QuadPart) > largestBytes)
        return say(reason, ReadStatus::tooLarge,
                   "it is too large (" + std::to_string(size.QuadPart) + " bytes)");
    out.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < out.size())
    {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kReadChunk, out.size() - done));
        DWORD got = 0;
        if (::ReadFile(file.get(), out.data() + done, want, &got, nullptr) == 0)
        {
            out.clear();
            return say(reason, ReadStatus::cannotRead,
                       "it cannot be read: " + codeText(::GetLastError()));
        }
        if (got == 0)
        {
            out.clear();
            return say(reason, ReadStatus::cannotRead, "it became shorter while it was read");
        }
        done += got;
    }
    return ReadStatus::ok;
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
        out.clear();
        out.shrink_to_fit();
        return ReadStatus::cannotRead;
    }
}

} // namespace tav::platform::userfile
