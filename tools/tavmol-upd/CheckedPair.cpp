#include "tools/tavmol-upd/CheckedPair.h"

#include <climits>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tav::upd
{

namespace
{
// The loaders report sizes as int; a larger file cannot be described.
constexpr std::uintmax_t kLargestFile = INT_MAX;

// As the program's loaders tell them apart: a file that is not there or
// cannot be opened, and one that is there but cannot be read whole.
enum class ReadResult
{
    cannotOpen,
    cannotRead,
    ok
};

ReadResult readFile(const fs::path& path, std::vector<std::uint8_t>& out)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return ReadResult::cannotOpen;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ReadResult::cannotOpen;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kLargestFile)
        return ReadResult::cannotRead;
    out.resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (in.gcount() != static_cast<std::streamsize>(out.size()))
        return ReadResult::cannotRead;
    return ReadResult::ok;
}
} // namespace

CheckedPair readCheckedPair(const fs::path& dir)
{
    CheckedPair pair;
    switch (readFile(dir / tav::kPackageFileName, pair.package))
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
    if (readFile(dir / tav::kImageFileName, pair.image) == ReadResult::ok)
        pair.imageResult = tav::checkLcdImage(pair.image.data(), pair.image.size(),
                                              pair.imageVersion, crcTable, crcTableReady);
    return pair;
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
