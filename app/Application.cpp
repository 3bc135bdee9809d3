#include "Application.h"

#include "MainWindow.h"
#include "platform/InstanceChannel.h"
#include "ui/FontSubstitution.h"

namespace
{
tav::platform::InstanceChannel* instanceChannel = nullptr;
}

void Application::setInstanceChannel(tav::platform::InstanceChannel* channel)
{
    instanceChannel = channel;
}

Application::Application() = default;

Application::~Application()
{
    stopListening();
}

void Application::initialise(const juce::String&)
{
    fonts = std::make_unique<tav::fonts::ScopedFontSubstitution>();
    mainWindow = std::make_unique<MainWindow>();
    listenForOtherInstances();
}

void Application::shutdown()
{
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

bool Application::moreThanOneInstanceAllowed()
{
    // One instance per user is enforced before the framework starts (see
    // main). The framework's own check on this platform is a lock file shared
    // by every user of the machine that would silently turn away another
    // user's instance and never notify the running one, so it stays off.
    return true;
}

void Application::anotherInstanceStarted(const juce::String&)
{
    if (mainWindow != nullptr && mainWindow->isVisible())
        mainWindow->toFront(true);
}

void Application::listenForOtherInstances()
{
    if (instanceChannel == nullptr || instanceChannel->listenFd() < 0)
        return;
    listenFd = instanceChannel->listenFd();
    juce::LinuxEventLoop::registerFdCallback(
        listenFd,
        [this](int)
        {
            std::string commandLine;
            if (instanceChannel != nullptr && instanceChannel->receive(commandLine))
                anotherInstanceStarted(juce::String::fromUTF8(commandLine.c_str()));
        });
}

void Application::stopListening()
{
    if (listenFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback(listenFd);
        listenFd = -1;
    }
}
