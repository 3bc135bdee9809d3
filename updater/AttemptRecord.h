#pragma once

// One update attempt as the user's attempt log keeps it: a single line of
// space-separated key=value fields in a fixed order, for example
//
//   start=2024-05-01T09:30:00Z controller=hid:0 firmware_before=103
//   package=105 image=105 result=failed error=6 duration_ms=4210
//   record_bytes=8176 image_bytes=50016
//
// (one line in the file). Every value is a number, a UTC time or one of a few
// fixed words, so a line never carries anything but these facts and never
// needs quoting. Pure: no I/O, no clock, no globals.

#include <cstdint>
#include <string>

namespace tav
{

struct AttemptRecord
{
    // Seconds since the epoch, when the user pressed Start.
    std::int64_t startSeconds = 0;
    // The device library's number of the controller in use at Start, or -1
    // when there was none.
    int hidNumber = -1;
    // As the controller and the two update files state them (103 is shown as
    // 1.03 on the screen); below 0 when unknown.
    int firmwareBefore = -1;
    int packageVersion = -1;
    int imageVersion = -1;
    bool completed = false;
    // The system ended the program while the attempt ran (a forced
    // shutdown or sign-out): "result=interrupted", whatever `completed` says.
    bool interrupted = false;
    // The first error of the attempt, 0 for none.
    int errorCode = 0;
    std::int64_t durationMs = 0;
    // Record data the controller answered, padding not counted.
    std::uint64_t recordBytes = 0;
    // Image bytes the display unit took; 0 when the image send failed.
    std::uint64_t imageBytes = 0;
    // What was wrong on the network side, when the attempt found something:
    // written as "network=<cause> way_out=<step>" and, where it names one,
    // "interface=<name>" or "port=<n>" at the end of the line.
    enum class NetworkCause
    {
        none,
        interfaceWithoutAddress, // way out: bring up the package's profile
        routeElsewhere,          // way out: route the device network through the interface
        reportsBlocked,          // way out: let incoming TCP to the report port in
    };
    NetworkCause networkCause = NetworkCause::none;
    // The controller's interface (kernel names are [A-Za-z0-9_.-]); anything
    // else is written as "-".
    std::string interfaceName;
    int reportPort = 0;
};

// The line for `record`, without a newline. An unknown value is written as
// "-"; a time outside the years 0..9999 as "-" too.
std::string formatAttemptLine(const AttemptRecord& record);

// The line the log keeps when no attempt could be offered because this user
// may not open the controller's node, in the same form:
//
//   time=2024-05-01T09:30:00Z result=no-access node=/dev/hidraw0
//
// A node name with anything but letters, digits and "/._-" is written as
// "-", so that the line keeps its form whatever the system named the node.
std::string formatNoAccessLine(std::int64_t seconds, const std::string& node);

// The line the log keeps when no attempt could be offered because another
// updater (another user's, or one of this user's in another session) holds
// the controller, in the same form:
//
//   time=2024-05-01T09:30:00Z result=in-use
std::string formatInUseLine(std::int64_t seconds);

} // namespace tav
