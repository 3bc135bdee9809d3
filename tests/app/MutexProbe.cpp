// Plays the named mutexes of other updaters, as the Win32 documentation of
// kernel object namespaces describes them: "Global\\" names live in the
// machine's namespace, seen from every session; "Local\\" names in the
// caller's session only. Windows tests use it to hold a name as an updater
// of another session or user would, and to see where the program put its
// own lock.
//
//   mutex_probe exists NAME         exit 0 when a mutex NAME exists, 1 when not
//   mutex_probe hold NAME SECONDS   creates and owns NAME, prints "held", and
//                                   keeps it for SECONDS (or until killed)

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

std::wstring wide(const char* utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "exists") == 0)
    {
        const HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide(argv[2]).c_str());
        if (h != nullptr)
        {
            CloseHandle(h);
            return 0;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return 1;
        // Access denied and the like: it exists, but is not ours to open.
        std::fprintf(stderr, "mutex_probe: %s: error %lu\n", argv[2], error);
        return error == ERROR_ACCESS_DENIED ? 0 : 2;
    }
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
    {
        const HANDLE h = CreateMutexW(nullptr, TRUE, wide(argv[2]).c_str());
        if (h == nullptr || GetLastError() == ERROR_ALREADY_EXISTS)
        {
            std::fprintf(stderr, "mutex_probe: cannot own %s (error %lu)\n", argv[2],
                         GetLastError());
            return 2;
        }
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000u);
        CloseHandle(h);
        return 0;
    }
    std::fprintf(stderr, "usage: mutex_probe exists NAME | hold NAME SECONDS\n");
    return 2;
}
