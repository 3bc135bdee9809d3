#pragma once

// For programs that host components in-process, the tests and
// bench-hidupdate: run the framework's message loop until something has
// happened. The framework must be up (the test programs that use this run
// under tests/support/JuceTestMain.cpp).

#include "tools/common/Eventually.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce
{
// The framework's own one-step dispatch (what its modal loops use); this build
// has no modal loops, so tests call it directly.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tav::tools
{

// Dispatches messages until `done` returns true or `timeoutMs` has passed;
// returns what `done` last said. The time-out only guards against a hang.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000)
{
    return waitUntil(done, std::chrono::milliseconds(timeoutMs),
                     []
                     {
                         if (!juce::dispatchNextMessageOnSystemQueue(true))
                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     });
}

// Dispatches whatever is pending now and for `ms` more milliseconds.
inline void pumpFor(int ms)
{
    pumpUntil([] { return false; }, ms);
}

} // namespace tav::tools
