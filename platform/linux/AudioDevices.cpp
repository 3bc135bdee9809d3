#include "platform/AudioDevices.h"
#include "base/HexDigit.h"
#include "base/TextLines.h"
#include "platform/linux/WinsysFiles.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

namespace tav::platform::audio
{
namespace
{

constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxDevicesPerKind = 256;
constexpr std::size_t kMaxProductName = 31;

struct DirectSoundDevice
{
    bool hasGuid = false;
    Guid guid;
    std::string description;
    std::string module;
};

struct WaveOutDevice
{
    std::string productName;
    std::u16string interfacePath;
};

struct DeviceList
{
    std::vector<DirectSoundDevice> directSound;
    std::vector<WaveOutDevice> waveOut;
};

bool parseGuid(const std::string& text, Guid& guid)
{
    // {11111111-2222-3333-4444-555555555555}: groups 1 to 3 are stored
    // little-endian, the last eight bytes as written.
    static const int kGroupLengths[] = {8, 4, 4, 4, 12};
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    std::uint8_t written[16] = {};
    std::size_t pos = 1;
    int out = 0;
    for (int g = 0; g < 5; ++g)
    {
        if (g > 0 && text[pos++] != '-')
            return false;
        for (int i = 0; i < kGroupLengths[g]; i += 2)
        {
            const int hi = hexDigit(text[pos]);
            const int lo = hexDigit(text[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            written[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
            pos += 2;
        }
    }
    static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = written[kOrder[i]];
    return true;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool utf8ToUtf16(const std::string& in, std::u16string& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < in.size())
    {
        const auto b0 = static_cast<unsigned char>(in[i]);
        std::uint32_t cp = 0;
        int extra = 0;
        if (b0 < 0x80)
            cp = b0;
        else if (b0 >= 0xC2 && b0 <= 0xDF)
            cp = b0 & 0x1Fu, extra = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF)
            cp = b0 & 0x0Fu, extra = 2;
        else if (b0 >= 0xF0 && b0 <= 0xF4)
            cp = b0 & 0x07u, extra = 3;
        else
            return false;
        if (in.size() - i <= static_cast<std::size_t>(extra))
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto b = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0u) != 0x80u)
                return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        }
        else
        {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

void parseLine(const std::string& line, DeviceList& list)
{
    const std::vector<std::string> f = splitTabs(line);
    if (f[0] == "dsound" && f.size() == 4 && list.directSound.size() < kMaxDevicesPerKind)
    {
        DirectSoundDevice d;
        if (f[1] != "-")
        {
            if (!parseGuid(f[1], d.guid))
                return;
            d.hasGuid = true;
        }
        d.description = f[2];
        d.module = f[3];
        list.directSound.push_back(std::move(d));
    }
    else if (f[0] == "waveout" && f.size() == 3 && list.waveOut.size() < kMaxDevicesPerKind)
    {
        WaveOutDevice w;
        w.productName = f[1].substr(0, kMaxProductName);
        if (!utf8ToUtf16(f[2], w.interfacePath))
            return;
        list.waveOut.push_back(std::move(w));
    }
}

DeviceList loadDevices()
{
    DeviceList list;
    const char* file = std::getenv("TAV_AUDIO_DEVICES");
    std::string data;
    if (file == nullptr || *file == '\0' ||
        winsys::readRegularFile(AT_FDCWD, file, true, kMaxFileBytes, data) !=
            winsys::ReadStatus::ok)
        return list;
    LineReader lines(data);
    for (std::string_view line; lines.next(line);)
    {
        // A NUL would cut the texts short where a C string reaches the caller.
        if (line.empty() || line[0] == '#' || line.find('\0') != std::string_view::npos)
            continue;
        parseLine(std::string(line), list);
    }
    return list;
}

} // namespace

bool enumerateDirectSoundOutputs(DirectSoundCallback callback, void* context)
{
    if (callback == nullptr)
        return false;
    const DeviceList list = loadDevices();
    for (const DirectSoundDevice& d : list.directSound)
        if (!callback(d.hasGuid ? &d.guid : nullptr, d.description.c_str(), d.module.c_str(),
                      context))
            break;
    return true;
}

unsigned waveOutDeviceCount()
{
    return static_cast<unsigned>(loadDevices().waveOut.size());
}

bool waveOutProductName(unsigned index, char (&name)[32])
{
    name[0] = '\0';
    const DeviceList list = loadDevices();
    if (index >= list.waveOut.size())
        return false;
    const std::string& text = list.waveOut[index].productName;
    std::memcpy(name, text.c_str(), text.size() + 1); // at most 31 bytes + NUL
    return true;
}

bool waveOutInterfaceSize(unsigned index, std::size_t& bytes)
{
    const DeviceList list = loadDevices();
    if (index >= list.waveOut.size())
        return false;
    bytes = (list.waveOut[index].interfacePath.size() + 1) * sizeof(char16_t);
    return true;
}

bool waveOutInterface(unsigned index, char16_t* path, std::size_t bytes)
{
    const DeviceList list = loadDevices();
    if (path == nullptr || index >= list.waveOut.size())
        return false;
    const std::u16string& text = list.waveOut[index].interfacePath;
    if (bytes < (text.size() + 1) * sizeof(char16_t))
        return false;
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return true;
}

} // namespace tav::platform::audio
