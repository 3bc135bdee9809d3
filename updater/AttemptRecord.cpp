#include "updater/AttemptRecord.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace tav
{
namespace
{

constexpr char kUnknown[] = "-";
// gmtime_r takes any time_t, but a year beyond four digits would not be
// ISO-8601's basic form any more.
constexpr std::int64_t kFirstSecond = -62167219200; // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

std::string utcTime(std::int64_t seconds)
{
    if (seconds < kFirstSecond || seconds > kLastSecond)
        return kUnknown;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr)
        return kUnknown;
    char text[64]; // room for any int the compiler cannot rule out
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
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
    line += r.completed ? " result=complete" : " result=failed";
    line += " error=" + std::to_string(r.errorCode);
    line +=
        " duration_ms=" + (r.durationMs < 0 ? std::string(kUnknown) : std::to_string(r.durationMs));
    line += " record_bytes=" + std::to_string(r.recordBytes);
    line += " image_bytes=" + std::to_string(r.imageBytes);
    return line;
}

} // namespace tav
