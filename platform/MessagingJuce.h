#pragma once

namespace tav::platform
{

// Dispatches the window messages of the JUCE message thread from JUCE's own
// event loop: the thread's message-queue descriptor is watched by
// juce::LinuxEventLoop, and whenever it is readable the pending messages are
// handed to their window procedures, on the message thread. The hidden
// windows of the program and of the device library are created on that
// thread, so this is what delivers their messages while the GUI runs.
//
// Construct and destroy on the JUCE message thread, after the MessageManager
// exists and before it is deleted; one pump per process (a second one, or
// one made on another thread or without a MessageManager, stays inactive).
// Destruction stops the watching; messages still queued then wait for the
// next pump or are dropped with their windows when the thread ends.
class JuceMessagePump final
{
public:
    JuceMessagePump();
    ~JuceMessagePump();

    JuceMessagePump(const JuceMessagePump&) = delete;
    JuceMessagePump& operator=(const JuceMessagePump&) = delete;

    // True while the descriptor is being watched.
    bool isActive() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace tav::platform
