#pragma once

// What a request to end the program means while an update attempt may run,
// for both front ends (the window and tavmol-upd). An attempt that is cut
// leaves the controller in the middle of its record phase, without the
// finish report and without a line in the attempt log, so during an attempt:
//
// - a hang-up (SIGHUP: the terminal closed) never ends it; the update goes on
//   to its end;
// - the first interrupt or terminate (Ctrl-C, SIGINT, SIGTERM, Ctrl-Break)
//   only warns, and the program ends once the attempt is over;
// - the second one gives the attempt up through its stop request: it sends
//   the finish report, writes its line and ends failed; then the program
//   ends.
//
// Outside an attempt nothing is at stake, and every request ends the program
// at once, as it would have without this. Pure: no signals, no I/O.

namespace tav::update
{

enum class EndRequest
{
    interrupt, // SIGINT, Ctrl-C
    terminate, // SIGTERM (kill, systemctl stop, logging out), Ctrl-Break
    hangup,    // SIGHUP: the terminal the program runs in went away
    // Windows: the console window closes, or the session ends. The system
    // ends the process a few seconds later whatever it does, so the attempt
    // is given up at once, to get the finish report and its line out.
    closing,
};

enum class EndAnswer
{
    endNow,   // no attempt runs: end as asked
    goOn,     // a hang-up during an attempt: nothing changes
    warn,     // the first request to end: say so, go on, end after the attempt
    giveUp,   // the second: stop the attempt now, end once it has stopped
    givingUp, // a later one: the attempt is stopping already
};

class EndRequests final
{
public:
    // Takes one request; attemptRunning says whether an attempt runs now.
    EndAnswer take(EndRequest request, bool attemptRunning);

    // Whether the program is to end once the attempt is over.
    bool endAfterAttempt() const { return ending_; }
    // Whether the attempt was given up.
    bool givenUp() const { return givenUp_; }
    // The request the program ends by: the one that gave the attempt up, the
    // one that was warned of, or the one taken outside an attempt.
    EndRequest endingRequest() const { return endingRequest_; }

private:
    int asked_ = 0; // interrupts and terminates taken during the attempt
    bool ending_ = false;
    bool givenUp_ = false;
    EndRequest endingRequest_ = EndRequest::terminate;
};

} // namespace tav::update
