// Process entry of TAV-MOLUpdate.

#include "app/Application.h"
#include "app/StartHandOver.h"
#include "app/linux/EndSignals.h"
#include "platform/Display.h"
#include "platform/InstanceChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

static juce::JUCEApplicationBase* createApplication()
{
    return new Application();
}

static std::string workingFolder()
{
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd != nullptr ? std::string(cwd.get()) : std::string();
}

// Whatever the framework and the libraries leave open must not reach the new
// start, which opens its own.
static void closeEverythingOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: each open descriptor
    // by its number.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds))
    {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
}

// This process gave way to a later start (Application::anotherStart): it
// becomes that start, the same program under the name the start was given,
// so that it takes the update files of that name's folder. The program is
// run again from its own file, never from the name, which only names the
// folder. Returns only on failure.
static int startAgainAs(const std::string& name)
{
    closeEverythingOnExec();
    char* const arguments[] = {const_cast<char*>(name.c_str()), nullptr};
    ::execv("/proc/self/exe", arguments);
    std::fprintf(stderr, "TAV-MOLUpdate: cannot start again for %s: %s.\n", name.c_str(),
                 std::strerror(errno));
    return 1;
}

int main(int argc, char* argv[])
{
    // Before any thread starts: a kill, a closed terminal or Ctrl-C must not
    // end the process in the middle of an update (app/linux/EndSignals.cpp).
    if (!blockEndSignals())
        std::fprintf(stderr, "TAV-MOLUpdate: cannot hold back the signals that end it.\n");

    // The framework crashes when it creates a window without a display, so
    // refuse to start with a plain message instead.
    std::string reason;
    if (!tav::platform::displayAvailable(reason))
    {
        std::fprintf(stderr, "TAV-MOLUpdate: cannot start: %s.\n", reason.c_str());
        return 1;
    }

    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);

    // Claimed before the framework and the window start, which take their
    // time: from here on a later start finds this instance and leaves its
    // hand-over in the kernel, to be read once the message loop runs.
    // The running instance learns which folder this start is for: the name it
    // was started as, as the update files are found from it.
    const std::string handOver = tav::app::encodeHandOver(
        {tav::app::absoluteStartName(argc > 0 ? argv[0] : "", workingFolder()), commandLine});
    auto channel = std::make_unique<tav::platform::InstanceChannel>("TAVUpdateProgram", handOver);
    switch (channel->role())
    {
    case tav::platform::InstanceChannel::Role::second:
        return 0;
    case tav::platform::InstanceChannel::Role::failed:
        std::fprintf(stderr, "TAV-MOLUpdate: cannot start: %s.\n", channel->error().c_str());
        return 1;
    case tav::platform::InstanceChannel::Role::first:
        break;
    }

    Application::setInstanceChannel(channel.get());
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int result = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    Application::setInstanceChannel(nullptr);

    const std::string restartName = Application::takeRestartName();
    if (restartName.empty())
        return result;
    // The name goes free before the new start claims it.
    channel.reset();
    return startAgainAs(restartName);
}
