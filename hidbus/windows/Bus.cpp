#include "hidbus/windows/Bus.h"

#include "base/ErrorText.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace tav::platform::hid::emubus
{

namespace
{

// Largest `pipe` file read: a prefix, a name and a line feed.
constexpr DWORD kMaxPipeFileSize = 512;

// Opens a file of an entry for reading without following a reparse point in
// its place and without keeping anyone from renaming or deleting it (the
// presenter renames the entry away and deletes it while clients look).
// Anything but a plain file on disk is refused: opening a pipe or a device
// under that name could block or reach something that is no entry.
Handle openEntryFile(const std::string& path, std::string* error)
{
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
    {
        setError(error, lastErrorText("open " + path));
        return Handle();
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    {
        setError(error, path + ": not a regular file");
        return Handle();
    }
    return file;
}

// Reads a whole small file; false when it is longer than `limit`.
bool readAll(void* file, DWORD limit, std::string& text, const std::string& path,
             std::string* error)
{
    text.clear();
    char chunk[4096];
    for (;;)
    {
        DWORD n = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr))
        {
            setError(error, lastErrorText("read " + path));
            return false;
        }
        if (n == 0)
            return true;
        text.append(chunk, n);
        if (text.size() > limit)
        {
            setError(error, path + ": too long");
            return false;
        }
    }
}

OVERLAPPED lockPosition()
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kLockOffset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    return at;
}

enum class Holder
{
    presenter, // the lock is taken
    nobody,
    unknown,
};

Holder lockHolder(void* file)
{
    OVERLAPPED at = lockPosition();
    if (LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    {
        at = lockPosition();
        UnlockFileEx(file, 0, 1, 0, &at);
        return Holder::nobody;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION ? Holder::presenter : Holder::unknown;
}

// Waits for an overlapped operation started on `handle` and returns its
// result as GetOverlappedResult gives it; on time-out the operation is
// cancelled and waited for, and ERROR_TIMEOUT comes back.
bool finish(HANDLE handle, OVERLAPPED& op, int timeoutMs, DWORD& transferred, DWORD& err)
{
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (WaitForSingleObject(op.hEvent, wait) != WAIT_OBJECT_0)
    {
        CancelIoEx(handle, &op);
        // The operation may have completed meanwhile; either way it must be
        // over before `op` goes.
        if (GetOverlappedResult(handle, &op, &transferred, TRUE))
        {
            err = 0;
            return true;
        }
        err = GetLastError() == ERROR_OPERATION_ABORTED ? ERROR_TIMEOUT : GetLastError();
        return false;
    }
    if (GetOverlappedResult(handle, &op, &transferred, FALSE))
    {
        err = 0;
        return true;
    }
    err = GetLastError();
    return false;
}

// After ERROR_MORE_DATA: the rest of the message has arrived with its start,
// so reading it never waits.
void dropRestOfMessage(HANDLE pipe, OVERLAPPED& op)
{
    char rest[4096];
    DWORD err = ERROR_MORE_DATA;
    while (err == ERROR_MORE_DATA)
    {
        ResetEvent(op.hEvent);
        DWORD n = 0;
        if (!ReadFile(pipe, rest, sizeof rest, nullptr, &op) &&
            GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
            return;
        finish(pipe, op, -1, n, err);
    }
}

} // namespace

void Handle::reset(void* handle)
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

std::wstring widen(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return wide;
}

std::string narrow(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

std::string systemErrorText(std::string_view what, unsigned long err)
{
    char message[512] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             err, 0, message, sizeof message, nullptr);
    while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n' || message[n - 1] == ' ' ||
                     message[n - 1] == '.'))
        message[--n] = '\0';
    char code[32];
    std::snprintf(code, sizeof code, "(error %lu)", err);
    std::string text(what);
    text += ": ";
    if (n > 0)
    {
        text += message;
        text += " ";
    }
    return text + code;
}

std::string lastErrorText(std::string_view what)
{
    return systemErrorText(what, GetLastError());
}

std::string joinPath(const std::string& directory, std::string_view name)
{
    std::string path = directory;
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    path += name;
    return path;
}

bool exists(const std::string& path)
{
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isPlainDirectory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void removeEntryTree(const std::string& path)
{
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // A directory link (junction or symbolic link) goes with RemoveDirectory,
    // which removes the link and never what it points to.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    {
        DeleteFileW(wide.c_str());
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring inner = wide + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryW(inner.c_str());
                else
                    DeleteFileW(inner.c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    RemoveDirectoryW(wide.c_str());
}

EntryState readEntry(const std::string& busDirectory, const std::string& name, DeviceEntry& out,
                     std::string& pipeName, std::string* error)
{
    const std::string entryPath = joinPath(busDirectory, name);
    if (!isPlainDirectory(entryPath))
    {
        setError(error, entryPath + ": not a directory");
        return EntryState::invalid;
    }
    const std::string metadataPath = joinPath(entryPath, kMetadataFile);
    const Handle metadata = openEntryFile(metadataPath, error);
    if (!metadata.valid())
        return EntryState::invalid;
    switch (lockHolder(metadata.get()))
    {
    case Holder::nobody:
        return EntryState::stale;
    case Holder::unknown:
        setError(error, lastErrorText("lock " + metadataPath));
        return EntryState::invalid;
    case Holder::presenter:
        break;
    }
    std::string text;
    if (!readAll(metadata.get(), kMaxMetadataSize, text, metadataPath, error) ||
        !parseMetadata(text, out, error))
        return EntryState::invalid;
    const std::string pipePath = joinPath(entryPath, kPipeFile);
    const Handle pipe = openEntryFile(pipePath, error);
    if (!pipe.valid() || !readAll(pipe.get(), kMaxPipeFileSize, text, pipePath, error) ||
        !parsePipeFile(text, pipeName, error))
        return EntryState::invalid;
    return EntryState::live;
}

bool entryHeld(const std::string& entryPath)
{
    if (!isPlainDirectory(entryPath))
        return false;
    const Handle metadata = openEntryFile(joinPath(entryPath, kMetadataFile), nullptr);
    return metadata.valid() && lockHolder(metadata.get()) == Holder::presenter;
}

bool writeMessage(void* pipe, const void* data, std::size_t size, int timeoutMs, std::string* error)
{
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid())
    {
        setError(error, lastErrorText("CreateEvent"));
        return false;
    }
    OVERLAPPED op{};
    op.hEvent = done.get();
    if (!WriteFile(pipe, data, static_cast<DWORD>(size), nullptr, &op) &&
        GetLastError() != ERROR_IO_PENDING)
    {
        setError(error, lastErrorText("write"));
        return false;
    }
    DWORD written = 0;
    DWORD err = 0;
    if (!finish(pipe, op, timeoutMs, written, err))
    {
        setError(error, err == ERROR_TIMEOUT ? std::string("write: timed out")
                                             : systemErrorText("write", err));
        return false;
    }
    return true;
}

long readMessage(void* pipe, void* buffer, std::size_t size, int timeoutMs, std::string* error)
{
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid())
    {
        setError(error, lastErrorText("CreateEvent"));
        return -1;
    }
    OVERLAPPED op{};
    op.hEvent = done.get();
    DWORD got = 0;
    DWORD err = 0;
    if (!ReadFile(pipe, buffer, static_cast<DWORD>(size), nullptr, &op) &&
        GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
        err = GetLastError();
    else
        finish(pipe, op, timeoutMs, got, err);
    if (err == ERROR_MORE_DATA)
    {
        dropRestOfMessage(pipe, op);
        return static_cast<long>(got);
    }
    if (err == ERROR_TIMEOUT)
    {
        setError(error, "timed out");
        return -2;
    }
    if (isPipeClosed(err))
        return 0;
    if (err != 0)
    {
        setError(error, systemErrorText("read", err));
        return -1;
    }
    return static_cast<long>(got);
}

bool isPipeClosed(unsigned long err)
{
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

} // namespace tav::platform::hid::emubus
