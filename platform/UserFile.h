#pragma once

// Reading a file the user hands the program by laying it in a folder: the
// update files beside the program, or in the folder the launcher was started
// in. Whoever can write that folder chooses what the program reads, so what is
// read must be the user's: on Linux
//   - the file is a regular file (a link to one is followed); a directory, a
//     FIFO, a socket, a device node, a link to any of them, a dangling link or
//     a loop of links is refused without being waited on (a FIFO is never
//     opened for blocking, a device node never opened at all),
//   - the file is owned by the user or by root and may be written by neither
//     its group nor others,
//   - its folder (and, for a link, the folder the link leads to) is owned by
//     the user or by root and may be written by neither its group nor others;
//     a sticky folder others may write (such as /tmp) is accepted only for an
//     entry the user owns, since there nobody else may rename or remove it.
// "The user" is the effective user of the process. On Windows the file must
// be a disk file that is not a directory; the folder's ACL is what keeps
// others out there, so no owner is compared (platform/windows/UserFile.cpp).
//
// Blocking: a handful of file-system calls (open, stat, read) on the given
// folder and file; nothing waits on another process or takes a lock. No
// descriptor or handle outlives the call. Never throws; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav::platform::userfile
{

enum class ReadStatus
{
    ok,
    missing,    // no entry by that name, or a link that leads nowhere
    notRegular, // a directory, FIFO, socket, device, or a loop of links
    refused,    // the file or a folder could be another user's choice
    cannotOpen, // the folder or the file could not be opened (permissions, I/O)
    tooLarge,   // longer than the caller's bound
    cannotRead, // opened, but not read whole (I/O error, no memory, it shrank)
};

// Reads `fileName` (a plain name, no separator) in `folder` whole into `out`,
// when the rules above allow it and it holds at most `largestBytes` bytes.
// `out` is emptied first and holds the bytes only on ReadStatus::ok. `reason`,
// when given, receives a sentence for the user on every other result, naming
// what was refused and why (the folder by the path given, the file by what it
// is), without the file's name.
ReadStatus readWhole(const std::string& folder, const char* fileName, std::size_t largestBytes,
                     std::vector<std::uint8_t>& out, std::string* reason = nullptr) noexcept;

} // namespace tav::platform::userfile
