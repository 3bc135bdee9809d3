#pragma once

#include "net/NetToolkit.h"

#include <juce_core/juce_core.h>

#include <ctime>
#include <string>
#include <vector>

class MainComponent;

// The thread that sends the display unit's image and follows its progress
// (MainComponent::runLcdUpdate). Asked to stop, it ends its socket calls and
// pauses at once.
class LcdUpdate final : public juce::Thread, private juce::Thread::Listener
{
public:
    LcdUpdate();
    ~LcdUpdate() override;

    void run() override;

    // Fails the socket calls of this thread while set; reset before a start.
    tav::net::NetInterrupt& interrupt() { return netInterrupt; }

    MainComponent* owner = nullptr;

private:
    void exitSignalSent() override;

    tav::net::NetInterrupt netInterrupt;
};

namespace tav::net
{

// Index of the first address whose first `octets` dotted parts equal the
// reference's, compared as texts; -1 when none does (or the reference has
// fewer parts).
int matchLocalInterface(const std::vector<std::string>& addresses, const std::string& reference,
                        int octets);

// Looks for an address of this PC on the network that the first `octets`
// parts of `reference` name. Returns 0 and copies its dotted text into
// `out` (when given; at most outSize - 1 characters) when one exists, else
// non-zero.
int findLocalInterface(char* out, std::size_t outSize, const char* reference, int octets);

// Progress that advances with time while no report has come: 0.5 + 0.02 per
// whole second since `start` when `base` is exactly 0.5, else `base`; at
// most 1.0.
double timedProgress(double base, std::time_t start, std::time_t now = std::time(nullptr));

} // namespace tav::net
