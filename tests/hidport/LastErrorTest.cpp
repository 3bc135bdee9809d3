// The device library's last error per thread: the reason the platform gave
// for a failed write or refresh is kept for the thread that saw it, and is
// written to stderr only when TAV_HIDPORT_DEBUG asks for it. Driven through
// the library's internals on an emulated bus of the test's own.

#include "hidport/LastError.h"
#include "hidbus/Transport.h"
#include "hidport/DeviceList.h"
#include "platform/HidTransport.h"
#include "tests/hidbus/BusTestSupport.h"
#include "tests/support/Environment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

using tav::hidport::DeviceList;
using tav::hidport::lastError;
using tav::platform::hid::makeEmulatedBusTransport;

const std::string kGonePath = "emu:gone-1/vid_1209&pid_000e&mi_00";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(LastError, AFailedWriteOrRefreshIsExplainedOnItsThread)
{
    tav::testing::TempDir bus;
    const auto transport = makeEmulatedBusTransport(bus.path());
    ASSERT_TRUE(transport);
    const std::uint8_t data[4] = {0xF0, 1, 2, 3};

    EXPECT_FALSE(DeviceList::writeReport(*transport, kGonePath, data, 4));
    const std::string writeError = lastError();
    EXPECT_EQ(writeError.rfind("write: ", 0), 0u) << writeError;
    EXPECT_TRUE(contains(writeError, kGonePath)) << writeError;

    // Another thread sees none of it, and its own failure stays its own.
    std::string seenThere;
    std::string ownThere;
    std::thread other(
        [&]
        {
            seenThere = lastError();
            DeviceList::writeReport(*transport, kGonePath, data, -1);
            ownThere = lastError();
        });
    other.join();
    EXPECT_EQ(seenThere, "");
    EXPECT_TRUE(contains(ownThere, "negative length")) << ownThere;
    EXPECT_EQ(lastError(), writeError);

    // A bus directory that is not there makes the enumeration, and so the
    // refresh, fail; the reason names the directory.
    const std::string directory = bus.path() + "/no-such-bus";
    const auto missing = makeEmulatedBusTransport(directory);
    ASSERT_TRUE(missing);
    DeviceList devices(tav::hidport::ReaderEvents{[](int) {}, [] {}});
    EXPECT_FALSE(devices.refresh(missing.get(), false));
    EXPECT_EQ(lastError().rfind("refresh: ", 0), 0u) << lastError();
    EXPECT_TRUE(contains(lastError(), directory)) << lastError();
}

// Each case runs in a fresh child process, since the library reads the
// variable once per process.
TEST(LastError, TheDebugLineGoesToStderrOnlyWhenAsked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        const char* value; // nullptr: unset
        bool line;
    } cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const char* expected = c.line ? "^hidport: write: not present: emu:x\n$" : "^$";
        EXPECT_EXIT(
            {
                if (c.value)
                    tav::testing::setEnvironment("TAV_HIDPORT_DEBUG", c.value);
                else
                    tav::testing::unsetEnvironment("TAV_HIDPORT_DEBUG");
                tav::hidport::noteFailure("write", "not present: emu:x");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), expected);
    }
}

} // namespace
