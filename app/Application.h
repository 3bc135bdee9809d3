#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tav::platform
{
class InstanceChannel;
}

class MainWindow;

namespace tav::fonts
{
class ScreenFonts;
}

class Application final : public juce::JUCEApplication
{
public:
    // Linux: the channel that makes this the one running instance of the
    // user; it outlives the application object and may be null in tests.
    // (Windows uses the framework's own mechanism and has no channel.)
    static void setInstanceChannel(tav::platform::InstanceChannel* channel);

    Application();
    ~Application() override;

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    MainWindow* getMainWindow() const { return mainWindow.get(); }

private:
    void listenForOtherInstances();
    void stopListening();

    // The Windows font names of the language packs resolve to installed fonts
    // only while this is in place; it outlives every component.
    std::unique_ptr<tav::fonts::ScreenFonts> fonts;
    std::unique_ptr<MainWindow> mainWindow;
    // Linux: the channel's descriptor while the loop watches it.
    int handOverFd = -1;
};
