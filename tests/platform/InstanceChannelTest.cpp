#include "platform/InstanceChannel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using tav::platform::InstanceChannel;

namespace
{

// Each test gets its own runtime directory, so tests never meet a real
// running instance or each other.
class InstanceChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tav-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime = pattern;
        ::chmod(runtime.c_str(), 0700);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime = old ? old : "";
        hadRuntime = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        app = "TavTest" + std::to_string(::getpid());
    }

    void TearDown() override
    {
        if (hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(runtime);
        fs::remove_all("/tmp/" + app + "-" + std::to_string(::getuid()));
    }

    // Starts a child process that becomes the first instance, tells us over
    // a pipe and then waits until it is killed.
    pid_t startHolder()
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::close(ready[0]);
            InstanceChannel holder(app, "");
            const char role = holder.role() == InstanceChannel::Role::first ? 'F' : 'x';
            (void)!::write(ready[1], &role, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char role = 0;
        EXPECT_EQ(::read(ready[0], &role, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(role, 'F');
        return pid;
    }

    static void kill9(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    std::string runtime;
    std::string savedRuntime;
    bool hadRuntime = false;
    std::string app;
};

TEST_F(InstanceChannelTest, FirstStartListensAndLaterStartHandsOverItsCommandLine)
{
    InstanceChannel first(app, "ignored");
    ASSERT_EQ(first.role(), InstanceChannel::Role::first) << first.error();
    EXPECT_EQ(first.directory(), runtime);
    ASSERT_GE(first.listenFd(), 0);

    // The second start blocks until the first has taken the message, so it
    // runs on its own thread while this one plays the running instance.
    InstanceChannel::Role secondRole = InstanceChannel::Role::failed;
    std::thread second(
        [&]
        {
            InstanceChannel channel(app, "--some \"quoted arg\" ünïcode");
            secondRole = channel.role();
            EXPECT_EQ(channel.listenFd(), -1);
        });
    std::string received;
    for (int i = 0; i < 200 && received.empty(); ++i)
    {
        if (!first.receive(received, 1000))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    second.join();
    EXPECT_EQ(secondRole, InstanceChannel::Role::second);
    EXPECT_EQ(received, "--some \"quoted arg\" ünïcode");
}

TEST_F(InstanceChannelTest, ReceiveWithNothingPendingReturnsAtOnce)
{
    InstanceChannel first(app, "");
    ASSERT_EQ(first.role(), InstanceChannel::Role::first);
    std::string received = "unchanged";
    EXPECT_FALSE(first.receive(received, 1000));
    EXPECT_EQ(received, "unchanged");
}

TEST_F(InstanceChannelTest, AKilledInstanceLeavesNothingThatBlocksOrFoolsTheNextStart)
{
    const pid_t holder = startHolder();
    const std::string socketPath = runtime + "/" + app + ".sock";
    ASSERT_TRUE(fs::exists(socketPath));

    kill9(holder);
    // Its socket file is still there; nobody listens on it any more.
    ASSERT_TRUE(fs::exists(socketPath));

    InstanceChannel next(app, "", 500);
    EXPECT_EQ(next.role(), InstanceChannel::Role::first) << next.error();
    EXPECT_GE(next.listenFd(), 0);
}

TEST_F(InstanceChannelTest, ALiveInstanceThatNeverAnswersIsReportedNotJoined)
{
    // The holder takes the lock but never accepts: the later start must give
    // up after its time limit instead of waiting for ever or starting twice.
    const pid_t holder = startHolder();
    InstanceChannel late(app, "", 300);
    EXPECT_EQ(late.role(), InstanceChannel::Role::failed);
    EXPECT_FALSE(late.error().empty());
    kill9(holder);
}

TEST_F(InstanceChannelTest, RuntimeDirectoryOpenToOthersIsNotUsed)
{
    ::chmod(runtime.c_str(), 0777);
    InstanceChannel first(app, "");
    ASSERT_EQ(first.role(), InstanceChannel::Role::first) << first.error();
    EXPECT_EQ(first.directory(), "/tmp/" + app + "-" + std::to_string(::getuid()));
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(first.directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceChannelTest, FallbackDirectoryThatIsASymlinkIsRefused)
{
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string fallback = "/tmp/" + app + "-" + std::to_string(::getuid());
    fs::create_symlink(runtime, fallback);
    InstanceChannel channel(app, "");
    EXPECT_EQ(channel.role(), InstanceChannel::Role::failed);
    EXPECT_NE(channel.error().find("not a private directory"), std::string::npos);
    fs::remove(fallback);
}

} // namespace
