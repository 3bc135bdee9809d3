// FaultInjection.h on Windows: the device library's and the messaging
// library's imports of the C runtime's malloc and _beginthreadex lead
// through this program first. Both DLLs are loaded with the program (it
// links them), so their import tables are filled before the first test
// asks; the entries are replaced once, before anything is armed.
//
// The failures are the runtime's own: malloc answers NULL with errno
// ENOMEM, on which operator new throws std::bad_alloc; _beginthreadex
// answers 0 with errno EAGAIN ("too many threads"), on which pthread_create
// fails and std::thread throws std::system_error.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "tests/hidport/FaultInjection.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

constexpr char kRuntime[] = "msvcrt.dll";

using Malloc = void*(__cdecl*)(std::size_t);
using ThreadStart = unsigned(__stdcall*)(void*);
using BeginThread = std::uintptr_t(__cdecl*)(void*, unsigned, ThreadStart, void*, unsigned,
                                             unsigned*);

std::atomic<Malloc> realMalloc{nullptr};
std::atomic<BeginThread> realBeginThread{nullptr};

void* __cdecl failingMalloc(std::size_t size)
{
    if (fault::allocationFails())
    {
        errno = ENOMEM;
        return nullptr;
    }
    return realMalloc.load()(size);
}

std::uintptr_t __cdecl failingBeginThread(void* security, unsigned stackSize, ThreadStart start,
                                          void* arg, unsigned flags, unsigned* id)
{
    if (fault::threadStartFails())
    {
        errno = EAGAIN;
        return 0;
    }
    return realBeginThread.load()(security, stackSize, start, arg, flags, id);
}

// The import-table entry of `module` for `function` of `dll`, or nullptr
// when the module imports no such function by name. The loader fills these
// entries before the module runs; every call the module makes to the
// function reads its entry.
ULONG_PTR* importEntry(HMODULE module, const char* dll, const char* function)
{
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return nullptr;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d)
    {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0)
            continue;
        // The names stay in the lookup table; the loader writes the
        // addresses into the address table beside it.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++entries)
        {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return &entries->u1.Function;
        }
    }
    return nullptr;
}

// Leads one import of `module` through `replacement`, keeping the runtime's
// own function in `real` first, since the module's threads may call it at
// once; false when the module does not import it.
template <typename F>
bool lead(HMODULE module, const char* function, F replacement, std::atomic<F>& real)
{
    ULONG_PTR* const entry = importEntry(module, kRuntime, function);
    DWORD was = 0;
    if (entry == nullptr || !VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &was))
        return false;
    // Every module imports the same runtime, so every entry holds the same.
    real.store(reinterpret_cast<F>(*entry));
    *entry = reinterpret_cast<ULONG_PTR>(replacement);
    VirtualProtect(entry, sizeof *entry, was, &was);
    return true;
}

std::string leadThroughHere()
{
    const HMODULE device = GetModuleHandleW(L"hidport.dll");
    const HMODULE messaging = GetModuleHandleW(L"tavmsg.dll");
    if (device == nullptr || messaging == nullptr)
        return "hidport.dll or tavmsg.dll is not loaded with the program";
    if (!lead(device, "malloc", &failingMalloc, realMalloc) ||
        !lead(messaging, "malloc", &failingMalloc, realMalloc))
        return std::string("a library does not take malloc from ") + kRuntime;
    // The messaging library starts no thread of its own.
    if (!lead(device, "_beginthreadex", &failingBeginThread, realBeginThread))
        return std::string("hidport.dll does not start threads through ") + kRuntime;
    return {};
}

} // namespace

std::string fault::whyNotReached()
{
    static const std::string why = leadThroughHere();
    return why;
}
