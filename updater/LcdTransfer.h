#pragma once

#include "net/LcdUpdate.h"
#include "net/NetListen.h"
#include "net/ReportReceiver.h"
#include "net/WaitableEvent.h"
#include "updater/UpdateAttempt.h"

#include <atomic>
#include <memory>

namespace tav::update
{

// The display unit's side of an attempt: the start check for a network to
// the controller, then, on the LcdUpdate thread, the image send, the
// hand-over of this PC's address and the following of the display unit's
// reports, which the NetListen thread receives.
//
// Owns both thread objects. The attempt's thread calls checkDeviceNetwork,
// start, isRunning and stop; everything else runs on the two threads.
class LcdTransfer final : public LcdUpdateOwner, public ReportReceiver
{
public:
    LcdTransfer(const Settings& settings, const CheckedFiles& files, AttemptState& state);
    // Stops both threads before anything they use goes.
    ~LcdTransfer();

    LcdTransfer(const LcdTransfer&) = delete;
    LcdTransfer& operator=(const LcdTransfer&) = delete;

    // Looks for an address of this PC on the controller's network, or on the
    // link-local network, pausing on `pauser` between passes; 0 when found,
    // else non-zero with noDeviceNetwork recorded.
    int checkDeviceNetwork(tav::WorkerThread& pauser);
    // Starts the transfer thread for this attempt.
    void start();
    bool isRunning() const { return lcdUpdate->isThreadRunning(); }
    // Asks the transfer to end and waits for it; its listener has closed the
    // report port when this returns.
    void stop();

    // On the LcdUpdate thread: the transfer, 4 done or 5 failed, and the
    // hand-over of that result.
    int runLcdUpdate() override;
    void lcdFinished(int result) override;
    // On the NetListen thread: a report of the display unit.
    void listenReport(int value) override;
    // The network wait at the start of the transfer; 0 when found.
    int waitForDeviceNetwork();

private:
    bool lcdShouldStop() const;
    // A pause of the transfer; false when it must end now.
    bool lcdPause(int ms);
    AttemptResult runTimedFallback(double base);
    AttemptResult deliverLcdImage(bool networkFound, const tav::net::NetInterrupt* interrupt);
    bool handOverAddress(const tav::net::NetInterrupt* interrupt);
    bool waitForRecordPhase();
    AttemptResult followDisplayUnit(const tav::net::NetInterrupt* interrupt);
    void startListening(const tav::net::NetInterrupt* interrupt);
    void stopListener();
    const char* deviceAddressSetting() const;
    const char* linkLocalSetting() const;
    enum class Search
    {
        found,
        notFound,
        // The controller's interface has an address, but nothing would hold
        // the connections to it: looking again will not help.
        unusable,
    };
    // One pass of the search for this PC's address towards the controller:
    // on the controller's own interface where it is known, else by the
    // address table's rule. Sets localAddress, `via` and, on the device
    // network, deviceAddress.
    Search searchDeviceNetwork(bool linkLocalCounts);
    void noteProblem(NetworkProblem problem);
    // The toolkit's link for connections to the controller; null: any.
    const tav::net::LocalLink* viaLink() const { return viaKnown ? &via : nullptr; }

    const Settings& settings;
    const CheckedFiles& files;
    AttemptState& state;
    // Dotted text of the PC's address that the last successful search found.
    char localAddress[256] = {};
    // Where the transfer connects; set by the network checks.
    const char* deviceAddress = nullptr;
    // The controller's interface and our address on it, when it is known;
    // set by the network checks before the connections that use them.
    tav::net::LocalLink via;
    bool viaKnown = false;
    // What the last search found wrong with the controller's interface.
    NetworkProblem searchProblem = NetworkProblem::none;
    WaitableEvent listenEvent;
    std::atomic<int> listenValue{0};
    // Declared last: they stop before the members above go.
    std::unique_ptr<NetListen> netListen;
    std::unique_ptr<LcdUpdate> lcdUpdate;
};

} // namespace tav::update
