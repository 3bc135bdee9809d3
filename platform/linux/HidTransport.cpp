// The hidraw backend of HidTransport.h: the kernel's /dev/hidrawN nodes, found
// and described through libudev and sysfs, read and written with plain
// read()/write(). It uses no ioctl at all, so that everything it does can be
// faked by umockdev (sysfs tree, uevents, and the node as a pty) in tests.
//
// Interface paths. A path is built from the USB topology of the interface,
// never from the hidrawN number, so it survives a replug on the same port:
//
//     hidraw:usb-<bus>-<port chain>:<configuration>.<interface>/vid_vvvv&pid_pppp&mi_nn
//     e.g. hidraw:usb-1-1.2:1.0/vid_1209&pid_000e&mi_00
//
// (the part before the slash is the kernel's name of the USB interface).
// Every path holds the lower-case "vid_vvvv&pid_pppp" match string. Opening a
// path resolves it again to whichever /dev/hidrawN carries it now.
//
// Two kinds of node have no topology of their own, and their paths add the
// hid device's kernel name, which the kernel renumbers on every reconnect:
//  - HID devices on other buses (Bluetooth, I2C, uhid):
//    hidraw:hid-0005:046D:B01A.0003/vid_046d&pid_b01a
//  - hid devices nested below the interface's own (devices paired to a
//    wireless receiver), which share its interface and IDs:
//    hidraw:usb-1-2:1.2/vid_046d&pid_c52b&mi_02/0003:046D:4024.0004
//
// Opening:
//  - Access::none opens no node at all: attributes and the report descriptor
//    come from sysfs, which any user may read, so listing and describing a
//    device needs no permission on the node and never disturbs its readers.
//  - Access::read opens O_RDONLY|O_NONBLOCK (reads wait in poll()),
//    Access::write opens O_WRONLY and blocks in write() as the kernel takes
//    the report. Both with O_NOCTTY (a faked node may be a pty) and O_CLOEXEC.
//  - Sharing is emulated with flock() on the node: an exclusive open takes
//    LOCK_EX, any other open that has a node takes LOCK_SH, both without
//    waiting. The lock is advisory: it holds between users of this backend,
//    not against programs that open the node without locking. An exclusive
//    open with Access::none opens the node O_RDONLY only to hold the lock and
//    never reads from it.
//
// Reads: a read of 0 bytes, EIO or ENODEV means the device left (the kernel
// answers EIO once a hidraw device is gone; a hung-up pty answers 0).
//
// Report framing. HidTransport.h puts the report-ID byte first in both
// directions, 0 for a device without report IDs. The kernel does so only for
// writes: write() takes the ID byte first and strips an ID of 0 before the
// report goes to the device, but read() hands over the report as the device
// sent it, which for a device without report IDs is the bare data
// (Documentation/hid/hidraw.rst, drivers/hid/hidraw.c). So reads of such a
// device get the 0 put in front here; devices with numbered reports send
// their ID themselves and pass through. Which kind a device is comes from its
// report descriptor, as it does for the kernel.
//
// Identity. /dev/hidrawN is only a name: between the scan and the open the
// device can leave and another take the name, and with it the same minor
// number. An open therefore checks that the node it got is the scanned one:
// its device number (fstat) must be the one udev reported, and the device
// that holds that number now (/sys/dev/char) must be the scanned one (same
// syspath; the kernel never reuses the name of a hid device within a boot).
// A write's open takes the node from the last scan instead of scanning
// again, so the same check is what tells it that the device has changed
// since; it then fails until the next enumeration.
//
// Permissions. A node the user may not open (no udev rule for the
// controller, or not the user of the active local session) would otherwise
// only show as a controller that never answers. findDeniedTargets() asks the
// kernel with an open for reading and writing, and deniedNodeAdvice() words
// what to do for the hosts to tell their user; an open that is refused also
// says once per node and process, on stderr, how to install the rule.

#include "platform/HidTransport.h"

#include "base/ErrorText.h"
#include "hidformat/HidDescriptor.h"
#include "platform/linux/UdevSupport.h"
#include "platform/linux/UniqueFd.h"
#include "product/UsbIds.h"

#include <libudev.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tav::platform::hid
{

namespace
{

// The kernel's bound on a report descriptor is 4096 bytes
// (HID_MAX_DESCRIPTOR_SIZE); anything larger is not a descriptor.
constexpr std::size_t kMaxDescriptorSize = 4096;

// The report ID the kernel strips on write, and the one a read of a device
// without report IDs gets in front.
constexpr std::uint8_t kUnnumberedReportId = 0;

// The udev rule that grants the target's nodes to the user of the active
// local session, and where the install rules put it.
constexpr char kUdevRuleName[] = "70-tav-mol.rules";
#ifndef TAV_UDEV_RULES_DIR
#define TAV_UDEV_RULES_DIR "/usr/local/lib/udev/rules.d"
#endif

enum class Framing
{
    unnumbered, // read() gives the bare report; the backend adds ID 0
    numbered,   // the report's own ID leads in both directions
};

using namespace tav::platform::udevsupport;

// HID_ID of a hid device: "<bus>:<vendor>:<product>", each in hex
// ("0005:0000046D:0000B01A").
bool parseHidId(const char* text, std::uint16_t& vendor, std::uint16_t& product)
{
    if (!text)
        return false;
    unsigned bus = 0;
    unsigned long v = 0;
    unsigned long p = 0;
    if (std::sscanf(text, "%x:%lx:%lx", &bus, &v, &p) != 3 || v > 0xFFFF || p > 0xFFFF)
        return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
}

std::string matchSuffix(std::uint16_t vendor, std::uint16_t product, int interfaceNumber)
{
    char text[40];
    if (interfaceNumber >= 0)
        std::snprintf(text, sizeof text, "vid_%04x&pid_%04x&mi_%02x", vendor, product,
                      static_cast<unsigned>(interfaceNumber));
    else
        std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", vendor, product);
    return text;
}

// One hidraw node as sysfs describes it.
struct Node
{
    InterfaceInfo info;
    std::string syspath;    // of the hidraw node
    std::string devnode;    // /dev/hidrawN
    dev_t devnum = 0;       // of the node, as udev reports it; 0 when unknown
    std::string hidSyspath; // of the hid device above it, which holds the descriptor
};

// Fills `out` from a hidraw udev device. Fails for a node that has no device
// file or no hid device above it, or whose IDs cannot be read (a device that
// is leaving while we look).
bool describeNode(udev_device* raw, Node& out)
{
    const char* syspath = udev_device_get_syspath(raw);
    const char* devnode = udev_device_get_devnode(raw);
    // The parents belong to `raw` and are freed with it.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr);
    if (!syspath || !devnode || !hid || !udev_device_get_syspath(hid))
        return false;
    out = Node{};
    out.syspath = syspath;
    out.devnode = devnode;
    out.devnum = udev_device_get_devnum(raw);
    out.hidSyspath = udev_device_get_syspath(hid);

    udev_device* usbInterface =
        udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_interface");
    udev_device* usbDevice =
        udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device");
    if (usbInterface && usbDevice)
    {
        unsigned long vendor = 0;
        unsigned long product = 0;
        unsigned long revision = 0;
        unsigned long number = 0;
        const char* name = udev_device_get_sysname(usbInterface);
        if (!name || !hexAttribute(usbDevice, "idVendor", 0xFFFF, vendor) ||
            !hexAttribute(usbDevice, "idProduct", 0xFFFF, product) ||
            !hexAttribute(usbInterface, "bInterfaceNumber", 0xFF, number))
            return false;
        // bcdDevice is informative only; a device that lacks it still counts.
        if (!hexAttribute(usbDevice, "bcdDevice", 0xFFFF, revision))
            revision = 0;
        out.info.vendorId = static_cast<std::uint16_t>(vendor);
        out.info.productId = static_cast<std::uint16_t>(product);
        out.info.revision = static_cast<std::uint16_t>(revision);
        out.info.interfaceNumber = static_cast<int>(number);
        out.info.path =
            std::string("hidraw:usb-") + name + "/" +
            matchSuffix(out.info.vendorId, out.info.productId, out.info.interfaceNumber);
        // Nested hid devices share the interface, so only their kernel name
        // tells them apart.
        udev_device* hidParent = udev_device_get_parent(hid);
        const char* hidParentPath = hidParent ? udev_device_get_syspath(hidParent) : nullptr;
        const char* interfacePath = udev_device_get_syspath(usbInterface);
        const char* hidName = udev_device_get_sysname(hid);
        if (!hidParentPath || !interfacePath || std::strcmp(hidParentPath, interfacePath) != 0)
            out.info.path += std::string("/") + (hidName ? hidName : "");
        return true;
    }

    const char* hidName = udev_device_get_sysname(hid);
    if (!hidName || !parseHidId(udev_device_get_property_value(hid, "HID_ID"), out.info.vendorId,
                                out.info.productId))
        return false;
    out.info.path = std::string("hidraw:hid-") + hidName + "/" +
                    matchSuffix(out.info.vendorId, out.info.productId, -1);
    return true;
}

// Every hidraw node that describeNode() accepts, sorted by path.
bool scanNodes(udev* context, std::vector<Node>& out, std::string* error)
{
    out.clear();
    EnumeratePtr enumerate(udev_enumerate_new(context));
    if (!enumerate)
    {
        setError(error, errnoText("udev_enumerate_new"));
        return false;
    }
    int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw");
    if (rc >= 0)
        rc = udev_enumerate_scan_devices(enumerate.get());
    if (rc < 0)
    {
        setError(error, errnoText("udev enumeration of hidraw", -rc));
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        DevicePtr raw(syspath ? udev_device_new_from_syspath(context, syspath) : nullptr);
        Node node;
        if (raw && describeNode(raw.get(), node))
            out.push_back(std::move(node));
    }
    std::sort(out.begin(), out.end(),
              [](const Node& a, const Node& b) { return a.info.path < b.info.path; });
    return true;
}

bool scanNodes(std::vector<Node>& out, std::string* error)
{
    UdevPtr context(udev_new());
    if (!context)
    {
        setError(error, errnoText("udev_new"));
        return false;
    }
    return scanNodes(context.get(), out, error);
}

// The binary sysfs attribute, read with read() rather than through libudev,
// which hands attributes over as C strings and would cut the descriptor at
// its first zero byte.
bool readReportDescriptor(const std::string& hidSyspath, std::vector<std::uint8_t>& out,
                          std::string* error)
{
    const std::string file = hidSyspath + "/report_descriptor";
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
    {
        setError(error, errnoText("open " + file));
        return false;
    }
    out.assign(kMaxDescriptorSize + 1, 0);
    std::size_t size = 0;
    while (size < out.size())
    {
        const ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            setError(error, errnoText("read " + file));
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    if (size == 0 || size > kMaxDescriptorSize)
    {
        setError(error, file + ": " + (size == 0 ? "empty" : "longer than 4096 bytes"));
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

// The framing the kernel gives the node's reports, from the descriptor it
// parsed too. A descriptor the parser refuses leaves the framing unknown, and
// guessing would shift every report by a byte.
bool framingOf(const std::vector<std::uint8_t>& descriptor, Framing& out, std::string* error)
{
    HidDescriptorInfo info;
    const ParseResult result = parseReportDescriptor(descriptor.data(), descriptor.size(), info);
    if (result != ParseResult::ok)
    {
        setError(error, std::string("report descriptor ") + parseResultName(result) +
                            (info.errorReason ? std::string(": ") + info.errorReason : "") +
                            ", so the report framing is unknown");
        return false;
    }
    out = info.numberedReports ? Framing::numbered : Framing::unnumbered;
    return true;
}

std::string devnumText(dev_t number)
{
    return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

// The sysfs directory that holds a device number now: /sys/dev/char/M:m is
// the kernel's link to it, relative to that folder ("../../devices/...").
std::string holderOf(dev_t number)
{
    const std::string link = "/sys/dev/char/" + devnumText(number);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string path(target, static_cast<std::size_t>(n));
    if (path.rfind("../../", 0) != 0)
        return path;
    return "/sys/" + path.substr(std::string("../../").size());
}

// Whether the open node is the one the scan described (see "Identity" at the
// top). `fd` is open on node.devnode.
bool isScannedNode(int fd, const Node& node, std::string* error)
{
    struct stat st;
    if (::fstat(fd, &st) < 0)
    {
        setError(error, errnoText("fstat " + node.devnode));
        return false;
    }
    if (node.devnum == 0 || !S_ISCHR(st.st_mode) || st.st_rdev != node.devnum)
    {
        setError(error, node.devnode + " is device " + devnumText(st.st_rdev) + ", not " +
                            devnumText(node.devnum) + " that was found at " + node.info.path);
        return false;
    }
    const std::string holder = holderOf(st.st_rdev);
    if (holder != node.syspath)
    {
        setError(error, node.devnode + " now belongs to " +
                            (holder.empty() ? std::string("no device") : holder) +
                            ", not to the device found at " + node.info.path);
        return false;
    }
    return true;
}

bool isTarget(const InterfaceInfo& info)
{
    return info.vendorId == tav::usb::kVendorId && info.productId == tav::usb::kTargetProductId;
}

// Once per node and process: a reader whose open failed is tried again at
// every refresh, and the advice does not change.
void tellNoPermission(const Node& node, int err)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!told.insert(node.devnode).second)
            return;
    }
    std::fprintf(stderr,
                 "cannot open %s (TAV-MOL controller, %s): %s\n"
                 "  This user may not use the controller: its udev rule is not installed, or\n"
                 "  this user is not the one of the active local session, whom the rule admits.\n"
                 "  To install the rule, as root:\n"
                 "    install -m 644 generated/packaging/%s %s/\n"
                 "      (generated/ of the build tree: the rule made for its USB IDs;\n"
                 "      'cmake --install' puts it there too)\n"
                 "    udevadm control --reload\n"
                 "  then unplug the controller and plug it in again.\n",
                 node.devnode.c_str(), node.info.path.c_str(), std::strerror(err), kUdevRuleName,
                 TAV_UDEV_RULES_DIR);
}

// Holds the claim's descriptor: closing it drops the lock.
class HidrawClaim final : public Claim
{
public:
    explicit HidrawClaim(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

// Opens the node of an open that needs one.
UniqueFd openNode(const Node& node, int mode, std::string* error)
{
    UniqueFd fd(::open(node.devnode.c_str(), mode | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
    {
        const int err = errno;
        if ((err == EACCES || err == EPERM) && isTarget(node.info))
            tellNoPermission(node, err);
        setError(error, errnoText("open " + node.devnode, err));
    }
    return fd;
}

bool isGoneErrno(int err)
{
    return err == EIO || err == ENODEV || err == ENXIO;
}

class HidrawDevice final : public Device
{
public:
    HidrawDevice(Access access, Framing framing, const InterfaceInfo& info,
                 std::vector<std::uint8_t> descriptor, UniqueFd node, UniqueFd cancel)
        : access_(access), framing_(framing), descriptor_(std::move(descriptor)),
          node_(std::move(node)), cancel_(std::move(cancel))
    {
        attributes_.vendorId = info.vendorId;
        attributes_.productId = info.productId;
        attributes_.versionNumber = info.revision;
    }

    // Attributes and descriptor are read when the device is opened, as the
    // system's HID layer hands them over from its open handle: they stay
    // answerable after the device has gone.
    bool attributes(Attributes& out, std::string*) override
    {
        out = attributes_;
        return true;
    }

    bool reportDescriptor(std::vector<std::uint8_t>& out, std::string*) override
    {
        out = descriptor_;
        return true;
    }

    ReadStatus read(std::uint8_t* buffer, std::size_t size, std::size_t& received,
                    int timeoutMs) override
    {
        received = 0;
        // A read of 0 bytes would return 0, which means "gone" on this node.
        if (access_ != Access::read || size == 0 || !buffer)
            return ReadStatus::failed;
        if (reading_.exchange(true))
            return ReadStatus::failed;
        const ReadStatus status = readOne(buffer, size, received, timeoutMs);
        reading_.store(false);
        return status;
    }

    void cancelRead() override
    {
        if (!cancel_.valid())
            return;
        const std::uint64_t one = 1;
        // Only EINTR can make this fail short of a counter near 2^64.
        while (::write(cancel_.get(), &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }

    long write(const std::uint8_t* report, std::size_t size, std::string* error) override
    {
        if (access_ != Access::write)
        {
            setError(error, "not opened for writing");
            return -1;
        }
        // The kernel would send a non-zero ID byte to such a device as the
        // first byte of the report's data.
        if (framing_ == Framing::unnumbered && size > 0 && report[0] != kUnnumberedReportId)
        {
            setError(error,
                     "report ID " + std::to_string(report[0]) + " for a device without report IDs");
            return -1;
        }
        std::lock_guard<std::mutex> lock(writeMutex_);
        std::size_t done = 0;
        // hidraw takes a whole report per write(); the loop only matters for
        // stream-like stand-ins of the node (the pty of a faked device).
        while (done < size)
        {
            const ssize_t n = ::write(node_.get(), report + done, size - done);
            if (n > 0)
            {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0)
            {
                setError(error, "write: the device took nothing");
                return -1;
            }
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
            {
                pollfd p{node_.get(), POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                {
                    setError(error, errnoText("poll"));
                    return -1;
                }
                continue;
            }
            setError(error,
                     isGoneErrno(err) ? errnoText("device gone", err) : errnoText("write", err));
            return -1;
        }
        return static_cast<long>(done);
    }

private:
    ReadStatus readOne(std::uint8_t* buffer, std::size_t size, std::size_t& received, int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;)
        {
            int wait = -1;
            if (timeoutMs >= 0)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                wait = static_cast<int>(std::max<long long>(left, 0));
            }
            pollfd p[2] = {{cancel_.get(), POLLIN, 0}, {node_.get(), POLLIN, 0}};
            const int ready = ::poll(p, 2, wait);
            if (ready < 0)
            {
                if (errno == EINTR)
                    continue;
                return ReadStatus::failed;
            }
            // A cancel wins over a report that arrived at the same time: the
            // caller asked to stop, and the report stays queued for later.
            if (p[0].revents & POLLIN)
            {
                std::uint64_t count = 0;
                while (::read(cancel_.get(), &count, sizeof count) < 0 && errno == EINTR)
                {
                }
                return ReadStatus::cancelled;
            }
            if (p[1].revents & POLLNVAL)
                return ReadStatus::failed;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
            {
                const ssize_t n = readReport(buffer, size);
                if (n > 0)
                {
                    received = static_cast<std::size_t>(n);
                    return ReadStatus::report;
                }
                if (n == 0)
                    return ReadStatus::gone;
                const int err = errno;
                if (err == EINTR)
                    continue;
                // Nothing to read after all (a stream stand-in of the node
                // shares one queue among its opens); but a hang-up without
                // data would wake poll() at once, forever.
                if (err == EAGAIN || err == EWOULDBLOCK)
                {
                    if (p[1].revents & (POLLHUP | POLLERR))
                        return ReadStatus::gone;
                    continue;
                }
                return isGoneErrno(err) ? ReadStatus::gone : ReadStatus::failed;
            }
            if (ready == 0)
                return ReadStatus::timedOut;
        }
    }

    // One read() of the node, framed as HidTransport.h wants it. Returns what
    // read() returned, the added ID byte counted in a report.
    ssize_t readReport(std::uint8_t* buffer, std::size_t size)
    {
        if (framing_ == Framing::numbered)
            return ::read(node_.get(), buffer, size);
        buffer[0] = kUnnumberedReportId;
        // Room for the ID byte only: the report still has to be taken off the
        // node (hidraw drops what does not fit), and a read of 0 bytes would
        // look like a hang-up.
        std::uint8_t discard = 0;
        const ssize_t n =
            size > 1 ? ::read(node_.get(), buffer + 1, size - 1) : ::read(node_.get(), &discard, 1);
        if (n <= 0)
            return n;
        return size > 1 ? n + 1 : 1;
    }

    const Access access_;
    const Framing framing_;
    Attributes attributes_;
    const std::vector<std::uint8_t> descriptor_;
    UniqueFd node_;   // invalid for a query-only open that holds no lock
    UniqueFd cancel_; // eventfd; valid for Access::read only
    std::atomic<bool> reading_{false};
    std::mutex writeMutex_;
};

class HidrawWatch final : public HotplugWatch
{
public:
    HidrawWatch(UdevPtr context, MonitorPtr monitor, UniqueFd stop,
                std::map<std::string, std::string> known,
                std::function<void(HotplugEvent, const std::string&)> callback)
        : context_(std::move(context)), monitor_(std::move(monitor)), stop_(std::move(stop)),
          known_(std::move(known)), callback_(std::move(callback))
    {
        thread_ = std::thread([this] { run(); });
    }

    // Must not run on the watch's own thread (from inside the callback): it
    // joins that thread.
    ~HidrawWatch() override
    {
        const std::uint64_t one = 1;
        while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR)
        {
        }
        thread_.join();
    }

private:
    void run()
    {
        const int monitorFd = udev_monitor_get_fd(monitor_.get());
        for (;;)
        {
            pollfd p[2] = {{stop_.get(), POLLIN, 0}, {monitorFd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents)
                return;
            if (p[1].revents & POLLNVAL)
                return;
            if (p[1].revents & (POLLIN | POLLERR))
                receive();
        }
    }

    void receive()
    {
        errno = 0;
        DevicePtr device(udev_monitor_receive_device(monitor_.get()));
        if (device)
            handle(device.get());
        else if (errno == ENOBUFS)
            resync();
    }

    // The socket overflowed during a burst of events and some are lost:
    // compare the tree with what we know and report the difference instead.
    void resync()
    {
        std::vector<Node> nodes;
        if (!scanNodes(context_.get(), nodes, nullptr))
            return;
        std::map<std::string, std::string> now;
        for (const Node& node : nodes)
            now[node.syspath] = node.info.path;
        const std::map<std::string, std::string> before = std::exchange(known_, now);
        for (const auto& [syspath, path] : before)
        {
            const auto it = now.find(syspath);
            if (it == now.end() || it->second != path)
                callback_(HotplugEvent::removed, path);
        }
        for (const auto& [syspath, path] : now)
        {
            const auto it = before.find(syspath);
            if (it == before.end() || it->second != path)
                callback_(HotplugEvent::added, path);
        }
    }

    void handle(udev_device* device)
    {
        const char* action = udev_device_get_action(device);
        const char* syspath = udev_device_get_syspath(device);
        if (!action || !syspath)
            return;
        if (std::strcmp(action, "add") == 0)
        {
            // Seen already when the watch started, which read the tree after
            // it began to listen.
            if (known_.count(syspath))
                return;
            Node node;
            if (!describeNode(device, node))
                return;
            known_[syspath] = node.info.path;
            callback_(HotplugEvent::added, node.info.path);
        }
        else if (std::strcmp(action, "remove") == 0)
        {
            // At removal sysfs has nothing left to build the path from.
            const auto it = known_.find(syspath);
            if (it == known_.end())
                return;
            const std::string path = it->second;
            known_.erase(it);
            callback_(HotplugEvent::removed, path);
        }
    }

    // Declared in the order they are needed; the thread goes last and is
    // joined by the destructor before any of them is released.
    UdevPtr context_;
    MonitorPtr monitor_;
    UniqueFd stop_;
    std::map<std::string, std::string> known_; // syspath -> path; watch thread only
    std::function<void(HotplugEvent, const std::string&)> callback_;
    std::thread thread_;
};

class HidrawTransport final : public Transport
{
public:
    bool enumerate(std::vector<InterfaceInfo>& out, std::string* error) override
    {
        out.clear();
        std::vector<Node> nodes;
        if (!scanNodes(nodes, error))
            return false;
        remember(nodes);
        for (Node& node : nodes)
            out.push_back(std::move(node.info));
        return true;
    }

    std::unique_ptr<Device> open(const std::string& path, Access access, bool exclusive,
                                 std::string* error) override
    {
        std::vector<Node> nodes;
        if (!scanNodes(nodes, error))
            return nullptr;
        remember(nodes);
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const Node& n) { return n.info.path == path; });
        if (node == nodes.end())
        {
            setError(error, "not present: " + path);
            return nullptr;
        }
        return openNodeOf(*node, access, exclusive, error);
    }

    // The device library opens the device for every report it writes. A scan
    // of every hidraw node per report would cost more than the report itself
    // and grow with each HID device of the PC, so the node comes from the
    // last scan, and the identity check (device number, and the device that
    // holds it) tells whether it is still the device found then. One that
    // changed since fails here; the next enumeration finds it again.
    std::unique_ptr<Device> openForWrite(const std::string& path, bool exclusive,
                                         std::string* error) override
    {
        Node node;
        if (!lastFound(path, node))
            return open(path, Access::write, exclusive, error);
        return openNodeOf(node, Access::write, exclusive, error);
    }

    // An open file description's write lock (F_OFD_SETLK) over the whole
    // node, on a descriptor opened for writing: the kernel refuses that open
    // to anyone whom the node's mode and ACL (the controller's udev rule)
    // do not let write, so only a user who may update the controller can
    // hold it. Record locks and the flock() of the sharing modes above are
    // independent of each other (fcntl(2), flock(2)), so the claim blocks no
    // open of ours or anyone's, only another claim. Opening the node for
    // writing alone starts no report traffic.
    ClaimStatus claim(const std::string& path, std::unique_ptr<Claim>& out,
                      std::string* error) override
    {
        out.reset();
        UdevPtr context(udev_new());
        if (!context)
        {
            setError(error, errnoText("udev_new"));
            return ClaimStatus::failed;
        }
        std::vector<Node> nodes;
        if (!scanNodes(context.get(), nodes, error))
            return ClaimStatus::failed;
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const Node& n) { return n.info.path == path; });
        if (node == nodes.end())
        {
            setError(error, "not present: " + path);
            return ClaimStatus::failed;
        }
        UniqueFd fd = openNode(*node, O_WRONLY | O_NONBLOCK, error);
        if (!fd.valid() || !isScannedNode(fd.get(), *node, error))
            return ClaimStatus::failed;
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int r;
        do
            r = ::fcntl(fd.get(), F_OFD_SETLK, &lock);
        while (r < 0 && errno == EINTR);
        if (r < 0)
        {
            const int err = errno;
            if (err == EAGAIN || err == EACCES)
            {
                setError(error, "claimed by another updater: " + path);
                return ClaimStatus::inUse;
            }
            setError(error, errnoText("lock " + node->devnode, err));
            return ClaimStatus::failed;
        }
        out = std::make_unique<HidrawClaim>(std::move(fd));
        return ClaimStatus::claimed;
    }

    bool canClaim() const override { return true; }

    std::unique_ptr<HotplugWatch>
    watch(std::function<void(HotplugEvent, const std::string& path)> callback,
          std::string* error) override
    {
        UdevPtr context(udev_new());
        if (!context)
        {
            setError(error, errnoText("udev_new"));
            return nullptr;
        }
        // "udev" rather than "kernel": events arrive after udev has applied
        // its rules, so an added node already carries its permissions.
        MonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
        if (!monitor)
        {
            setError(error, errnoText("udev_monitor_new_from_netlink"));
            return nullptr;
        }
        int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr);
        if (rc >= 0)
            rc = udev_monitor_enable_receiving(monitor.get());
        if (rc < 0)
        {
            setError(error, errnoText("udev monitor", -rc));
            return nullptr;
        }
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop.valid())
        {
            setError(error, errnoText("eventfd"));
            return nullptr;
        }
        // Read the tree only now that the monitor listens, so that nothing
        // plugged in between is missed; its add event is then recognised as
        // known and not reported twice.
        std::vector<Node> nodes;
        if (!scanNodes(context.get(), nodes, error))
            return nullptr;
        std::map<std::string, std::string> known;
        for (const Node& node : nodes)
            known[node.syspath] = node.info.path;
        return std::make_unique<HidrawWatch>(std::move(context), std::move(monitor),
                                             std::move(stop), std::move(known),
                                             std::move(callback));
    }

private:
    void remember(const std::vector<Node>& nodes)
    {
        std::map<std::string, Node> byPath;
        for (const Node& node : nodes)
            byPath.emplace(node.info.path, node);
        const std::lock_guard<std::mutex> lock(foundMutex_);
        found_.swap(byPath);
    }

    bool lastFound(const std::string& path, Node& out)
    {
        const std::lock_guard<std::mutex> lock(foundMutex_);
        const auto it = found_.find(path);
        if (it == found_.end())
            return false;
        out = it->second;
        return true;
    }

    // Opens a node as a scan described it.
    static std::unique_ptr<Device> openNodeOf(const Node& node, Access access, bool exclusive,
                                              std::string* error)
    {
        // The node first: once it is known to be the device found, the
        // descriptor read next is that device's.
        UniqueFd fd;
        if (access != Access::none || exclusive)
        {
            const int mode = access == Access::write ? O_WRONLY : O_RDONLY | O_NONBLOCK;
            fd = openNode(node, mode, error);
            if (!fd.valid() || !isScannedNode(fd.get(), node, error))
                return nullptr;
            if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0)
            {
                const int err = errno;
                setError(error, err == EWOULDBLOCK
                                    ? (exclusive ? "in use, cannot open exclusively: "
                                                 : "opened exclusively elsewhere: ") +
                                          node.info.path
                                    : errnoText("flock " + node.devnode, err));
                return nullptr;
            }
        }

        std::vector<std::uint8_t> descriptor;
        if (!readReportDescriptor(node.hidSyspath, descriptor, error))
            return nullptr;
        // A query-only device carries no reports, so it needs no framing.
        Framing framing = Framing::unnumbered;
        if (access != Access::none && !framingOf(descriptor, framing, error))
            return nullptr;

        UniqueFd cancel;
        if (access == Access::read)
        {
            cancel = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!cancel.valid())
            {
                setError(error, errnoText("eventfd"));
                return nullptr;
            }
        }
        return std::make_unique<HidrawDevice>(access, framing, node.info, std::move(descriptor),
                                              std::move(fd), std::move(cancel));
    }

    // The nodes of the last scan by path, for the opens of writes; replaced
    // whole by every scan, so a path that has gone is not found in it.
    std::mutex foundMutex_;
    std::map<std::string, Node> found_;
};

} // namespace

namespace
{

// A word the shell takes as it stands, else quoted: a user or node name in a
// command the user may copy should never be a second command.
std::string shellWord(const std::string& word)
{
    const bool plain =
        !word.empty() && std::all_of(word.begin(), word.end(),
                                     [](char c)
                                     {
                                         return std::isalnum(static_cast<unsigned char>(c)) ||
                                                c == '/' || c == '.' || c == '_' || c == '-';
                                     });
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The name this user logs in with; the number where the password database
// has none (setfacl takes either).
std::string userName()
{
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// Whether the controller's udev rule lies where udev reads rules from
// (udev(7): /etc, /run and the system's rules directory), or where this
// build installs it.
bool udevRuleInstalled()
{
    const std::string dirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                "/lib/udev/rules.d", TAV_UDEV_RULES_DIR};
    for (const std::string& dir : dirs)
    {
        struct stat st;
        if (::stat((dir + "/" + kUdevRuleName).c_str(), &st) == 0)
            return true;
    }
    return false;
}

} // namespace

bool findDeniedTargets(std::vector<DeniedNode>& out, std::string* error)
{
    out.clear();
    std::vector<Node> nodes;
    if (!scanNodes(nodes, error))
        return false;
    for (const Node& node : nodes)
    {
        if (!isTarget(node.info))
            continue;
        // The open is the kernel's own answer; access(2) would leave out
        // what only the open checks. O_NONBLOCK: nothing waits, nothing is
        // read, and closing at once sends nothing to the controller.
        UniqueFd fd(::open(node.devnode.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.valid())
            continue;
        const int err = errno;
        if (err == EACCES || err == EPERM)
            out.push_back({node.devnode, node.info.path, err});
    }
    return true;
}

std::string deniedNodeAdvice(const DeniedNode& denied)
{
    const std::string user = userName();
    const std::string grant =
        "sudo setfacl -m u:" + shellWord(user) + ":rw " + shellWord(denied.node);
    std::string line = "This user (" + user + ") may not open the TAV-MOL controller at " +
                       denied.node + " for reading and writing (" + std::strerror(denied.error) +
                       "), so it cannot be updated from here. ";
    if (udevRuleInstalled())
        line += "Log in at this computer's own screen and keyboard and start the updater there, "
                "or have an administrator run '" +
                grant +
                "' (it lasts until the controller is unplugged) or add a udev rule for "
                "this user.";
    else
        line += std::string("Its udev rule ") + kUdevRuleName +
                " is not installed: have an administrator install the updater's package (or "
                "the rule, into " TAV_UDEV_RULES_DIR
                ") and plug the controller in again, or run '" +
                grant + "' (it lasts until the controller is unplugged).";
    return line;
}

std::unique_ptr<Transport> makeHidrawTransport()
{
    return std::make_unique<HidrawTransport>();
}

std::unique_ptr<Transport> makeNativeTransport()
{
    return makeHidrawTransport();
}

} // namespace tav::platform::hid
