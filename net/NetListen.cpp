#include "net/NetListen.h"

#include "product/NetSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

NetListen::NetListen() : buffer(std::make_unique<char[]>(257)) {}

NetListen::~NetListen()
{
    // The thread must be gone before its buffer and its port are.
    stopThread(-1);
    closePort();
}

bool NetListen::openPort(const tav::net::NetInterrupt* bindInterrupt)
{
    const std::lock_guard<std::mutex> lock(portMutex);
    if (listener.load() >= 0)
        return true;
    const char* listenPort = port.load();
    listener =
        tav::net::openReportListener(listenPort != nullptr ? listenPort : tav::net::kPollPort,
                                     bindInterrupt, linkKnown ? &link : nullptr);
    return listener.load() >= 0;
}

void NetListen::closePort()
{
    const std::lock_guard<std::mutex> lock(portMutex);
    tav::net::closeReportListener(listener.exchange(-1));
}

void NetListen::exitSignalSent()
{
    netInterrupt.trigger();
}

int NetListen::classifyReport(const char* text)
{
    auto number = [text](std::size_t skip)
    {
        // strtol's rules: leading blanks, a sign, digits up to the first
        // other character, 0 without digits. Clamped before it can overflow
        // an int.
        const long value = std::strtol(text + skip, nullptr, 10);
        return static_cast<int>(std::clamp(value, 0L, 100L));
    };
    // The keyword is looked for anywhere, but the number is read after the
    // keyword's length from the start of the text, as the controller's
    // reports always start with it.
    if (std::strstr(text, "prgress ") != nullptr)
        return number(std::min<std::size_t>(8, std::strlen(text)));
    if (std::strstr(text, "progress ") != nullptr)
        return number(std::min<std::size_t>(9, std::strlen(text)));
    if (std::strstr(text, "error ") != nullptr)
        return -1;
    return -2;
}

void NetListen::run()
{
    if (!openPort(&netInterrupt))
        return;
    while (!threadShouldExit())
    {
        const int n = tav::net::receiveReport(listener.load(), buffer.get(), capacity,
                                              &netInterrupt, allowedPeer.load());
        if (n <= 0)
            return;
        buffer[static_cast<std::size_t>(std::min(n, capacity))] = '\0';
        const int value = classifyReport(buffer.get());
        if (value == -2)
            continue;
        if (value == -1)
        {
            if (owner != nullptr)
                owner->listenReport(-1);
            return;
        }
        lastValue = value;
        if (owner != nullptr)
            owner->listenReport(value);
        if (value == 100)
            return;
    }
}
