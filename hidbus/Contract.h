#pragma once

// The emulated HID bus's contract as code, shared by its POSIX form (Unix
// sockets, hidbus/linux/Bus.h) and its Windows form (named pipes,
// hidbus/windows/Bus.h): names, the device metadata format, the open
// handshake and who may open alongside whom. docs/emulated-hid-bus.md is the
// same contract in prose for programs written elsewhere.
//
// Everything here is pure (no I/O, no globals) so that it can be tested and
// fuzzed on bytes alone.

#include "platform/HidTransport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tav::platform::hid::emubus
{

// A device entry is a directory "<name>.dev" in the bus directory. Anything
// else in the bus directory (entries being built, entries being removed,
// files of other programs) is not a device.
inline constexpr char kEntrySuffix[] = ".dev";
inline constexpr char kMetadataFile[] = "device";
inline constexpr char kSocketFile[] = "sock"; // POSIX form
inline constexpr char kPipeFile[] = "pipe";   // Windows form

inline constexpr int kFormatVersion = 1;

// Longest handshake message either side sends or accepts.
constexpr std::size_t kMaxHandshakeSize = 256;

// Longest report a connection carries. The controller's reports are 1025
// bytes; the bound only keeps a broken peer from making us allocate at will.
constexpr std::size_t kMaxReportSize = 65536;

// Longest metadata file read: a descriptor of 4096 bytes is 8192 hex digits.
constexpr std::size_t kMaxMetadataSize = 16384;
constexpr std::size_t kMaxDescriptorSize = 4096;

inline constexpr char kReplyOk[] = "ok";
inline constexpr char kReplyBusy[] = "busy";
inline constexpr char kReplyErrorPrefix[] = "error ";

// What an entry's metadata file says.
struct DeviceEntry
{
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0;
    int interfaceNumber = -1;
    std::vector<std::uint8_t> descriptor;
    // The presenter keeps connections that have not sent their request yet
    // without waiting on them, so clients may connect ahead (optional key
    // connect-ahead; docs/emulated-hid-bus.md, "Connections made ahead").
    bool connectAhead = false;
};

// The metadata file's text for an entry. The entry must be valid (a path of
// one line, a descriptor of at most kMaxDescriptorSize bytes).
std::string formatMetadata(const DeviceEntry& entry);

// Reads a metadata file's text. Fails, with the reason, on a format version
// other than kFormatVersion, a missing or malformed required key, or a path
// that is empty; unknown keys are ignored so the format can grow.
bool parseMetadata(std::string_view text, DeviceEntry& out, std::string* error = nullptr);

// The first message of a connection that claims the device for an updater
// (docs/emulated-hid-bus.md, "Claims"): answered ok, or busy while another
// connection holds the claim; it carries no reports and blocks no open.
inline constexpr char kClaimRequest[] = "claim";

// The first message of a connection: "open none|read|write[ exclusive]".
std::string formatOpenRequest(Access access, bool exclusive);
bool parseOpenRequest(std::string_view message, Access& access, bool& exclusive);

// "emu:<port>/vid_vvvv&pid_pppp&mi_nn", lower-case hex; the interface number
// in two hex digits. Built from the port, never from a counter, so a replug
// on the same port yields the same path.
std::string interfacePath(std::string_view port, std::uint16_t vendorId, std::uint16_t productId,
                          int interfaceNumber);

// Port names are 1 to 64 characters of [A-Za-z0-9._-], not starting with '.':
// they become part of a file name in the bus directory.
bool isValidPortName(std::string_view port);

// True for "<something>.dev".
bool isEntryName(std::string_view name);

// The Windows form's `pipe` file: the name of the entry's named pipe, one
// line ending in a line feed. Names are the system's local pipe namespace
// only ("\\.\pipe\" and 1 to kMaxPipeNameLength characters without
// control characters or further backslashes), so that an entry can never
// send a client to another machine or into the file system.
inline constexpr char kPipeNamePrefix[] = R"(\\.\pipe\)";
constexpr std::size_t kMaxPipeNameLength = 200;
std::string formatPipeFile(std::string_view pipeName);
bool parsePipeFile(std::string_view text, std::string& pipeName, std::string* error = nullptr);

// The Windows form's liveness lock: the byte of the `device` file that its
// presenter locks exclusively (LockFileEx) while it serves the entry. Far
// beyond any metadata file, because a Windows byte-range lock also keeps
// others from reading what it covers.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 40;

// What a client finds under an entry's name: a device, the remains of a
// presenter that died, or anything else.
enum class EntryState
{
    live,
    stale,
    invalid, // gone, unreadable, malformed or not made of what an entry is
};

// Live entries as a scan found them, sorted by path; of two entries that
// claim the same path (a presenter breaking the contract) the first by name
// stays and the other goes.
struct NamedEntry
{
    std::string name; // directory entry name, "<x>.dev"
    DeviceEntry entry;
};
void orderByPath(std::vector<NamedEntry>& entries);

// The bookkeeping of a hot-plug watch, apart from how the system tells it
// about names that come and go: which entry names it has reported with which
// path, so that for one path the events alternate added, removed, starting
// with added. Calls the callback from the thread that calls it.
class HotplugBook final
{
public:
    using Callback = std::function<void(HotplugEvent, const std::string& path)>;

    explicit HotplugBook(Callback callback) : callback_(std::move(callback)) {}

    // The entries present when the watch starts: known, not reported.
    void start(const std::vector<NamedEntry>& present);

    bool knows(const std::string& name) const { return known_.count(name) != 0; }

    // `name` appeared and was read as `state` (with `path` when live). An
    // entry gone again before it was read is reported with the path its name
    // had before, so that a fast replug still shows as removed, then added;
    // a name never seen that came and went unseen is not reported.
    void appeared(const std::string& name, EntryState state, const std::string& path);

    void disappeared(const std::string& name);

    // The system lost track: reports the difference to what is there now.
    void resync(const std::vector<NamedEntry>& present);

    // The bus directory itself went: every device is reported removed.
    void busGone();

private:
    const Callback callback_;
    // Entry name -> path of the entries present now, and of every entry ever
    // seen (an entry's name and path belong together, as both come from its
    // port).
    std::map<std::string, std::string> known_;
    std::map<std::string, std::string> lastPath_;
};

// Whether an open for `access` (exclusive or not) must be refused while an
// established connection opened for `otherAccess` (`otherExclusive`) is
// there: as sharing modes work on the real system, an exclusive open of
// reports and an open of reports next to an exclusive one exclude each
// other. Query-only opens neither block nor are blocked, as attribute
// handles on the real system are not.
bool opensConflict(Access access, bool exclusive, Access otherAccess, bool otherExclusive);

} // namespace tav::platform::hid::emubus
