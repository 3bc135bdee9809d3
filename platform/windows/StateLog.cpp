// The state log on Windows, in the user's local application data folder:
// %LOCALAPPDATA%\<application>\ when that variable holds an absolute path,
// else the folder the shell knows as the user's local application data
// (FOLDERID_LocalAppData). That folder's ACL keeps it to the user (and the
// system and administrators); what is created below it inherits the ACL, so
// the log needs no permissions of its own.
//
// Links are refused as on Linux: the application directory and the log file
// are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link or a
// junction planted under their names is opened itself and refused by its
// attributes, never followed. A log file that is not a disk file (a named
// pipe, a device) or a directory is refused after the same open.
//
// Appends: FILE_APPEND_DATA makes every WriteFile land at the end, and one
// line is one WriteFile, so two processes appending at once each write whole
// lines. The file is shared for deletion, so another process may rotate it
// while it is open here.

#include "platform/StateLog.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX // libstdc++ for mingw defines it already
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tav::platform::statelog
{
namespace
{

constexpr wchar_t kRotatedSuffix[] = L".1";
// Characters a Windows file name may not hold, besides the control characters.
constexpr char kForbidden[] = "<>:\"/\\|?*";

// Closes the handle when it goes.
class Handle final
{
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid())
            ::CloseHandle(h_);
        h_ = h;
    }
    // Closes now and says whether the close succeeded.
    bool close()
    {
        const bool ok = ::CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

std::string utf8(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                          bytes, nullptr, nullptr);
    return text;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                            static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), chars);
    return out;
}

// The system's message for `code`, without its trailing line break.
std::string systemMessage(DWORD code)
{
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? utf8(std::wstring(message, length)) : std::string();
    ::LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code)
                        : text + " (error " + std::to_string(code) + ")";
}

bool fail(std::string* error, const char* step, DWORD code)
{
    if (error != nullptr)
        *error = std::string(step) + ": " + systemMessage(code);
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
    if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || std::strchr(kForbidden, *c) != nullptr)
            return false;
    return true;
}

// "C:\..." or "\\server\...": what the variable must hold to be taken.
bool isAbsolute(const std::string& path)
{
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc = path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
    return drive || unc;
}

std::string knownFolder()
{
    wchar_t* path = nullptr;
    std::string base;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path)))
        base = utf8(path);
    ::CoTaskMemFree(path);
    return base;
}

// The variable as the system keeps it, in UTF-16: getenv would give it in
// the ANSI code page, which cannot name every user's folder (and is not the
// UTF-8 the rest of this file speaks).
std::string localAppData()
{
    std::wstring value(MAX_PATH, L'\0');
    DWORD n =
        ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), static_cast<DWORD>(value.size()));
    if (n >= value.size())
    {
        value.resize(n);
        n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(),
                                      static_cast<DWORD>(value.size()));
    }
    if (n > 0 && n < value.size())
    {
        value.resize(n);
        const std::string text = utf8(value);
        if (isAbsolute(text))
            return text;
    }
    return knownFolder();
}

// Like mkdir -p: what is missing is made, what exists is left as it is.
bool makeDirectories(const std::wstring& path, std::string* error)
{
    for (std::size_t sep = path.find_first_of(L"\\/", 3);;
         sep = path.find_first_of(L"\\/", sep + 1))
    {
        const std::wstring prefix = path.substr(0, sep);
        if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/' &&
            !::CreateDirectoryW(prefix.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(error, "create local application data folder", ::GetLastError());
        if (sep == std::wstring::npos)
            return true;
    }
}

// Opens `path` itself, never what a link there points to.
HANDLE openNoFollow(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags)
{
    return ::CreateFileW(path.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool checkApplicationDirectory(const std::wstring& path, std::string* error)
{
    Handle dir(openNoFollow(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!dir.valid())
        return fail(error, "open application directory", ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info))
        return fail(error, "stat application directory", ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return refuse(error, "application directory is a link");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return refuse(error, "application directory is not a directory");
    return true;
}

bool openLogFile(const std::wstring& path, Handle& out, std::uint64_t& size, std::string* error)
{
    out.reset(openNoFollow(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL));
    if (!out.valid())
        return fail(error, "open log file", ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(out.get(), &info))
        return fail(error, "stat log file", ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return refuse(error, "log file is a link");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(out.get()) != FILE_TYPE_DISK)
        return refuse(error, "log file is not a regular file");
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

bool writeAll(HANDLE file, const std::string& bytes, std::string* error)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        DWORD written = 0;
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, MAXDWORD));
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
            return fail(error, "write log file", ::GetLastError());
        if (written == 0)
            return fail(error, "write log file", ERROR_WRITE_FAULT);
        done += written;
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
    const std::string base = localAppData();
    if (base.empty())
        return refuse(error, "no local application data folder");

    const std::wstring baseW = wide(base);
    if (!makeDirectories(baseW, error))
        return false;
    const std::wstring dir = baseW + L"\\" + wide(application);
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(error, "create application directory", ::GetLastError());
    if (!checkApplicationDirectory(dir, error))
        return false;

    const std::wstring log = dir + L"\\" + wide(fileName);
    Handle file;
    std::uint64_t size = 0;
    if (!openLogFile(log, file, size, error))
        return false;

    std::string record(line);
    record.push_back('\n');
    if (size > 0 && (size > rotateAboveBytes || rotateAboveBytes - size < record.size()))
    {
        file.reset();
        const std::wstring rotated = log + kRotatedSuffix;
        if (!::MoveFileExW(log.c_str(), rotated.c_str(), MOVEFILE_REPLACE_EXISTING))
            return fail(error, "rotate log file", ::GetLastError());
        if (!openLogFile(log, file, size, error))
            return false;
    }
    if (!writeAll(file.get(), record, error))
        return false;
    if (!file.close())
        return fail(error, "close log file", ::GetLastError());
    return true;
}

} // namespace

std::string directoryFor(const char* application)
{
    try
    {
        if (!isPlainName(application))
            return {};
        const std::string base = localAppData();
        return base.empty() ? std::string() : base + "\\" + application;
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
