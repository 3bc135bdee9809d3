// tavmol-upd: makes update-file pairs for tests and demos, checks a pair
// with exactly the checks the program applies at start-up, and updates a
// controller with a pair from the command line (Flash.h).

#include "product/NetSettings.h"
#include "tools/tavmol-upd/CheckedPair.h"
#include "tools/tavmol-upd/ControllerCheck.h"
#include "tools/tavmol-upd/Flash.h"
#include "tools/tavmol-upd/Tool.h"
#include "updater/UpdateFileWriter.h"
#include "updater/UpdateFiles.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>
#endif
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using tav::upd::kExitInvalid;
using tav::upd::kExitOk;
using tav::upd::kExitUsage;
using tav::upd::UsageError;

std::string usage()
{
    return std::string(R"(usage: tavmol-upd make DIR [options]
       tavmol-upd check DIR
       tavmol-upd flash DIR [--device-address A] [--report-port P]
       tavmol-upd check-controller [--device-address A]

make  writes a matching TAV-MOL_UP.upd / TAVMOL.UPD pair into DIR (created if
      missing). Without options the pair is valid, with package version 105,
      image version text "1.05" and eleven records of small varied sizes.
  --package-version DDD   the three package version characters (default 105)
  --image-version TEXT    image version text, at most 5 characters (default 1.05)
  --sizes N0,...,N10      data sizes of all eleven records
  --record-size K=N       data size of record K (K is 0..10)
  --record-id K=HHHH      identifier characters of record K, written as given,
                          zero-padded on the left to 4
  --skip K                clear the update flag of record K
  --image-size N          total image length, trailer included (N >= 16,
                          default 16384)
  --extra N               bytes after the eleventh record (default 0)
  --seed S                seed of the pseudo-random content (default 1)
  --fill BYTE             fill all content with BYTE instead (0..255 or 0xHH)
  --damage WHAT           break the pair on purpose; repeatable. WHAT is one of
                          record-crc=K, model=K, magic, package-version,
                          image-version, image-crc
  --truncate-package N    keep only the first N bytes of the package
  --truncate-image N      keep only the first N bytes of the image

check reads the pair in DIR with the program's own checks and prints "valid"
      or "invalid", then the values as read, also when invalid:
      package_version, payload_size (-1: package missing), image_version,
      image_size (0: image missing or invalid), and per record K
      record.K.id, record.K.update, record.K.size, record.K.crc.

flash updates the first TAV-MOL controller found with the pair in DIR, the
      way the program does. A pair that fails its checks is refused before
      anything is sent. Shows a progress bar for the controller and one for
      its display unit (a plain line per tenth when the output is not a
      terminal), then the result as the program's final screen words it; the
      attempt goes to the program's attempt log. Ctrl-C during the update
      only warns; a second Ctrl-C gives the update up.
  --device-address A      the controller's network address (default )") +
           tav::net::kDeviceAddress + R"(;
                          127.0.0.1 for an emulated controller on loopback)
  --report-port P         this PC's port for the display unit's reports
                          (default )" +
           tav::net::kPollPort + R"(; an emulated controller on the same
                          loopback needs another one)

check-controller looks at a plugged controller without sending it anything
      and prints one line per item: ok, problem or skip, the item, what was
      found and, for a problem, the way out. Items: hid-node (and whether
      this user can open it for reading and writing), firmware, interface
      (the controller's own USB network interface), address (its IPv4
      address), networkmanager (the package's profile ")" +
           std::string(tav::net::kProfileName) + R"(" active on it;
      skipped without NetworkManager), route (which interface the kernel
      routes the device address through).

Exit status: 0 valid / written / updated / nothing blocks an update; 1 invalid / not written / files
refused by flash / check-controller found something that blocks an update;
2 usage error; 3 no controller found; 10 + CODE the update
failed with error CODE, the code the program's failed screen shows (10: none
recorded); 130 given up with Ctrl-C (the tool ends on SIGINT).
)";
}

// A plausible small package: sizes varied and not all round, so consumers of
// the files meet records that end mid-block.
constexpr std::array<std::uint32_t, tav::kRecordCount> kDefaultSizes{
    2048, 6144, 1000, 3584, 512, 4096, 768, 2560, 1536, 250, 1280};
constexpr std::uint64_t kDefaultImageSize = 16384;

enum class DamageKind
{
    RecordCrc,
    Model,
    Magic,
    PackageVersion,
    ImageVersion,
    ImageCrc,
};

struct Damage
{
    DamageKind kind;
    int record = 0;
};

struct MakeOptions
{
    fs::path dir;
    std::array<char, tav::kPackageVersionSize> packageVersion{'1', '0', '5'};
    std::array<char, tav::kImageVersionSize> imageVersion{'1', '.', '0', '5', '\0'};
    std::array<std::uint32_t, tav::kRecordCount> sizes = kDefaultSizes;
    std::array<std::array<char, tav::kRecordIdSize>, tav::kRecordCount> ids{};
    std::array<bool, tav::kRecordCount> update{};
    std::uint64_t imageSize = kDefaultImageSize;
    std::uint64_t extra = 0;
    std::uint32_t seed = 1;
    std::optional<std::uint8_t> fill;
    std::vector<Damage> damage;
    std::optional<std::uint64_t> truncatePackage;
    std::optional<std::uint64_t> truncateImage;
};

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
std::uint64_t parseNumber(std::string_view text, std::uint64_t max, std::string_view what)
{
    const std::string_view original = text;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || ec != std::errc() || ptr != end || value > max)
        throw UsageError("bad " + std::string(what) + " '" + std::string(original) + "'");
    return value;
}

int parseRecordIndex(std::string_view text)
{
    return static_cast<int>(parseNumber(text, tav::kRecordCount - 1, "record index"));
}

// Splits "K=VALUE" of the indexed options.
std::pair<int, std::string_view> splitIndexed(std::string_view text, std::string_view option)
{
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        throw UsageError(std::string(option) + " expects K=VALUE, got '" + std::string(text) + "'");
    return {parseRecordIndex(text.substr(0, eq)), text.substr(eq + 1)};
}

Damage parseDamage(std::string_view text)
{
    if (text == "magic")
        return {DamageKind::Magic};
    if (text == "package-version")
        return {DamageKind::PackageVersion};
    if (text == "image-version")
        return {DamageKind::ImageVersion};
    if (text == "image-crc")
        return {DamageKind::ImageCrc};
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    if (eq != std::string_view::npos && (name == "record-crc" || name == "model"))
        return {name == "model" ? DamageKind::Model : DamageKind::RecordCrc,
                parseRecordIndex(text.substr(eq + 1))};
    throw UsageError("unknown damage '" + std::string(text) + "'");
}

MakeOptions parseMake(const std::vector<std::string_view>& args)
{
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw UsageError("make: missing DIR");

    MakeOptions o;
    o.dir = fs::u8path(args[1]);
    for (int i = 0; i < tav::kRecordCount; ++i)
    {
        const auto id = static_cast<unsigned>(0x100 * (i + 1));
        constexpr char hex[] = "0123456789abcdef";
        o.ids[static_cast<std::size_t>(i)] = {hex[(id >> 12) & 0xF], hex[(id >> 8) & 0xF],
                                              hex[(id >> 4) & 0xF], hex[id & 0xF]};
        o.update[static_cast<std::size_t>(i)] = true;
    }

    for (std::size_t i = 2; i < args.size(); ++i)
    {
        const std::string_view option = args[i];
        if (i + 1 >= args.size())
            throw UsageError(option.rfind("--", 0) == 0
                                 ? std::string(option) + " needs a value"
                                 : "unexpected argument '" + std::string(option) + "'");
        const std::string_view value = args[++i];

        if (option == "--package-version")
        {
            if (value.size() != o.packageVersion.size())
                throw UsageError("--package-version needs exactly 3 characters");
            std::copy(value.begin(), value.end(), o.packageVersion.begin());
        }
        else if (option == "--image-version")
        {
            if (value.size() > o.imageVersion.size())
                throw UsageError("--image-version takes at most 5 characters");
            o.imageVersion.fill('\0');
            std::copy(value.begin(), value.end(), o.imageVersion.begin());
        }
        else if (option == "--sizes")
        {
            std::size_t k = 0;
            std::string_view rest = value;
            for (;;)
            {
                const auto comma = rest.find(',');
                if (k == o.sizes.size())
                    throw UsageError("--sizes needs exactly 11 sizes");
                o.sizes[k++] = static_cast<std::uint32_t>(
                    parseNumber(rest.substr(0, comma), UINT32_MAX, "record size"));
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
            if (k != o.sizes.size())
                throw UsageError("--sizes needs exactly 11 sizes");
        }
        else if (option == "--record-size")
        {
            const auto [k, n] = splitIndexed(value, option);
            o.sizes[static_cast<std::size_t>(k)] =
                static_cast<std::uint32_t>(parseNumber(n, UINT32_MAX, "record size"));
        }
        else if (option == "--record-id")
        {
            const auto [k, id] = splitIndexed(value, option);
            if (id.empty() || id.size() > tav::kRecordIdSize)
                throw UsageError("--record-id takes 1 to 4 characters");
            auto& out = o.ids[static_cast<std::size_t>(k)];
            out.fill('0');
            std::copy(id.begin(), id.end(), out.end() - static_cast<std::ptrdiff_t>(id.size()));
        }
        else if (option == "--skip")
            o.update[static_cast<std::size_t>(parseRecordIndex(value))] = false;
        else if (option == "--image-size")
        {
            o.imageSize = parseNumber(value, UINT32_MAX, "image size");
            if (o.imageSize < tav::kImageTrailerSize)
                throw UsageError("--image-size must be at least 16");
        }
        else if (option == "--extra")
            o.extra = parseNumber(value, UINT32_MAX, "extra size");
        else if (option == "--seed")
            o.seed = static_cast<std::uint32_t>(parseNumber(value, UINT32_MAX, "seed"));
        else if (option == "--fill")
            o.fill = static_cast<std::uint8_t>(parseNumber(value, 0xFF, "fill byte"));
        else if (option == "--damage")
            o.damage.push_back(parseDamage(value));
        else if (option == "--truncate-package")
            o.truncatePackage = parseNumber(value, UINT64_MAX, "length");
        else if (option == "--truncate-image")
            o.truncateImage = parseNumber(value, UINT64_MAX, "length");
        else
            throw UsageError("unknown option '" + std::string(option) + "'");
    }
    return o;
}

class Content
{
public:
    Content(std::uint32_t seed, std::optional<std::uint8_t> fill) : rng(seed), fillByte(fill) {}

    std::vector<std::uint8_t> take(std::uint64_t n)
    {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        // The engine's output is fixed by the standard, the distributions' is
        // not: bytes are cut from the engine directly so a seed gives the same
        // files everywhere.
        for (auto& b : out)
            b = fillByte ? *fillByte : static_cast<std::uint8_t>(rng() >> 24);
        return out;
    }

private:
    std::mt19937 rng;
    std::optional<std::uint8_t> fillByte;
};

void truncateTo(std::vector<std::uint8_t>& bytes, std::optional<std::uint64_t> length,
                const char* option)
{
    if (!length)
        return;
    if (*length > bytes.size())
        throw UsageError(std::string(option) + " " + std::to_string(*length) +
                         " is beyond the end of the file (" + std::to_string(bytes.size()) +
                         " bytes)");
    bytes.resize(static_cast<std::size_t>(*length));
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.u8string());
}

int runMake(const MakeOptions& o)
{
    Content content(o.seed, o.fill);

    tav::PackageSpec package;
    package.version = o.packageVersion;
    for (std::size_t k = 0; k < package.records.size(); ++k)
    {
        package.records[k].id = o.ids[k];
        package.records[k].update = o.update[k];
        package.records[k].data = content.take(o.sizes[k]);
    }
    package.extra = content.take(o.extra);

    tav::ImageSpec image;
    image.image = content.take(o.imageSize - tav::kImageTrailerSize);
    image.version = o.imageVersion;

    // Header fields are damaged in the PackageSpec; checksums and names only after
    // building, since the builder always writes them correctly.
    for (const Damage& d : o.damage)
    {
        if (d.kind == DamageKind::PackageVersion)
            package.version = {'0', '0', '0'};
        else if (d.kind == DamageKind::ImageVersion)
            image.version = {'.', '.', '.', '.', '.'};
    }

    std::vector<std::uint8_t> packageBytes = tav::buildHidPackage(package);
    std::vector<std::uint8_t> imageBytes = tav::buildLcdImage(image);
    const std::size_t trailer = image.image.size();

    for (const Damage& d : o.damage)
    {
        switch (d.kind)
        {
        case DamageKind::RecordCrc:
        {
            const std::size_t record = tav::recordOffset(package, d.record);
            packageBytes[record + tav::kRecordHeaderSize +
                         package.records[static_cast<std::size_t>(d.record)].data.size()] ^= 0xFF;
            break;
        }
        case DamageKind::Model:
            packageBytes[tav::recordOffset(package, d.record) + tav::kRecordModelOffset] ^= 0x20;
            break;
        case DamageKind::Magic:
            imageBytes[trailer] ^= 0x20;
            break;
        case DamageKind::ImageCrc:
            imageBytes[trailer + tav::kImageCrcOffset] ^= 0xFF;
            break;
        case DamageKind::PackageVersion:
        case DamageKind::ImageVersion:
            break;
        }
    }

    truncateTo(packageBytes, o.truncatePackage, "--truncate-package");
    truncateTo(imageBytes, o.truncateImage, "--truncate-image");

    std::error_code ec;
    fs::create_directories(o.dir, ec);
    if (ec)
        throw std::runtime_error("cannot create " + o.dir.u8string() + ": " + ec.message());
    writeFile(o.dir / tav::kPackageFileName, packageBytes);
    writeFile(o.dir / tav::kImageFileName, imageBytes);
    return kExitOk;
}

int runCheck(const std::vector<std::string_view>& args)
{
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw UsageError("check: missing DIR");
    if (args.size() > 2)
        throw UsageError("check: unexpected argument '" + std::string(args[2]) + "'");
    const fs::path dir = fs::u8path(args[1]);

    const tav::upd::CheckedPair pair = tav::upd::readCheckedPair(dir);
    for (const std::string& line : pair.notReadLines(dir))
        std::fprintf(stderr, "tavmol-upd: %s\n", line.c_str());
    const auto& records = pair.records;
    const bool valid = pair.valid();
    std::printf("%s\n", valid ? "valid" : "invalid");
    std::printf("package_version=%d\n", pair.packageVersion);
    std::printf("payload_size=%d\n", pair.packageResult);
    std::printf("image_version=%d\n", pair.imageVersion);
    std::printf("image_size=%d\n", pair.imageResult);
    for (int k = 0; k < tav::kRecordCount; ++k)
    {
        std::printf("record.%d.id=0x%04x\n", k, static_cast<unsigned>(records.id[k]));
        std::printf("record.%d.update=%u\n", k, static_cast<unsigned>(records.update[k]));
        std::printf("record.%d.size=%lu\n", k, static_cast<unsigned long>(records.size[k]));
        std::printf("record.%d.crc=0x%04x\n", k, static_cast<unsigned>(records.crc[k]));
    }
    return valid ? kExitOk : kExitInvalid;
}

#ifdef _WIN32
// The command line as the system keeps it, in UTF-16, as UTF-8: argv is in
// the ANSI code page, which cannot name a folder in Cyrillic or Japanese on
// a Western system (nor one in accented Latin on a Japanese one).
std::vector<std::string> commandLineArguments(int, char**)
{
    std::vector<std::string> all;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; wide != nullptr && i < count; ++i)
    {
        const int length = static_cast<int>(std::wcslen(wide[i]));
        const int bytes =
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, text.data(), bytes, nullptr, nullptr);
        all.push_back(std::move(text));
    }
    ::LocalFree(wide);
    return all;
}
#else
std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // What the tool prints is the same bytes on every system: no CR added.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // Paths among them are UTF-8 on every system (fs::u8path).
    const std::vector<std::string> words = commandLineArguments(argc, argv);
    const std::vector<std::string_view> args(words.begin(), words.end());
    try
    {
        if (args.empty())
            throw UsageError("missing command");
        if (args[0] == "-h" || args[0] == "--help" || args[0] == "help")
        {
            std::fputs(usage().c_str(), stdout);
            return kExitOk;
        }
        if (args[0] == "make")
            return runMake(parseMake(args));
        if (args[0] == "check")
            return runCheck(args);
        if (args[0] == "flash")
            return tav::upd::runFlash(args);
        if (args[0] == "check-controller")
            return tav::upd::runCheckController(args);
        throw UsageError("unknown command '" + std::string(args[0]) + "'");
    }
    catch (const UsageError& e)
    {
        std::fprintf(stderr, "tavmol-upd: %s\n\n%s", e.what(), usage().c_str());
        return kExitUsage;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "tavmol-upd: %s\n", e.what());
        return kExitInvalid;
    }
}
