#pragma once

#include <ostream>

// The numbers an update attempt reports with. Their values are fixed: the
// failed screen shows the error code as " ( %d )", the attempt log writes it,
// and a user quotes it to support.
namespace tav::update
{

// The first error of an attempt.
enum class UpdateError : int
{
    none = 0,
    noMemory = 1,          // a record buffer, or the display unit's image, could not be had
    emptyPackage = 2,      // the checked package carries no payload
    packageUnreadable = 3, // a record lies outside the package that was checked
    beginRefused = 4,      // the reply to the begin report was not "accepted"
    noReply = 5,           // no reply within the time limit
    unexpectedReply = 6,   // another reply than the step expects, or the controller changed
    imageUnreadable = 7,   // no checked image to send
    imageNotSent = 8,      // the image send to the display unit failed
    noDeviceNetwork = 9,   // no address of this PC on the controller's network
    timedFallback = 10,    // the display unit was not told where to report; the bar ran on time
};

constexpr int code(UpdateError error)
{
    return static_cast<int>(error);
}

// Test output shows the number the screen shows.
inline std::ostream& operator<<(std::ostream& out, UpdateError error)
{
    return out << code(error);
}

// How the HID transfer, the display unit's transfer and the attempt end.
// The same numbers as the screen's final states.
enum class AttemptResult : int
{
    complete = 4,
    failed = 5,
};

constexpr int code(AttemptResult result)
{
    return static_cast<int>(result);
}

inline std::ostream& operator<<(std::ostream& out, AttemptResult result)
{
    return out << (result == AttemptResult::complete ? "complete" : "failed");
}

} // namespace tav::update
