#include "platform/MessagingJuce.h"

#include "platform/Messaging.h"

#include <juce_events/juce_events.h>

#include <poll.h>

namespace tav::platform
{
namespace
{

// JUCE handles one message of its own per loop pass; bounding our share of
// a pass keeps a burst of device reports from starving repaints and input.
// The descriptor stays readable while messages remain, so the rest follow
// in the next passes.
constexpr int kMessagesPerPass = 64;

// Only touched on the message thread.
bool pumpExists = false;

} // namespace

JuceMessagePump::JuceMessagePump()
{
    if (!juce::MessageManager::existsAndIsCurrentThread() || pumpExists)
    {
        jassertfalse;
        return;
    }
    fd_ = tavThreadQueueFd();
    if (fd_ < 0)
        return;
    pumpExists = true;
    juce::LinuxEventLoop::registerFdCallback(
        fd_, [](int) { tavPumpMessages(kMessagesPerPass); }, POLLIN);
}

JuceMessagePump::~JuceMessagePump()
{
    if (fd_ < 0)
        return;
    jassert(juce::MessageManager::existsAndIsCurrentThread());
    juce::LinuxEventLoop::unregisterFdCallback(fd_);
    pumpExists = false;
}

} // namespace tav::platform
