// How a later start reaches the running instance on Linux: through the
// channel main() claims before the framework starts (InstanceChannel.h).

#include "app/Application.h"

#include "app/StartHandOver.h"
#include "platform/InstanceChannel.h"

namespace
{
tav::platform::InstanceChannel* instanceChannel = nullptr;
}

void Application::setInstanceChannel(tav::platform::InstanceChannel* channel)
{
    instanceChannel = channel;
}

bool Application::moreThanOneInstanceAllowed()
{
    // One instance per user is enforced before the framework starts (see
    // main). The framework's own check on this platform is a lock file shared
    // by every user of the machine that would silently turn away another
    // user's instance and never notify the running one, so it stays off.
    return true;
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
            for (const auto& bytes : instanceChannel->service())
            {
                const auto handOver = tav::app::decodeHandOver(bytes);
                anotherStart(handOver.startName,
                             juce::String::fromUTF8(handOver.commandLine.data(),
                                                    static_cast<int>(handOver.commandLine.size())));
            }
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
