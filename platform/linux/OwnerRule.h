#pragma once

// Who could have chosen what a file system object holds: the one rule behind
// what the state log writes through (StateLog.cpp) and what the program takes
// from the user (UserFile.cpp). An object is the user's when its owner is one
// of those allowed and nobody else may write it; a folder is the user's when
// nobody else may add, rename or remove its entries. Pure: it judges stat
// results the caller took from descriptors it holds. Linux only; nothing
// outside platform/linux/ includes it.

#include <sys/stat.h>
#include <sys/types.h>

namespace tav::platform::ownerrule
{

// Besides the user, root may own what the user is given: a file the
// administrator installed is no other user's choice.
enum class Owners
{
    userOnly,
    userOrRoot,
};

enum class Verdict
{
    ok,
    otherOwner,
    othersMayWrite,
};

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

inline bool ownedAsAllowed(const struct stat& st, uid_t user, Owners owners)
{
    return st.st_uid == user || (owners == Owners::userOrRoot && st.st_uid == 0);
}

// The object itself: its owner and who else may write it.
inline Verdict objectVerdict(const struct stat& st, uid_t user, Owners owners)
{
    if (!ownedAsAllowed(st, user, owners))
        return Verdict::otherOwner;
    if ((st.st_mode & kOthersWrite) != 0)
        return Verdict::othersMayWrite;
    return Verdict::ok;
}

// A folder, for the entry owned by `entryOwner` in it. In a sticky folder
// only an entry's owner, the folder's owner and root may rename or remove the
// entry (inode(7), S_ISVTX), so an entry of the user's own stays the user's
// there even when others may write the folder; any other entry could have
// been put there by anyone. `entryOwner` nullptr: for whatever entry may come.
inline Verdict folderVerdict(const struct stat& folder, uid_t user, Owners owners,
                             const uid_t* entryOwner)
{
    if (!ownedAsAllowed(folder, user, owners))
        return Verdict::otherOwner;
    if ((folder.st_mode & kOthersWrite) == 0)
        return Verdict::ok;
    const bool keptForUser =
        (folder.st_mode & S_ISVTX) != 0 && entryOwner != nullptr && *entryOwner == user;
    return keptForUser ? Verdict::ok : Verdict::othersMayWrite;
}

} // namespace tav::platform::ownerrule
