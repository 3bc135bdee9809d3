#pragma once

// Linux helpers shared by the implementations of the registry, file-version
// and audio-device stand-ins. Not a stand-in itself: nothing outside
// platform/*Linux.cpp includes it.

#include "platform/linux/UniqueFd.h"

#include <cstddef>
#include <string>

namespace tav::platform::winsys
{

enum class ReadStatus
{
    ok,
    missing,    // no such file (or a component of its path is missing)
    notRegular, // a directory, FIFO, device, or a symbolic link when links are refused
    tooLarge,   // more than the caller's limit
    failed,     // any other error of open, fstat or read
};

// Reads the whole of a regular file of at most `maxBytes` bytes into `out`.
// `name` is resolved against `dirFd` as openat() does (AT_FDCWD for a plain
// path). With `followLinks` false a symbolic link in the last component is
// refused. Never blocks on a FIFO planted at the path (it is opened
// non-blocking and refused after fstat). `out` is empty unless ok.
ReadStatus readRegularFile(int dirFd, const char* name, bool followLinks, std::size_t maxBytes,
                           std::string& out);

} // namespace tav::platform::winsys
