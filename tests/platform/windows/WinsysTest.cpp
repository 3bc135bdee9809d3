// The registry, file-version, Windows-version and audio-device services on
// Windows, against the real system: a registry key of the test's own below
// HKEY_CURRENT_USER (made and deleted by the test), the version resources
// the build gives its PE files, the running Windows and its audio devices.
// Under Wine the audio device lists may be empty.

#include "platform/AudioDevices.h"
#include "platform/FileVersion.h"
#include "platform/Registry.h"
#include "platform/WindowsVersion.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace
{

namespace registry = tav::platform::registry;
namespace fileversion = tav::platform::fileversion;
namespace winver = tav::platform::winver;
namespace audio = tav::platform::audio;
namespace fs = std::filesystem;

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// --- registry ------------------------------------------------------------

constexpr wchar_t kTestsKey[] = L"Software\\TAV-MOL tests";

// A key of this test's own, HKEY_CURRENT_USER\Software\TAV-MOL tests\<pid>,
// written with the registry's own calls and deleted with all it holds.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        name_ = L"winsys-" + std::to_wstring(GetCurrentProcessId());
        path_ = std::wstring(kTestsKey) + L"\\" + name_;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
        // Refused while another test run still has its key there.
        RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);
    }

    // The test key's path in the layer's UTF-8 terms, with `below` added.
    std::string keyPath(const std::string& below = "") const
    {
        std::string path =
            "Software\\TAV-MOL tests\\winsys-" + std::to_string(GetCurrentProcessId());
        return below.empty() ? path : path + "\\" + below;
    }

    // Writes a value of any type and bytes below the test key.
    void setValue(const std::wstring& subKey, const std::wstring& name, DWORD type,
                  const void* data, std::size_t bytes) const
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key_, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(bytes)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void setString(const std::wstring& subKey, const std::wstring& name, const std::wstring& text,
                   DWORD type = REG_SZ) const
    {
        setValue(subKey, name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    // Opens `key` below a root and reads `value` into a buffer of `size`.
    static registry::Status read(registry::Root root, const std::string& key, const char* value,
                                 std::string& text, std::size_t size = 260)
    {
        text.clear();
        registry::Key k;
        const registry::Status opened = registry::openKey(root, key.c_str(), k);
        if (opened != registry::Status::ok)
            return opened;
        std::vector<char> buffer(size + 1, 'x');
        const registry::Status status = registry::queryString(k, value, buffer.data(), size);
        text = size > 0 ? buffer.data() : "";
        return status;
    }

    HKEY key_ = nullptr;
    std::wstring name_;
    std::wstring path_;
};

TEST_F(RegistryTest, StringValuesOfTheRealRegistry)
{
    setString(L"Enum\\USB\\VID_1209&PID_0001", L"ParentIdPrefix", L"8&1f2e3d4c&0");
    setString(L"Kinds", L"expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
    const DWORD number = 7;
    setValue(L"Kinds", L"dword", REG_DWORD, &number, sizeof number);
    // The registry keeps what it is given: neither a terminating NUL nor
    // only one is promised.
    setValue(L"Kinds", L"unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
    setValue(L"Kinds", L"nul", REG_SZ, L"left\0right", 11 * sizeof(wchar_t));
    setValue(L"Kinds", L"odd", REG_SZ, L"ab", 5);
    setString(L"Kinds", L"empty", L"");
    setString(L"Kinds\\Same", L"x", L"a subkey");
    setString(L"Kinds", L"Same", L"a value beside it");
    setString(L"Schl\u00fcssel", L"Gr\u00fc\u00dfe", L"Stra\u00dfe \u65e5\u672c");

    using registry::Root;
    using registry::Status;
    struct Case
    {
        const char* what;
        std::string key;
        const char* value;
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {"exact names", keyPath("Enum\\USB\\VID_1209&PID_0001"), "ParentIdPrefix", Status::ok,
         "8&1f2e3d4c&0"},
        {"names ignore case", lower(keyPath("ENUM\\usb\\vid_1209&pid_0001")), "PARENTIDPREFIX",
         Status::ok, "8&1f2e3d4c&0"},
        {"expandable strings are read as stored", keyPath("Kinds"), "expand", Status::ok,
         "%SystemRoot%\\x"},
        {"a number is no string value", keyPath("Kinds"), "dword", Status::notFound, ""},
        {"no terminating NUL", keyPath("Kinds"), "unterminated", Status::ok, "abc"},
        {"text ends at a NUL", keyPath("Kinds"), "nul", Status::ok, "left"},
        {"an odd last byte is no character", keyPath("Kinds"), "odd", Status::ok, "ab"},
        {"empty text", keyPath("Kinds"), "empty", Status::ok, ""},
        {"value beside a subkey of the same name", keyPath("Kinds"), "same", Status::ok,
         "a value beside it"},
        {"a key is no value", keyPath("Kinds\\Same"), "Same", Status::notFound, ""},
        {"UTF-8 names and text", keyPath("Schl\xC3\xBCssel"),
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         Status::ok,
         "Stra\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC"},
        {"missing key", keyPath("Nothing"), "v", Status::notFound, ""},
        {"missing value", keyPath("Kinds"), "nothing", Status::notFound, ""},
    };
    for (const Case& c : cases)
    {
        std::string text;
        EXPECT_EQ(read(Root::currentUser, c.key, c.value, text), c.status) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    std::string text;
    EXPECT_EQ(read(Root::localMachine, keyPath("Kinds"), "expand", text), Status::notFound)
        << "hives are apart";
}

TEST_F(RegistryTest, ValueMustFitTheBufferWithItsNul)
{
    setString(L"", L"ten", L"0123456789");
    setString(L"", L"utf8", L"\u00e4\u00e4"); // four bytes in UTF-8
    const std::wstring huge(70 * 1024, L'h');
    setString(L"", L"huge", huge);
    struct Case
    {
        const char* value;
        std::size_t size;
        registry::Status status;
        const char* text;
    };
    const Case cases[] = {
        {"ten", 11, registry::Status::ok, "0123456789"},
        {"ten", 10, registry::Status::moreData, ""},
        {"ten", 0, registry::Status::moreData, ""},
        {"utf8", 5, registry::Status::ok, "\xC3\xA4\xC3\xA4"},
        {"utf8", 4, registry::Status::moreData, ""},
        {"huge", 260, registry::Status::moreData, ""},
    };
    for (const Case& c : cases)
    {
        std::string text;
        EXPECT_EQ(read(registry::Root::currentUser, keyPath(), c.value, text, c.size), c.status)
            << c.value << " in " << c.size;
        EXPECT_EQ(text, c.text) << c.value << " in " << c.size;
    }
}

TEST_F(RegistryTest, NamesBreakingTheRulesAreRefused)
{
    setString(L"", L"inside", L"in");
    const std::string longPart(256, 'K');
    const std::string base = keyPath();
    const std::string badKeys[] = {base + "\\..",
                                   base + "\\.",
                                   "\\" + base,
                                   base + "\\",
                                   base + "\\\\x",
                                   base + "/x",
                                   base + "\\" + longPart,
                                   base + "\\\xC3(",
                                   std::string(4097, 'k')};
    for (const std::string& key : badKeys)
    {
        registry::Key k;
        EXPECT_EQ(registry::openKey(registry::Root::currentUser, key.c_str(), k),
                  registry::Status::invalidName)
            << key;
        EXPECT_FALSE(k.isOpen()) << key;
    }

    registry::Key k;
    ASSERT_EQ(registry::openKey(registry::Root::currentUser, base.c_str(), k),
              registry::Status::ok);
    const char* badValues[] = {"", "..", ".", "a/b", "\xC3("};
    for (const char* value : badValues)
    {
        char out[16] = "junk";
        EXPECT_EQ(registry::queryString(k, value, out, sizeof out), registry::Status::invalidName)
            << value;
        EXPECT_STREQ(out, "") << value;
    }
    EXPECT_EQ(registry::queryString(k, nullptr, nullptr, 0), registry::Status::invalidName);
}

TEST_F(RegistryTest, SubkeysOpenBelowAnOpenKey)
{
    setString(L"ORB-5500 ASIO", L"1", L"path");
    registry::Key parent;
    ASSERT_EQ(registry::openKey(registry::Root::currentUser, keyPath().c_str(), parent),
              registry::Status::ok);
    registry::Key same;
    EXPECT_EQ(registry::openKey(parent, "", same), registry::Status::ok);
    EXPECT_TRUE(same.isOpen());

    registry::Key asio;
    ASSERT_EQ(registry::openKey(parent, "orb-5500 asio", asio), registry::Status::ok);
    char out[8];
    EXPECT_EQ(registry::queryString(asio, "1", out, sizeof out), registry::Status::ok);
    EXPECT_STREQ(out, "path");

    ASSERT_EQ(registry::openKey(parent, "ORB-5500 ASIO", parent), registry::Status::ok)
        << "a key may be reopened into itself";
    EXPECT_EQ(registry::queryString(parent, "1", out, sizeof out), registry::Status::ok);

    registry::Key moved = std::move(asio);
    EXPECT_FALSE(asio.isOpen());
    EXPECT_EQ(registry::queryString(moved, "1", out, sizeof out), registry::Status::ok);
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    registry::Key child;
    EXPECT_EQ(registry::openKey(moved, "x", child), registry::Status::notFound);
    EXPECT_EQ(registry::queryString(moved, "1", out, sizeof out), registry::Status::notFound);

    const std::uint64_t before = registry::accessCount();
    registry::openKey(registry::Root::currentUser, "..", child);
    registry::queryString(child, "v", out, sizeof out);
    EXPECT_EQ(registry::accessCount() - before, 2u) << "refused calls count too";
}

TEST_F(RegistryTest, LocalMachineIsReadable)
{
    // Every Windows keeps its own directory here.
    std::string root;
    ASSERT_EQ(read(registry::Root::localMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   "SystemRoot", root),
              registry::Status::ok);
    EXPECT_EQ(lower(root), lower(winver::windowsDirectory()));
}

// --- version resources -------------------------------------------------------

// The folder of this test program, where the build puts its PE files.
std::string binDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return fs::path(std::wstring(path, n)).parent_path().u8string();
}

struct Shipped
{
    const char* probe; // the file in the build folder that carries the resource
    const char* internalName;
    const char* description;
    const char* originalFilename;
    bool executable;
};

const Shipped kShipped[] = {
    {"version_probe_program.exe", "TAV-MOLUpdate", "TAV-MOLUpdate", "TAV-MOLUpdate.exe", true},
    {"version_probe_hidport.dll", "hidport", "TAV-MOL HID device library", "hidport.dll", false},
    {"version_probe_tool.exe", "tavmol-upd", "TAV-MOL update files and command-line update",
     "tavmol-upd.exe", true},
};

std::optional<std::string> manifestOf(const std::string& file)
{
    std::wstring wide = fs::u8path(file).wstring();
    const HMODULE module = LoadLibraryExW(
        wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr)
        return std::nullopt;
    std::optional<std::string> text;
    // 1 is CREATEPROCESS_MANIFEST_RESOURCE_ID.
    if (const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)))
    {
        const HGLOBAL loaded = LoadResource(module, resource);
        const DWORD size = SizeofResource(module, resource);
        if (loaded != nullptr)
            text = std::string(static_cast<const char*>(LockResource(loaded)), size);
    }
    FreeLibrary(module);
    return text;
}

TEST(VersionResource, ShippedFilesCarryTheirFields)
{
    const std::string bin = binDirectory();
    ASSERT_FALSE(bin.empty());
    for (const Shipped& s : kShipped)
    {
        const std::string file = bin + "\\" + s.probe;
        ASSERT_TRUE(fileversion::canOpenForReading(file.c_str())) << file;
        const auto info = fileversion::readVersionInfo(file.c_str());
        ASSERT_TRUE(info) << file;
        const std::pair<const char*, const char*> fields[] = {
            {"FileVersion", "0.7.1.0"},
            {"ProductVersion", "0.7.1.0"},
            {"ProductName", "TAV-MOLUpdate"},
            {"CompanyName", "The TAV-MOLUpdate developers"},
            {"LegalCopyright", "Copyright 2026 The TAV-MOLUpdate developers"},
            {"InternalName", s.internalName},
            {"FileDescription", s.description},
            {"OriginalFilename", s.originalFilename},
        };
        for (const auto& [name, value] : fields)
            EXPECT_EQ(
                info->queryString((std::string("\\StringFileInfo\\040904B0\\") + name).c_str()),
                std::optional<std::string>(value))
                << s.probe << ": " << name;
        EXPECT_EQ(info->queryString("\\stringfileinfo\\040904b0\\productversion"),
                  std::optional<std::string>("0.7.1.0"))
            << "sub-blocks ignore case";
        EXPECT_EQ(info->queryString("\\StringFileInfo\\04090000\\ProductVersion"), std::nullopt);
        EXPECT_EQ(info->queryString("\\StringFileInfo\\040904B0\\Comments"), std::nullopt);
        EXPECT_EQ(info->queryString("\\"), std::nullopt) << "the fixed info is no text";
        EXPECT_EQ(info->queryString("\\VarFileInfo\\Translation"), std::nullopt);
        EXPECT_EQ(info->queryString(nullptr), std::nullopt);

        const auto manifest = manifestOf(file);
        if (s.executable)
        {
            ASSERT_TRUE(manifest) << s.probe;
            EXPECT_NE(manifest->find("level=\"asInvoker\""), std::string::npos) << *manifest;
            EXPECT_NE(manifest->find("uiAccess=\"false\""), std::string::npos) << *manifest;
        }
        else
        {
            EXPECT_FALSE(manifest) << s.probe << ": a library takes its process's manifest";
        }
    }
}

TEST(VersionResource, FilesWithoutOneAndPathsThatNameNoFile)
{
    tav::testing::TempDir dir("tav-winsys");
    ASSERT_FALSE(dir.path().empty());
    const fs::path root = fs::u8path(dir.path());
    {
        std::FILE* f = _wfopen((root / L"plain.dll").c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        std::fputs("no resource", f);
        std::fclose(f);
    }
    // A name outside the ANSI code page reaches the file through UTF-8.
    const fs::path unicode = root / L"Pr\u00fcfung \u65e5\u672c.dll";
    ASSERT_TRUE(fs::copy_file(fs::u8path(binDirectory()) / "version_probe_hidport.dll", unicode));

    const std::string plain = (root / "plain.dll").u8string();
    const std::string bin = binDirectory();
    EXPECT_TRUE(fileversion::canOpenForReading(plain.c_str()));
    EXPECT_FALSE(fileversion::readVersionInfo(plain.c_str())) << "an ordinary file has none";
    const auto copied = fileversion::readVersionInfo(unicode.u8string().c_str());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->queryString("\\StringFileInfo\\040904B0\\InternalName"),
              std::optional<std::string>("hidport"));

    const std::string missing = bin + "\\missing.dll";
    const std::string overlong(5000, 'a');
    for (const std::string& path : {bin, missing, std::string(), overlong, std::string("\xC3("),
                                    (root / "plain.dll\\x").u8string()})
    {
        EXPECT_FALSE(fileversion::canOpenForReading(path.c_str())) << path.substr(0, 80);
        EXPECT_FALSE(fileversion::readVersionInfo(path.c_str())) << path.substr(0, 80);
    }
    EXPECT_FALSE(fileversion::canOpenForReading(nullptr));
}

// --- Windows version ---------------------------------------------------------

TEST(WindowsVersion, TheRunningWindows)
{
    const auto version = winver::queryWindowsVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->platformId, 2u) << "VER_PLATFORM_WIN32_NT";
    EXPECT_GE(version->majorVersion, 6u) << "this program runs on Vista or later";
    EXPECT_LE(version->servicePack.size(), 127u * 3);

    const std::string dir = winver::windowsDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '\\');
    const std::wstring wide = fs::u8path(dir).wstring();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << dir;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << dir;
    // Where the device library looks for driver files.
    EXPECT_TRUE(fs::is_directory(fs::u8path(dir + "\\System32"))) << dir;
}

// --- audio devices ------------------------------------------------------------

TEST(AudioDevices, EnumerationsAnswerForWhatIsThere)
{
    struct Seen
    {
        int devices = 0;
        int withGuid = 0;
        bool textsGiven = true;
    } seen;
    EXPECT_TRUE(audio::enumerateDirectSoundOutputs(
        [](const audio::Guid* guid, const char* description, const char* module, void* context)
        {
            auto* s = static_cast<Seen*>(context);
            ++s->devices;
            s->withGuid += guid != nullptr && !guid->isZero() ? 1 : 0;
            s->textsGiven = s->textsGiven && description != nullptr && module != nullptr;
            return true;
        },
        &seen));
    EXPECT_TRUE(seen.textsGiven);
    EXPECT_LE(seen.withGuid, seen.devices);
    EXPECT_FALSE(audio::enumerateDirectSoundOutputs(nullptr, nullptr));

    int calls = 0;
    EXPECT_TRUE(audio::enumerateDirectSoundOutputs(
        [](const audio::Guid*, const char*, const char*, void* context)
        {
            ++*static_cast<int*>(context);
            return false;
        },
        &calls));
    EXPECT_EQ(calls, seen.devices > 0 ? 1 : 0) << "false from the callback stops the enumeration";

    const unsigned count = audio::waveOutDeviceCount();
    for (unsigned index = 0; index < count; ++index)
    {
        char name[32];
        std::memset(name, 'x', sizeof name);
        EXPECT_TRUE(audio::waveOutProductName(index, name)) << index;
        EXPECT_LT(std::strlen(name), sizeof name) << index;
        std::size_t bytes = 0;
        if (!audio::waveOutInterfaceSize(index, bytes))
            continue; // a driver that keeps no interface path
        std::vector<char16_t> path(bytes / 2 + 1, u'?');
        if (bytes >= 2)
        {
            std::vector<char16_t> small(bytes / 2 - 1, u'?');
            EXPECT_FALSE(audio::waveOutInterface(index, small.data(), bytes - 2)) << index;
        }
        if (audio::waveOutInterface(index, path.data(), bytes))
        {
            EXPECT_EQ(path[bytes / 2 - 1], u'\0') << index;
        }
    }
    char name[32] = "junk";
    std::size_t bytes = 0;
    char16_t path[4];
    EXPECT_FALSE(audio::waveOutProductName(count, name));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(audio::waveOutInterfaceSize(count, bytes));
    EXPECT_FALSE(audio::waveOutInterface(count, path, sizeof path));
}

} // namespace
