#pragma once

#include "updater/EndRequests.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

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

    // A later start (Linux: through the channel), on the message thread:
    // `startName` is the absolute name it was started as, empty where it did
    // not say (StartHandOver.h). An instance that cannot update, because its
    // update files failed their checks, gives way to it: it ends, and
    // takeRestartName() then gives that name. Any other instance, above all
    // one in the middle of an update, stays as it is and comes to the front.
    void anotherStart(const std::string& startName, const juce::String& commandLine);

    // The name a later start asked this process to start again under, once
    // the framework has ended; empty when none did. Taken once.
    static std::string takeRestartName();

    MainWindow* getMainWindow() const { return mainWindow.get(); }

    // A request to end the program (Linux: SIGINT, SIGTERM, SIGHUP), on the
    // message thread: ends it at once outside an update; during one, a
    // hang-up changes nothing, the first interrupt or terminate warns and
    // ends the program after the update, the second gives the update up
    // (finish report and log line still go out) and ends it then. The
    // program then exits with `exitCode`.
    void endRequested(tav::update::EndRequest request, const char* name, int exitCode);

private:
    void listenForOtherInstances();
    void stopListening();
    // Linux: the signals that ask the program to end, read on the message
    // thread (app/linux/EndSignals.cpp); nothing elsewhere.
    void listenForEndRequests();
    void stopListeningForEndRequests();
    void endWith(int exitCode);

    // The Windows font names of the language packs resolve to installed fonts
    // only while this is in place; it outlives every component.
    std::unique_ptr<tav::fonts::ScreenFonts> fonts;
    std::unique_ptr<MainWindow> mainWindow;
    // Linux: the channel's descriptor while the loop watches it.
    int handOverFd = -1;
    // Linux: the descriptor the end requests arrive on.
    int endRequestFd = -1;
    tav::update::EndRequests endRequests;
};
