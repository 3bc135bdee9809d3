#pragma once

#include "net/NetToolkit.h"
#include "net/WorkerThread.h"

#include <ctime>
#include <string>
#include <vector>

// What the display unit's transfer thread runs: the transfer itself, then
// the hand-over of its result (4 done, 5 failed). Both are called on the
// LcdUpdate thread.
class LcdUpdateOwner
{
public:
    virtual int runLcdUpdate() = 0;
    virtual void lcdFinished(int result) = 0;

protected:
    // Owners are never deleted through this interface.
    ~LcdUpdateOwner() = default;
};

// The thread that sends the display unit's image and follows its progress
// (its owner's runLcdUpdate). Asked to stop, it ends its socket calls and
// its pauses (wait() on this object) at once.
class LcdUpdate final : public tav::WorkerThread
{
public:
    LcdUpdate() = default;
    ~LcdUpdate() override;

    // Fails the socket calls of this thread while set; reset before a start.
    tav::net::NetInterrupt& interrupt() { return netInterrupt; }

    // Set before the thread is started; the thread does nothing without one.
    LcdUpdateOwner* owner = nullptr;

private:
    void run() override;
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
