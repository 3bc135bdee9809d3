#pragma once

// What the parts of one update attempt share: its settings, the checked
// update files it sends, the interfaces it is driven through and the state
// its threads hand over. No window and no framework: the attempt runs the
// same in the program, in tests and in a command-line tool.

#include "net/WaitableEvent.h"
#include "updater/HidReports.h"
#include "updater/UpdateCodes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace tav::update
{

// Time limits, pause lengths and network settings of an attempt. The
// product uses the defaults; tests shorten the limits so that time-outs can
// be tried without waiting minutes, and point the network side at loopback.
struct Settings
{
    int replyTimeoutMs = hidproto::kReplyTimeoutMs;
    int dataReplyTimeoutMs = hidproto::kDataReplyTimeoutMs;
    int finishPauseMs = 100;
    int lcdResultWaits = 10;
    int lcdResultWaitMs = 1000;
    int startCheckPasses = 51;
    int startCheckPauseMs = 500;
    int networkWaitPasses = 51;
    int networkWaitPauseMs = 1000;
    int handOverAttempts = 5;
    int handOverPauseMs = 500;
    int afterHidDonePauseMs = 5000;
    int pollReportWaitMs = 500;
    int pollPauseMs = 500;
    int timedPauseMs = 500;
    // A display unit that has not reported for this long while it was
    // polled has not confirmed its update: the transfer fails.
    int displaySilenceMs = 30000;
    // Once the record phase went well, the attempt waits for the display
    // unit's result for as long as its transfer moves; this long without a
    // result and without any change of the upper bar ends it as failed.
    int lcdStallMs = 90000;
    const char* deviceAddress = nullptr;      // null: the product's
    const char* linkLocalReference = nullptr; // null: the product's
    // The PC's port for the controller's reports; null: the product's.
    // Tests on one host move it, since the emulated controller's own poll
    // port has the same number.
    const char* reportPort = nullptr;
    // Told every value the HID transfer gives the lower bar, in order, on
    // the attempt's thread.
    void (*hidProgressObserver)(double) = nullptr;
    // The program the system names as holding off sleep and shutdown while
    // the attempt runs.
    const char* programName = "TAV-MOLUpdate";
};

// The update files as they were when they passed their checks: an attempt
// sends these bytes and never reads the files again. The views point into
// storage that the owner keeps unchanged while an attempt runs.
struct CheckedFiles
{
    // False unless both files passed their checks as a pair.
    bool usable = false;
    int packageVersion = -1;
    int imageVersion = -1;
    // The package's payload size as its check gave it; 0 when unusable.
    int payloadSize = 0;
    RecordTable records;
    const std::uint8_t* package = nullptr;
    std::size_t packageSize = 0;
    const std::uint8_t* image = nullptr;
    std::size_t imageSize = 0;
};

// The first error of an attempt. Both transfers record errors; the first
// one stays, with whether it came from the controller leaving (or coming
// back) rather than from anything it said: the same code 6 asks the user to
// reconnect and restart the controller in one case and not in the other.
class ErrorRecord final
{
public:
    // True when stored, false when an earlier error is kept.
    bool record(UpdateError error, bool controllerChanged = false)
    {
        int none = code(UpdateError::none);
        return value.compare_exchange_strong(none,
                                             code(error) | (controllerChanged ? changedBit : 0));
    }
    UpdateError get() const { return static_cast<UpdateError>(value.load() & ~changedBit); }
    // Whether the kept error was recorded because the controller left or came
    // back during the attempt.
    bool controllerChanged() const { return (value.load() & changedBit) != 0; }
    void clear() { value = code(UpdateError::none); }

private:
    // One atomic value for both, so that the first error and its cause are
    // always read together.
    static constexpr int changedBit = 0x100;
    std::atomic<int> value{code(UpdateError::none)};
};

// The HID side of the conversation: sends one report and waits for the
// controller's answer. Called on the attempt's thread only.
class ReportLink
{
public:
    enum class Reply
    {
        received,
        timedOut,
        // The controller left or came back during the attempt: whatever it
        // would answer now belongs to no conversation of ours.
        controllerChanged
    };
    // Sends the hidproto::kReportSize bytes of `report` and waits up to
    // timeoutMs for a reply, whose hidproto::kReportSize bytes are then
    // copied to `reply`. Once the controller has changed during the attempt
    // nothing more is sent.
    virtual Reply sendAndWait(const std::uint8_t* report, int timeoutMs, std::uint8_t* reply) = 0;

    // Whether the controller sent, during the attempt, a report that no
    // report of the attempt asked for: a second reply to one report, or one
    // while nothing waited. The controller answers each report once, so
    // another program is talking to it, and any reply may have been meant
    // for that program; from then on sendAndWait answers controllerChanged.
    virtual bool heardUnaskedReply() const = 0;

protected:
    ~ReportLink() = default;
};

// Where an attempt reports its course, on the attempt's thread. attemptEnded
// comes after every thread of the attempt has stopped but before the
// attempt log is written.
class AttemptListener
{
public:
    virtual void attemptStarted() = 0;
    virtual void attemptEnded(AttemptResult result) = 0;

protected:
    ~AttemptListener() = default;
};

// What went wrong on the network side, beyond the error code: the screen
// keeps its codes, and this says what a user can do about it.
enum class NetworkProblem : int
{
    none = 0,
    // The controller's own interface is there but has no IPv4 address on
    // its network (no NetworkManager profile up on it).
    interfaceWithoutAddress = 1,
    // This process may not tie its connections to the controller's
    // interface, and the routing table sends them through another one.
    routeElsewhere = 2,
    // The controller took the poll requests but no report ever reached the
    // PC's report port: something drops incoming TCP to it.
    reportsBlocked = 3,
};

// The hand-overs between the attempt's threads. A value handed over with an
// event is written before the event is signalled.
struct AttemptState
{
    ErrorRecord errors;
    // The lower bar (HID transfer) and the upper bar (display unit), 0..1;
    // one writer each, read by whoever shows them.
    std::atomic<double> hidProgress{0.0};
    std::atomic<double> lcdProgress{0.0};
    // True from the first step of an attempt to its last; results and
    // reports that come outside it are dropped.
    std::atomic<bool> attemptRunning{false};
    // Set when the attempt is over, so that the display unit's side stops
    // waiting for a record phase that will never end.
    std::atomic<bool> attemptOver{false};
    // Set when the HID side has returned: a record phase that never began
    // will not signal hidDoneEvent any more.
    std::atomic<bool> hidSideOver{false};
    // The record phase is over (successfully or not).
    WaitableEvent hidDoneEvent;
    // The display unit's transfer has ended with lcdResult.
    WaitableEvent lcdDoneEvent;
    std::atomic<int> lcdResult{0};
    // Payload bytes of data reports the controller answered, and image bytes
    // the display unit took; for the attempt log.
    std::atomic<std::uint64_t> recordBytesSent{0};
    std::atomic<std::uint64_t> imageBytesSent{0};
    // The first network problem of the attempt.
    std::atomic<NetworkProblem> networkProblem{NetworkProblem::none};

    // The controller's network interface as the network checks last found
    // it; empty when none is known. Any thread: the checks write it on the
    // attempt's and the transfer's threads, and the attempt log may be
    // written from the system's end-of-session callback.
    void setControllerInterface(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(interfaceMutex);
        controllerInterface = name;
    }
    std::string controllerInterfaceName() const
    {
        const std::lock_guard<std::mutex> lock(interfaceMutex);
        return controllerInterface;
    }

private:
    mutable std::mutex interfaceMutex;
    std::string controllerInterface;
};

} // namespace tav::update
