// Plays the system towards a top-level window found by its title, with the
// messages and parameters the Win32 documentation gives them. Windows tests
// run it in the program's Wine server, where Wine itself has no monitor to
// move a window to and no "end anyway" for a session end that was declined.
//
//   window_messages client TITLE
//       prints "WIDTHxHEIGHT" of the window's client area, in pixels
//   window_messages dpi-changed TITLE DPI
//       a move to a monitor of DPI (WM_DPICHANGED): wParam carries the new
//       DPI in both words (X in the low, Y in the high one), lParam points to
//       the suggested window rectangle. Windows suggests the window's
//       rectangle scaled by the ratio of the new DPI to the window's old one
//       (the default of WM_GETDPISCALEDSIZE, "linearly scale the window
//       size"), keeping its top-left corner on a monitor that does not
//       move. Prints "suggested WIDTHxHEIGHT" (the window's outer size).
//   window_messages query-end TITLE
//       WM_QUERYENDSESSION with ENDSESSION_LOGOFF, as at sign-out; prints
//       "declined" or "allowed" after the window's answer
//   window_messages force-end TITLE
//       what follows when the user ends the session anyway: WM_ENDSESSION
//       with wParam TRUE and ENDSESSION_LOGOFF, then the end of the window's
//       process once the message returned ("the session can end any time
//       after all applications have returned from processing this message",
//       WM_ENDSESSION); prints "ended"
// Exit codes: 0 done, 1 no such window or the message failed, 2 usage.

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

// Ten seconds, as the session's end waits for an answer before it offers
// to end a program that does not respond.
constexpr UINT kAnswerTimeoutMs = 10000;

bool send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, kAnswerTimeoutMs,
                            &answer) == 0)
    {
        std::fprintf(stderr, "window_messages: message 0x%x not answered (error %lu)\n", message,
                     GetLastError());
        return false;
    }
    result = static_cast<LRESULT>(answer);
    return true;
}

UINT dpiOf(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = getDpi != nullptr ? getDpi(window) : 0;
    return dpi != 0 ? dpi : 96;
}

int usage()
{
    std::fprintf(stderr, "usage: window_messages client|query-end|force-end TITLE\n"
                         "       window_messages dpi-changed TITLE DPI\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    const HWND window = FindWindowW(nullptr, wide(argv[2]).c_str());
    if (window == nullptr)
    {
        std::fprintf(stderr, "window_messages: no window titled \"%s\"\n", argv[2]);
        return 1;
    }
    LRESULT result = 0;
    if (command == "client" && argc == 3)
    {
        RECT client{};
        if (!GetClientRect(window, &client))
            return 1;
        std::printf("%ldx%ld\n", client.right - client.left, client.bottom - client.top);
        return 0;
    }
    if (command == "dpi-changed" && argc == 4)
    {
        const long newDpi = std::strtol(argv[3], nullptr, 10);
        if (newDpi < 48 || newDpi > 960)
            return usage();
        RECT bounds{};
        if (!GetWindowRect(window, &bounds))
            return 1;
        const double ratio = static_cast<double>(newDpi) / dpiOf(window);
        RECT suggested = bounds;
        suggested.right =
            bounds.left + static_cast<LONG>((bounds.right - bounds.left) * ratio + 0.5);
        suggested.bottom =
            bounds.top + static_cast<LONG>((bounds.bottom - bounds.top) * ratio + 0.5);
        const auto dpiWord = static_cast<WORD>(newDpi);
        if (!send(window, WM_DPICHANGED, MAKEWPARAM(dpiWord, dpiWord),
                  reinterpret_cast<LPARAM>(&suggested), result))
            return 1;
        std::printf("suggested %ldx%ld at %ld,%ld\n", suggested.right - suggested.left,
                    suggested.bottom - suggested.top, suggested.left, suggested.top);
        return 0;
    }
    if (command == "query-end" && argc == 3)
    {
        if (!send(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, result))
            return 1;
        std::printf("%s\n", result == FALSE ? "declined" : "allowed");
        return 0;
    }
    if (command == "force-end" && argc == 3)
    {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (!send(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, result))
            return 1;
        const HANDLE handle = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process);
        if (handle == nullptr || !TerminateProcess(handle, 0))
            return 1;
        WaitForSingleObject(handle, kAnswerTimeoutMs);
        CloseHandle(handle);
        std::printf("ended\n");
        return 0;
    }
    return usage();
}
