// SharedLibrary.h on Windows: LoadLibraryW, GetProcAddress, and the names of
// the loaded image's export directory (the PE format's IMAGE_EXPORT_DIRECTORY,
// read from memory, so no tool of the build host is needed under Wine).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "tests/support/SharedLibrary.h"

#include <cstdint>

namespace tav::testing
{

namespace
{

std::string loaderError(const char* what)
{
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

std::wstring widen(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    wide.pop_back();
    return wide;
}

} // namespace

SharedLibrary::SharedLibrary(const std::string& path) : path_(path)
{
    handle_ = LoadLibraryW(widen(path).c_str());
    if (handle_ == nullptr)
        error_ = loaderError(("cannot load " + path).c_str());
}

SharedLibrary::~SharedLibrary()
{
    unload();
}

void* SharedLibrary::symbol(const char* name)
{
    if (handle_ == nullptr)
        return nullptr;
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (address == nullptr)
        error_ = loaderError(name);
    return reinterpret_cast<void*>(address);
}

bool SharedLibrary::exportedNames(std::set<std::string>& out)
{
    out.clear();
    if (handle_ == nullptr)
        return false;
    // A loaded image is laid out as its headers say, so every RVA is an
    // offset from the module's base.
    const auto* base = static_cast<const std::uint8_t*>(handle_);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0)
        return true; // exports nothing
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        out.insert(reinterpret_cast<const char*>(base + names[i]));
    return true;
}

void SharedLibrary::unload()
{
    if (handle_ != nullptr)
        FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

} // namespace tav::testing
