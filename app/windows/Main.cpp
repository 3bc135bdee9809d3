// Process entry of TAV-MOLUpdate on Windows: a GUI-subsystem program, so the
// entry is WinMain and the framework reads the command line itself.

#include "app/Application.h"
#include "platform/Display.h"

#include <cstdio>
#include <string>

static juce::JUCEApplicationBase* createApplication()
{
    return new Application();
}

extern "C" int __stdcall WinMain(struct HINSTANCE__*, struct HINSTANCE__*, char*, int)
{
    // A window nobody can see would wait for a click that never comes. A
    // GUI program has no console; the line reaches a caller that redirected
    // the error stream.
    std::string reason;
    if (!tav::platform::displayAvailable(reason))
    {
        std::fprintf(stderr, "TAV-MOLUpdate: cannot start: %s.\n", reason.c_str());
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main();
}
