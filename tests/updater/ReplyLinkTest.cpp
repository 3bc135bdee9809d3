// The attempt's side of the HID client and its thread base, without a
// controller: what a wait for a reply ends in, and how a stop request
// reaches a worker.

#include "net/WorkerThread.h"
#include "updater/HidReplyLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace
{

using namespace tav::hidproto;
using namespace tav::update;
using Clock = std::chrono::steady_clock;

// Counts what would have gone to the controller, and lets a case act as
// soon as a report is out.
struct Sent
{
    std::atomic<int> reports{0};
    std::function<void()> onSend;
    HidReplyLink::Sender sender()
    {
        return [this](const std::uint8_t*, int size)
        {
            EXPECT_EQ(size, static_cast<int>(kReportSize));
            ++reports;
            if (onSend)
                onSend();
        };
    }
};

TEST(HidReplyLink, EachWaitEndsInWhatEndedIt)
{
    const std::uint8_t report[kReportSize] = {kSelectReport, 1};
    std::uint8_t reply[kReportSize];

    {
        SCOPED_TRACE("a reply");
        Sent sent;
        HidReplyLink link(sent.sender());
        const std::uint8_t answer[2] = {kReplyGoOn, 42};
        // A controller answers once its report is out, on the client's thread.
        std::thread client;
        sent.onSend = [&] { client = std::thread([&] { link.replyArrived(answer, 2, true); }); };
        EXPECT_EQ(link.sendAndWait(report, 10000, reply), ReportLink::Reply::received);
        client.join();
        EXPECT_FALSE(link.heardUnaskedReply());
        EXPECT_EQ(reply[0], kReplyGoOn);
        EXPECT_EQ(reply[1], 42);
        EXPECT_EQ(sent.reports, 1);
    }
    {
        SCOPED_TRACE("a report outside an attempt wakes nobody");
        Sent sent;
        HidReplyLink link(sent.sender());
        const std::uint8_t answer[1] = {kReplyGoOn};
        link.replyArrived(answer, 1, false);
        EXPECT_EQ(link.sendAndWait(report, 50, reply), ReportLink::Reply::timedOut);
    }
    {
        SCOPED_TRACE("a controller that left, and one that is back");
        Sent sent;
        HidReplyLink link(sent.sender());
        // The controller leaves while its report is in flight.
        std::thread client;
        sent.onSend = [&] { client = std::thread([&] { link.controllerChanged(); }); };
        EXPECT_EQ(link.sendAndWait(report, 10000, reply), ReportLink::Reply::controllerChanged);
        client.join();
        sent.onSend = nullptr;
        // Nothing more goes out to a controller that lost the conversation.
        EXPECT_EQ(link.sendAndWait(report, 10000, reply), ReportLink::Reply::controllerChanged);
        EXPECT_EQ(sent.reports, 1);
        link.beginAttempt();
        EXPECT_EQ(link.sendAndWait(report, 10, reply), ReportLink::Reply::timedOut);
    }
    {
        SCOPED_TRACE("a wake-up to stop reads as an empty reply");
        Sent sent;
        HidReplyLink link(sent.sender());
        const std::uint8_t stale[1] = {kReplyGoOn};
        link.replyArrived(stale, 1, false);
        std::thread owner([&] { link.wake(); });
        EXPECT_EQ(link.sendAndWait(report, 10000, reply), ReportLink::Reply::received);
        owner.join();
        EXPECT_EQ(reply[0], 0x00);
    }
}

// A second updater on the same controller shows as replies that none of
// our reports asked for: the controller answers every report once, to
// every reader (hidraw hands each input report to each open reader,
// Documentation/hid/hidraw.rst). Each such report makes the link say so,
// and no later wait of the attempt takes a reply as ours.
TEST(HidReplyLink, AReplyNobodyAskedForEndsTheConversation)
{
    const std::uint8_t report[kReportSize] = {kSelectReport, 1};
    const std::uint8_t answer[1] = {kReplyGoOn};
    struct Case
    {
        const char* what;
        // Runs with the link; returns what the last wait ended in.
        std::function<ReportLink::Reply(HidReplyLink&, Sent&)> run;
    };
    std::uint8_t reply[kReportSize];
    const std::vector<Case> cases = {
        {"a reply before any report was sent",
         [&](HidReplyLink& link, Sent&)
         {
             link.replyArrived(answer, 1, true);
             return link.sendAndWait(report, 50, reply);
         }},
        {"two replies to one report",
         [&](HidReplyLink& link, Sent& sent)
         {
             sent.onSend = [&]
             {
                 link.replyArrived(answer, 1, true);
                 link.replyArrived(answer, 1, true);
             };
             return link.sendAndWait(report, 10000, reply);
         }},
        {"a reply after the last wait ended",
         [&](HidReplyLink& link, Sent& sent)
         {
             sent.onSend = [&] { link.replyArrived(answer, 1, true); };
             EXPECT_EQ(link.sendAndWait(report, 10000, reply), ReportLink::Reply::received);
             sent.onSend = nullptr;
             link.replyArrived(answer, 1, true);
             return link.sendAndWait(report, 50, reply);
         }},
        {"a reply after a wait that timed out",
         [&](HidReplyLink& link, Sent&)
         {
             EXPECT_EQ(link.sendAndWait(report, 10, reply), ReportLink::Reply::timedOut);
             link.replyArrived(answer, 1, true);
             return link.sendAndWait(report, 50, reply);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Sent sent;
        HidReplyLink link(sent.sender());
        link.beginAttempt();
        EXPECT_EQ(c.run(link, sent), ReportLink::Reply::controllerChanged);
        EXPECT_TRUE(link.heardUnaskedReply());
        // A new attempt starts with nothing heard.
        link.beginAttempt();
        EXPECT_FALSE(link.heardUnaskedReply());
    }
}

// A stop wakes the wait before the controller's answer to that report has
// come; the answer still comes, and it is ours: the attempt may still tell
// the controller that the records are over. A second late answer is not.
TEST(HidReplyLink, TheAnswerAStopDidNotWaitForIsStillOurs)
{
    const std::uint8_t data[kReportSize] = {kDataReport, 1};
    const std::uint8_t finish[kReportSize] = {kFinishReport};
    const std::uint8_t goOn[1] = {kReplyGoOn};
    const std::uint8_t done[1] = {kReplyComplete};
    std::uint8_t reply[kReportSize];
    Sent sent;
    HidReplyLink link(sent.sender());
    link.beginAttempt();
    sent.onSend = [&] { link.wake(); };
    EXPECT_EQ(link.sendAndWait(data, 10000, reply), ReportLink::Reply::received);
    EXPECT_EQ(reply[0], 0) << "a wake-up reads as an empty reply";
    sent.onSend = nullptr;
    link.replyArrived(goOn, 1, true); // the data report's late answer
    EXPECT_FALSE(link.heardUnaskedReply());
    sent.onSend = [&] { link.replyArrived(done, 1, true); };
    EXPECT_EQ(link.sendAndWait(finish, 10000, reply), ReportLink::Reply::received);
    EXPECT_EQ(reply[0], kReplyComplete);
    EXPECT_EQ(sent.reports.load(), 2) << "the finish report went out";
    sent.onSend = nullptr;
    link.replyArrived(goOn, 1, true);
    EXPECT_TRUE(link.heardUnaskedReply());
}

class Sleeper final : public tav::WorkerThread
{
public:
    ~Sleeper() override { stopThread(-1); }
    std::atomic<int> runs{0};

private:
    void run() override
    {
        ++runs;
        while (!threadShouldExit())
            wait(60000);
    }
};

TEST(WorkerThread, AStopRequestEndsItsPausesAndAStartClearsIt)
{
    Sleeper sleeper;
    for (int round = 1; round <= 2; ++round)
    {
        ASSERT_TRUE(sleeper.startThread());
        EXPECT_TRUE(sleeper.isThreadRunning());
        EXPECT_FALSE(sleeper.threadShouldExit());
        EXPECT_FALSE(sleeper.waitForThreadToExit(50));
        const auto asked = Clock::now();
        EXPECT_TRUE(sleeper.stopThread(30000));
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20)) << "the pause was not ended";
        EXPECT_FALSE(sleeper.isThreadRunning());
        EXPECT_EQ(sleeper.runs, round);
    }
    EXPECT_TRUE(sleeper.waitForThreadToExit(0));
}

} // namespace
