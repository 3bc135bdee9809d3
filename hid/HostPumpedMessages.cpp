// Without JUCE there is no framework loop to watch the message queue of the
// thread that opens the HID client, so the pump HidUtil makes stays inactive:
// the host pumps that thread's queue itself (tavGetMessage and
// tavDispatchMessage, Messaging.h). Linked only into the client for hosts
// without JUCE, in place of the framework pump.

#include "platform/MessagingJuce.h"

namespace tav::platform
{

JuceMessagePump::JuceMessagePump() = default;
JuceMessagePump::~JuceMessagePump() = default;

} // namespace tav::platform
