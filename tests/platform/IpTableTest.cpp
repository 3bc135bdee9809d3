// The system's IPv4 address table, on whatever machine runs the test: all a
// test can know of it is that loopback is up (127.0.0.1, RFC 1122 3.2.1.3)
// and that every row is an address in dotted decimal.

#include "platform/IpTable.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

namespace sockets = tav::platform::sockets;

TEST(IpTable, ListsLoopbackAndOnlyDottedDecimalRows)
{
    std::vector<std::string> rows{"left over from the caller"};
    ASSERT_TRUE(tav::platform::readIpv4Addresses(rows));
    for (const std::string& row : rows)
    {
        SCOPED_TRACE(row);
        std::uint32_t address = 0;
        ASSERT_TRUE(sockets::parseAddress(row.c_str(), address));
        EXPECT_EQ(sockets::formatAddress(address), row) << "no leading zeros, nothing around it";
        EXPECT_NE(row, "0.0.0.0");
    }
    EXPECT_NE(std::find(rows.begin(), rows.end(), "127.0.0.1"), rows.end())
        << "loopback is missing: " << ::testing::PrintToString(rows);
}

} // namespace
