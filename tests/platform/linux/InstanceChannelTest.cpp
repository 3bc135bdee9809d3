#include "platform/InstanceChannel.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using tav::platform::InstanceChannel;
using Role = InstanceChannel::Role;

namespace
{

// Generous guard: a hang (a read that waits on a peer) ends the test run
// with SIGALRM instead of stalling it; nothing here is timed.
constexpr unsigned kHangGuardSeconds = 60;
constexpr int kPollGuardMs = 10000;
constexpr uid_t kOtherUid = 65534; // "nobody"
constexpr gid_t kOtherGid = 65534;

// Every test uses its own application name, so tests running side by side,
// and a real running instance of this user, never meet.
std::string uniqueAppName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("TavTest.") + info->name() + "." + std::to_string(::getpid());
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

// An abstract name's address: NUL, the name, and a length that ends there
// (unix(7), "abstract").
socklen_t abstractAddress(const std::string& name, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int connectAbstract(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    const socklen_t length = abstractAddress(name, addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

constexpr int kBoundOnly = -1;
constexpr int kBacklog = 16;

// Binds `name`; listens with `backlog` unless it is negative.
int listenAbstract(const std::string& name, int backlog)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    const socklen_t length = abstractAddress(name, addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0))
        return -1;
    return fd;
}

// Listens on `name` with the smallest backlog and connects to it until the
// kernel refuses more (a non-blocking connect then fails with EAGAIN,
// unix(7)); keeps every socket in `kept`.
void fillBacklog(const std::string& name, std::vector<int>& kept)
{
    kept.push_back(listenAbstract(name, 0));
    for (int i = 0; i < 64; ++i)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        const socklen_t length = abstractAddress(name, addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0)
        {
            ::close(fd);
            return;
        }
        kept.push_back(fd);
    }
}

// The wire form a later start sends: 4-byte little-endian length, the
// command line, then its close.
std::string handOverBytes(const std::string& commandLine)
{
    const auto size = static_cast<std::uint32_t>(commandLine.size());
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>((size >> (8 * i)) & 0xff);
    return bytes + commandLine;
}

bool sendAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Services the running instance whenever its descriptor polls readable, as
// the message loop does, until `enough` says so or nothing happens for the
// guard time.
std::vector<std::string>
pumpUntil(InstanceChannel& channel,
          const std::function<bool(const std::vector<std::string>&)>& enough)
{
    std::vector<std::string> received;
    while (!enough(received))
    {
        pollfd p{channel.pollFd(), POLLIN, 0};
        if (::poll(&p, 1, kPollGuardMs) <= 0)
            break;
        for (auto& line : channel.service())
            received.push_back(std::move(line));
    }
    return received;
}

// True once the other end of `fd` has been closed (by the running instance
// dropping it); waits at most the guard time.
bool closedByPeer(int fd, InstanceChannel& channel)
{
    for (int i = 0; i < 1000; ++i)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {channel.pollFd(), POLLIN, 0}};
        if (::poll(p, 2, kPollGuardMs) <= 0)
            return false;
        if (p[0].revents != 0)
        {
            // A socket closed with our bytes still unread resets instead of
            // ending in order (unix(7) does not say; net/unix/af_unix.c).
            char c;
            const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno == ECONNRESET);
        }
        channel.service();
    }
    return false;
}

// A process of another user (uid "nobody") that does whatever `setUp` says
// with our names, as any local user may, and keeps its sockets until told.
// The fork is needed because credentials belong to a process; only root can
// play another user, so tests using it skip otherwise.
class OtherUser
{
public:
    // `setUp` runs in the child after it became the other user and returns
    // the sockets it keeps (listening ones are reported on by bytesReceived).
    explicit OtherUser(const std::function<std::vector<int>()>& setUp)
    {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            serve(toChild[0], fromChild[1], setUp);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = toChild[1];
        answers_ = fromChild[0];
        ready_ = ask('?') == 1;
    }

    ~OtherUser()
    {
        if (pid_ <= 0)
            return;
        ::close(commands_);
        ::close(answers_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    bool ready() const { return ready_; }

    // Bytes that arrived on every connection to its listening sockets.
    long bytesReceived() { return ask('r'); }
    // Closes all its sockets, releasing the names.
    void release() { ask('c'); }

    static bool possible() { return ::geteuid() == 0; }

private:
    [[noreturn]] static void serve(int commands, int answers,
                                   const std::function<std::vector<int>()>& setUp)
    {
        std::vector<int> sockets;
        long result = 0;
        if (::setresgid(kOtherGid, kOtherGid, kOtherGid) == 0 &&
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0)
        {
            sockets = setUp();
            result = 1;
        }
        char command = 0;
        while (::read(commands, &command, 1) == 1)
        {
            if (command == 'r')
                result = drain(sockets);
            else if (command == 'c')
            {
                for (const int fd : sockets)
                    ::close(fd);
                sockets.clear();
            }
            (void)!::write(answers, &result, sizeof result);
        }
        ::_exit(0);
    }

    static long drain(const std::vector<int>& sockets)
    {
        long total = 0;
        for (const int listener : sockets)
        {
            int fd;
            while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
            {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    total += n;
                ::close(fd);
            }
        }
        return total;
    }

    long ask(char command)
    {
        long answer = -1;
        if (::write(commands_, &command, 1) != 1 ||
            ::read(answers_, &answer, sizeof answer) != sizeof answer)
            return -1;
        return answer;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    bool ready_ = false;
};

class InstanceChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = uniqueAppName();
        uid = ::getuid();
        ::alarm(kHangGuardSeconds);
    }
    void TearDown() override { ::alarm(0); }

    // Our names; `uid` is taken before any child becomes another user.
    std::string name(int slot) const { return InstanceChannel::addressName(app, uid, slot); }

    std::string app;
    uid_t uid = 0;
};

TEST_F(InstanceChannelTest, LaterStartsHandOverAndEndWhileTheFirstIsStillStarting)
{
    InstanceChannel first(app, "ignored");
    ASSERT_EQ(first.role(), Role::first) << first.error();
    ASSERT_GE(first.pollFd(), 0);
    EXPECT_TRUE(first.service().empty()) << "nothing pending yet";

    // The first instance does not service its channel until all three have
    // returned, as when its window is still being built: each later start
    // must end as "second" on its own, without waiting to be read.
    const std::vector<std::string> lines = {"--some \"quoted arg\" ünïcode", "", "third"};
    for (const auto& line : lines)
    {
        InstanceChannel later(app, line);
        EXPECT_EQ(later.role(), Role::second) << later.error();
        EXPECT_EQ(later.pollFd(), -1);
        EXPECT_TRUE(later.service().empty());
    }

    const auto received =
        pumpUntil(first, [&](const auto& got) { return got.size() >= lines.size(); });
    EXPECT_EQ(received, lines);
}

TEST_F(InstanceChannelTest, NoEnvironmentVariableSplitsTheRule)
{
    InstanceChannel first(app, "");
    ASSERT_EQ(first.role(), Role::first) << first.error();

    const tav::testing::TempDir otherDir("tav-instance-env");
    ASSERT_FALSE(otherDir.path().empty());
    const char* other = otherDir.path().c_str();
    struct Case
    {
        const char* variable;
        const char* value; // nullptr: unset
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR", nullptr},
        {"XDG_RUNTIME_DIR", other},
        {"TMPDIR", other},
        {"HOME", other},
        {"USER", "someone"},
        {"DISPLAY", ":77"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        const char* old = std::getenv(c.variable);
        const std::optional<std::string> saved =
            old ? std::optional<std::string>(old) : std::nullopt;
        if (c.value)
            ::setenv(c.variable, c.value, 1);
        else
            ::unsetenv(c.variable);

        InstanceChannel later(app, c.variable);
        EXPECT_EQ(later.role(), Role::second) << later.error();

        if (saved)
            ::setenv(c.variable, saved->c_str(), 1);
        else
            ::unsetenv(c.variable);
        EXPECT_EQ(pumpUntil(first, [](const auto& got) { return !got.empty(); }),
                  std::vector<std::string>{c.variable});
    }
}

TEST_F(InstanceChannelTest, AKilledInstanceLeavesNothingBehind)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        InstanceChannel channel(app, "");
        const char role = channel.role() == Role::first ? 'F' : 'x';
        (void)!::write(ready[1], &role, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char role = 0;
    EXPECT_EQ(::read(ready[0], &role, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(role, 'F');

    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);

    InstanceChannel next(app, "");
    EXPECT_EQ(next.role(), Role::first) << next.error();
    EXPECT_GE(next.pollFd(), 0);
}

// Peers that misbehave: each must be dropped without ever holding the
// caller of service(), and a real hand-over that comes after it must still
// arrive. Where the behaviour comes from: a peer is any process of the user
// that connects to the name; stream sockets deliver its bytes in order and
// a close as end of file (unix(7)).
TEST_F(InstanceChannelTest, MisbehavingPeersAreDroppedWithoutHoldingTheLoop)
{
    InstanceChannel::Limits limits;
    limits.maxMessage = 1024;
    limits.peerDeadlineMs = 200;
    struct Case
    {
        const char* what;
        std::string bytes; // sent right after connecting
        bool closeAfterSending;
    };
    const Case cases[] = {
        {"connects and sends nothing", "", false},
        {"sends half a header", std::string("\x05\x00", 2), false},
        {"announces more than it sends", handOverBytes("abcdefghij").substr(0, 8), false},
        {"sends more than the limit", handOverBytes(std::string(limits.maxMessage + 1, 'x')),
         false},
        {"announces more than the limit", handOverBytes(std::string(2000, 'y')), true},
        {"sends more than it announces, then closes", handOverBytes("ab") + "cd", true},
        {"closes after half a header", std::string("\x05\x00", 2), true},
    };
    InstanceChannel first(app, "", limits);
    ASSERT_EQ(first.role(), Role::first) << first.error();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int peer = connectAbstract(name(0));
        ASSERT_GE(peer, 0);
        if (!c.bytes.empty())
            sendAll(peer, c.bytes);
        if (c.closeAfterSending)
            ::shutdown(peer, SHUT_WR);

        InstanceChannel later(app, "after");
        ASSERT_EQ(later.role(), Role::second) << later.error();
        // Both are queued now; one call must deliver the real hand-over
        // while the bad peer is still connected.
        EXPECT_EQ(first.service(), std::vector<std::string>{"after"});
        EXPECT_TRUE(closedByPeer(peer, first)) << "the bad peer is never dropped";
        ::close(peer);
    }
}

TEST_F(InstanceChannelTest, AnotherUserCannotBlockOrCaptureTheRule)
{
    if (!OtherUser::possible())
        GTEST_SKIP() << "only root can act as another user here";
    // What any local user can do before ours starts: hold our names (with or
    // without listening, with a full backlog), or create the directory where
    // a path-based rule would have put its socket.
    struct Case
    {
        const char* what;
        std::vector<int> listeningSlots;
        std::vector<int> boundSlots;
        bool fallbackDirectory;
        bool fullBacklog = false;
    };
    const Case cases[] = {
        {"listens on the first name and never accepts", {0}, {}, false},
        {"binds the first name without listening", {}, {0}, false},
        {"holds the first three names", {0, 2}, {1}, false},
        {"creates /tmp/<app>-<uid>", {}, {}, true},
        {"listens on the first name with its backlog full", {}, {}, false, true},
    };
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        app = uniqueAppName() + "." + std::to_string(&c - cases);
        const std::string fallback = "/tmp/" + app + "-" + std::to_string(::getuid());
        const auto slotName = [this](int slot) { return name(slot); };
        OtherUser other(
            [&]
            {
                std::vector<int> kept;
                for (const int slot : c.listeningSlots)
                    kept.push_back(listenAbstract(slotName(slot), kBacklog));
                for (const int slot : c.boundSlots)
                    kept.push_back(listenAbstract(slotName(slot), kBoundOnly));
                if (c.fallbackDirectory)
                    ::mkdir(fallback.c_str(), 0755);
                if (c.fullBacklog)
                    fillBacklog(slotName(0), kept);
                return kept;
            });
        ASSERT_TRUE(other.ready());

        InstanceChannel first(app, "");
        ASSERT_EQ(first.role(), Role::first) << first.error();
        InstanceChannel later(app, "secret");
        EXPECT_EQ(later.role(), Role::second) << later.error();
        EXPECT_EQ(pumpUntil(first, [](const auto& got) { return !got.empty(); }),
                  std::vector<std::string>{"secret"});
        EXPECT_EQ(other.bytesReceived(), 0) << "a hand-over went to the other user";
        fs::remove_all(fallback);
    }
}

TEST_F(InstanceChannelTest, AnotherUserReleasingANameCannotSplitTheRule)
{
    if (!OtherUser::possible())
        GTEST_SKIP() << "only root can act as another user here";
    OtherUser other([&] { return std::vector<int>{listenAbstract(name(0), kBacklog)}; });
    ASSERT_TRUE(other.ready());
    InstanceChannel first(app, "");
    ASSERT_EQ(first.role(), Role::first) << first.error();

    // The first name is free again: a later start may take it, but must then
    // find the running instance further on and hand over to it.
    other.release();
    InstanceChannel later(app, "later");
    EXPECT_EQ(later.role(), Role::second) << later.error();
    EXPECT_EQ(later.pollFd(), -1);
    EXPECT_EQ(pumpUntil(first, [](const auto& got) { return !got.empty(); }),
              std::vector<std::string>{"later"});
}

TEST_F(InstanceChannelTest, AllNamesHeldByAnotherUserIsAnErrorNotAWait)
{
    if (!OtherUser::possible())
        GTEST_SKIP() << "only root can act as another user here";
    for (const int backlog : {kBacklog, kBoundOnly})
    {
        SCOPED_TRACE(backlog == kBoundOnly ? "bound, not listening" : "listening");
        OtherUser other(
            [&]
            {
                std::vector<int> kept;
                for (int slot = 0; slot < InstanceChannel::kSlots; ++slot)
                    kept.push_back(listenAbstract(name(slot), backlog));
                return kept;
            });
        ASSERT_TRUE(other.ready());
        InstanceChannel channel(app, "");
        EXPECT_EQ(channel.role(), Role::failed);
        // For the user who started the program: what happened, and what to do.
        for (const char* says :
             {"another user of this computer is holding every name", "cannot tell whether",
              "Ask that user or the administrator to end the program", "then start it again"})
            EXPECT_NE(channel.error().find(says), std::string::npos) << channel.error();
        EXPECT_NE(channel.error().find("@" + app + "/uid-" + std::to_string(::getuid()) + "/"),
                  std::string::npos)
            << channel.error();
        EXPECT_EQ(other.bytesReceived(), 0);
    }
}

TEST_F(InstanceChannelTest, AHandOverFromAnotherUserIsRefused)
{
    if (!OtherUser::possible())
        GTEST_SKIP() << "only root can act as another user here";
    InstanceChannel first(app, "");
    ASSERT_EQ(first.role(), Role::first) << first.error();
    OtherUser other(
        [&]
        {
            const int fd = connectAbstract(name(0));
            sendAll(fd, handOverBytes("from nobody"));
            ::shutdown(fd, SHUT_WR); // a complete hand-over, as a later start sends it
            return std::vector<int>{fd};
        });
    ASSERT_TRUE(other.ready());

    InstanceChannel later(app, "from us");
    ASSERT_EQ(later.role(), Role::second) << later.error();
    EXPECT_EQ(pumpUntil(first, [](const auto& got) { return !got.empty(); }),
              std::vector<std::string>{"from us"});
}

} // namespace
