/*
 * Exercises NamedLock: one holder per name at a time, within a process and between processes, with
 * release by call, by destruction or by the holder's death. The fixture points TAV_LOCK_DIR at a
 * scratch directory before a test body makes a lock, and the fork helpers turn a child's exit
 * status into an answer, so that a second process can be asked. The last two tests set the
 * environment themselves, because they check how the directory is picked.
 */
#include "platform/NamedLock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tav::platform::NamedLock;

namespace
{

constexpr const char* kName = "tav-test_lock.1";

// Each test locks in a directory of its own, so it never meets a real
// instance of the device library or another test.
class NamedLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path().empty());
        dir = scratch.path();
        ::setenv("TAV_LOCK_DIR", dir.c_str(), 1);
    }

    void TearDown() override { ::unsetenv("TAV_LOCK_DIR"); }

    tav::testing::TempDir scratch{"tav-lock"};
    std::string dir;
};

// Retries while waitpid fails, so a signal that interrupts the wait does not lose the child's
// status. A child ended by a signal gives -1, which matches neither answer of tryInChild.
int waitExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a freshly started process gets the lock: 0 yes, 1 no.
int tryInChild(const std::string& name)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // _exit skips the exit handlers and stdio buffers copied from the test process, and the
        // lock's destructor too, so the child ends still holding what it got.
        NamedLock lock(name);
        ::_exit(lock.tryAcquire() ? 0 : 1);
    }
    return waitExit(pid);
}

TEST_F(NamedLockTest, NamesThatCouldLeaveTheDirectoryAreRejected)
{
    // The embedded NUL needs the explicit length, 3 + 1 + 4 = 8 bytes; a plain literal would stop
    // at "nul". The last entry is one byte longer than the 128 accepted below.
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "../escape",
                               "a/b",
                               "/tmp/abs",
                               ".hidden",
                               "Global\\ZUVUZIRU",
                               "with space",
                               "tab\t",
                               std::string("nul\0byte", 8),
                               "\xc3\xa4",
                               std::string(129, 'a')};
    for (const std::string& name : bad)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(NamedLock::isValidName(name));
        NamedLock lock(name);
        EXPECT_FALSE(lock.tryAcquire());
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(lock.error().empty());
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "a rejected name must not create anything";

    for (const std::string& name :
         {std::string("ZUVUZIRU"), std::string("a.b_c-1"), std::string(128, 'z')})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(NamedLock::isValidName(name));
        NamedLock lock(name);
        EXPECT_TRUE(lock.tryAcquire()) << lock.error();
        EXPECT_EQ(lock.path(), dir + "/" + name + ".lock");
    }
}

TEST_F(NamedLockTest, SecondHolderInTheSameProcessFailsUntilReleased)
{
    NamedLock first(kName);
    NamedLock second(kName);
    NamedLock other("another-name");
    ASSERT_TRUE(first.tryAcquire()) << first.error();
    EXPECT_TRUE(first.tryAcquire()) << "holding it already counts as success";
    // Both objects live in this process, so a lock owned by the process as a whole, as fcntl
    // record locks are, would let the second one in.
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(other.tryAcquire()) << "names are independent";

    first.release();
    EXPECT_FALSE(first.held());
    first.release();
    EXPECT_TRUE(second.tryAcquire()) << second.error();

    {
        NamedLock scoped("scoped");
        ASSERT_TRUE(scoped.tryAcquire());
    }
    NamedLock after("scoped");
    EXPECT_TRUE(after.tryAcquire()) << "destruction releases";
}

TEST_F(NamedLockTest, AnotherProcessFailsWhileHeldAndSucceedsAfterRelease)
{
    NamedLock lock(kName);
    ASSERT_TRUE(lock.tryAcquire());
    // The child is forked while the lock is held and makes a NamedLock of its own; inheriting the
    // parent's memory and descriptors must not count as holding it.
    EXPECT_EQ(tryInChild(kName), 1);
    lock.release();
    EXPECT_EQ(tryInChild(kName), 0);
}

TEST_F(NamedLockTest, KilledHolderReleasesTheLock)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        NamedLock lock(kName);
        const char ok = lock.tryAcquire() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // The byte on the pipe tells that the child has finished its attempt, so the parent does not
    // race it. With the parent's write end closed, a child that dies early gives end of file: read
    // returns 0 and told is false without waiting out the 60 seconds.
    pollfd p{ready[0], POLLIN, 0};
    char ok = 0;
    const bool told = ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);

    NamedLock lock(kName);
    // Only recorded here: a fatal assertion before the kill would return and leave the child
    // paused.
    const bool whileHeld = lock.tryAcquire();
    ::kill(holder, SIGKILL);
    waitExit(holder);
    ASSERT_TRUE(told);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(whileHeld);
    EXPECT_TRUE(lock.tryAcquire()) << lock.error();
}

TEST_F(NamedLockTest, LockFileIsReadableByOthersWhateverTheUmask)
{
    // A umask of 077 would cut a file created with 0644 down to 0600, so passing that mode to open
    // is not enough. The old mask goes back before the first assertion that can leave the test.
    const mode_t old = ::umask(077);
    NamedLock lock(kName);
    const bool got = lock.tryAcquire();
    ::umask(old);
    ASSERT_TRUE(got) << lock.error();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(lock.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(NamedLockTest, SymbolicLinksAndOtherFileTypesAreRefused)
{
    const std::string target = dir + "/target";
    // The target does not exist, so an open that followed the link and created the file would
    // leave it behind as evidence.
    fs::create_symlink(target, dir + "/link.lock");
    NamedLock link("link");
    EXPECT_FALSE(link.tryAcquire());
    EXPECT_FALSE(fs::exists(target)) << "the link must not be followed";

    ASSERT_EQ(::mkfifo((dir + "/fifo.lock").c_str(), 0644), 0);
    NamedLock fifo("fifo");
    EXPECT_FALSE(fifo.tryAcquire()) << "and must not block either";

    fs::create_directory(dir + "/directory.lock");
    NamedLock directory("directory");
    EXPECT_FALSE(directory.tryAcquire());
}

TEST(NamedLockDirectory, EnvironmentOverridesTheSystemDirectory)
{
    ::setenv("TAV_LOCK_DIR", "/some/where", 1);
    EXPECT_EQ(NamedLock::directory(), "/some/where");
    ::setenv("TAV_LOCK_DIR", "", 1);
    const std::string fallback = NamedLock::directory();
    ::unsetenv("TAV_LOCK_DIR");
    // An empty value counts as unset: both calls must give the same directory.
    EXPECT_EQ(NamedLock::directory(), fallback);
    // Never a directory that other users share.
    EXPECT_NE(fallback, "/run/lock");
    EXPECT_NE(fallback, "/tmp");
}

// Where another user could plant the file or hold its lock, there is no
// lock directory at all.
TEST(NamedLockDirectory, OnlyAPrivateRuntimeDirectoryOfThisUser)
{
    const std::string base =
        fs::temp_directory_path() / ("tav-lockdir-" + std::to_string(::getpid()));
    fs::create_directory(base);
    struct Case
    {
        const char* what;
        mode_t mode;
        bool link;
        bool accepted;
    };
    // 0711 and 0750 are refused although neither lets others write. The last case has a private
    // directory behind it and is refused for the link alone.
    const Case cases[] = {
        {"private", 0700, false, true},
        {"others may enter", 0711, false, false},
        {"the group may read", 0750, false, false},
        {"shared like /tmp", 01777, false, false},
        {"a symbolic link to a private one", 0700, true, false},
    };
    ::unsetenv("TAV_LOCK_DIR");
    // Copied below, because the pointer from getenv may not survive the later setenv calls.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string dir = base + "/d" + std::to_string(n++);
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        std::string named = dir;
        if (c.link)
        {
            named = dir + ".link";
            fs::create_directory_symlink(dir, named);
        }
        ::setenv("XDG_RUNTIME_DIR", named.c_str(), 1);
        const std::string got = NamedLock::directory();
        if (c.accepted)
            EXPECT_EQ(got, named);
        else
            EXPECT_NE(got, named);
    }
    if (saved != nullptr)
        ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(base);
}

} // namespace
