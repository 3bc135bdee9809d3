// The first input byte picks the check (even: package, odd: image); the rest is
// the file. Besides memory safety under the sanitizers, the results must keep
// the relations that the program relies on.

#include "updater/UpdateFiles.h"

#include <cstddef>
#include <cstdint>

namespace
{

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void fuzzPackage(const std::uint8_t* data, std::size_t size)
{
    tav::PackageRecords records;
    int version = 0;
    const int result = tav::checkHidPackage(data, size, tav::kModelName, version, records.fields());
    require(result >= 0);
    if (size < tav::kPackageHeaderSize)
        require(version == -1);
    if (result > 0)
    {
        require(static_cast<std::size_t>(result) == size - tav::kPackageOverhead);
        std::uint64_t sum = 0;
        for (int k = 0; k < tav::kRecordCount; ++k)
            sum += records.size[k];
        require(sum <= static_cast<std::uint64_t>(result));
    }
}

void fuzzImage(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t table[tav::kCrc32TableSize];
    int ready = 0;
    int version = 0;
    const int result = tav::checkLcdImage(data, size, version, table, ready);
    require(result == 0 || static_cast<std::size_t>(result) == size);
    if (size < tav::kImageTrailerSize)
        require(version == -1 && result == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzzImage(data + 1, size - 1);
    else
        fuzzPackage(data + 1, size - 1);
    return 0;
}
