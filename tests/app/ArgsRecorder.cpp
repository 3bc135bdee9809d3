// Stands in for a system command the installer runs (netsh.exe under Wine,
// which has no firewall): appends its whole command line, as
// GetCommandLineW gives it, as one UTF-8 line to the file that
// TAV_ARGS_RECORD names, and exits 0 as netsh does on success. The
// installer's test then reads exactly what would have reached the system.

#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    const wchar_t* line = GetCommandLineW();
    const char* record = std::getenv("TAV_ARGS_RECORD");
    if (record == nullptr || *record == '\0')
        return 0;
    const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), n, nullptr, nullptr);
    if (std::FILE* f = std::fopen(record, "ab"))
    {
        std::fprintf(f, "%s\n", utf8.c_str());
        std::fclose(f);
    }
    return 0;
}
