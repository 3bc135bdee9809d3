#include "updater/AccessNotice.h"

#include "platform/StateLog.h"
#include "updater/AttemptRecord.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace tav::update
{

namespace
{

// The same log as the attempts' (HidUpdate.cpp).
constexpr char kAttemptLogApplication[] = "tav-mol-update";
constexpr char kAttemptLogFile[] = "attempts.log";

} // namespace

void tellDeniedNodes(const char* programName,
                     const std::vector<tav::platform::hid::DeniedNode>& denied)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    try
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::set<std::string> now;
        for (const auto& node : denied)
        {
            now.insert(node.node);
            if (told.count(node.node) != 0)
                continue;
            const std::string line =
                std::string(programName) + ": " + tav::platform::hid::deniedNodeAdvice(node);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            tav::platform::statelog::appendLine(
                kAttemptLogApplication, kAttemptLogFile,
                tav::formatNoAccessLine(static_cast<std::int64_t>(std::time(nullptr)), node.node));
        }
        told = std::move(now);
    }
    catch (const std::bad_alloc&)
    {
        // A line that cannot be made is not worth ending the program for.
    }
}

std::string controllerInUseAdvice()
{
    return "your TAV-MOL is in use by another updater (another user's, or one of yours in"
           " another session), so this window sends it nothing. Let that update end, or close"
           " that updater: this window then offers the update by itself.";
}

void tellControllerInUse(const char* programName, bool inUse)
{
    static std::mutex mutex;
    static bool told = false;
    try
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!inUse || told)
        {
            told = inUse;
            return;
        }
        const std::string line = std::string(programName) + ": " + controllerInUseAdvice();
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        tav::platform::statelog::appendLine(
            kAttemptLogApplication, kAttemptLogFile,
            tav::formatInUseLine(static_cast<std::int64_t>(std::time(nullptr))));
        told = true;
    }
    catch (const std::bad_alloc&)
    {
        // A line that cannot be made is not worth ending the program for.
    }
}

} // namespace tav::update
