// The locale service on Windows, against the system's own answers.

#include "platform/Locale.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

std::string lcidText(LCID lcid)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(lcid));
    return text;
}

bool listed(const std::vector<std::string>& ids, LCID lcid)
{
    return std::find(ids.begin(), ids.end(), lcidText(lcid)) != ids.end();
}

TEST(LocaleWindows, InstalledLocalesAreTheSystemsOwn)
{
    const std::vector<std::string> ids = tav::platform::installedLocaleIds();
    ASSERT_FALSE(ids.empty());
    for (const std::string& id : ids)
    {
        ASSERT_EQ(id.size(), 8u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id << " is listed once";
        const LCID lcid = static_cast<LCID>(std::strtoul(id.c_str(), nullptr, 16));
        EXPECT_TRUE(IsValidLocale(lcid, LCID_INSTALLED)) << id;
    }

    // A valid language every Windows has, and identifiers no locale has.
    EXPECT_TRUE(IsValidLocale(MAKELCID(0x0409, SORT_DEFAULT), LCID_INSTALLED));
    EXPECT_TRUE(listed(ids, MAKELCID(0x0409, SORT_DEFAULT)));
    for (const LANGID invalid : {LANGID{0x0000}, LANGID{0x00FF}, LANGID{0x7C09}})
    {
        EXPECT_FALSE(IsValidLocale(MAKELCID(invalid, SORT_DEFAULT), LCID_INSTALLED)) << invalid;
        EXPECT_FALSE(listed(ids, MAKELCID(invalid, SORT_DEFAULT))) << invalid;
    }
}

TEST(LocaleWindows, UserLanguageIsTheSystems)
{
    const std::uint16_t id = tav::platform::userDefaultLangId();
    EXPECT_NE(id, 0);
    EXPECT_EQ(id, GetUserDefaultLangID());
    EXPECT_TRUE(IsValidLocale(MAKELCID(id, SORT_DEFAULT), LCID_SUPPORTED)) << std::hex << id;
}

} // namespace
