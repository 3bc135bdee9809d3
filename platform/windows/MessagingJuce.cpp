// On Windows JUCE's loop is the system's: the message thread takes its
// messages with GetMessage for every window of the thread and dispatches
// them, so the hidden windows of the program and of the device library get
// theirs with no pump of ours. The pump stays inactive, as a second pump does
// on Linux.

#include "platform/MessagingJuce.h"

namespace tav::platform
{

JuceMessagePump::JuceMessagePump() = default;
JuceMessagePump::~JuceMessagePump() = default;

} // namespace tav::platform
