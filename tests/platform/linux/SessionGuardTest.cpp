// The session guard against logind's stand-in on a private system bus
// (tests/support/linux/logind-standin.cpp, written from logind's documented
// D-Bus interface): which locks it asks for and how, that they hold until the
// guard lets go, what a refusing policy or a machine without a bus or logind
// leaves, and that a forced end still reaches the caller.

#include "platform/SessionGuard.h"
#include "tests/support/LogindBus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

using tav::platform::SessionGuard;
using tav::testing::LogindBus;

constexpr char kWho[] = "tavmol-upd";
constexpr char kWhy[] = "Updating the TAV-MOL firmware. Do not unplug it.";

#define SKIP_WITHOUT(bus)                                                                          \
    if (!(bus).available())                                                                        \
    GTEST_SKIP() << (bus).skipReason()

TEST(SessionGuard, TakesBlockLocksWithItsReasonAndHoldsThemUntilReleased)
{
    LogindBus bus(LOGIND_STANDIN);
    SKIP_WITHOUT(bus);
    SessionGuard guard(kWho, kWhy);
    EXPECT_TRUE(guard.holding()) << guard.detail();
    const std::string why = std::string(" who=") + kWho + " why=" + kWhy + " mode=block";
    EXPECT_EQ(bus.logind().lineStarting("inhibit "), "inhibit id=1 what=sleep:shutdown:idle" + why);
    EXPECT_EQ(bus.logind().lineStarting("inhibit "), "inhibit id=2 what=handle-lid-switch" + why);
    // Held while the guard lives: nothing is released before it lets go.
    EXPECT_EQ(bus.logind().lineStarting("released ", std::chrono::milliseconds(300)), "");
    guard.release();
    const std::string first = bus.logind().lineStarting("released ");
    const std::string second = bus.logind().lineStarting("released ");
    EXPECT_TRUE((first == "released id=1" && second == "released id=2") ||
                (first == "released id=2" && second == "released id=1"))
        << first << " / " << second;
}

TEST(SessionGuard, ThePolicyMayRefuseTheLidAloneAndTheRestHolds)
{
    LogindBus bus(LOGIND_STANDIN, {"--refuse", "handle-lid-switch"});
    SKIP_WITHOUT(bus);
    {
        SessionGuard guard(kWho, kWhy);
        EXPECT_TRUE(guard.holding());
        EXPECT_NE(guard.detail().find("handle-lid-switch: org.freedesktop.DBus.Error.AccessDenied"),
                  std::string::npos)
            << guard.detail();
        EXPECT_EQ(bus.logind().lineStarting("refused "),
                  "refused what=handle-lid-switch mode=block");
    }
    EXPECT_EQ(bus.logind().lineStarting("released "), "released id=1");
}

TEST(SessionGuard, NoBusAndNoLogindAreNoError)
{
    {
        LogindBus bus(""); // a bus with nobody on it
        SKIP_WITHOUT(bus);
        SessionGuard guard(kWho, kWhy);
        EXPECT_FALSE(guard.holding());
        EXPECT_NE(guard.detail().find("sleep:shutdown:idle: org.freedesktop.DBus.Error"),
                  std::string::npos)
            << guard.detail();
    }
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = before ? before : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tav-no-bus", 1);
    {
        SessionGuard guard(kWho, kWhy);
        EXPECT_FALSE(guard.holding());
        EXPECT_NE(guard.detail().find("no system bus"), std::string::npos) << guard.detail();
        guard.release();
        guard.release(); // harmless when repeated
    }
    if (before)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A shutdown that overrides the lock ends the program with SIGTERM, a closed
// terminal with SIGHUP: the caller hears of it first, then the signal does
// what it did before.
TEST(SessionGuardDeathTest, AForcedEndReachesTheCallerAndThenEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tav-no-bus", 1);
    for (const int signo : {SIGTERM, SIGHUP})
    {
        EXPECT_EXIT(
            {
                SessionGuard guard(kWho, kWhy, [] { std::fputs("forced end noted\n", stderr); });
                ::kill(::getpid(), signo);
                ::sleep(10);
                std::exit(0);
            },
            ::testing::KilledBySignal(signo), "forced end noted");
    }
}

// A host with its own rule for these signals (tavmol-upd: a hang-up never
// ends an update, the first SIGTERM only warns) keeps it while a guard
// holds: the guard takes only signals whose default would end the process.
TEST(SessionGuardDeathTest, AHostsOwnHandlerKeepsItsSignals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tav-no-bus", 1);
    EXPECT_EXIT(
        {
            struct sigaction own = {};
            own.sa_handler = [](int)
            {
                if (::write(2, "host's handler\n", 15) < 0)
                    std::_Exit(4);
            };
            sigemptyset(&own.sa_mask);
            ::sigaction(SIGTERM, &own, nullptr);
            SessionGuard guard(kWho, kWhy, [] { std::fputs("forced end noted\n", stderr); });
            ::kill(::getpid(), SIGTERM);
            ::sleep(1);
            guard.release();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^host's handler\n$");
}

TEST(SessionGuardDeathTest, AfterReleaseTheSignalsDoWhatTheyDidBefore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tav-no-bus", 1);
    EXPECT_EXIT(
        {
            {
                SessionGuard guard(kWho, kWhy, [] { std::fputs("forced end noted\n", stderr); });
            }
            ::kill(::getpid(), SIGTERM);
            ::sleep(10);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^$");
}

} // namespace
