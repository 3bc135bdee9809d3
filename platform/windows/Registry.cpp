// The registry layer on the registry itself (see Registry.h). Names are
// checked by the same rules as on every other system before they reach the
// registry, and cross in UTF-8; the wide-character functions do the lookup.

#include "platform/Registry.h"
#include "platform/common/RegistryNames.h"
#include "platform/windows/WinsysUtf.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace tav::platform::registry
{
namespace
{

constexpr DWORD kMaxValueBytes = 64 * 1024;
// A value may grow between asking for its size and reading it; a few
// rounds settle any ordinary writer.
constexpr int kReadAttempts = 3;

std::atomic<std::uint64_t> accesses{0};

HKEY hkey(void* handle)
{
    return static_cast<HKEY>(handle);
}

Status statusOf(LSTATUS error)
{
    switch (error)
    {
    case ERROR_SUCCESS:
        return Status::ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Status::notFound;
    case ERROR_MORE_DATA:
        return Status::moreData;
    default:
        return Status::failed;
    }
}

// The key path as the registry takes it, or false when it breaks a rule.
bool wideKeyPath(const char* subKey, std::wstring& wide)
{
    std::vector<std::string> parts;
    return names::splitKeyPath(subKey, parts) &&
           winsys::toWide(subKey != nullptr ? subKey : "",
                          subKey != nullptr ? std::strlen(subKey) : 0, wide);
}

Status openBelow(HKEY parent, const std::wstring& subKey, HKEY& out)
{
    out = nullptr;
    // An empty sub-key opens a new handle to the parent itself.
    return statusOf(RegOpenKeyExW(parent, subKey.c_str(), 0, KEY_READ, &out));
}

// The value's UTF-16 text up to its first NUL; the registry does not
// promise a terminated string.
Status readStringValue(HKEY key, const std::wstring& name, std::wstring& text)
{
    for (int attempt = 0; attempt < kReadAttempts; ++attempt)
    {
        DWORD type = 0;
        DWORD bytes = 0;
        LSTATUS error = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
        if (error != ERROR_SUCCESS)
            return statusOf(error);
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return Status::notFound;
        if (bytes > kMaxValueBytes)
            return Status::moreData;
        std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        error = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &got);
        if (error == ERROR_MORE_DATA)
            continue;
        if (error != ERROR_SUCCESS)
            return statusOf(error);
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return Status::notFound;
        const std::size_t units = got / sizeof(wchar_t); // an odd last byte is no character
        text.assign(data.data(), ::wcsnlen(data.data(), units));
        return Status::ok;
    }
    return Status::moreData;
}

} // namespace

Key::Key(Key&& other) noexcept : handle_(other.handle_)
{
    other.handle_ = nullptr;
}

Key& Key::operator=(Key&& other) noexcept
{
    if (this != &other)
    {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void Key::close()
{
    if (handle_ != nullptr)
        RegCloseKey(hkey(handle_));
    handle_ = nullptr;
}

Status openKey(Root root, const char* subKey, Key& out)
{
    ++accesses;
    out.close();
    std::wstring wide;
    if (!wideKeyPath(subKey, wide))
        return Status::invalidName;
    HKEY key = nullptr;
    const Status status =
        openBelow(root == Root::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, wide, key);
    out.handle_ = status == Status::ok ? key : nullptr;
    return status;
}

Status openKey(const Key& parent, const char* subKey, Key& out)
{
    ++accesses;
    std::wstring wide;
    Status status = wideKeyPath(subKey, wide) ? Status::ok : Status::invalidName;
    if (status == Status::ok && !parent.isOpen())
        status = Status::notFound;
    // Opened before `out` closes, so `out` may be `parent` itself.
    HKEY key = nullptr;
    if (status == Status::ok)
        status = openBelow(hkey(parent.handle_), wide, key);
    out.close();
    out.handle_ = status == Status::ok ? key : nullptr;
    return status;
}

Status queryString(const Key& key, const char* valueName, char* out, std::size_t outSize)
{
    ++accesses;
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
    std::wstring name;
    if (valueName == nullptr || !names::validPart(valueName) ||
        !winsys::toWide(valueName, std::strlen(valueName), name))
        return Status::invalidName;
    if (!key.isOpen())
        return Status::notFound;
    std::wstring wide;
    const Status status = readStringValue(hkey(key.handle_), name, wide);
    if (status != Status::ok)
        return status;
    std::string text;
    if (!winsys::toUtf8(wide.data(), wide.size(), text))
        return Status::failed;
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
