#pragma once

// A program that a test or a bench starts and talks to: its standard input and output
// optionally on pipes, lines read with a time-out, and an end that is waited
// for. Whatever is still running when the object goes is ended by its PID:
// SIGTERM, and SIGKILL if it has not ended after kPatience. Nothing else is
// ever signalled; its starter may signal it by its PID too (sendSignal).
//
// Started with posix_spawnp(3), so a name without a slash is looked up in
// PATH; every descriptor of the pipes is close-on-exec, so a program started
// later never holds another's pipe open.
//
// On Windows: started with CreateProcess (args quoted as the C runtime
// splits them again), the pipes are inherited by that one child only
// (an explicit handle list), and ending it is TerminateProcess on its
// process handle with kTerminatedExitCode; there are no signals
// (terminate() instead of sendSignal).

#include "tools/common/Eventually.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <thread>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tav::tools
{

// `program` followed by `args`, as Process takes a command line.
inline std::vector<std::string> commandLine(const std::string& program,
                                            const std::vector<std::string>& args)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

#ifdef _WIN32
class Process
{
public:
    enum class Input
    {
        inherit, // the test's own standard input
        pipe,    // written with say(), ended with closeInput()
        none,    // NUL: reads end at once
    };
    enum class Output
    {
        inherit,        // the test's own standard output
        pipe,           // read with line(); standard error stays the test's
        pipeWithErrors, // standard error goes into the same pipe
    };

    // The exit code of a process this object ended.
    static constexpr DWORD kTerminatedExitCode = 0xDEAD;

    // args[0] is the program (a path, or a name the system searches for).
    // When it cannot be started, started() is false and every read ends at
    // once.
    explicit Process(const std::vector<std::string>& args, Input input = Input::inherit,
                     Output output = Output::inherit)
    {
        if (args.empty())
            return;
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childIn = GetStdHandle(STD_INPUT_HANDLE);
        HANDLE childOut = GetStdHandle(STD_OUTPUT_HANDLE);
        HANDLE childErr = GetStdHandle(STD_ERROR_HANDLE);
        HANDLE ownIn = nullptr;
        HANDLE ownOut = nullptr;
        if (input == Input::pipe)
        {
            if (!CreatePipe(&ownIn, &toChild_, &inheritable, 0))
                return;
            SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
            childIn = ownIn;
        }
        else if (input == Input::none)
        {
            ownIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
            childIn = ownIn;
        }
        if (output != Output::inherit)
        {
            if (!CreatePipe(&fromChild_, &ownOut, &inheritable, 0))
            {
                closeAll({ownIn});
                return;
            }
            SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
            childOut = ownOut;
            if (output == Output::pipeWithErrors)
                childErr = ownOut;
        }
        start(args, childIn, childOut, childErr);
        closeAll({ownIn, ownOut});
    }

    ~Process()
    {
        closeInput();
        stop();
        closeAll({fromChild_, process_});
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return process_ != nullptr; }

    // Writes `line` and a newline to its standard input (Input::pipe);
    // false when not all of it went.
    [[nodiscard]] bool say(const std::string& line)
    {
        const std::string text = line + "\n";
        DWORD written = 0;
        return toChild_ != nullptr &&
               WriteFile(toChild_, text.data(), static_cast<DWORD>(text.size()), &written,
                         nullptr) &&
               written == text.size();
    }

    // Ends its standard input: it reads end of file.
    void closeInput()
    {
        closeAll({toChild_});
        toChild_ = nullptr;
    }

    // The next line of output without its line end; empty at the end of
    // the output or when `limit` passed first.
    std::string line(std::chrono::milliseconds limit = kPatience)
    {
        std::string l;
        nextLine(l, std::chrono::steady_clock::now() + limit);
        return l;
    }

    // The first line from here on that starts with `prefix`; empty when the
    // output ended or `limit` passed first.
    std::string lineStarting(const std::string& prefix, std::chrono::milliseconds limit = kPatience)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string l;
        while (nextLine(l, deadline))
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        return {};
    }

    // Whether a line starting with `prefix` came before the end or the limit.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = kPatience)
    {
        return !lineStarting(prefix, limit).empty();
    }

    // Every line read so far, in order.
    const std::vector<std::string>& lines() const { return lines_; }

    // Whether it has ended (or never started), without waiting.
    bool exited()
    {
        return process_ == nullptr || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    }

    // Waits up to kPatience for its end; true when it ended.
    bool waitExit()
    {
        return process_ == nullptr ||
               WaitForSingleObject(process_, static_cast<DWORD>(kPatience.count())) ==
                   WAIT_OBJECT_0;
    }

    // Its exit code after waiting up to kPatience for its end
    // (kTerminatedExitCode when this object ended it); -1 when it did not
    // end or never started.
    int exitCode()
    {
        DWORD code = 0;
        if (process_ == nullptr || !waitExit() || !GetExitCodeProcess(process_, &code))
            return -1;
        return static_cast<int>(code);
    }

    // Ends it at once by its process handle, which names it until this
    // object goes even after it has ended; false when it had ended.
    bool terminate()
    {
        if (exited())
            return false;
        return TerminateProcess(process_, kTerminatedExitCode) && waitExit();
    }

    // Ends it unless it has ended; returns when it has.
    void stop()
    {
        if (!exited())
            terminate();
    }

private:
    static void closeAll(std::initializer_list<HANDLE> handles)
    {
        for (const HANDLE h : handles)
            if (h != nullptr && h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
    }

    // One argument as CommandLineToArgvW and the C runtime split it again:
    // quoted, with backslashes doubled only before a quote.
    static std::wstring quoted(const std::string& arg)
    {
        const int n = MultiByteToWideChar(CP_UTF8, 0, arg.c_str(), -1, nullptr, 0);
        std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
        if (n > 0)
            MultiByteToWideChar(CP_UTF8, 0, arg.c_str(), -1, w.data(), n);
        w.pop_back();
        std::wstring q = L"\"";
        std::size_t backslashes = 0;
        for (const wchar_t c : w)
        {
            if (c == L'\\')
            {
                ++backslashes;
                continue;
            }
            q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            q.push_back(c);
        }
        q.append(backslashes * 2, L'\\');
        q.push_back(L'"');
        return q;
    }

    void start(const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err)
    {
        std::wstring commandLine;
        for (const std::string& a : args)
            commandLine += (commandLine.empty() ? L"" : L" ") + quoted(a);
        // Only these handles go to the child, so a child started later on
        // another thread never holds this one's pipe open.
        std::vector<HANDLE> inherited;
        for (const HANDLE h : {in, out, err})
            if (h != nullptr && h != INVALID_HANDLE_VALUE &&
                std::find(inherited.begin(), inherited.end(), h) == inherited.end())
                inherited.push_back(h);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            return;
        const bool listed = !inherited.empty() &&
                            UpdateProcThreadAttribute(
                                attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in;
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;
        startup.lpAttributeList = listed ? attributes : nullptr;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, listed,
                           listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                           &startup.StartupInfo, &info))
        {
            process_ = info.hProcess;
            CloseHandle(info.hThread);
        }
        DeleteProcThreadAttributeList(attributes);
    }

    // Takes the next whole line out of what was read, reading more until one
    // is there; false at the end of the output or after the deadline. An
    // anonymous pipe cannot be waited on, so it is looked into every
    // kPollInterval.
    bool nextLine(std::string& line, std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos)
            {
                line = pending_.substr(0, newline);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                pending_.erase(0, newline + 1);
                lines_.push_back(line);
                return true;
            }
            line.clear();
            if (fromChild_ == nullptr)
                return false;
            DWORD available = 0;
            if (!PeekNamedPipe(fromChild_, nullptr, 0, nullptr, &available, nullptr))
                return false; // every writer has gone
            if (available == 0)
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(kPollInterval);
                continue;
            }
            char chunk[512];
            DWORD n = 0;
            if (!ReadFile(fromChild_, chunk, sizeof chunk < available ? sizeof chunk : available,
                          &n, nullptr) ||
                n == 0)
                return false;
            pending_.append(chunk, n);
        }
    }

    HANDLE process_ = nullptr;
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
    std::string pending_;
    std::vector<std::string> lines_;
};

#else
class Process
{
public:
    enum class Input
    {
        inherit, // the test's own standard input
        pipe,    // written with say(), ended with closeInput()
        none,    // /dev/null: reads end at once
    };
    enum class Output
    {
        inherit,        // the test's own standard output
        pipe,           // read with line(); standard error stays the test's
        pipeWithErrors, // standard error goes into the same pipe
    };

    // args[0] is the program. When it cannot be started, started() is false
    // and every read ends at once.
    explicit Process(const std::vector<std::string>& args, Input input = Input::inherit,
                     Output output = Output::inherit)
    {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if ((input == Input::pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
            (output != Output::inherit && ::pipe2(out, O_CLOEXEC) != 0))
        {
            closeAll({in[0], in[1], out[0]});
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input == Input::pipe)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        else if (input == Input::none)
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output != Output::inherit)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (output == Output::pipeWithErrors)
            posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (args.empty() ||
            ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        closeAll({in[0], out[1]});
        toChild_ = in[1];
        fromChild_ = out[0];
    }

    ~Process()
    {
        closeInput();
        stop();
        if (fromChild_ >= 0)
            ::close(fromChild_);
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }

    // Writes `line` and a newline to its standard input (Input::pipe);
    // false when not all of it went.
    [[nodiscard]] bool say(const std::string& line)
    {
        const std::string text = line + "\n";
        return toChild_ >= 0 &&
               ::write(toChild_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Ends its standard input: it reads end of file.
    void closeInput()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
    }

    // The next line of output without its newline; empty at the end of the
    // output or when `limit` passed first.
    std::string line(std::chrono::milliseconds limit = kPatience)
    {
        std::string l;
        nextLine(l, std::chrono::steady_clock::now() + limit);
        return l;
    }

    // The first line from here on that starts with `prefix`; empty when the
    // output ended or `limit` passed first.
    std::string lineStarting(const std::string& prefix, std::chrono::milliseconds limit = kPatience)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string l;
        while (nextLine(l, deadline))
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        return {};
    }

    // Whether a line starting with `prefix` came before the end or the limit.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = kPatience)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string l;
        while (nextLine(l, deadline))
            if (l.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    // Every line read so far, in order.
    const std::vector<std::string>& lines() const { return lines_; }

    // Whether it has ended (or never started), without waiting; reaps it.
    bool exited()
    {
        if (pid_ <= 0 || reaped_)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            reaped_ = true;
            status_ = status;
        }
        return reaped_;
    }

    // Waits up to kPatience for its end; true when it ended.
    bool waitExit()
    {
        return eventually([this] { return exited(); });
    }

    // Its exit status after waiting up to kPatience for its end: 128 plus
    // the signal's number when a signal ended it (as a shell reports it), -1
    // when it did not end or never started.
    int exitCode()
    {
        if (pid_ <= 0 || !waitExit())
            return -1;
        if (WIFEXITED(status_))
            return WEXITSTATUS(status_);
        return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
    }

    // Sends `signal` to it by its PID while it runs; false when it has ended
    // (it is reaped first, so its PID cannot name another process by then).
    bool sendSignal(int signal) { return !exited() && ::kill(pid_, signal) == 0; }

    // Ends it by its PID unless it has ended: SIGTERM, then SIGKILL if it is
    // still there after kPatience. Returns when it has been reaped.
    void stop()
    {
        if (exited())
            return;
        ::kill(pid_, SIGTERM);
        if (waitExit())
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
        {
        }
        reaped_ = true;
        status_ = status;
    }

private:
    static void closeAll(std::initializer_list<int> fds)
    {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    // Takes the next whole line out of what was read, reading more until one
    // is there; false at the end of the output or after the deadline.
    bool nextLine(std::string& line, std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos)
            {
                line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                lines_.push_back(line);
                return true;
            }
            line.clear();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (fromChild_ < 0 || left <= 0)
                return false;
            pollfd p{fromChild_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[512];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};
#endif

} // namespace tav::tools
