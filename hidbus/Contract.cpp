#include "hidbus/Contract.h"

#include "base/ErrorText.h"
#include "base/HexDigit.h"
#include "base/TextLines.h"

#include <algorithm>
#include <cstdio>

namespace tav::platform::hid::emubus
{

namespace
{

bool parseHex16(std::string_view text, std::uint16_t& out)
{
    if (text.empty() || text.size() > 4)
        return false;
    unsigned value = 0;
    for (char c : text)
    {
        const int d = hexDigit(c);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool parseInterfaceNumber(std::string_view text, int& out)
{
    if (text == "-1")
    {
        out = -1;
        return true;
    }
    if (text.empty() || text.size() > 3)
        return false;
    int value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 255)
        return false;
    out = value;
    return true;
}

bool parseHexBytes(std::string_view text, std::vector<std::uint8_t>& out)
{
    if (text.size() % 2 != 0 || text.size() / 2 > kMaxDescriptorSize)
        return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool isPrintableLine(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

std::string formatMetadata(const DeviceEntry& entry)
{
    static const char digits[] = "0123456789abcdef";
    char ids[96];
    std::snprintf(ids, sizeof ids, "vendor=%04x\nproduct=%04x\nrevision=%04x\ninterface=%d\n",
                  entry.vendorId, entry.productId, entry.revision, entry.interfaceNumber);
    std::string text = "format=" + std::to_string(kFormatVersion) + "\npath=" + entry.path + "\n";
    text += ids;
    text += "descriptor=";
    for (std::uint8_t b : entry.descriptor)
    {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    text += "\n";
    if (entry.connectAhead)
        text += "connect-ahead=1\n";
    return text;
}

bool parseMetadata(std::string_view text, DeviceEntry& out, std::string* error)
{
    enum Key
    {
        kFormat,
        kPath,
        kVendor,
        kProduct,
        kRevision,
        kInterface,
        kDescriptor,
        kRequiredCount,
        kConnectAhead = kRequiredCount, // optional
        kKeyCount
    };
    static const char* const names[kKeyCount] = {"format",     "path",         "vendor",
                                                 "product",    "revision",     "interface",
                                                 "descriptor", "connect-ahead"};
    bool seen[kKeyCount] = {};
    DeviceEntry entry;

    if (text.size() > kMaxMetadataSize)
    {
        setError(error, "metadata too long");
        return false;
    }
    LineReader lines(text);
    for (std::string_view line; lines.next(line);)
    {
        // Every line ends with a newline: a file cut short by a writer that
        // did not follow the atomic rule is rejected rather than half read.
        if (!lines.terminated())
        {
            setError(error, "last line has no newline");
            return false;
        }
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
        {
            setError(error, "line without '='");
            return false;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        int k = 0;
        while (k < kKeyCount && key != names[k])
            ++k;
        if (k == kKeyCount)
            continue;
        if (seen[k])
        {
            setError(error, "key " + std::string(key) + " given twice");
            return false;
        }
        seen[k] = true;
        bool ok = true;
        switch (k)
        {
        case kFormat:
            ok = value == std::to_string(kFormatVersion);
            break;
        case kPath:
            ok = !value.empty() && isPrintableLine(value);
            entry.path = std::string(value);
            break;
        case kVendor:
            ok = parseHex16(value, entry.vendorId);
            break;
        case kProduct:
            ok = parseHex16(value, entry.productId);
            break;
        case kRevision:
            ok = parseHex16(value, entry.revision);
            break;
        case kInterface:
            ok = parseInterfaceNumber(value, entry.interfaceNumber);
            break;
        case kDescriptor:
            ok = parseHexBytes(value, entry.descriptor);
            break;
        case kConnectAhead:
            ok = value == "0" || value == "1";
            entry.connectAhead = value == "1";
            break;
        }
        if (!ok)
        {
            setError(error, "bad value for " + std::string(key));
            return false;
        }
    }
    for (int k = 0; k < kRequiredCount; ++k)
    {
        if (!seen[k])
        {
            setError(error, std::string("missing key ") + names[k]);
            return false;
        }
    }
    out = std::move(entry);
    return true;
}

std::string formatOpenRequest(Access access, bool exclusive)
{
    std::string text = "open ";
    text += access == Access::read ? "read" : access == Access::write ? "write" : "none";
    if (exclusive)
        text += " exclusive";
    return text;
}

bool parseOpenRequest(std::string_view message, Access& access, bool& exclusive)
{
    static constexpr std::string_view prefix = "open ";
    if (message.substr(0, prefix.size()) != prefix)
        return false;
    message.remove_prefix(prefix.size());
    static constexpr std::string_view suffix = " exclusive";
    exclusive =
        message.size() > suffix.size() && message.substr(message.size() - suffix.size()) == suffix;
    if (exclusive)
        message.remove_suffix(suffix.size());
    if (message == "none")
        access = Access::none;
    else if (message == "read")
        access = Access::read;
    else if (message == "write")
        access = Access::write;
    else
        return false;
    return true;
}

std::string interfacePath(std::string_view port, std::uint16_t vendorId, std::uint16_t productId,
                          int interfaceNumber)
{
    char ids[40];
    if (interfaceNumber >= 0)
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", vendorId, productId,
                      interfaceNumber & 0xFF);
    else
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendorId, productId);
    return "emu:" + std::string(port) + "/" + ids;
}

bool isValidPortName(std::string_view port)
{
    if (port.empty() || port.size() > 64 || port.front() == '.')
        return false;
    for (char c : port)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool isEntryName(std::string_view name)
{
    const std::string_view suffix = kEntrySuffix;
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::string formatPipeFile(std::string_view pipeName)
{
    return std::string(pipeName) + "\n";
}

bool parsePipeFile(std::string_view text, std::string& pipeName, std::string* error)
{
    const std::string_view prefix = kPipeNamePrefix;
    if (text.empty() || text.back() != '\n')
    {
        setError(error, "pipe file does not end in a line feed");
        return false;
    }
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    const std::string_view name = text.substr(std::min(prefix.size(), text.size()));
    if (text.substr(0, prefix.size()) != prefix || name.empty() ||
        name.size() > kMaxPipeNameLength || !isPrintableLine(name) ||
        name.find('\\') != std::string_view::npos)
    {
        setError(error, "not a local pipe name");
        return false;
    }
    pipeName = std::string(text);
    return true;
}

void orderByPath(std::vector<NamedEntry>& entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const NamedEntry& a, const NamedEntry& b) {
                  return a.entry.path != b.entry.path ? a.entry.path < b.entry.path
                                                      : a.name < b.name;
              });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const NamedEntry& a, const NamedEntry& b)
                              { return a.entry.path == b.entry.path; }),
                  entries.end());
}

void HotplugBook::start(const std::vector<NamedEntry>& present)
{
    for (const auto& e : present)
        known_[e.name] = lastPath_[e.name] = e.entry.path;
}

void HotplugBook::appeared(const std::string& name, EntryState state, const std::string& path)
{
    if (knows(name))
        return; // also seen by the first scan
    std::string reported;
    if (state == EntryState::live)
        reported = path;
    else if (state == EntryState::invalid && lastPath_.count(name) != 0)
        reported = lastPath_[name];
    // Otherwise the entry was made in place against the contract and is still
    // incomplete, or came and went unseen: nothing to say.
    if (reported.empty())
        return;
    known_[name] = lastPath_[name] = reported;
    callback_(HotplugEvent::added, reported);
}

void HotplugBook::disappeared(const std::string& name)
{
    const auto it = known_.find(name);
    if (it == known_.end())
        return;
    const std::string path = it->second;
    known_.erase(it);
    callback_(HotplugEvent::removed, path);
}

void HotplugBook::resync(const std::vector<NamedEntry>& present)
{
    std::map<std::string, std::string> now;
    for (const auto& e : present)
        now[e.name] = lastPath_[e.name] = e.entry.path;
    for (const auto& [name, path] : known_)
    {
        const auto it = now.find(name);
        if (it == now.end() || it->second != path)
            callback_(HotplugEvent::removed, path);
    }
    for (const auto& [name, path] : now)
    {
        const auto it = known_.find(name);
        if (it == known_.end() || it->second != path)
            callback_(HotplugEvent::added, path);
    }
    known_ = std::move(now);
}

void HotplugBook::busGone()
{
    for (const auto& [name, path] : known_)
        callback_(HotplugEvent::removed, path);
    known_.clear();
}

bool opensConflict(Access access, bool exclusive, Access otherAccess, bool otherExclusive)
{
    if (access == Access::none || otherAccess == Access::none)
        return false;
    return exclusive || otherExclusive;
}

} // namespace tav::platform::hid::emubus
