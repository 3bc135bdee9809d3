#include "hidport/Queries.h"

#include "platform/FileVersion.h"
#include "platform/Registry.h"
#include "product/UsbIds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace tav::hidport
{
namespace
{

namespace registry = platform::registry;

// Type table and reader slots hold 128 entries; nothing beyond is a HID number.
constexpr std::size_t kMaxHidNumbers = 128;

// MAX_PATH less its NUL. Longer device paths are refused rather than cut:
// a cut path would name another device's key.
constexpr std::size_t kMaxDevicePath = 259;

constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";

void copyBounded(char* out, std::size_t size, const std::string& text)
{
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

template <typename Ch> std::size_t findAscii(const std::basic_string<Ch>& text, const char* token)
{
    const std::size_t len = std::strlen(token);
    for (std::size_t i = 0; i + len <= text.size(); ++i)
    {
        std::size_t k = 0;
        while (k < len && text[i + k] == static_cast<Ch>(static_cast<unsigned char>(token[k])))
            ++k;
        if (k == len)
            return i;
    }
    return std::basic_string<Ch>::npos;
}

// From the model's token on, the next two '#' close the device ID and the
// instance ID of the USB device; the path is cut after the instance ID and
// what is left of its separators becomes registry key separators.
template <typename Ch> bool cutToInstancePath(std::basic_string<Ch>& path, std::size_t tokenAt)
{
    const std::size_t first = path.find(Ch('#'), tokenAt);
    if (first == std::basic_string<Ch>::npos || first == 0)
        return false;
    path[first - 1] = Ch('8');
    const std::size_t second = path.find(Ch('#'), first + 1);
    if (second == std::basic_string<Ch>::npos)
        return false;
    path[second - 1] = Ch('8');
    path.resize(second);
    std::replace(path.begin(), path.end(), Ch('#'), Ch('\\'));
    return true;
}

// The key name takes the path from its fourth character on: the three
// before are the "\\?" of a Win32 device path.
bool keyNameFrom(const std::string& instancePath, std::string& keyName)
{
    if (instancePath.size() < 3)
        return false;
    keyName = kEnumKey + instancePath.substr(3);
    return true;
}

bool utf16ToUtf8(const std::u16string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        std::uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF)
        {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00u);
        }
        else if (cp >= 0xDC00 && cp <= 0xDFFF)
        {
            return false;
        }
        if (cp < 0x80)
        {
            out.push_back(static_cast<char>(cp));
        }
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

int leadingDecimal(const char* text, std::size_t length)
{
    int value = 0;
    for (std::size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

std::size_t hidNumbersIn(const std::vector<DeviceEntryView>& entries)
{
    return std::min(entries.size(), kMaxHidNumbers);
}

bool pathContains(const DeviceEntryView& entry, const char* text)
{
    return entry.path != nullptr && std::strstr(entry.path, text) != nullptr;
}

bool associateCallback(const Guid* guid, const char* description, const char* module, void* context)
{
    return associateAudioEndpoint(guid, description, module,
                                  *static_cast<const std::vector<DeviceEntryView>*>(context));
}

// The versions of a driver set's files, read below the Windows directory.
std::string driverFileVersion(const std::string& windowsDir, const char* relative)
{
    return readProductVersion((windowsDir + relative).c_str());
}

} // namespace

int osClass(const std::optional<platform::winver::WindowsVersionInfo>& version)
{
    if (!version)
        return 1;
    const unsigned long major = version->majorVersion;
    const unsigned long minor = version->minorVersion;
    switch (version->platformId)
    {
    case 0:
        return 0;
    case 1:
        if (major < 4)
            return 0;
        if (major > 4)
            return 1;
        if (minor == 0)
            return 0;
        if (minor == 10)
            return version->servicePack.compare(0, 2, " A") == 0 ? 2 : 0;
        return minor == 90 ? 3 : 1;
    case 2:
        if (major < 5)
            return 0;
        if (major == 5 && minor == 0)
            return 4;
        if (major == 5 && minor == 1)
            return 5;
        return 1;
    default:
        return 1;
    }
}

int currentOsClass()
{
    return osClass(platform::winver::queryWindowsVersion());
}

const char* firmwarePrefix(int deviceType)
{
    struct Row
    {
        int deviceType;
        char prefix[32];
    };
    static const auto rows = []
    {
        std::vector<Row> table;
        for (const usb::ModelIds& model : usb::kFirmwareModels)
        {
            Row row{model.deviceType, {}};
            std::snprintf(row.prefix, sizeof row.prefix, "USB\\VID_%04X&PID_%04X&REV_",
                          static_cast<unsigned>(usb::kVendorId),
                          static_cast<unsigned>(model.productId));
            table.push_back(row);
        }
        return table;
    }();
    for (const Row& row : rows)
        if (row.deviceType == deviceType)
            return row.prefix;
    return nullptr;
}

int findFirmwareRevisions(const char* prefix,
                          const std::vector<platform::devtree::DeviceNode>& nodes, int* versions,
                          int count)
{
    if (prefix == nullptr || versions == nullptr || count <= 0)
        return 0;
    const std::size_t prefixLength = std::strlen(prefix);
    int found = 0;
    for (const platform::devtree::DeviceNode& node : nodes)
    {
        for (const std::string& id : node.hardwareIds)
        {
            // A multi-string ends at its first empty string.
            if (id.empty())
                break;
            std::string upper = id;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
            // Interface nodes carry "&MI_nn" after the revision and so never
            // match: only the device node itself counts.
            if (upper.size() != prefixLength + 4 || upper.compare(0, prefixLength, prefix) != 0 ||
                !node.present)
                continue;
            versions[found++] = leadingDecimal(upper.c_str() + prefixLength, 4);
            if (found == count)
                return found;
        }
    }
    return found;
}

int getFirmwareVersion(int deviceType, int* versions, int count, const NodeWalk& walk)
{
    if (versions == nullptr || count <= 0)
        return 0;
    std::fill(versions, versions + count, 0);
    const char* prefix = firmwarePrefix(deviceType);
    if (prefix == nullptr || !walk)
        return 0;
    std::vector<platform::devtree::DeviceNode> nodes;
    walk(nodes);
    return findFirmwareRevisions(prefix, nodes, versions, count);
}

std::string readProductVersion(const char* path)
{
    if (!platform::fileversion::canOpenForReading(path))
        return {};
    const auto info = platform::fileversion::readVersionInfo(path);
    if (!info)
        return {};
    auto text = info->queryString("\\StringFileInfo\\040904B0\\ProductVersion");
    if (!text)
        text = info->queryString("\\StringFileInfo\\04090000\\ProductVersion");
    if (!text)
        return {};
    text->resize(std::min<std::size_t>(text->size(), 255));
    return *text;
}

int getDriverVersion(int deviceType, char (&version)[256])
{
    const int os = currentOsClass();
    const std::string windowsDir = platform::winver::windowsDirectory();
    version[0] = '\0';

    if (deviceType == 1 || deviceType == 2)
    {
        const std::string cdc = driverFileVersion(windowsDir, "\\System32\\Drivers\\ORBCdc.sys");
        const std::string audio =
            driverFileVersion(windowsDir, "\\System32\\Drivers\\ORBAudio.sys");
        const std::string midi = driverFileVersion(windowsDir, "\\System32\\Drivers\\KLMTMidi.sys");
        const std::string asio = driverFileVersion(windowsDir, "\\System32\\ORB-5500_Asio.dll");
        const bool midiHolds = os != 4 || !midi.empty();
        if (cdc == audio && midiHolds && cdc == asio)
        {
            copyBounded(version, sizeof version, cdc);
            return cdc.empty() ? 0 : 1;
        }
        return !cdc.empty() && !audio.empty() && !asio.empty() && midiHolds ? 1 : 0;
    }
    if (deviceType == 3)
    {
        const std::string asio = driverFileVersion(windowsDir, "\\System32\\VEX-210_Asio.dll");
        const std::string midi = driverFileVersion(windowsDir, "\\System32\\Drivers\\KLMTMidi.sys");
        if (asio.empty() || (os == 4 && midi.empty()))
            return 0;
        copyBounded(version, sizeof version, asio);
        return 1;
    }
    return 0;
}

bool audioInstanceKeyName(const std::u16string& devicePath, std::string& keyName)
{
    keyName.clear();
    if (devicePath.size() > kMaxDevicePath)
        return false;
    std::u16string path = devicePath;
    for (char16_t& unit : path)
        if (unit >= 0x60)
            unit = static_cast<char16_t>(unit - 0x20);
    std::size_t tokenAt = findAscii(path, usb::kOrb5500ProductToken);
    if (tokenAt == std::u16string::npos)
        tokenAt = findAscii(path, usb::kVex210ProductToken);
    std::string narrow;
    return tokenAt != std::u16string::npos && cutToInstancePath(path, tokenAt) &&
           utf16ToUtf8(path, narrow) && keyNameFrom(narrow, keyName);
}

bool asioInstanceKeyName(const char* value, int deviceType, std::string& keyName)
{
    keyName.clear();
    const char* token = deviceType == usb::kOrb5500DeviceType  ? usb::kOrb5500ProductToken
                        : deviceType == usb::kVex210DeviceType ? usb::kVex210ProductToken
                                                               : nullptr;
    if (value == nullptr || token == nullptr ||
        ::strnlen(value, kMaxDevicePath + 1) > kMaxDevicePath)
        return false;
    std::string path = value;
    for (char& c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x60 && byte <= 0x7F)
            c = static_cast<char>(byte - 0x20);
    }
    const std::size_t tokenAt = findAscii(path, token);
    return tokenAt != std::string::npos && cutToInstancePath(path, tokenAt) &&
           keyNameFrom(path, keyName);
}

bool readParentIdPrefix(const std::string& keyName, char (&prefix)[260])
{
    prefix[0] = '\0';
    registry::Key key;
    if (registry::openKey(registry::Root::localMachine, keyName.c_str(), key) !=
        registry::Status::ok)
        return false;
    return registry::queryString(key, "ParentIdPrefix", prefix, sizeof prefix) ==
               registry::Status::ok &&
           prefix[0] != '\0';
}

namespace
{

// DirectSound and waveOut name the same device alike; waveOut alone knows
// its device interface path. False when no waveOut device has the name or
// its path cannot be read.
bool waveOutInterfaceNamed(const char* description, std::u16string& path)
{
    const unsigned count = platform::audio::waveOutDeviceCount();
    unsigned index = 0;
    for (; index < count; ++index)
    {
        char name[32];
        if (platform::audio::waveOutProductName(index, name) && std::strcmp(name, description) == 0)
            break;
    }
    if (index == count)
        return false;

    std::size_t bytes = 0;
    if (!platform::audio::waveOutInterfaceSize(index, bytes) || bytes < sizeof(char16_t) ||
        bytes > (kMaxDevicePath + 1) * sizeof(char16_t))
        return false;
    path.assign(bytes / sizeof(char16_t), u'\0');
    if (!platform::audio::waveOutInterface(index, &path[0], path.size() * sizeof(char16_t)))
        return false;
    path.resize(std::char_traits<char16_t>::length(path.c_str()));
    return true;
}

// Gives an entry the endpoint as its primary or secondary one, or marks it
// as seen twice.
void addEndpoint(AudioFields& a, const Guid& guid, const char* description)
{
    // A description matches a waveOut name, so it is at most 31 characters
    // and never cut by the copy.
    if (a.primaryGuid.isZero())
    {
        a.primaryGuid = guid;
        copyBounded(a.primaryDescription, sizeof a.primaryDescription, description);
    }
    else if (std::strcmp(a.primaryDescription, description) == 0)
    {
        a.repeated = 1;
    }
    else if (a.secondaryGuid.isZero())
    {
        a.secondaryGuid = guid;
        copyBounded(a.secondaryDescription, sizeof a.secondaryDescription, description);
    }
    else if (std::strcmp(a.secondaryDescription, description) == 0)
    {
        a.repeated = 1;
    }
}

} // namespace

bool associateAudioEndpoint(const Guid* guid, const char* description, const char* /*module*/,
                            const std::vector<DeviceEntryView>& entries)
{
    if (guid == nullptr || description == nullptr)
        return true;
    std::u16string interfacePath;
    if (!waveOutInterfaceNamed(description, interfacePath))
        return true;
    std::string keyName;
    char prefix[260];
    if (!audioInstanceKeyName(interfacePath, keyName) || !readParentIdPrefix(keyName, prefix))
        return true;

    for (std::size_t i = 0; i < hidNumbersIn(entries); ++i)
    {
        const DeviceEntryView& entry = entries[i];
        if (entry.type >= 1 && entry.audio != nullptr && pathContains(entry, prefix))
            addEndpoint(*entry.audio, *guid, description);
    }
    return true;
}

void runAudioAssociation(const std::vector<DeviceEntryView>& entries)
{
    for (const DeviceEntryView& entry : entries)
        if (entry.audio != nullptr)
            *entry.audio = AudioFields{};
    const auto version = platform::winver::queryWindowsVersion();
    if (!version || version->platformId != 2 || version->majorVersion < 5)
        return;
    platform::audio::enumerateDirectSoundOutputs(
        &associateCallback, const_cast<std::vector<DeviceEntryView>*>(&entries));
}

int getDirectSoundGuid(int hidNo, Guid* primary, Guid* secondary, const DeviceListRefresh& refresh)
{
    if (primary != nullptr)
        *primary = Guid{};
    if (secondary != nullptr)
        *secondary = Guid{};
    if (hidNo < 0 || hidNo >= static_cast<int>(kMaxHidNumbers) || !refresh)
        return 0;
    const std::vector<DeviceEntryView> entries = refresh();
    if (static_cast<std::size_t>(hidNo) >= hidNumbersIn(entries))
        return 0;
    const AudioFields* audio = entries[static_cast<std::size_t>(hidNo)].audio;
    if (audio == nullptr)
        return 0;
    if (primary != nullptr)
    {
        *primary = audio->primaryGuid;
        if (secondary != nullptr)
            *secondary = audio->secondaryGuid;
    }
    return audio->repeated;
}

int hidNoForAsio(int deviceType, unsigned asioNumber, const DeviceListRefresh& refresh)
{
    const char* asioKey = deviceType == usb::kOrb5500DeviceType  ? "ORB-5500 ASIO"
                          : deviceType == usb::kVex210DeviceType ? "VEX-210 ASIO"
                                                                 : nullptr;
    if (asioKey == nullptr)
        return -1;

    char valueName[16];
    std::snprintf(valueName, sizeof valueName, "%d", static_cast<int>(asioNumber >> 1));
    char value[260];
    registry::Key software;
    registry::Key asio;
    registry::openKey(registry::Root::currentUser, "SOFTWARE", software);
    registry::openKey(software, asioKey, asio);
    const registry::Status status = registry::queryString(asio, valueName, value, sizeof value);
    asio.close();
    software.close();
    if (status != registry::Status::ok)
        return -1;

    std::string keyName;
    char prefix[260];
    if (!asioInstanceKeyName(value, deviceType, keyName) || !readParentIdPrefix(keyName, prefix) ||
        !refresh)
        return -1;

    const std::vector<DeviceEntryView> entries = refresh();
    for (std::size_t i = 0; i < hidNumbersIn(entries); ++i)
        if (entries[i].type == deviceType && pathContains(entries[i], prefix))
            return static_cast<int>(i);
    return -1;
}

} // namespace tav::hidport
