#include "tools/tavmol-emu/NetSide.h"

#include "platform/Sockets.h"
#include "tools/tavmol-emu/OutputFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tav::emu
{

namespace
{

using Clock = std::chrono::steady_clock;

namespace sockets = platform::sockets;
using sockets::kNoSocket;
using sockets::SocketHandle;

// Connections a listener holds for us between two of our waits.
constexpr int kListenBacklog = 8;

std::string errorText(int error)
{
    return sockets::errorText(error);
}

// One socket of the side, closed with its owner. Closing shuts both
// directions down first, as a device that drops a connection does.
class OwnedSocket final
{
public:
    OwnedSocket() = default;
    explicit OwnedSocket(SocketHandle socket) : socket_(socket) {}
    ~OwnedSocket() { reset(); }
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            socket_ = std::exchange(other.socket_, kNoSocket);
        }
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    SocketHandle get() const { return socket_; }
    explicit operator bool() const { return socket_ != kNoSocket; }

    // Closes, after shutting down `how` (a report's sender ends its half).
    void reset(sockets::Shutdown how = sockets::Shutdown::both)
    {
        sockets::closeSocket(std::exchange(socket_, kNoSocket), how);
    }

private:
    SocketHandle socket_ = kNoSocket;
};

// A file written as it arrives; closed with its owner.
struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// An IPv4 address in network byte order (as it travels, and as the sockets
// layer keeps it) as a number whose top byte is its first part.
std::uint32_t hostOrder(std::uint32_t networkOrder)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &networkOrder, sizeof bytes);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Whether `text` (digits and dots only) has a part with a leading zero, which
// some parsers read as octal and the device does not take.
bool hasLeadingZero(std::string_view text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] != '.')
            return true;
    return false;
}

const std::uint32_t* crcTable()
{
    static const auto table = []
    {
        struct Table
        {
            std::uint32_t entry[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t.entry[i] = c;
        }
        return t;
    }();
    return table.entry;
}

enum class Kind
{
    image,
    address,
    poll,
};

const char* kindName(Kind kind)
{
    switch (kind)
    {
    case Kind::image:
        return "image";
    case Kind::address:
        return "address";
    case Kind::poll:
        return "poll";
    }
    return "?";
}

} // namespace

void Crc32::update(const void* data, std::size_t size)
{
    const std::uint32_t* table = crcTable();
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = state_;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    state_ = c;
}

std::string lcdReportText(const LcdScenario& lcd, int n)
{
    if (lcd.errorFrom > 0 && n >= lcd.errorFrom)
        return kErrorReport;
    int value = 0;
    if (!lcd.progress.empty())
    {
        const std::size_t index = n < 1 ? 0 : static_cast<std::size_t>(n - 1);
        value = lcd.progress[std::min(index, lcd.progress.size() - 1)];
    }
    std::string text = (lcd.prgress ? "prgress " : "progress ") + std::to_string(value);
    if (lcd.surplus)
        text += " done\r\n";
    // Bytes above 0x7E, so the listener's cut at 256 bytes and its turning
    // of such bytes into '.' both show.
    if (lcd.longReport)
        text.append(kLongReportFiller, '\xFF');
    return text;
}

bool checkPcAddress(std::string_view text, std::uint32_t deviceAddress, std::string* why)
{
    auto refuse = [why](const char* reason)
    {
        if (why)
            *why = reason;
        return false;
    };
    // The wire text must be nothing more than the dotted quad: no blanks,
    // no terminator, no trailing newline, no octal-looking parts.
    std::uint32_t parsed = 0;
    if (text.empty() || text.size() > 15 ||
        text.find_first_not_of("0123456789.") != std::string_view::npos || hasLeadingZero(text) ||
        !sockets::parseAddress(std::string(text).c_str(), parsed))
        return refuse("not dotted-decimal IPv4");
    const std::uint32_t pc = hostOrder(parsed);
    const std::uint32_t device = hostOrder(deviceAddress);
    if (device == 0)
    {
        if (pc == 0 || pc == 0xFFFFFFFFu || (pc >> 28) == 0xE)
            return refuse("not a unicast address");
        return true;
    }
    if ((device >> 24) == 127)
        return (pc >> 24) == 127 ? true : refuse("not on the device network");
    if ((pc & 0xFFFFFF00u) != (device & 0xFFFFFF00u))
        return refuse("not on the device network");
    if ((pc & 0xFFu) == 0 || (pc & 0xFFu) == 0xFF)
        return refuse("the device network's network or broadcast address");
    if (pc == device)
        return refuse("the device's own address");
    return true;
}

std::string escapeWireText(std::string_view bytes, std::size_t limit)
{
    std::string out;
    const std::size_t n = std::min(bytes.size(), limit);
    for (std::size_t i = 0; i < n; ++i)
    {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c <= 0x7E)
            out += static_cast<char>(c);
        else
        {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit)
        out += "...";
    return out;
}

std::string formatNetSummary(const NetLog& log)
{
    std::string s;
    auto line = [&s](const std::string& key, const std::string& value)
    {
        s += key;
        s += '=';
        s += value;
        s += '\n';
    };
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(log.imageCrc));
    line("listen", log.listen);
    line("image_connections", std::to_string(log.imageConnections));
    line("images", std::to_string(log.images));
    line("image_size", std::to_string(log.imageSize));
    line("image_crc32", crc);
    line("addresses", std::to_string(log.addresses));
    line("address", log.address);
    line("address_ok", log.addressOk ? "1" : "0");
    line("requests", std::to_string(log.requests));
    line("bad_requests", std::to_string(log.badRequests));
    line("reports", std::to_string(log.reports));
    line("reports_failed", std::to_string(log.reportsFailed));
    line("last_report", log.lastReport);
    line("dropped", std::to_string(log.dropped));
    line("errors", std::to_string(log.errorCount));
    for (std::size_t i = 0; i < log.errors.size(); ++i)
        line("error." + std::to_string(i + 1), log.errors[i]);
    line("verdict", log.verdictOk() ? "ok" : "fail");
    return s;
}

// ---------------------------------------------------------------------------

struct NetSide::Impl
{
    struct Incoming
    {
        OwnedSocket socket;
        Kind kind = Kind::image;
        Clock::time_point lastActivity;
        std::uint64_t bytes = 0;
        Crc32 crc;
        OwnedFile file; // image only, with an output directory
        std::string partPath;
        std::string text; // address and poll: at most kMaxTextBytes
        bool overflow = false;
        bool done = false;
    };

    struct Report
    {
        int number = 0;
        std::string text;
        std::uint32_t target = 0; // network byte order
        int attempt = 0;
        OwnedSocket socket;
        bool connecting = false; // the socket is connecting rather than sending
        std::size_t sent = 0;
        Clock::time_point retryAt;
        Clock::time_point deadline; // of the connect, then of the send
    };

    NetSideConfig config;
    EventSink events;
    std::uint32_t listenAddress = 0; // network byte order
    OwnedSocket listeners[3];
    sockets::Wakeup stop; // ends the I/O thread's waits
    std::thread thread;

    mutable std::mutex mutex; // guards log
    NetLog log;

    // I/O thread only.
    std::vector<std::unique_ptr<Incoming>> incoming;
    std::deque<Report> reports;
    int reportsScheduled = 0;
    int partNumber = 0;
    std::uint32_t pcAddress = 0; // 0 = no valid target

    static constexpr Kind kKinds[3] = {Kind::image, Kind::address, Kind::poll};

    std::uint16_t portOf(Kind kind) const
    {
        return kind == Kind::image     ? config.imagePort
               : kind == Kind::address ? config.addressPort
                                       : config.pollPort;
    }

    void emit(const std::string& line)
    {
        if (events)
            events(line);
    }

    void writeSummary()
    {
        if (config.outDir.empty())
            return;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex);
            text = formatNetSummary(log);
        }
        writeFileAtomically(config.outDir + "/lcd.txt", text.data(), text.size());
    }

    // Caller holds the mutex.
    void addError(const std::string& text)
    {
        ++log.errorCount;
        if (static_cast<int>(log.errors.size()) < NetLog::kMaxErrors)
            log.errors.push_back(text);
    }

    void fault(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            addError(text);
        }
        emit("net error " + text);
    }

    // A listener on the listen address and `port`; none, with errno, when
    // the port cannot be had. Address reuse, so that a restarted emulator
    // has its ports again at once.
    OwnedSocket listenOn(std::uint16_t port) const
    {
        OwnedSocket s(sockets::openTcpSocket());
        if (!s || !sockets::enableAddressReuse(s.get()) ||
            !sockets::bindTo(s.get(), sockets::Endpoint{listenAddress, port}) ||
            !sockets::listenOn(s.get(), kListenBacklog))
            return OwnedSocket();
        return s;
    }

    bool openListeners(std::string* error)
    {
        for (int i = 0; i < 3; ++i)
        {
            if (kKinds[i] == Kind::address && config.scenario.noAddressPort)
                continue; // connects to it are refused
            const std::uint16_t port = portOf(kKinds[i]);
            OwnedSocket s = listenOn(port);
            if (!s)
            {
                if (error)
                    *error = "cannot listen on " + config.address + ":" + std::to_string(port) +
                             ": " + errorText(errno);
                for (auto& l : listeners)
                    l.reset();
                return false;
            }
            listeners[i] = std::move(s);
        }
        return true;
    }

    void acceptAll(Kind kind, SocketHandle listener)
    {
        for (;;)
        {
            sockets::Endpoint peer;
            OwnedSocket s(sockets::acceptConnection(listener, peer));
            if (!s)
                return; // EAGAIN, or a connection that died before we took it
            if (static_cast<int>(incoming.size()) >= kMaxConnections)
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++log.dropped;
                continue;
            }
            auto c = std::make_unique<Incoming>();
            c->socket = std::move(s);
            c->kind = kind;
            c->lastActivity = Clock::now();
            if (kind == Kind::image)
            {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++log.imageConnections;
                }
                if (!config.outDir.empty())
                {
                    c->partPath =
                        config.outDir + "/lcd-image.bin.part" + std::to_string(++partNumber);
                    c->file.reset(std::fopen(c->partPath.c_str(), "wb"));
                    if (!c->file)
                        fault("cannot write " + c->partPath + ": " + errorText(errno));
                }
            }
            incoming.push_back(std::move(c));
        }
    }

    void discardPart(Incoming& c)
    {
        c.file.reset();
        if (!c.partPath.empty())
            std::remove(c.partPath.c_str());
        c.partPath.clear();
    }

    void receive(Incoming& c)
    {
        char buf[65536];
        // A few reads per wake-up: fast for an image, fair to the others.
        for (int i = 0; i < 16 && !c.done; ++i)
        {
            const long n = sockets::receiveSome(c.socket.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0)
            {
                broken(c, errorText(errno));
                return;
            }
            if (n == 0)
            {
                finish(c);
                return;
            }
            c.lastActivity = Clock::now();
            take(c, buf, static_cast<std::size_t>(n));
        }
    }

    void take(Incoming& c, const char* data, std::size_t n)
    {
        c.bytes += n;
        if (c.kind != Kind::image)
        {
            // Read on to the close all the same, so the peer is not reset
            // in the middle of its send; only the verdict changes.
            const std::size_t room = kMaxTextBytes - std::min(kMaxTextBytes, c.text.size());
            c.text.append(data, std::min(room, n));
            c.overflow = c.overflow || n > room;
            return;
        }
        if (c.bytes > config.maxImageBytes)
        {
            fault("image larger than " + std::to_string(config.maxImageBytes) +
                  " bytes, connection dropped");
            discardPart(c);
            c.done = true;
            return;
        }
        c.crc.update(data, n);
        if (c.file && std::fwrite(data, 1, n, c.file.get()) != n)
        {
            fault("cannot write " + c.partPath + ": " + errorText(errno));
            discardPart(c);
        }
    }

    void broken(Incoming& c, const std::string& why)
    {
        c.done = true;
        if (c.kind == Kind::image)
        {
            discardPart(c);
            fault("image connection broken after " + std::to_string(c.bytes) + " bytes: " + why);
        }
        else
        {
            fault(std::string(kindName(c.kind)) + " connection broken: " + why);
        }
    }

    void finish(Incoming& c)
    {
        c.done = true;
        switch (c.kind)
        {
        case Kind::image:
            finishImage(c);
            break;
        case Kind::address:
            finishAddress(c);
            break;
        case Kind::poll:
            finishPoll(c);
            break;
        }
        writeSummary();
    }

    void finishImage(Incoming& c)
    {
        if (c.bytes == 0)
        {
            discardPart(c);
            fault("image connection closed without data");
            return;
        }
        bool stored = true;
        if (c.file)
        {
            // Buffered: what could not be written shows at the close.
            stored = std::fclose(c.file.release()) == 0 &&
                     replaceFile(c.partPath, config.outDir + "/lcd-image.bin");
            if (!stored)
                discardPart(c);
        }
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(c.crc.value()));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++log.images;
            log.imageSize = c.bytes;
            log.imageCrc = c.crc.value();
        }
        emit("net image " + std::to_string(c.bytes) + " " + crc);
        if (!stored && !config.outDir.empty())
            fault("cannot store lcd-image.bin: " + errorText(errno));
    }

    void finishAddress(Incoming& c)
    {
        std::string why;
        bool ok = false;
        if (c.overflow)
            why = "longer than " + std::to_string(kMaxTextBytes) + " bytes";
        else
            ok = checkPcAddress(c.text, listenAddress, &why);
        // A bad hand-over leaves no target: the device reports only where
        // it was told to, and a wrong address is not a place to report to.
        std::uint32_t parsed = 0;
        pcAddress = ok && sockets::parseAddress(c.text.c_str(), parsed) ? parsed : 0;
        const std::string shown = escapeWireText(c.text) + (c.overflow ? "..." : "");
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++log.addresses;
            log.address = shown;
            log.addressOk = pcAddress != 0;
        }
        emit("net address " + shown + (ok ? " ok" : " bad"));
        if (!ok)
            fault("bad address hand-over \"" + shown + "\": " + why);
    }

    void finishPoll(Incoming& c)
    {
        if (c.overflow || c.text != "request")
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++log.badRequests;
            }
            fault("bad request \"" + escapeWireText(c.text) + (c.overflow ? "..." : "") + "\"");
            return;
        }
        int number = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            number = ++log.requests;
        }
        emit("net request " + std::to_string(number));
        if (config.scenario.silent)
            return;
        if (pcAddress == 0)
        {
            fault("request without a valid PC address");
            return;
        }
        if (reports.size() >= kMaxQueuedReports)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++log.reportsFailed;
            }
            emit("net report-failed " + std::to_string(reportsScheduled + 1) + " queue full");
            ++reportsScheduled;
            return;
        }
        Report r;
        r.number = ++reportsScheduled;
        r.text = lcdReportText(config.scenario, r.number);
        r.target = pcAddress;
        r.retryAt = Clock::now();
        reports.push_back(std::move(r));
    }

    // Starts the next connect of the report at the head of the queue.
    void connectReport(Report& r)
    {
        r.socket = OwnedSocket(sockets::openTcpSocket());
        if (!r.socket)
        {
            failAttempt(r, errno);
            return;
        }
        // From the listen address, so the PC's peer check sees the device
        // address whatever route the system would pick.
        if (listenAddress != 0 &&
            !sockets::bindTo(r.socket.get(), sockets::Endpoint{listenAddress, 0}))
        {
            failAttempt(r, errno);
            return;
        }
        const int started =
            sockets::startConnect(r.socket.get(), sockets::Endpoint{r.target, config.reportPort});
        if (started != 0 && started != EINPROGRESS)
        {
            failAttempt(r, started);
            return;
        }
        r.connecting = true;
        r.deadline = Clock::now() + std::chrono::seconds(kReportConnectSeconds);
    }

    void failAttempt(Report& r, int error)
    {
        r.socket.reset();
        r.connecting = false;
        r.sent = 0;
        if (++r.attempt < (config.scenario.noRetry ? 1 : kReportAttempts))
        {
            r.retryAt = Clock::now() + std::chrono::milliseconds(kReportRetryMilliseconds);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++log.reportsFailed;
        }
        emit("net report-failed " + std::to_string(r.number) + " " + errorText(error));
        reports.pop_front();
        writeSummary();
    }

    // The head report's socket is ready for writing (or failed).
    void advanceReport(Report& r)
    {
        if (r.connecting)
        {
            const int error = sockets::connectResult(r.socket.get());
            if (error != 0)
            {
                failAttempt(r, error);
                return;
            }
            r.connecting = false;
            r.deadline = Clock::now() + std::chrono::seconds(kReportConnectSeconds);
        }
        // One send for the whole text where it fits, so the PC's single
        // receive finds the report in one segment, as from the device.
        while (r.sent < r.text.size())
        {
            const long n =
                sockets::sendSome(r.socket.get(), r.text.data() + r.sent, r.text.size() - r.sent);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0)
            {
                failAttempt(r, errno);
                return;
            }
            r.sent += static_cast<std::size_t>(n);
        }
        r.socket.reset(sockets::Shutdown::send);
        const std::string shown = escapeWireText(r.text);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++log.reports;
            log.lastReport = shown;
        }
        emit("net report " + std::to_string(r.number) + " " + shown);
        reports.pop_front();
        writeSummary();
    }

    void expire(Clock::time_point now)
    {
        for (auto& c : incoming)
        {
            if (!c->done && now - c->lastActivity >= std::chrono::seconds(kIdleSeconds))
                broken(*c, "silent for " + std::to_string(kIdleSeconds) + " s");
        }
        if (!reports.empty())
        {
            Report& r = reports.front();
            // Connecting, or sending to a PC that takes nothing.
            if (r.socket && now >= r.deadline)
                failAttempt(r, ETIMEDOUT);
        }
    }

    int pollTimeout(Clock::time_point now) const
    {
        Clock::time_point next = now + std::chrono::seconds(kIdleSeconds);
        for (const auto& c : incoming)
            next = std::min(next, c->lastActivity + std::chrono::seconds(kIdleSeconds));
        if (!reports.empty())
            next = std::min(next, reports.front().socket ? reports.front().deadline
                                                         : reports.front().retryAt);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60000)));
    }

    // What the I/O thread waits for: the listeners first, then the incoming
    // connections in their order, then the head report's socket if it has
    // one. An absent listener is kNoSocket, so the places stay fixed.
    static constexpr std::size_t kFirstIncoming = 3;

    void fillWatches(std::vector<sockets::Watch>& watches, bool reportWaits) const
    {
        watches.clear();
        for (const auto& l : listeners)
            watches.push_back({l.get(), sockets::Readiness::readable, false});
        for (const auto& c : incoming)
            watches.push_back({c->socket.get(), sockets::Readiness::readable, false});
        if (reportWaits)
            watches.push_back({reports.front().socket.get(), sockets::Readiness::writable, false});
    }

    void run()
    {
        std::vector<sockets::Watch> watches;
        for (;;)
        {
            const auto now = Clock::now();
            if (!reports.empty() && !reports.front().socket && now >= reports.front().retryAt)
                connectReport(reports.front());

            const bool reportWaits = !reports.empty() && reports.front().socket;
            fillWatches(watches, reportWaits);
            const auto waited = sockets::waitForAny(watches, pollTimeout(Clock::now()), &stop);
            if (waited == sockets::WaitResult::woken || waited == sockets::WaitResult::failed)
                break;
            for (std::size_t i = 0; i < incoming.size(); ++i)
                if (watches[kFirstIncoming + i].ready)
                    receive(*incoming[i]);
            if (reportWaits && watches.back().ready)
                advanceReport(reports.front());
            expire(Clock::now());
            // Before accepting: a peer that has just closed must not take
            // the place of the next one.
            for (std::size_t i = incoming.size(); i-- > 0;)
                if (incoming[i]->done)
                    incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(i));
            for (std::size_t i = 0; i < kFirstIncoming; ++i)
                if (watches[i].ready)
                    acceptAll(kKinds[i], listeners[i].get());
        }
        for (auto& c : incoming)
            discardPart(*c);
        incoming.clear();
        reports.clear();
    }
};

NetSide::NetSide(NetSideConfig config, EventSink events) : impl_(std::make_unique<Impl>())
{
    impl_->config = std::move(config);
    impl_->events = std::move(events);
    impl_->log.listen = impl_->config.address;
}

NetSide::~NetSide()
{
    stop();
}

bool NetSide::start(std::string* error)
{
    Impl& d = *impl_;
    if (d.thread.joinable())
        return true;
    if (!sockets::parseAddress(d.config.address.c_str(), d.listenAddress))
    {
        if (error)
            *error = "not a dotted-decimal IPv4 address: " + d.config.address;
        return false;
    }
    if (!d.config.outDir.empty() && !makeDirs(d.config.outDir))
    {
        if (error)
            *error = "cannot make " + d.config.outDir + ": " + errorText(errno);
        return false;
    }
    if (!d.openListeners(error))
        return false;
    d.writeSummary();
    d.stop.reset();
    d.thread = std::thread([&d] { d.run(); });
    return true;
}

void NetSide::stop()
{
    Impl& d = *impl_;
    if (!d.thread.joinable())
        return;
    d.stop.trigger();
    d.thread.join();
    for (auto& l : d.listeners)
        l.reset();
    d.writeSummary();
}

NetLog NetSide::log() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

} // namespace tav::emu
