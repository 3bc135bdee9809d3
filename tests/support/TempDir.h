#pragma once

// A fresh directory of one test's own under $TMPDIR (or /tmp), removed with
// everything in it when the object goes. Fresh means made by mkdtemp(3): a
// new name, mode 0700, so tests running side by side (other test programs,
// other checkouts on the same machine) never share one. On Windows: under
// the user's temporary folder (GetTempPath), a new name that
// CreateDirectory refused to reuse.

#include <cstdlib>
#include <string>
#include <vector>
#ifdef _WIN32
#include <filesystem>
#include <random>
#include <system_error>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tav::testing
{

class TempDir final
{
public:
    // `what` starts the directory's name, so that a leftover says whose it is.
    explicit TempDir(const std::string& what = "tav-test")
    {
#ifdef _WIN32
        char base[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof base, base);
        if (n == 0 || n > MAX_PATH)
            return;
        std::random_device seed;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt)
        {
            const std::string candidate =
                std::string(base, n) + what + "-" + std::to_string(seed() % 1000000000u);
            if (CreateDirectoryA(candidate.c_str(), nullptr))
                path_ = candidate;
            else if (GetLastError() != ERROR_ALREADY_EXISTS)
                return;
        }
#else
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + what + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()))
            path_ = buffer.data();
#endif
    }
    ~TempDir()
    {
        removeTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const
    {
        return path_;
    }

    // Makes the directory `path`, for its owner alone where the system has
    // modes; false when it cannot be made (it exists, say).
    static bool makeDirectory(const std::string& path)
    {
#ifdef _WIN32
        return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
        return ::mkdir(path.c_str(), 0700) == 0;
#endif
    }

    // The path of `name` in the directory; nothing is created.
    std::string file(const std::string& name) const
    {
        return path_ + "/" + name;
    }

    // Removes `path` and everything below it without following symbolic
    // links. Tests take rights away from directories to make the code under
    // test fail; the owner gets them back first, so that a normal user can
    // remove what root could.
    static void removeTree(const std::string& path)
    {
        if (path.empty())
            return;
#ifdef _WIN32
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
#else
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return;
        if (!S_ISDIR(st.st_mode))
        {
            ::unlink(path.c_str());
            return;
        }
        ::chmod(path.c_str(), st.st_mode | S_IRWXU);
        if (DIR* d = ::opendir(path.c_str()))
        {
            std::vector<std::string> children;
            while (const dirent* e = ::readdir(d))
            {
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    children.push_back(path + "/" + name);
            }
            ::closedir(d);
            for (const std::string& child : children)
                removeTree(child);
        }
        ::rmdir(path.c_str());
#endif
    }

private:
    std::string path_;
};

} // namespace tav::testing
