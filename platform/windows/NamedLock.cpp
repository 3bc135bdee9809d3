// The Windows implementation of NamedLock.h: a named mutex in the system's
// Global namespace, so that one holder is seen from every session.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/NamedLock.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tav::platform
{
namespace
{

constexpr std::size_t kMaxNameLength = 128;

// A mutex is owned by a thread and may be taken again by its owner, so a
// second NamedLock on the holder's thread would succeed where it must fail.
// The names this process holds are therefore kept here as well.
std::mutex heldLock;
std::set<std::string>& heldNames()
{
    static std::set<std::string>* const names = new std::set<std::string>;
    return *names;
}

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                            n);
    return result;
}

std::string systemError(const std::string& what)
{
    return what + " (error " + std::to_string(GetLastError()) + ")";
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
    // Kernel object names may hold anything but a backslash after the
    // namespace, so the path a test gives becomes one name component.
    std::string prefix = "Global\\";
    const char* env = std::getenv("TAV_LOCK_DIR");
    if (env != nullptr && *env != '\0')
    {
        std::string apart = env;
        for (char& c : apart)
            if (c == '\\')
                c = '/';
        prefix += apart + "|";
    }
    return prefix;
}

bool NamedLock::tryAcquire()
{
    if (handle_ != nullptr)
        return true;
    error_.clear();
    if (!isValidName(name_))
    {
        error_ = "invalid lock name";
        return false;
    }
    held_ = false;
    path_ = directory() + name_;
    std::lock_guard<std::mutex> guard(heldLock);
    if (heldNames().count(path_) != 0)
    {
        held_ = true;
        error_ = "held by another holder";
        return false;
    }
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(path_).c_str());
    if (mutex == nullptr)
    {
        // A mutex of that name that we may not open was made by another
        // user (the default DACL grants its creator and the system alone),
        // whose updater holds it or did: someone else's. Any other failure
        // (an object of another kind under the name, no resources) says
        // nothing about a holder.
        held_ = GetLastError() == ERROR_ACCESS_DENIED;
        error_ = held_ ? "held by another holder" : systemError("cannot create " + path_);
        return false;
    }
    switch (WaitForSingleObject(mutex, 0))
    {
    case WAIT_OBJECT_0:
        break;
    case WAIT_ABANDONED:
        // Its holder ended without letting go (while another process still
        // had the mutex open): the lock is free, and now ours.
        break;
    case WAIT_TIMEOUT:
        // ERROR_ALREADY_EXISTS, and a thread of another process owns it.
        held_ = true;
        error_ = "held by another holder";
        CloseHandle(mutex);
        return false;
    default:
        error_ = systemError("cannot wait for " + path_);
        CloseHandle(mutex);
        return false;
    }
    heldNames().insert(path_);
    handle_ = mutex;
    return true;
}

void NamedLock::release()
{
    if (handle_ == nullptr)
        return;
    // Fails on a thread other than the one that took it; closing the last
    // handle then still ends the mutex, and the system abandons it when
    // that thread ends.
    ReleaseMutex(handle_);
    CloseHandle(handle_);
    handle_ = nullptr;
    std::lock_guard<std::mutex> guard(heldLock);
    heldNames().erase(path_);
}

} // namespace tav::platform
