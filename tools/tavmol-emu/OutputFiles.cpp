#include "tools/tavmol-emu/OutputFiles.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tav::emu
{

namespace
{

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
    return replaceFile(temp, path);
}

bool replaceFile(const std::string& from, const std::string& to)
{
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return succeeded(error);
}

} // namespace tav::emu
