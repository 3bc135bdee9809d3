#include "Application.h"

#include "MainWindow.h"
#include "ui/ScreenFonts.h"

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

void Application::anotherInstanceStarted(const juce::String&)
{
    if (mainWindow != nullptr && mainWindow->isVisible())
        mainWindow->toFront(true);
}
