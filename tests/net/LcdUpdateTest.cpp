// The pure rules of the display unit's transfer: which local address counts
// as being on the device's network, and how the upper bar runs on time while
// no report moves it.

#include "net/LcdUpdate.h"

#include <gtest/gtest.h>

namespace
{

TEST(LcdInterfaceMatch, FirstRowWhoseLeadingOctetsEqualTheReferenceAsText)
{
    const std::vector<std::string> rows{"127.0.0.1", "10.0.2.15", "192.168.77.20", "192.168.77.30",
                                        "169.254.3.4"};
    struct Case
    {
        const char* reference;
        int octets;
        int row;
    };
    const Case cases[] = {
        {"192.168.77.1", 3, 2},   // the first of two on the device network
        {"169.254.0.0", 2, 4},    // link-local: only two octets count
        {"192.168.7.1", 3, -1},   // "7" is not "77"
        {"192.168.077.1", 3, -1}, // compared as text, not as numbers
        {"10.0.3.1", 3, -1},      {"10.0.3.1", 2, 1}, {"192.168.77.1", 0, -1}, // nothing to compare
        {"192.168", 3, -1}, // a reference with too few parts
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::net::matchLocalInterface(rows, c.reference, c.octets), c.row)
            << c.reference << " / " << c.octets;
    EXPECT_EQ(tav::net::matchLocalInterface({}, "192.168.77.1", 3), -1);
}

TEST(LcdTimedProgress, RunsOnlyFromTheUntouchedHalfAndStopsAtFull)
{
    const std::time_t start = 1000;
    struct Case
    {
        double base;
        std::time_t now;
        double value;
    };
    const Case cases[] = {
        {0.5, 1000, 0.5},                                       // no whole second yet
        {0.5, 1001, 0.52},  {0.5, 1010, 0.7}, {0.5, 1025, 1.0}, // full after 25 s
        {0.5, 1100, 1.0},                                       // and no further
        {0.5, 999, 0.5},                                        // a clock that went back
        {0.65, 1010, 0.65}, // a report moved the base: time no longer counts
        {0.0, 1010, 0.0},   {1.2, 1010, 1.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(tav::net::timedProgress(c.base, start, c.now), c.value)
            << c.base << " at +" << (c.now - start) << " s";
}

} // namespace
