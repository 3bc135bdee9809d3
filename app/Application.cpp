#include "Application.h"

#include "MainWindow.h"
#include "ui/ScreenFonts.h"
#include "updater/MainComponent.h"

#include <cstdio>
#include <string>

namespace
{
std::string restartName;
}

Application::Application() = default;

Application::~Application()
{
    stopListening();
}

void Application::initialise(const juce::String&)
{
    fonts = std::make_unique<tav::fonts::ScreenFonts>();
    mainWindow = std::make_unique<MainWindow>();
    listenForOtherInstances();
    listenForEndRequests();
}

void Application::shutdown()
{
    stopListeningForEndRequests();
    stopListening();
    mainWindow.reset();
    fonts.reset();
}

const juce::String Application::getApplicationName()
{
    return "TAVUpdateProgram";
}

const juce::String Application::getApplicationVersion()
{
    return "0.0.0.1";
}

void Application::anotherInstanceStarted(const juce::String&)
{
    if (mainWindow != nullptr && mainWindow->isVisible())
        mainWindow->toFront(true);
}

void Application::anotherStart(const std::string& startName, const juce::String& commandLine)
{
    MainComponent* screen = mainWindow != nullptr ? mainWindow->getMainComponent() : nullptr;
    // Its update files stay what they were when it started, so it can only
    // ever show their error screen, which is final: kept, it would hold the
    // user there, whichever folder the new start was for (the files may even
    // have been put right in its own). Its files failed, so no attempt can
    // have started; asking the screen too keeps an update safe whatever
    // changes.
    const bool cannotUpdate =
        screen != nullptr && screen->getModelIndex() == 0 && !screen->attemptRunning();
    if (!startName.empty() && cannotUpdate && restartName.empty())
    {
        restartName = startName;
        endWith(0);
        return;
    }
    anotherInstanceStarted(commandLine);
}

std::string Application::takeRestartName()
{
    std::string name;
    name.swap(restartName);
    return name;
}

void Application::endRequested(tav::update::EndRequest request, const char* name, int exitCode)
{
    using tav::update::EndAnswer;
    MainComponent* screen = mainWindow != nullptr ? mainWindow->getMainComponent() : nullptr;
    const bool running = screen != nullptr && screen->attemptRunning();
    switch (endRequests.take(request, running))
    {
    case EndAnswer::endNow:
        endWith(exitCode);
        return;
    case EndAnswer::goOn:
    case EndAnswer::givingUp:
        return;
    case EndAnswer::warn:
        std::fprintf(stderr,
                     "TAV-MOLUpdate: asked to end (%s); the update goes on, and the program ends "
                     "after it. Asked again, it gives the update up.\n",
                     name);
        break;
    case EndAnswer::giveUp:
        std::fprintf(stderr,
                     "TAV-MOLUpdate: asked again to end (%s): the update is given up; the program "
                     "ends once the controller has been told.\n",
                     name);
        screen->giveUpAttempt();
        break;
    }
    screen->whenAttemptOver([this, exitCode] { endWith(exitCode); });
}

void Application::endWith(int exitCode)
{
    setApplicationReturnValue(exitCode);
    // The window's end stops the attempt's thread and waits for its line.
    quit();
}
