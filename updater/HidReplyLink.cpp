#include "updater/HidReplyLink.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tav::update
{

HidReplyLink::HidReplyLink(Sender sender) : send(std::move(sender)) {}

ReportLink::Reply HidReplyLink::sendAndWait(const std::uint8_t* report, int timeoutMs,
                                            std::uint8_t* reply)
{
    if (changed || unasked)
        return Reply::controllerChanged;
    {
        // Before the send: the reply may come before send() returns.
        const std::lock_guard<std::mutex> lock(replyMutex);
        awaiting = true;
        answered = false;
    }
    send(report, static_cast<int>(hidproto::kReportSize));
    const bool woken = replyEvent.wait(timeoutMs);
    const std::lock_guard<std::mutex> lock(replyMutex);
    awaiting = false;
    if (!woken)
        return Reply::timedOut;
    // Woken before the answer came (a stop): the controller still owes the
    // answer to this report, and when it comes it is ours, not a stranger's.
    owed = !answered;
    // Drops a second signal that came in between.
    replyEvent.reset();
    // A wake-up by a removal or arrival is not a reply from the controller,
    // even though the buffer reads like one (all zero); nor is one that
    // may have answered another program.
    if (changed || unasked)
        return Reply::controllerChanged;
    std::memcpy(reply, replyBuffer, hidproto::kReportSize);
    return Reply::received;
}

void HidReplyLink::replyArrived(const std::uint8_t* data, int length, bool wake)
{
    const int n = std::min(length, static_cast<int>(hidproto::kReportSize));
    {
        const std::lock_guard<std::mutex> lock(replyMutex);
        if (n > 0)
            std::memcpy(replyBuffer, data, static_cast<std::size_t>(n));
        if (wake && !awaiting && owed)
        {
            // The late answer to the report a stop stopped waiting for.
            owed = false;
            return;
        }
        if (wake)
        {
            if (!awaiting || answered)
                unasked = true;
            answered = true;
        }
    }
    if (wake)
        replyEvent.signal();
}

void HidReplyLink::clearReply()
{
    const std::lock_guard<std::mutex> lock(replyMutex);
    std::memset(replyBuffer, 0, sizeof replyBuffer);
}

void HidReplyLink::controllerChanged()
{
    clearReply();
    changed = true;
    replyEvent.signal();
}

void HidReplyLink::wake()
{
    clearReply();
    replyEvent.signal();
}

void HidReplyLink::beginAttempt()
{
    changed = false;
    unasked = false;
    {
        const std::lock_guard<std::mutex> lock(replyMutex);
        awaiting = false;
        answered = false;
        owed = false;
    }
    replyEvent.reset();
}

} // namespace tav::update
