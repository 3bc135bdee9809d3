// The device tree of DeviceTree.h that every system shares: the rendering
// and reading of hardware IDs, the walk over sources and the registry of the
// extra ones. The system's own nodes come from platform/linux/DeviceTree.cpp or
// platform/windows/DeviceTree.cpp.

#include "platform/DeviceTree.h"

#include "base/ErrorText.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace tav::platform::devtree
{

namespace
{

struct Registry
{
    std::mutex mutex;
    int nextId = 1;
    std::vector<std::pair<int, NodeSource>> sources; // in the order added
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// `count` hex digits at text[at], either case; -1 when they are not there.
long hexAt(const std::string& text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return -1;
    long value = 0;
    for (std::size_t k = at; k < at + count; ++k)
    {
        const char c = text[k];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool startsWithAt(const std::string& text, std::size_t at, const char* word)
{
    const std::size_t n = std::char_traits<char>::length(word);
    if (at + n > text.size())
        return false;
    for (std::size_t k = 0; k < n; ++k)
    {
        char c = text[at + k];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[k])
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> hardwareIds(const UsbNode& node)
{
    char base[32];
    std::snprintf(base, sizeof base, "USB\\VID_%04X&PID_%04X", node.vendorId, node.productId);
    char revision[16];
    std::snprintf(revision, sizeof revision, "&REV_%04X", node.revision);
    if (node.interfaceNumber < 0 || node.interfaceNumber > 0xFF)
        return {std::string(base) + revision, base};
    char interface[8];
    std::snprintf(interface, sizeof interface, "&MI_%02X",
                  static_cast<unsigned>(node.interfaceNumber));
    return {std::string(base) + revision + interface, std::string(base) + interface};
}

DeviceNode renderNode(const UsbNode& node)
{
    return DeviceNode{hardwareIds(node), node.present, node.location};
}

bool parseUsbHardwareId(const std::string& id, UsbNode& out)
{
    // USB\VID_vvvv&PID_pppp&REV_rrrr, then &MI_nn or nothing.
    constexpr std::size_t kVid = 8, kPid = 17, kRev = 26, kLength = 30, kMi = 34;
    if (!startsWithAt(id, 0, "USB\\VID_") || !startsWithAt(id, kVid + 4, "&PID_") ||
        !startsWithAt(id, kPid + 4, "&REV_"))
        return false;
    const long vendor = hexAt(id, kVid, 4);
    const long product = hexAt(id, kPid, 4);
    const long revision = hexAt(id, kRev, 4);
    if (vendor < 0 || product < 0 || revision < 0)
        return false;
    int interfaceNumber = -1;
    if (id.size() != kLength)
    {
        if (id.size() != kMi + 2 || !startsWithAt(id, kLength, "&MI_"))
            return false;
        const long number = hexAt(id, kMi, 2);
        if (number < 0)
            return false;
        interfaceNumber = static_cast<int>(number);
    }
    out = UsbNode{};
    out.vendorId = static_cast<std::uint16_t>(vendor);
    out.productId = static_cast<std::uint16_t>(product);
    out.revision = static_cast<std::uint16_t>(revision);
    out.interfaceNumber = interfaceNumber;
    return true;
}

bool collectNodes(const std::vector<NodeSource>& sources, std::vector<DeviceNode>& out,
                  std::string* error)
{
    out.clear();
    bool complete = true;
    std::string reasons;
    std::vector<UsbNode> nodes;
    for (const NodeSource& source : sources)
    {
        nodes.clear();
        std::string reason;
        if (!source || !source(nodes, &reason))
        {
            complete = false;
            reasons += (reasons.empty() ? "" : "; ") + (reason.empty() ? "no source" : reason);
            continue;
        }
        for (const UsbNode& node : nodes)
            out.push_back(renderNode(node));
    }
    if (!complete)
        setError(error, reasons);
    return complete;
}

int addNodeSource(NodeSource source)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int id = r.nextId++;
    r.sources.emplace_back(id, std::move(source));
    return id;
}

void removeNodeSource(int id)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.sources.begin(); it != r.sources.end(); ++it)
    {
        if (it->first == id)
        {
            r.sources.erase(it);
            return;
        }
    }
}

bool walkDeviceTree(std::vector<DeviceNode>& out, std::string* error)
{
    Registry& r = registry();
    // Held while the sources run, so that a source removed by another thread
    // is not called after removeNodeSource has returned.
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<NodeSource> sources;
    sources.reserve(r.sources.size() + 1);
    sources.emplace_back([](std::vector<UsbNode>& nodes, std::string* reason)
                         { return systemUsbNodes(nodes, reason); });
    for (const auto& entry : r.sources)
        sources.push_back(entry.second);
    return collectNodes(sources, out, error);
}

} // namespace tav::platform::devtree
