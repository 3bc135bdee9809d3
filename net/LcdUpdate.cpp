#include "net/LcdUpdate.h"

#include "platform/IpTable.h"

#include <algorithm>
#include <cstring>

LcdUpdate::~LcdUpdate()
{
    stopThread(-1);
}

void LcdUpdate::run()
{
    if (owner == nullptr)
        return;
    owner->lcdFinished(owner->runLcdUpdate());
}

void LcdUpdate::exitSignalSent()
{
    // The base class wakes the transfer's pauses; its socket calls wait on
    // the interrupt.
    netInterrupt.trigger();
}

namespace tav::net
{
namespace
{
std::vector<std::string> splitDots(const std::string& text)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text)
    {
        if (c == '.')
        {
            parts.push_back(part);
            part.clear();
        }
        else
        {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}
} // namespace

int matchLocalInterface(const std::vector<std::string>& addresses, const std::string& reference,
                        int octets)
{
    const auto wanted = splitDots(reference);
    if (octets < 1 || static_cast<std::size_t>(octets) > wanted.size())
        return -1;
    for (std::size_t row = 0; row < addresses.size(); ++row)
    {
        const auto parts = splitDots(addresses[row]);
        if (parts.size() < static_cast<std::size_t>(octets))
            continue;
        if (std::equal(wanted.begin(), wanted.begin() + octets, parts.begin()))
            return static_cast<int>(row);
    }
    return -1;
}

int findLocalInterface(char* out, std::size_t outSize, const char* reference, int octets)
{
    std::vector<std::string> rows;
    if (reference == nullptr || !tav::platform::readIpv4Addresses(rows) || rows.empty())
        return 1;
    const int row = matchLocalInterface(rows, reference, octets);
    if (row < 0)
        return 1;
    if (out != nullptr && outSize > 0)
    {
        const auto& text = rows[static_cast<std::size_t>(row)];
        const std::size_t n = std::min(text.size(), outSize - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return 0;
}

double timedProgress(double base, std::time_t start, std::time_t now)
{
    double value = base;
    if (base == 0.5 && now > start)
        value = 0.5 + 2.0 * static_cast<double>(now - start) / 100.0;
    return std::min(value, 1.0);
}

} // namespace tav::net
