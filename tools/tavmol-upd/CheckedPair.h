#pragma once

// A pair of update files read from a folder and checked with the program's
// own checks, kept as the bytes that were checked: an update sends these
// bytes and never reads the files again.

#include "updater/UpdateAttempt.h"
#include "updater/UpdateFiles.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tav::upd
{

struct CheckedPair
{
    // The loaders' results, as the program's start-up check has them: -1 for
    // a package that cannot be read, 0 for an image that cannot.
    int packageVersion = -1;
    int packageResult = -1;
    int imageVersion = -1;
    int imageResult = 0;
    tav::PackageRecords records;
    std::vector<std::uint8_t> package;
    std::vector<std::uint8_t> image;
    // Why a file that is there was not read (not a regular file, not the
    // user's: platform/UserFile.h, or it could not be read); empty when it was
    // read or is simply missing.
    std::string packageNotRead;
    std::string imageNotRead;
    // One line per file in packageNotRead/imageNotRead: "NAME in DIR: why".
    std::vector<std::string> notReadLines(const std::filesystem::path& dir) const;

    // Both files passed as a pair.
    bool valid() const;
    // What an attempt sends: views into this object, which must stay
    // unchanged while the attempt runs.
    tav::update::CheckedFiles attemptFiles() const;
};

// Reads both files from `dir` whole and checks them; a file that is missing,
// cannot be read whole, or is refused by the program's rule for files the
// user hands it fails its check, as in the program.
CheckedPair readCheckedPair(const std::filesystem::path& dir);

} // namespace tav::upd
