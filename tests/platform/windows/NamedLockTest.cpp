// The named lock on Windows: a named mutex, met by a second process (the
// holder program beside this one, started with Process).

#include "platform/NamedLock.h"
#include "tools/common/Process.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

using tav::platform::NamedLock;
using tav::tools::Process;

namespace
{

constexpr const char* kName = "tav-test_lock.1";

// The holder program, beside this test program.
std::string holderProgram()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "platform_namedlock_holder.exe";
}

// Each test locks in a namespace of its own (inherited by the holders it
// starts), so it never meets a real instance of the device library or
// another test.
class NamedLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string apart = std::string("tav-test-") + std::to_string(GetCurrentProcessId()) +
                                  "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        _putenv_s("TAV_LOCK_DIR", apart.c_str());
    }

    void TearDown() override { _putenv_s("TAV_LOCK_DIR", ""); }

    // A holder of `name`, once it has said whether it got the lock.
    static std::unique_ptr<Process> startHolder(const std::string& name, std::string& said)
    {
        auto p = std::make_unique<Process>(std::vector<std::string>{holderProgram(), name},
                                           Process::Input::pipe, Process::Output::pipe);
        said = p->line();
        return p;
    }
};

TEST_F(NamedLockTest, OnlyPlainNamesAreAccepted)
{
    struct Case
    {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"", false},        {".hidden", false},
        {"a\\b", false},    {"Global\\x", false},
        {"a/b", false},     {std::string(129, 'n'), false},
        {"ZUVUZIRU", true}, {std::string(128, 'n'), true},
        {"a-b_c.d", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NamedLock::isValidName(c.name), c.valid);
        NamedLock lock(c.name);
        EXPECT_EQ(lock.tryAcquire(), c.valid) << lock.error();
    }
}

TEST_F(NamedLockTest, ItIsAMutexInTheGlobalNamespace)
{
    _putenv_s("TAV_LOCK_DIR", "");
    EXPECT_EQ(NamedLock::directory(), "Global\\");
    _putenv_s("TAV_LOCK_DIR", "C:\\tests\\apart");
    EXPECT_EQ(NamedLock::directory(), "Global\\C:/tests/apart|");

    NamedLock lock(kName);
    ASSERT_TRUE(lock.tryAcquire()) << lock.error();
    EXPECT_EQ(lock.path(), "Global\\C:/tests/apart|" + std::string(kName));
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, lock.path().c_str());
    ASSERT_NE(mutex, nullptr) << "no mutex of that name";
    CloseHandle(mutex);
}

TEST_F(NamedLockTest, SecondHolderInTheSameProcessFailsOnAnyThreadUntilReleased)
{
    NamedLock first(kName);
    ASSERT_TRUE(first.tryAcquire()) << first.error();
    EXPECT_TRUE(first.tryAcquire()) << "a holder may ask again";

    // The mutex would let its own thread in again; the lock must not.
    NamedLock sameThread(kName);
    EXPECT_FALSE(sameThread.tryAcquire());
    EXPECT_EQ(sameThread.error(), "held by another holder");
    EXPECT_TRUE(sameThread.heldByAnother());
    bool otherThread = true;
    std::thread([&] { otherThread = NamedLock(kName).tryAcquire(); }).join();
    EXPECT_FALSE(otherThread);

    NamedLock other("another-name");
    EXPECT_TRUE(other.tryAcquire());

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(sameThread.tryAcquire()) << sameThread.error();
}

TEST_F(NamedLockTest, AnotherProcessSeesItBusyWhileHeldAndFreeAfterRelease)
{
    NamedLock lock(kName);
    ASSERT_TRUE(lock.tryAcquire());
    std::string said;
    auto busy = startHolder(kName, said);
    ASSERT_TRUE(busy->started()) << holderProgram();
    EXPECT_EQ(said, "busy: held by another holder");
    EXPECT_EQ(busy->exitCode(), 1);

    lock.release();
    auto holder = startHolder(kName, said);
    EXPECT_EQ(said, "held");
    EXPECT_FALSE(lock.tryAcquire()) << "now the other process holds it";
    EXPECT_TRUE(lock.heldByAnother()) << lock.error();
    ASSERT_TRUE(holder->say("release"));
    EXPECT_EQ(holder->line(), "released");
    EXPECT_TRUE(lock.tryAcquire()) << lock.error();
}

// An object of another kind under the name (CreateMutex's documentation:
// ERROR_INVALID_HANDLE) keeps the lock from being had, but holds nothing:
// it is a failure, not another holder.
TEST_F(NamedLockTest, AnObjectOfAnotherKindUnderTheNameIsNoHolder)
{
    NamedLock probe(kName);
    ASSERT_TRUE(probe.tryAcquire()) << probe.error();
    const std::string path = probe.path();
    probe.release();
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, path.c_str());
    ASSERT_NE(event, nullptr);

    NamedLock lock(kName);
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_FALSE(lock.heldByAnother()) << lock.error();
    EXPECT_NE(lock.error().find("cannot create"), std::string::npos) << lock.error();
    CloseHandle(event);
    EXPECT_TRUE(lock.tryAcquire()) << lock.error();
}

TEST_F(NamedLockTest, HolderThatEndsWithoutLettingGoFreesIt)
{
    struct Case
    {
        const char* what;
        bool kill;
    };
    for (const Case c : {Case{"exits", false}, Case{"is killed", true}})
    {
        SCOPED_TRACE(c.what);
        std::string said;
        auto holder = startHolder(kName, said);
        ASSERT_EQ(said, "held");
        NamedLock lock(kName);
        EXPECT_FALSE(lock.tryAcquire());
        if (c.kill)
            EXPECT_TRUE(holder->terminate());
        else
            holder->closeInput();
        EXPECT_EQ(holder->exitCode(), c.kill ? int(Process::kTerminatedExitCode) : 0);
        EXPECT_TRUE(lock.tryAcquire()) << lock.error();
    }
}

// While anyone else has the mutex open, a killed holder leaves it in
// existence, abandoned: the next taker must get it rather than see it busy.
TEST_F(NamedLockTest, AbandonedMutexIsTakenOver)
{
    std::string said;
    auto holder = startHolder(kName, said);
    ASSERT_EQ(said, "held");
    const std::string name = NamedLock::directory() + kName;
    const HANDLE bystander = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(holder->terminate());

    NamedLock lock(kName);
    EXPECT_TRUE(lock.tryAcquire()) << lock.error();
    CloseHandle(bystander);

    std::string later;
    auto next = startHolder(kName, later);
    EXPECT_EQ(later, "busy: held by another holder");
}

} // namespace
