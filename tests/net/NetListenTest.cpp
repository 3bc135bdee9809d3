// The program's progress listener: what each report text becomes, when the
// thread ends, and that a report reaches it although the controller only
// tries once or a silent connection got there first. The peers are plain
// loopback clients that connect, send one text and close, as the controller
// does for each report.

#include "net/NetListen.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

class Recorder final : public ReportReceiver
{
public:
    void listenReport(int value) override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
        changed.notify_all();
    }

    bool waitForCount(std::size_t n, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return values.size() >= n; });
    }

    std::vector<int> seen()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return values;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> values;
};

// A port on loopback that nobody uses at the moment.
std::string freePort()
{
    return std::to_string(tav::testing::freePort());
}

// Connects to the port on loopback; -1 when refused.
int connectTo(const std::string& port)
{
    tav::testing::TestSocket s;
    if (!s.connectTo(static_cast<std::uint16_t>(std::stoi(port))))
        return -1;
    const int connected = s.fd();
    s.release();
    return connected;
}

// Connects as soon as a thread that opens the port itself has done so.
int connectOnceOpen(const std::string& port)
{
    for (int i = 0; i < 250; ++i)
    {
        const int s = connectTo(port);
        if (s >= 0)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// One report as the controller sends it: connect, the text, close.
bool sendReport(const std::string& port, const std::string& text)
{
    const int s = connectTo(port);
    if (s < 0)
        return false;
    const bool ok = tav::testing::sendText(s, text);
    tav::testing::rawClose(s);
    return ok;
}

bool waitForEnd(NetListen& listener)
{
    return listener.waitForThreadToExit(10000);
}

// A listener on a free loopback port whose reports a Recorder takes.
struct Listening
{
    explicit Listening(std::uint32_t allowedPeer = 0)
    {
        listener.setPort(port.c_str());
        listener.setAllowedPeer(allowedPeer);
        listener.owner = &recorder;
    }

    Recorder recorder;
    NetListen listener;
    const std::string port = freePort();
};

TEST(NetListenClassify, KeywordsNumbersAndClamping)
{
    struct Case
    {
        const char* text;
        int value;
    };
    const Case cases[] = {
        {"progress 57", 57},
        {"prgress 57", 57},       // the controller's misspelt variant
        {"progress 250", 100},    // clamped
        {"progress -5", 0},       // clamped
        {"progress abc", 0},      // no digits
        {"progress   12xyz", 12}, // blanks skipped, digits up to the first other
        {"progress 99999999999999999999999", 100},
        {"progress 40 error 1", 40}, // the progress keywords come first
        {"error 3", -1},
        {"disk error 7 here", -1}, // anywhere in the text
        {"progress", -2},          // a keyword needs its blank
        {"errors", -2},
        {"hello", -2},
        {"", -2},
        // The number is read after the keyword's length from the start of the
        // text, where the controller puts the keyword.
        {"abprogress 57", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetListen::classifyReport(c.text), c.value) << '"' << c.text << '"';
}

TEST(NetListenThread, PostsEachReportAndEndsWhereItShould)
{
    const std::string longIgnored =
        std::string(260, 'x') + "error 1"; // "error " lies past byte 256
    struct Case
    {
        const char* what;
        std::vector<std::string> reports;
        std::vector<int> posted;
    };
    const Case cases[] = {
        {"progress to 100", {"progress 10", "hello", "progress 60", "progress 100"}, {10, 60, 100}},
        {"over 100 ends it as 100", {"progress 30", "progress 250"}, {30, 100}},
        {"an error report ends it", {"progress 20", "error 1"}, {20, -1}},
        {"only the first 256 bytes count", {longIgnored, "progress 100"}, {100}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Listening l;
        auto& [recorder, listener, port] = l;
        ASSERT_TRUE(listener.openPort());
        listener.startThread();
        for (const auto& text : c.reports)
            ASSERT_TRUE(sendReport(port, text));
        ASSERT_TRUE(recorder.waitForCount(c.posted.size()));
        EXPECT_TRUE(waitForEnd(listener)) << "the listener did not end";
        EXPECT_EQ(recorder.seen(), c.posted);
        EXPECT_EQ(listener.lastValue,
                  c.posted.back() == -1 ? c.posted[c.posted.size() - 2] : c.posted.back());
    }
}

TEST(NetListenThread, AReportSentBeforeTheThreadRunsIsNotLost)
{
    // A controller that does not retry answers a request at once; the port
    // is open before the request goes out, so its one connect is taken.
    Listening l;
    auto& [recorder, listener, port] = l;
    ASSERT_TRUE(listener.openPort());
    ASSERT_TRUE(sendReport(port, "progress 40"));
    listener.startThread();
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.seen(), std::vector<int>{40});
    // Between two runs of the thread the port stays open too.
    listener.stopThread(5000);
    ASSERT_TRUE(sendReport(port, "progress 100"));
    listener.interrupt().reset();
    listener.startThread();
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.seen(), (std::vector<int>{40, 100}));
    EXPECT_TRUE(waitForEnd(listener));
    listener.closePort();
    EXPECT_EQ(connectTo(port), -1) << "the port stayed open after closePort";
}

TEST(NetListenThread, ASilentConnectionDoesNotHoldTheListener)
{
    // Both peers come from the allowed address; the first says nothing and
    // keeps its connection open.
    Listening l(htonl(INADDR_LOOPBACK));
    auto& [recorder, listener, port] = l;
    ASSERT_TRUE(listener.openPort());
    listener.startThread();
    const int silent = connectTo(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(sendReport(port, "error 1"));
    EXPECT_TRUE(recorder.waitForCount(1)) << "the error report was not taken";
    EXPECT_EQ(recorder.seen(), std::vector<int>{-1});
    tav::testing::rawClose(silent);
    EXPECT_TRUE(waitForEnd(listener));
}

TEST(NetListenThread, AStopRequestEndsAWaitingListener)
{
    Listening l;
    auto& [recorder, listener, port] = l;
    listener.startThread(); // opens the port itself
    const int silent = connectOnceOpen(port);
    ASSERT_GE(silent, 0) << "the listener never opened its port";
    EXPECT_TRUE(listener.stopThread(5000));
    tav::testing::rawClose(silent);
    EXPECT_TRUE(recorder.seen().empty());
}

} // namespace
