// Process entry of TAV-MOLUpdate.

#include "app/Application.h"
#include "app/linux/EndSignals.h"
#include "platform/Display.h"
#include "platform/InstanceChannel.h"

#include <cstdio>
#include <string>

static juce::JUCEApplicationBase* createApplication()
{
    return new Application();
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
    tav::platform::InstanceChannel channel("TAVUpdateProgram", commandLine);
    switch (channel.role())
    {
    case tav::platform::InstanceChannel::Role::second:
        return 0;
    case tav::platform::InstanceChannel::Role::failed:
        std::fprintf(stderr, "TAV-MOLUpdate: cannot start: %s.\n", channel.error().c_str());
        return 1;
    case tav::platform::InstanceChannel::Role::first:
        break;
    }

    Application::setInstanceChannel(&channel);
    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int result = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    Application::setInstanceChannel(nullptr);
    return result;
}
