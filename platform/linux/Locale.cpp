#include "platform/Locale.h"
#include "platform/linux/LocaleLinux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::platform
{
namespace posix
{
namespace
{

constexpr std::uint16_t englishUs = 0x0409;

struct LanguageRow
{
    const char* language;
    std::uint16_t langId; // the language's default, SUBLANG_DEFAULT
};

// Languages a Linux user may run under, with Windows' default sub-language.
// Chinese defaults to Traditional there (SUBLANG_CHINESE_TRADITIONAL is 1),
// which only matters for a "zh" locale with no or an unknown territory.
constexpr LanguageRow languages[] = {
    {"cs", 0x0405}, {"da", 0x0406}, {"de", 0x0407}, {"el", 0x0408}, {"en", 0x0409},
    {"es", 0x040A}, {"fi", 0x040B}, {"fr", 0x040C}, {"hu", 0x040E}, {"it", 0x0410},
    {"ja", 0x0411}, {"ko", 0x0412}, {"nl", 0x0413}, {"pl", 0x0415}, {"pt", 0x0416},
    {"ru", 0x0419}, {"sv", 0x041D}, {"tr", 0x041F}, {"uk", 0x0422}, {"zh", 0x0404},
};

struct TerritoryRow
{
    const char* locale;
    std::uint16_t langId;
};

// Territories whose identifier differs from the language's default. Spain is
// the modern sort 0x0C0A; Windows' 0x040A is the traditional sort.
constexpr TerritoryRow territories[] = {
    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"de_CH", 0x0807},
    {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"es_CO", 0x240A}, {"es_AR", 0x2C0A}, {"es_CL", 0x340A}, {"it_CH", 0x0810}, {"nl_BE", 0x0813},
    {"pt_PT", 0x0816}, {"sv_FI", 0x081D}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
};

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool allOf(std::string_view s, bool (*pred)(char))
{
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::uint32_t readU32(const unsigned char* p)
{
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

bool hasCompiledCtype(const std::string& dir)
{
    struct stat st;
    return ::stat((dir + "/LC_CTYPE").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void addLocaleDirectories(const std::string& root, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (hasCompiledCtype(root + "/" + name))
            names.push_back(name);
    }
    ::closedir(dir);
}

void addArchive(const std::string& path, std::vector<std::string>& names)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    {
        // Mapped, not read: a full archive runs to hundreds of megabytes and
        // only its header, name table and names are ever touched.
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED)
        {
            const auto found = localeArchiveNames(static_cast<const unsigned char*>(map), size);
            names.insert(names.end(), found.begin(), found.end());
            ::munmap(map, size);
        }
    }
    ::close(fd);
}

} // namespace

std::uint16_t langIdFromLocaleName(std::string_view name)
{
    const std::size_t modifier = name.find('@');
    if (modifier != std::string_view::npos)
        name = name.substr(0, modifier);
    const std::size_t codeset = name.find('.');
    if (codeset != std::string_view::npos)
        name = name.substr(0, codeset);

    if (name == "C" || name == "POSIX")
        return englishUs;

    const std::size_t underscore = name.find('_');
    const std::string_view language = name.substr(0, underscore);
    if (language.size() < 2 || language.size() > 3 || !allOf(language, isAlpha))
        return 0;
    if (underscore != std::string_view::npos)
    {
        const std::string_view territory = name.substr(underscore + 1);
        if (territory.size() != 2 || !allOf(territory, isAlpha))
            return 0;
        for (const TerritoryRow& row : territories)
            if (equalsIgnoringCase(name, row.locale))
                return row.langId;
    }
    for (const LanguageRow& row : languages)
        if (equalsIgnoringCase(language, row.language))
            return row.langId;
    return 0;
}

std::uint16_t userLangIdFromEnvironment(const char* lcAll, const char* lcMessages, const char* lang)
{
    for (const char* value : {lcAll, lcMessages, lang})
    {
        if (value == nullptr || *value == '\0')
            continue;
        const std::uint16_t id = langIdFromLocaleName(value);
        return id != 0 ? id : englishUs;
    }
    return englishUs;
}

std::string lcidString(std::uint32_t lcid)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(lcid));
    return text;
}

std::vector<std::string> localeIdsFromNames(const std::vector<std::string>& names)
{
    std::vector<std::string> ids;
    for (const std::string& name : names)
    {
        const std::uint16_t langId = langIdFromLocaleName(name);
        if (langId == 0)
            continue;
        std::string id = lcidString(langId);
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<std::string> localeArchiveNames(const unsigned char* data, std::size_t size)
{
    // The archive starts with a header of 32-bit words: magic, serial number,
    // then offset, used count and size of the name hash table. The table's
    // slots are (hash, name offset, locale record offset); a slot with a
    // record offset of 0 is free. Names are zero-terminated.
    constexpr std::uint32_t magic = 0xde020109;
    constexpr std::size_t headerSize = 14 * 4;
    constexpr std::size_t slotSize = 3 * 4;

    std::vector<std::string> names;
    if (data == nullptr || size < headerSize || readU32(data) != magic)
        return names;
    const std::uint64_t tableOffset = readU32(data + 8);
    const std::uint64_t slots = readU32(data + 16);
    if (tableOffset > size || slots > (size - tableOffset) / slotSize)
        return names;

    for (std::uint64_t i = 0; i < slots; ++i)
    {
        const unsigned char* slot = data + tableOffset + i * slotSize;
        const std::uint32_t nameOffset = readU32(slot + 4);
        if (readU32(slot + 8) == 0 || nameOffset >= size)
            continue;
        const auto* begin = data + nameOffset;
        const auto* end =
            static_cast<const unsigned char*>(std::memchr(begin, 0, size - nameOffset));
        if (end != nullptr && end != begin)
            names.emplace_back(reinterpret_cast<const char*>(begin),
                               static_cast<std::size_t>(end - begin));
    }
    return names;
}

std::vector<std::string> compiledLocaleNames(const char* locPath, const std::string& localeDir)
{
    std::vector<std::string> names;
    if (locPath != nullptr && *locPath != '\0')
    {
        std::string_view rest = locPath;
        while (!rest.empty())
        {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty())
                addLocaleDirectories(std::string(dir), names);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        return names;
    }
    addArchive(localeDir + "/locale-archive", names);
    addLocaleDirectories(localeDir, names);
    return names;
}

} // namespace posix

std::vector<std::string> installedLocaleIds()
{
    // The directory the C library was built to read its compiled locales from
    // on Debian and most other distributions.
    return posix::localeIdsFromNames(
        posix::compiledLocaleNames(std::getenv("LOCPATH"), "/usr/lib/locale"));
}

std::uint16_t userDefaultLangId()
{
    return posix::userLangIdFromEnvironment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                            std::getenv("LANG"));
}

} // namespace tav::platform
