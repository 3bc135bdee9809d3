#pragma once

// The emulator's network side: what the controller presents to the PC on the
// network interface of its USB cable. It listens on three TCP ports of one
// address and, after each "request", connects back to the PC to report how
// far the display unit has got:
//
//   image port (10000)    takes the display unit's image: every byte until
//                         the peer closes
//   address port (10001)  takes the PC's address as dotted text until the
//                         close, checks it and keeps it as the report target
//   poll port (10002)     takes "request"; each one is answered with one
//                         report on a connection of its own to the PC's
//                         report port (10002), closed after the text
//
// With an output directory it keeps the last complete image as
// lcd-image.bin and a key=value summary as lcd.txt (formatNetSummary),
// replaced atomically after every event, so a reader never sees half a file.
//
// Everything a peer sends is bounded: an image by maxImageBytes, an address
// or a request by kMaxTextBytes (longer ones are read to their end and
// rejected), the number of open connections by kMaxConnections, the time a
// silent connection is kept by kIdleSeconds. Nothing a peer sends ends the
// emulator; what breaks the protocol is listed in the summary's errors.
//
// Threads: one I/O thread, started by start() and joined by stop() or the
// destructor; events reach the sink on it. log() may be called from any
// thread.

#include "product/NetSettings.h"
#include "tools/tavmol-emu/Scenario.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tav::emu
{

constexpr std::uint16_t portNumber(const char* text)
{
    unsigned v = 0;
    while (*text >= '0' && *text <= '9')
        v = v * 10 + static_cast<unsigned>(*text++ - '0');
    return static_cast<std::uint16_t>(v);
}

constexpr std::size_t kMaxTextBytes = 64;      // address and request texts
constexpr int kMaxConnections = 32;            // open incoming connections at once
constexpr int kIdleSeconds = 30;               // a silent incoming connection is dropped
constexpr int kReportAttempts = 20;            // connects tried per report...
constexpr int kReportRetryMilliseconds = 100;  // ...this far apart, while the PC is not listening
constexpr int kReportConnectSeconds = 2;       // limit of one connect
constexpr std::size_t kMaxQueuedReports = 16;  // reports waiting for their turn
constexpr std::size_t kLongReportFiller = 300; // bytes lcd-long adds
constexpr char kErrorReport[] = "error 1";

// The text of the n-th report (from 1) that the scenario sends.
std::string lcdReportText(const LcdScenario& lcd, int n);

// Whether `text` is an address the device can report to: dotted-decimal
// IPv4, and on the device network, the /24 of `deviceAddress` (network byte
// order) without its network, broadcast and own addresses. A device on
// loopback accepts any loopback address; one listening on 0.0.0.0 any
// unicast address. The reason for a refusal goes to `why`.
bool checkPcAddress(std::string_view text, std::uint32_t deviceAddress, std::string* why = nullptr);

// Printable form of bytes from the wire: 0x20..0x7E as they are (a backslash
// doubled), anything else as \xHH; cut after `limit` input bytes with "...".
std::string escapeWireText(std::string_view bytes, std::size_t limit = 80);

// Incremental CRC-32 (IEEE 802.3, reflected, as zlib's crc32).
class Crc32 final
{
public:
    void update(const void* data, std::size_t size);
    std::uint32_t value() const { return ~state_; }

private:
    std::uint32_t state_ = 0xFFFFFFFFu;
};

struct NetLog
{
    std::string listen;              // address the side listens on
    int imageConnections = 0;        // connections on the image port
    int images = 0;                  // images that arrived whole (ended by the peer's close)
    std::uint64_t imageSize = 0;     // of the last whole image
    std::uint32_t imageCrc = 0;      // of the last whole image
    int addresses = 0;               // address hand-overs
    std::string address;             // the last one, escaped
    bool addressOk = false;          // whether it is the current report target
    int requests = 0;                // exact "request" texts
    int badRequests = 0;             // anything else on the poll port
    int reports = 0;                 // reports delivered
    int reportsFailed = 0;           // reports the PC never took
    std::string lastReport;          // escaped
    int dropped = 0;                 // connections over kMaxConnections
    std::vector<std::string> errors; // protocol faults of the PC, the first kMaxErrors
    int errorCount = 0;              // all of them
    static constexpr int kMaxErrors = 50;

    // An image arrived whole, the address is valid and the PC broke no rule.
    bool verdictOk() const { return images > 0 && addressOk && errorCount == 0; }
};

// lcd.txt. Keys, one per line, in this order: listen, image_connections,
// images, image_size, image_crc32 (8 hex digits), addresses, address,
// address_ok (0/1), requests, bad_requests, reports, reports_failed,
// last_report, dropped, errors (count), error.N per kept error, and last
// verdict=ok|fail.
std::string formatNetSummary(const NetLog& log);

struct NetSideConfig
{
    std::string address = net::kDeviceAddress; // listen address, dotted
    std::uint16_t imagePort = portNumber(net::kImagePort);
    std::uint16_t addressPort = portNumber(net::kAddressPort);
    std::uint16_t pollPort = portNumber(net::kPollPort);
    // The PC's port that takes the reports. Only a test that plays both
    // ends on one loopback moves it: the PC's listener binds every local
    // address and so cannot share the poll port with us there.
    std::uint16_t reportPort = portNumber(net::kPollPort);
    std::string outDir; // empty: nothing is written
    std::uint64_t maxImageBytes = 256u << 20;
    LcdScenario scenario;
};

class NetSide final
{
public:
    // Event lines: "net image SIZE CRC32", "net address TEXT ok|bad",
    // "net request N", "net report N TEXT", "net report-failed N REASON",
    // "net error TEXT".
    using EventSink = std::function<void(const std::string& line)>;

    NetSide(NetSideConfig config, EventSink events);
    // stop().
    ~NetSide();

    NetSide(const NetSide&) = delete;
    NetSide& operator=(const NetSide&) = delete;

    // Binds and listens on the three ports, writes the first summary and
    // starts the I/O thread. False with the reason when a port cannot be
    // had; nothing is left open then.
    bool start(std::string* error = nullptr);
    // Ends the I/O thread, drops what is in flight (a partial image is not
    // kept) and writes the final summary. Harmless when not started.
    void stop();

    NetLog log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tav::emu
