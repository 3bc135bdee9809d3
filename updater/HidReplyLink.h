#pragma once

#include "net/WaitableEvent.h"
#include "updater/UpdateAttempt.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tav::update
{

// The ReportLink over the program's HID client: the attempt's thread sends
// through `send` and waits; the thread that receives the client's events
// (the one that pumps its window's messages) hands each reply over, and
// tells of a controller that left or came back.
class HidReplyLink final : public ReportLink
{
public:
    // Writes one report to the controller; its result is not looked at, as
    // a report that was not written shows up as a missing reply.
    using Sender = std::function<void(const std::uint8_t* report, int size)>;

    explicit HidReplyLink(Sender send);

    Reply sendAndWait(const std::uint8_t* report, int timeoutMs, std::uint8_t* reply) override;

    // On the client's thread: `length` bytes of an input report. It wakes a
    // waiting attempt only when `wake` is set (while an attempt runs).
    // A report while nothing waits, or a second one before the wait took the
    // first, counts as unasked (heardUnaskedReply); but for the one answer
    // still owed to a report whose wait a stop (wake) ended.
    void replyArrived(const std::uint8_t* data, int length, bool wake);
    // On the client's thread, while an attempt runs: whatever the controller
    // says from now on belongs to no conversation of ours.
    void controllerChanged();
    // Wakes a waiting attempt with an empty reply, so that it can be
    // stopped.
    void wake();
    // Before an attempt starts: no change seen, no reply pending, nothing
    // unasked heard.
    void beginAttempt();

    bool heardUnaskedReply() const override { return unasked; }

private:
    void clearReply();

    Sender send;
    WaitableEvent replyEvent;
    std::atomic<bool> changed{false};
    std::atomic<bool> unasked{false};
    std::mutex replyMutex; // guards replyBuffer, awaiting and answered
    bool awaiting = false; // a report is out and its reply not yet taken
    bool answered = false; // a reply to it has come
    bool owed = false;     // a stop ended the last wait before its reply came
    std::uint8_t replyBuffer[hidproto::kReportSize] = {};
};

} // namespace tav::update
