#include "tools/tavmol-emu/OutputFiles.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tav::emu
{

namespace
{

constexpr int kReplaceAttempts = 20;
constexpr int kReplaceRetryMilliseconds = 25;

// std::filesystem reports through an error_code; callers word errno.
bool succeeded(const std::error_code& error)
{
    if (error && error.category() == std::generic_category())
        errno = error.value();
    return !error;
}

} // namespace

bool makeDirs(const std::string& path)
{
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return succeeded(error);
}

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size)
{
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok)
    {
        std::remove(temp.c_str());
        return false;
    }
    if (replaceFile(temp, path))
        return true;
    const int error = errno;
    std::remove(temp.c_str());
    errno = error;
    return false;
}

bool replaceFile(const std::string& from, const std::string& to)
{
    // Windows refuses to replace a file that a reader holds open (unless it
    // allowed deletion, which the C library's readers do not): a test or a
    // script reading the summary at that moment. Readers are quick, so a few
    // tries outlast them; POSIX replaces at once, or fails for good.
    std::error_code error;
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kReplaceRetryMilliseconds));
        std::filesystem::rename(from, to, error);
        if (!error)
            return true;
    }
    return succeeded(error);
}

} // namespace tav::emu
