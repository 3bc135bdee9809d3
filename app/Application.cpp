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
    if (instanceChannel == nullptr || instanceChannel->pollFd() < 0)
        return;
    // Hand-overs that later starts left while this one was still starting
    // wait in the channel; the descriptor polls readable for them, so the
    // first turn of the loop takes them.
    handOverFd = instanceChannel->pollFd();
    juce::LinuxEventLoop::registerFdCallback(
        handOverFd,
        [this](int)
        {
            if (instanceChannel == nullptr)
                return;
            for (const auto& commandLine : instanceChannel->service())
                anotherInstanceStarted(juce::String::fromUTF8(
                    commandLine.data(), static_cast<int>(commandLine.size())));
        });
}

void Application::stopListening()
{
    if (handOverFd >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback(handOverFd);
        handOverFd = -1;
    }
}
