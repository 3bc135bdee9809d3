#include "updater/AttemptRecord.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace tav
{
namespace
{

constexpr char kUnknown[] = "-";
// A year beyond four digits would not be ISO-8601's basic form any more.
constexpr std::int64_t kFirstSecond = -62167219200; // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate
{
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar, in
// integer arithmetic: the C library's gmtime differs between systems before
// 1970 (Windows' refuses negative times), and the log line must not.
CivilDate civilFromDays(std::int64_t days)
{
    days += 719468; // from 0000-03-01, so that the leap day ends a year
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153; // 0 = March
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
    return {year, month, day};
}

std::string utcTime(std::int64_t seconds)
{
    if (seconds < kFirstSecond || seconds > kLastSecond)
        return kUnknown;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t secondOfDay = seconds % kSecondsPerDay;
    if (secondOfDay < 0)
    {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    char text[64]; // room for any value the compiler cannot rule out
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02dZ", date.year,
                  date.month, date.day, static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return text;
}

// An interface name as a word of the line: only what kernel names are made
// of, so that a line never needs quoting.
std::string plainName(const std::string& name)
{
    if (name.empty() || name.size() > 15)
        return kUnknown;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return kUnknown;
    return name;
}

std::string orUnknown(int value)
{
    return value < 0 ? kUnknown : std::to_string(value);
}

} // namespace

std::string formatAttemptLine(const AttemptRecord& r)
{
    std::string line = "start=" + utcTime(r.startSeconds);
    line += " controller=";
    line += r.hidNumber < 0 ? "none" : "hid:" + std::to_string(r.hidNumber);
    line += " firmware_before=" + orUnknown(r.firmwareBefore);
    line += " package=" + orUnknown(r.packageVersion);
    line += " image=" + orUnknown(r.imageVersion);
    line += r.interrupted ? " result=interrupted"
            : r.completed ? " result=complete"
                          : " result=failed";
    line += " error=" + std::to_string(r.errorCode);
    line +=
        " duration_ms=" + (r.durationMs < 0 ? std::string(kUnknown) : std::to_string(r.durationMs));
    line += " record_bytes=" + std::to_string(r.recordBytes);
    line += " image_bytes=" + std::to_string(r.imageBytes);
    switch (r.networkCause)
    {
    case AttemptRecord::NetworkCause::none:
        return line;
    case AttemptRecord::NetworkCause::interfaceWithoutAddress:
        line += " network=interface-without-ipv4 way_out=connection-up";
        break;
    case AttemptRecord::NetworkCause::routeElsewhere:
        line += " network=route-elsewhere way_out=route-via-interface";
        break;
    case AttemptRecord::NetworkCause::reportsBlocked:
        line += " network=reports-blocked way_out=allow-report-port";
        if (r.reportPort > 0)
            line += " port=" + std::to_string(r.reportPort);
        return line;
    }
    line += " interface=" + plainName(r.interfaceName);
    return line;
}

std::string formatNoAccessLine(std::int64_t seconds, const std::string& node)
{
    const bool plain =
        !node.empty() && std::all_of(node.begin(), node.end(),
                                     [](char c)
                                     {
                                         return std::isalnum(static_cast<unsigned char>(c)) ||
                                                c == '/' || c == '.' || c == '_' || c == '-';
                                     });
    std::string line = "time=" + utcTime(seconds) + " result=no-access node=";
    line += plain ? node : kUnknown;
    return line;
}

std::string formatInUseLine(std::int64_t seconds)
{
    return "time=" + utcTime(seconds) + " result=in-use";
}

} // namespace tav
