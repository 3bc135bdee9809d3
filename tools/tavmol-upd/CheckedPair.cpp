#include "tools/tavmol-upd/CheckedPair.h"

#include "platform/UserFile.h"

#include <climits>
#include <utility>

namespace fs = std::filesystem;

namespace tav::upd
{

namespace
{
// The loaders report sizes as int; a larger file cannot be described.
constexpr std::size_t kLargestFile = INT_MAX;

// As the program's loaders tell them apart: a file that is not there or
// cannot be opened, and one that is there but cannot be read whole.
enum class ReadResult
{
    cannotOpen,
    cannotRead,
    ok
};

// The same reader and rule as the program's, so that check and flash take
// exactly the files the window would.
ReadResult readFile(const fs::path& dir, const char* name, std::vector<std::uint8_t>& out,
                    std::string& whyNot)
{
    namespace userfile = tav::platform::userfile;
    std::string reason;
    const auto status = userfile::readWhole(dir.u8string(), name, kLargestFile, out, &reason);
    // A missing file is the plain case the values already show.
    if (status != userfile::ReadStatus::ok && status != userfile::ReadStatus::missing)
        whyNot = std::move(reason);
    switch (status)
    {
    case userfile::ReadStatus::ok:
        return ReadResult::ok;
    case userfile::ReadStatus::missing:
    case userfile::ReadStatus::notRegular:
    case userfile::ReadStatus::refused:
    case userfile::ReadStatus::cannotOpen:
        return ReadResult::cannotOpen;
    case userfile::ReadStatus::tooLarge:
    case userfile::ReadStatus::cannotRead:
        break;
    }
    return ReadResult::cannotRead;
}
} // namespace

CheckedPair readCheckedPair(const fs::path& dir)
{
    CheckedPair pair;
    switch (readFile(dir, tav::kPackageFileName, pair.package, pair.packageNotRead))
    {
    case ReadResult::cannotOpen:
        break;
    case ReadResult::cannotRead:
        pair.packageResult = 0;
        break;
    case ReadResult::ok:
        pair.packageResult =
            tav::checkHidPackage(pair.package.data(), pair.package.size(), tav::kModelName,
                                 pair.packageVersion, pair.records.fields());
        break;
    }
    std::uint32_t crcTable[tav::kCrc32TableSize];
    int crcTableReady = 0;
    if (readFile(dir, tav::kImageFileName, pair.image, pair.imageNotRead) == ReadResult::ok)
        pair.imageResult = tav::checkLcdImage(pair.image.data(), pair.image.size(),
                                              pair.imageVersion, crcTable, crcTableReady);
    return pair;
}

std::vector<std::string> CheckedPair::notReadLines(const fs::path& dir) const
{
    std::vector<std::string> lines;
    const std::pair<const char*, const std::string*> files[] = {
        {tav::kPackageFileName, &packageNotRead}, {tav::kImageFileName, &imageNotRead}};
    for (const auto& [name, why] : files)
        if (!why->empty())
            lines.push_back(std::string(name) + " in " + dir.u8string() + ": " + *why);
    return lines;
}

bool CheckedPair::valid() const
{
    return tav::validatePair(packageVersion, packageResult, imageVersion, imageResult);
}

tav::update::CheckedFiles CheckedPair::attemptFiles() const
{
    tav::update::CheckedFiles files;
    if (!valid())
        return files;
    files.usable = true;
    files.packageVersion = packageVersion;
    files.imageVersion = imageVersion;
    files.payloadSize = packageResult;
    files.records = {records.id, records.update, records.size, records.crc};
    files.package = package.data();
    files.packageSize = package.size();
    files.image = image.data();
    files.imageSize = image.size();
    return files;
}

} // namespace tav::upd
