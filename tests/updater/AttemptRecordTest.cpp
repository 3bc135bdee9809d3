// The attempt log's line, golden: field order, the UTC start time, and how
// unknown values and out-of-range times are written.

#include "updater/AttemptRecord.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{

using tav::AttemptRecord;

AttemptRecord completedAttempt()
{
    AttemptRecord r;
    r.startSeconds = 1714555800; // 2024-05-01T09:30:00Z
    r.hidNumber = 0;
    r.firmwareBefore = 103;
    r.packageVersion = 105;
    r.imageVersion = 105;
    r.completed = true;
    r.errorCode = 0;
    r.durationMs = 73512;
    r.recordBytes = 4127;
    r.imageBytes = 50016;
    return r;
}

TEST(AttemptRecordLine, Golden)
{
    struct Case
    {
        const char* what;
        AttemptRecord record;
        const char* line;
    };
    AttemptRecord failedEarly = completedAttempt();
    failedEarly.completed = false;
    failedEarly.errorCode = 9;
    failedEarly.recordBytes = 0;
    failedEarly.imageBytes = 0;
    failedEarly.durationMs = 25480;

    AttemptRecord unknowns; // nothing known: no controller, no valid files
    unknowns.startSeconds = 0;
    unknowns.durationMs = -1;

    AttemptRecord leapDay = completedAttempt();
    leapDay.startSeconds = 1709251199; // last second of 2024-02-29
    leapDay.hidNumber = 127;
    leapDay.firmwareBefore = 0;
    leapDay.recordBytes = 4294967296ULL; // beyond 32 bits
    leapDay.errorCode = 10;

    AttemptRecord farFuture = completedAttempt();
    farFuture.startSeconds = 253402300800; // 10000-01-01T00:00:00Z: five-digit year
    AttemptRecord farPast = completedAttempt();
    farPast.startSeconds = -62167219201; // one second before the year 0

    AttemptRecord interrupted = completedAttempt();
    interrupted.completed = false;
    interrupted.interrupted = true;
    interrupted.imageBytes = 0;

    const Case cases[] = {
        {"ended by the system mid-attempt", interrupted,
         "start=2024-05-01T09:30:00Z controller=hid:0 firmware_before=103 package=105 image=105 "
         "result=interrupted error=0 duration_ms=73512 record_bytes=4127 image_bytes=0"},
        {"completed", completedAttempt(),
         "start=2024-05-01T09:30:00Z controller=hid:0 firmware_before=103 package=105 image=105 "
         "result=complete error=0 duration_ms=73512 record_bytes=4127 image_bytes=50016"},
        {"failed at the start check", failedEarly,
         "start=2024-05-01T09:30:00Z controller=hid:0 firmware_before=103 package=105 image=105 "
         "result=failed error=9 duration_ms=25480 record_bytes=0 image_bytes=0"},
        {"nothing known", unknowns,
         "start=1970-01-01T00:00:00Z controller=none firmware_before=- package=- image=- "
         "result=failed error=0 duration_ms=- record_bytes=0 image_bytes=0"},
        {"leap day, large numbers", leapDay,
         "start=2024-02-29T23:59:59Z controller=hid:127 firmware_before=0 package=105 image=105 "
         "result=complete error=10 duration_ms=73512 record_bytes=4294967296 image_bytes=50016"},
        {"year 10000", farFuture,
         "start=- controller=hid:0 firmware_before=103 package=105 image=105 "
         "result=complete error=0 duration_ms=73512 record_bytes=4127 image_bytes=50016"},
        {"before the year 0", farPast,
         "start=- controller=hid:0 firmware_before=103 package=105 image=105 "
         "result=complete error=0 duration_ms=73512 record_bytes=4127 image_bytes=50016"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::formatAttemptLine(c.record), c.line) << c.what;
}

// A network problem adds its cause, the way out and what it is about at the
// end of the line; an interface name that is not a kernel name's characters
// never reaches the line.
TEST(AttemptRecordLine, NetworkCauseAndWayOut)
{
    using Cause = AttemptRecord::NetworkCause;
    struct Case
    {
        Cause cause;
        const char* interfaceName;
        int port;
        const char* tail;
    };
    const char* const head =
        "start=2024-05-01T09:30:00Z controller=hid:0 firmware_before=103 package=105 image=105 "
        "result=failed error=9 duration_ms=73512 record_bytes=4127 image_bytes=50016";
    const Case cases[] = {
        {Cause::none, "tavmol0", 10002, ""},
        {Cause::interfaceWithoutAddress, "tavmol0", 10002,
         " network=interface-without-ipv4 way_out=connection-up interface=tavmol0"},
        {Cause::interfaceWithoutAddress, "enx001122334455", 10002,
         " network=interface-without-ipv4 way_out=connection-up interface=enx001122334455"},
        {Cause::interfaceWithoutAddress, "", 10002,
         " network=interface-without-ipv4 way_out=connection-up interface=-"},
        {Cause::interfaceWithoutAddress, "a b=c", 10002,
         " network=interface-without-ipv4 way_out=connection-up interface=-"},
        {Cause::interfaceWithoutAddress, "sixteen-chars-ab", 10002,
         " network=interface-without-ipv4 way_out=connection-up interface=-"},
        {Cause::routeElsewhere, "tavmol0", 10002,
         " network=route-elsewhere way_out=route-via-interface interface=tavmol0"},
        {Cause::reportsBlocked, "tavmol0", 10002,
         " network=reports-blocked way_out=allow-report-port port=10002"},
        {Cause::reportsBlocked, "", 0, " network=reports-blocked way_out=allow-report-port"},
    };
    for (const auto& c : cases)
    {
        AttemptRecord r = completedAttempt();
        r.completed = false;
        r.errorCode = 9;
        r.networkCause = c.cause;
        r.interfaceName = c.interfaceName;
        r.reportPort = c.port;
        EXPECT_EQ(tav::formatAttemptLine(r), std::string(head) + c.tail) << c.interfaceName;
    }
}

TEST(AttemptRecordLine, FirstAndLastSecondsOfTheFourDigitYears)
{
    AttemptRecord r = completedAttempt();
    r.startSeconds = -62167219200;
    EXPECT_EQ(tav::formatAttemptLine(r).substr(0, 26), "start=0000-01-01T00:00:00Z");
    r.startSeconds = 253402300799;
    EXPECT_EQ(tav::formatAttemptLine(r).substr(0, 26), "start=9999-12-31T23:59:59Z");
    // Before 1970 the same on every system, whatever its C library's gmtime does.
    r.startSeconds = -1;
    EXPECT_EQ(tav::formatAttemptLine(r).substr(0, 26), "start=1969-12-31T23:59:59Z");
    r.startSeconds = -2203891200; // 1900 had no 29 February
    EXPECT_EQ(tav::formatAttemptLine(r).substr(0, 26), "start=1900-03-01T00:00:00Z");
}

// Whatever the values, a line is one record of plain key=value fields: no
// newline, tab or quoting a reader would have to know about.
TEST(AttemptRecordLine, ExtremesStayOneWellFormedLine)
{
    const std::regex field("[a-z_]+=[-0-9A-Za-z:]+");
    AttemptRecord lows;
    lows.startSeconds = INT64_MIN;
    lows.hidNumber = INT32_MIN;
    lows.firmwareBefore = INT32_MIN;
    lows.packageVersion = INT32_MIN;
    lows.imageVersion = INT32_MIN;
    lows.errorCode = INT32_MIN;
    lows.durationMs = INT64_MIN;
    AttemptRecord highs;
    highs.startSeconds = INT64_MAX;
    highs.hidNumber = INT32_MAX;
    highs.firmwareBefore = INT32_MAX;
    highs.packageVersion = INT32_MAX;
    highs.imageVersion = INT32_MAX;
    highs.errorCode = INT32_MAX;
    highs.durationMs = INT64_MAX;
    highs.recordBytes = UINT64_MAX;
    highs.imageBytes = UINT64_MAX;
    for (const auto& r : {lows, highs})
    {
        const std::string line = tav::formatAttemptLine(r);
        std::size_t fields = 0;
        std::size_t from = 0;
        for (;;)
        {
            const auto space = line.find(' ', from);
            const auto one = line.substr(from, space - from);
            EXPECT_TRUE(std::regex_match(one, field)) << one;
            ++fields;
            if (space == std::string::npos)
                break;
            from = space + 1;
        }
        EXPECT_EQ(fields, 10u) << line;
    }
}

TEST(AttemptRecord, InUseLineHasTheLogsFormAndItsTime)
{
    const struct
    {
        std::int64_t seconds;
        const char* line;
    } cases[] = {
        {1714555800, "time=2024-05-01T09:30:00Z result=in-use"},
        {0, "time=1970-01-01T00:00:00Z result=in-use"},
        {INT64_MAX, "time=- result=in-use"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::formatInUseLine(c.seconds), c.line) << c.seconds;
}

} // namespace
