// The registry, file-version, Windows-version and audio-device stand-ins
// against data laid out in a scratch tree.

#include "platform/AudioDevices.h"
#include "platform/FileVersion.h"
#include "platform/Registry.h"
#include "platform/WindowsVersion.h"
#include "tests/platform/linux/WinsysTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using tav::testing::WinsysFixture;
namespace registry = tav::platform::registry;
namespace fileversion = tav::platform::fileversion;
namespace winver = tav::platform::winver;
namespace audio = tav::platform::audio;

// --- registry ------------------------------------------------------------

class RegistryTest : public WinsysFixture
{
protected:
    // Opens `key` below `root` and reads `value` into a buffer of `size`.
    registry::Status read(registry::Root root, const char* key, const char* value,
                          std::string& text, std::size_t size = 260)
    {
        // When the key does not open, its status is returned and the text is not touched, so
        // callers pass in an empty string.
        registry::Key k;
        const registry::Status opened = registry::openKey(root, key, k);
        if (opened != registry::Status::ok)
            return opened;
        // The buffer is one byte longer than the call is told, so it has storage even for a size
        // of 0. The filler makes a missing terminator show up as stray text.
        std::vector<char> buffer(size + 1, 'x');
        const registry::Status status = registry::queryString(k, value, buffer.data(), size);
        // With a size of 0 the call may write nothing, not even a NUL, so the filler must not be
        // read as a string.
        text = size > 0 ? buffer.data() : "";
        return status;
    }
};

TEST_F(RegistryTest, NamesResolveInsideTheTree)
{
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/CurrentControlSet/Enum/USB/VID_1209&PID_0001",
                  "ParentIdPrefix", "8&1f2e3d4c&0\n");
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/Lines", "Two", "first\nsecond\n");
    // The length of 10 counts the NUL in the middle: 4 + 1 + 5. Without it the string would end at
    // "left" and the case would prove nothing.
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/Nul", "Cut", std::string("left\0right", 10));
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/Same", "Name", "value");
    makeDir("registry/HKEY_LOCAL_MACHINE/SYSTEM/Same/name"); // a subkey, not a value
    // Two keys that differ only in case can stand side by side on a case-sensitive file system.
    // They give a lookup two candidates to choose from.
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/Dup/abc", "v", "lower");
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM/Dup/ABC", "v", "upper");
    registryValue("HKEY_CURRENT_USER", "SOFTWARE/VEX-210 ASIO", "0", "user value");

    using registry::Root;
    using registry::Status;
    struct Case
    {
        const char* what;
        Root root;
        const char* key;
        const char* value;
        Status status;
        const char* text;
    };
    // Asking for "Abc" matches both "abc" and "ABC" when case is ignored. The smaller name in byte
    // order wins, "ABC", since 'A' is 65 and 'a' is 97, so the result does not hang on the order
    // in which the folder is listed. Under "Same", the value "Name" is found although the subkey
    // "name" matches too: the kind of object counts as well as the name.
    const Case cases[] = {
        {"exact names", Root::localMachine,
         "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_0001", "ParentIdPrefix", Status::ok,
         "8&1f2e3d4c&0"},
        {"key and value names ignore case", Root::localMachine,
         "system\\CURRENTCONTROLSET\\enum\\usb\\vid_1209&pid_0001", "PARENTIDPREFIX", Status::ok,
         "8&1f2e3d4c&0"},
        {"only one trailing newline goes", Root::localMachine, "SYSTEM\\Lines", "Two", Status::ok,
         "first\nsecond"},
        {"text ends at a NUL", Root::localMachine, "SYSTEM\\Nul", "Cut", Status::ok, "left"},
        {"value beside a subkey of the same name", Root::localMachine, "SYSTEM\\Same", "NAME",
         Status::ok, "value"},
        {"exact case wins over a case-insensitive match", Root::localMachine, "SYSTEM\\Dup\\ABC",
         "v", Status::ok, "upper"},
        {"smallest name wins among case-insensitive matches", Root::localMachine,
         "SYSTEM\\Dup\\Abc", "v", Status::ok, "upper"},
        {"current user", Root::currentUser, "SOFTWARE\\VEX-210 ASIO", "0", Status::ok,
         "user value"},
        {"hives are apart", Root::localMachine, "SOFTWARE\\VEX-210 ASIO", "0", Status::notFound,
         ""},
        {"missing key", Root::localMachine, "SYSTEM\\Nothing", "v", Status::notFound, ""},
        {"missing value", Root::localMachine, "SYSTEM\\Lines", "Three", Status::notFound, ""},
        {"a key is no value", Root::localMachine, "SYSTEM\\Dup", "abc", Status::notFound, ""},
        {"a value is no key", Root::localMachine, "SYSTEM\\Lines\\Two", "x", Status::notFound, ""},
    };
    for (const Case& c : cases)
    {
        // Fresh for each row. A failed open leaves it as it is, so text from the row before would
        // otherwise remain and be compared.
        std::string text;
        EXPECT_EQ(read(c.root, c.key, c.value, text), c.status) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST_F(RegistryTest, NamesThatCouldLeaveTheTreeAreRefused)
{
    // Everything a crafted name could reach exists, so only the refusal
    // keeps it out.
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM", "inside", "in");
    write("registry/secret", "out");
    write("registry/HKEY_LOCAL_MACHINE/secret", "out");
    // One byte over the 255 that Linux allows for a file name. The folder made next has exactly
    // 255, so the limit is tested from both sides.
    const std::string longPart(256, 'K');
    makeDir("registry/HKEY_LOCAL_MACHINE/" + std::string(255, 'K'));

    // Beside the parent steps, the list holds names with an empty part: a separator at the start,
    // at the end or doubled. Forward slashes are refused too, since the file system would take
    // them as separators inside what should be one part.
    const char* badKeys[] = {"..",          "SYSTEM\\..\\..", ".",    "\\SYSTEM",      "SYSTEM\\",
                             "SYSTEM\\\\x", "SYSTEM/../..",   "/etc", longPart.c_str()};
    for (const char* key : badKeys)
    {
        registry::Key k;
        EXPECT_EQ(registry::openKey(registry::Root::localMachine, key, k),
                  registry::Status::invalidName)
            << key;
        // A refused name must not leave a key open that the caller could go on to query.
        EXPECT_FALSE(k.isOpen()) << key;
    }
    registry::Key k;
    ASSERT_EQ(registry::openKey(registry::Root::localMachine, std::string(255, 'K').c_str(), k),
              registry::Status::ok)
        << "255 bytes is still a name";

    registry::Key system;
    ASSERT_EQ(registry::openKey(registry::Root::localMachine, "SYSTEM", system),
              registry::Status::ok);
    // The empty name is refused for a value, whereas an empty subkey name opens the key itself, as
    // SubkeysOpenBelowAnOpenKey shows.
    const char* badValues[] = {"", "..", ".", "../secret", "../../secret", "/etc/passwd"};
    for (const char* value : badValues)
    {
        // Starts with text in it, so the empty result shows that a refusal still ends the buffer
        // with a NUL at its start.
        char out[16] = "junk";
        EXPECT_EQ(registry::queryString(system, value, out, sizeof out),
                  registry::Status::invalidName)
            << value;
        EXPECT_STREQ(out, "") << value;
    }
}

TEST_F(RegistryTest, LinksAndSpecialFilesInsideTheTreeAreNotFollowed)
{
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM", "plain", "in");
    // Lies in the scratch tree but beside the registry folder. The link targets are real and
    // readable, so a lookup that followed the links would succeed and fail the test.
    const std::filesystem::path outside = write("outside/value", "out");
    const std::filesystem::path system = root() / "registry/HKEY_LOCAL_MACHINE/SYSTEM";
    std::filesystem::create_directory_symlink(outside.parent_path(), system / "LinkedKey");
    std::filesystem::create_symlink(outside, system / "linkedValue");
    ASSERT_EQ(::mkfifo((system / "fifo").c_str(), 0600), 0);

    std::string text;
    // The answer is notFound and not invalidName: the names are well formed, but what stands there
    // is neither a plain folder nor a plain file.
    EXPECT_EQ(read(registry::Root::localMachine, "SYSTEM\\LinkedKey", "value", text),
              registry::Status::notFound);
    EXPECT_EQ(read(registry::Root::localMachine, "SYSTEM", "linkedValue", text),
              registry::Status::notFound);
    // A FIFO without a writer would block an ordinary open for ever.
    EXPECT_EQ(read(registry::Root::localMachine, "SYSTEM", "fifo", text),
              registry::Status::notFound);
}

TEST_F(RegistryTest, ValueMustFitTheBufferWithItsNul)
{
    registryValue("HKEY_LOCAL_MACHINE", "SYSTEM", "ten", "0123456789");
    write("registry/HKEY_LOCAL_MACHINE/SYSTEM/huge", std::string(70 * 1024, 'h'));
    struct Case
    {
        const char* value;
        std::size_t size;
        registry::Status status;
        const char* text;
    };
    // Ten characters and a NUL need 11 bytes, so 10 is one too few. A value that does not fit
    // yields no partial text, only an empty string. The huge value of 71680 bytes is refused in
    // the same way by a buffer of 260.
    const Case cases[] = {
        {"ten", 11, registry::Status::ok, "0123456789"},
        {"ten", 10, registry::Status::moreData, ""},
        {"ten", 0, registry::Status::moreData, ""},
        {"huge", 260, registry::Status::moreData, ""},
    };
    for (const Case& c : cases)
    {
        std::string text;
        EXPECT_EQ(read(registry::Root::localMachine, "SYSTEM", c.value, text, c.size), c.status)
            << c.value << " in " << c.size;
        EXPECT_EQ(text, c.text) << c.value << " in " << c.size;
    }
}

TEST_F(RegistryTest, SubkeysOpenBelowAnOpenKey)
{
    registryValue("HKEY_CURRENT_USER", "SOFTWARE/ORB-5500 ASIO", "1", "path");
    registry::Key software;
    ASSERT_EQ(registry::openKey(registry::Root::currentUser, "SOFTWARE", software),
              registry::Status::ok);
    registry::Key same;
    // An empty subkey name opens the parent key a second time, as a key of its own.
    EXPECT_EQ(registry::openKey(software, "", same), registry::Status::ok);
    EXPECT_TRUE(same.isOpen());

    registry::Key asio;
    ASSERT_EQ(registry::openKey(software, "orb-5500 asio", asio), registry::Status::ok);
    char out[8];
    EXPECT_EQ(registry::queryString(asio, "1", out, sizeof out), registry::Status::ok);
    EXPECT_STREQ(out, "path");

    // Parent and result are the same object here. The parent must stay usable until the subkey has
    // been found, and only then may it be replaced.
    ASSERT_EQ(registry::openKey(software, "ORB-5500 ASIO", software), registry::Status::ok)
        << "a key may be reopened into itself";
    EXPECT_EQ(registry::queryString(software, "1", out, sizeof out), registry::Status::ok);

    asio.close();
    EXPECT_FALSE(asio.isOpen());
    registry::Key child;
    // A closed key answers notFound to both calls, so callers can treat it like a key that does
    // not exist.
    EXPECT_EQ(registry::openKey(asio, "x", child), registry::Status::notFound);
    EXPECT_EQ(registry::queryString(asio, "1", out, sizeof out), registry::Status::notFound);
}

TEST_F(RegistryTest, EveryCallCounts)
{
    // The counter is shared by the whole process and other tests raise it too, so only the
    // difference is checked.
    const std::uint64_t before = registry::accessCount();
    registry::Key k;
    registry::openKey(registry::Root::localMachine, "SYSTEM", k);
    registry::openKey(registry::Root::localMachine, "..", k);
    registry::openKey(k, "x", k);
    char out[4];
    registry::queryString(k, "v", out, sizeof out);
    // Three opens and one query make 4. The ".." open is a refused name, so calls that fail count
    // as well.
    EXPECT_EQ(registry::accessCount() - before, 4u);
}

// --- file version ----------------------------------------------------------

class FileVersionTest : public WinsysFixture
{
};

TEST_F(FileVersionTest, SidecarCarriesTheVersionStrings)
{
    write("win/System32/Drivers/a.sys", "binary");
    write("win/System32/Drivers/a.sys.version",
          "# comment=ignored\r\n"
          "no separator here\n"
          "\\StringFileInfo\\040904B0\\ProductVersion=6.1.0.12\r\n"
          "\\StringFileInfo\\040904B0\\ProductVersion=second\n"
          "\\StringFileInfo\\04090000\\FileVersion=x=y\n");
    write("win/plain.dll", "no sidecar");
    // The sidecars for ghost.dll and dir.dll are well formed, so their cases can fail only because
    // no regular file stands beside them.
    write("win/ghost.dll.version", "\\StringFileInfo\\040904B0\\ProductVersion=1\n");
    makeDir("win/dir.dll");
    write("win/dir.dll.version", "\\StringFileInfo\\040904B0\\ProductVersion=1\n");

    const std::string win = (root() / "win").string();
    // The scratch root keeps its forward slashes and the rest uses backslashes, so one path has to
    // work with both.
    const std::string sys = win + "\\System32\\Drivers\\a.sys";
    struct Case
    {
        const char* what;
        std::string path;
        bool opens;
        const char* subBlock;
        // Empty covers two outcomes: the file has no version information at all, or it has some
        // but not this entry. The check after the loop tells them apart for plain.dll.
        std::optional<std::string> text;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"backslashes read as directories", sys, true, "\\StringFileInfo\\040904B0\\ProductVersion",
         std::string("6.1.0.12")},
        {"sub-block ignores case", sys, true, "\\stringfileinfo\\040904b0\\productversion",
         std::string("6.1.0.12")},
        {"first '=' separates", sys, true, "\\StringFileInfo\\04090000\\FileVersion",
         std::string("x=y")},
        {"absent entry", sys, true, "\\StringFileInfo\\04090000\\ProductVersion", none},
        {"no sidecar, no resource", win + "/plain.dll", true, "x", none},
        {"sidecar without its file", win + "/ghost.dll", false, "x", none},
        {"a directory is no file", win + "/dir.dll", false, "x", none},
        {"missing file", win + "/missing.dll", false, "x", none},
        {"empty path", "", false, "x", none},
        {"overlong path", std::string(5000, 'a'), false, "x", none},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(fileversion::canOpenForReading(c.path.c_str()), c.opens) << c.what;
        const auto info = fileversion::readVersionInfo(c.path.c_str());
        // queryString is called only when there is information to ask, so rows without any compare
        // as empty instead of reading through an empty result.
        EXPECT_EQ(info ? info->queryString(c.subBlock) : std::nullopt, c.text) << c.what;
    }
    EXPECT_FALSE(fileversion::readVersionInfo((win + "/plain.dll").c_str()))
        << "a file without sidecar has no version resource at all";
}

// --- Windows version -----------------------------------------------------

class WindowsVersionTest : public WinsysFixture
{
};

TEST_F(WindowsVersionTest, VersionComesFromTheEnvironment)
{
    struct Case
    {
        const char* setting; // null: unset
        std::optional<winver::WindowsVersionInfo> version;
    };
    using V = winver::WindowsVersionInfo;
    const std::string longPack(200, 'p');
    // Three numbers are parted by exactly one space each, and whatever follows one more space is
    // the service pack, kept unchanged. In "1 4 10  A " the first of the two spaces is the
    // separator, which leaves " A ". A double space between numbers, a sign or a trailing letter
    // spoils the whole setting. The ten-digit number is refused although it would fit in 32 bits.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"2 5 1 Service Pack 2", V{2, 5, 1, "Service Pack 2"}},
        {"2 5 0", V{2, 5, 0, ""}},
        {"1 4 10  A ", V{1, 4, 10, " A "}},
        {"2 5 1 ", V{2, 5, 1, ""}},
        {"2 5", std::nullopt},
        {"2  5 1", std::nullopt},
        {"x 5 1", std::nullopt},
        {"2 5 1x", std::nullopt},
        {"-2 5 1", std::nullopt},
        {"1234567890 5 1", std::nullopt},
    };
    for (const Case& c : cases)
    {
        // An unset variable and an empty one are separate rows. It has to be removed explicitly,
        // or a value from the surrounding environment would be read.
        if (c.setting)
            setEnv("TAV_WINDOWS_VERSION", c.setting);
        else
            ::unsetenv("TAV_WINDOWS_VERSION");
        const auto got = winver::queryWindowsVersion();
        const char* what = c.setting ? c.setting : "(unset)";
        // Must stop the test on a mismatch: the lines below read both values, which is valid only
        // when both are present or the loop has moved on.
        ASSERT_EQ(got.has_value(), c.version.has_value()) << what;
        if (!got)
            continue;
        EXPECT_EQ(got->platformId, c.version->platformId) << what;
        EXPECT_EQ(got->majorVersion, c.version->majorVersion) << what;
        EXPECT_EQ(got->minorVersion, c.version->minorVersion) << what;
        EXPECT_EQ(got->servicePack, c.version->servicePack) << what;
    }

    setEnv("TAV_WINDOWS_VERSION", "2 6 0 " + longPack);
    // The 200 characters are cut to 127, which with a NUL fill the 128 that Windows gives the
    // service pack text in OSVERSIONINFO. A long text is shortened, not refused.
    EXPECT_EQ(winver::queryWindowsVersion()->servicePack, longPack.substr(0, 127));
}

TEST_F(WindowsVersionTest, DirectoryComesFromTheEnvironment)
{
    struct Case
    {
        const char* what;
        // Keeps an unset variable apart from one set to an empty string, though both lead to an
        // empty directory.
        std::optional<std::string> setting;
        std::string directory;
    };
    // 259 characters and a NUL make 260, the Windows MAX_PATH. One more gives an empty directory
    // and not a shortened one, which would name a different place. Trailing separators of both
    // kinds are removed, however they are mixed.
    const Case cases[] = {
        {"unset", std::nullopt, ""},
        {"empty", std::string(), ""},
        {"as given", std::string("/opt/win"), "/opt/win"},
        {"trailing separators go", std::string("/opt/win/\\"), "/opt/win"},
        {"259 characters", "/" + std::string(258, 'w'), "/" + std::string(258, 'w')},
        {"260 characters are too many", "/" + std::string(259, 'w'), ""},
    };
    for (const Case& c : cases)
    {
        if (c.setting)
            setEnv("TAV_WINDOWS_DIR", *c.setting);
        else
            ::unsetenv("TAV_WINDOWS_DIR");
        EXPECT_EQ(winver::windowsDirectory(), c.directory) << c.what;
    }
}

// --- audio devices ---------------------------------------------------------

class AudioDevicesTest : public WinsysFixture
{
protected:
    // Holds copies of what the callback received, so the checks made after the enumeration do not
    // depend on its pointers still being valid.
    struct Seen
    {
        bool hasGuid;
        audio::Guid guid;
        std::string description;
        std::string module;
    };

    // Collects devices until the given number has been seen. The default is far above the lists
    // used here and so never stops early.
    static std::vector<Seen> enumerate(int stopAfter = 1000)
    {
        struct Context
        {
            std::vector<Seen> seen;
            int stopAfter;
        } context{{}, stopAfter};
        // The lambda captures nothing, so it can be passed as a plain function. What it needs
        // travels through the untyped context pointer, which is valid because the context outlives
        // the call.
        const bool ok = audio::enumerateDirectSoundOutputs(
            [](const audio::Guid* guid, const char* description, const char* module, void* p)
            {
                auto* ctx = static_cast<Context*>(p);
                ctx->seen.push_back(
                    {guid != nullptr, guid ? *guid : audio::Guid{}, description, module});
                // Judged after the device is stored. With a limit of 2, the first device gives 1 <
                // 2 and goes on, and the second gives 2 < 2 and stops, so exactly two are kept.
                return static_cast<int>(ctx->seen.size()) < ctx->stopAfter;
            },
            &context);
        // Holds for the shortened runs too: stopping from the callback is not a failure.
        EXPECT_TRUE(ok);
        return context.seen;
    }
};

TEST_F(AudioDevicesTest, DirectSoundDevicesInFileOrder)
{
    // Three of these lines are usable. The others drop out one by one: a comment, a GUID whose
    // last group has 11 digits, one with a letter that is no hex digit, a line of five fields and
    // an unknown kind. A dash stands for no GUID, an empty module is allowed, and the carriage
    // return ending the last line is not part of its module.
    audioDevices({
        "# laid out by the test",
        "dsound\t-\tPrimary Sound Driver\t",
        "dsound\t{00112233-4455-6677-8899-AABBCCDDEEFF}\tORB-5500 Audio\torbaudio.sys",
        "dsound\t{00112233-4455-6677-8899-AABBCCDDEEF}\tshort guid\tx",
        "dsound\t{00112233-4455-6677-8899-AABBCCDDEEFG}\tbad digit\tx",
        "dsound\t{00112233-4455-6677-8899-AABBCCDDEEFF}\ttoo\tmany\tfields",
        "sound\t-\tunknown kind\tx",
        "dsound\t{ffffffff-0000-0000-0000-000000000001}\tSecond\tm\r",
    });
    const std::vector<Seen> seen = enumerate();
    // Stops the test when the count is wrong, because the lines below index the first three
    // entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].hasGuid);
    EXPECT_EQ(seen[0].description, "Primary Sound Driver");
    EXPECT_EQ(seen[0].module, "");

    // The text 00112233 is stored as 33 22 11 00, and 4455 as 55 44. The last two groups keep the
    // order in which they are written.
    const audio::Guid expected{{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    EXPECT_TRUE(seen[1].hasGuid);
    EXPECT_EQ(seen[1].guid, expected) << "first three groups are little-endian";
    EXPECT_EQ(seen[1].description, "ORB-5500 Audio");
    EXPECT_EQ(seen[1].module, "orbaudio.sys");
    EXPECT_EQ(seen[2].description, "Second");
    EXPECT_EQ(seen[2].module, "m");

    EXPECT_EQ(enumerate(2).size(), 2u) << "false from the callback stops the enumeration";
    // Without a callback the call reports failure, unlike an enumeration that finds no device.
    EXPECT_FALSE(audio::enumerateDirectSoundOutputs(nullptr, nullptr));
}

TEST_F(AudioDevicesTest, WaveOutNamesAndInterfacePaths)
{
    // Two lines are dropped: in one, 0xC3 is followed by '(', which cannot continue a UTF-8
    // sequence, and the other lacks its path. Dropped lines take no index, so "Unicode" on the
    // fifth line is device 2.
    audioDevices({
        "waveout\tORB-5500 Audio\t\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a&0&0000#{x}\\global",
        "waveout\tA name that is longer than thirty-one bytes\tp",
        "waveout\tbad utf-8\t\xC3(",
        "waveout\tmissing path",
        "waveout\tUnicode\tp\xC3\xA9\xF0\x9F\x8E\xB5",
    });
    ASSERT_EQ(audio::waveOutDeviceCount(), 3u);

    struct Case
    {
        unsigned index;
        const char* name;
        std::u16string path;
    };
    // The second name is cut to 31 bytes so that it fits 32 with its NUL. In the third path,
    // U+1F3B5 lies beyond 16 bits and becomes a surrogate pair, so the path has 4 units: p, é and
    // the two halves.
    const Case cases[] = {
        {0, "ORB-5500 Audio", u"\\\\?\\usb#vid_1209&pid_0001&mi_00#7&2a&0&0000#{x}\\global"},
        {1, "A name that is longer than thir", u"p"},
        {2, "Unicode", u"p\u00e9\U0001F3B5"},
    };
    for (const Case& c : cases)
    {
        char name[32];
        ASSERT_TRUE(audio::waveOutProductName(c.index, name)) << c.index;
        EXPECT_STREQ(name, c.name);
        std::size_t bytes = 0;
        ASSERT_TRUE(audio::waveOutInterfaceSize(c.index, bytes)) << c.index;
        // The size is in bytes and includes the terminator. The path "p" needs (1 + 1) * 2 = 4,
        // and the Unicode one (4 + 1) * 2 = 10.
        EXPECT_EQ(bytes, (c.path.size() + 1) * 2) << c.index;
        // Filled with question marks and one unit longer than the path, so the comparison also
        // proves that the terminator was written.
        std::u16string path(c.path.size() + 1, u'?');
        ASSERT_TRUE(audio::waveOutInterface(c.index, &path[0], bytes)) << c.index;
        EXPECT_EQ(path, c.path + u'\0') << c.index;

        // One unit short: there is room for the path but not for its NUL. The call must refuse and
        // write nothing, not even a part of the path.
        std::u16string tooSmall(c.path.size(), u'?');
        EXPECT_FALSE(audio::waveOutInterface(c.index, &tooSmall[0], bytes - 2)) << c.index;
        EXPECT_EQ(tooSmall, std::u16string(c.path.size(), u'?')) << "left untouched";
    }

    // Index 3 is the first one past the end. The name buffer is emptied even then, so a caller
    // that ignores the result does not read old text.
    char name[32] = "junk";
    std::size_t bytes = 0;
    char16_t path[4];
    EXPECT_FALSE(audio::waveOutProductName(3, name));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(audio::waveOutInterfaceSize(3, bytes));
    EXPECT_FALSE(audio::waveOutInterface(3, path, sizeof path));
}

// --- nothing laid out ------------------------------------------------------

class NothingThereTest : public WinsysFixture
{
};

TEST_F(NothingThereTest, EveryStandInAnswersNothing)
{
    // The lookups below fall back on the default root, so a real tree there could answer them and
    // the expectations would no longer hold.
    if (::access("/etc/tav-registry", F_OK) == 0)
        GTEST_SKIP() << "this system has a registry tree at the default root";
    registry::Key key;
    EXPECT_EQ(registry::openKey(registry::Root::localMachine, "SYSTEM", key),
              registry::Status::notFound);
    EXPECT_EQ(registry::openKey(registry::Root::currentUser, "SOFTWARE", key),
              registry::Status::notFound);
    EXPECT_FALSE(winver::queryWindowsVersion());
    EXPECT_EQ(winver::windowsDirectory(), "");
    EXPECT_EQ(audio::waveOutDeviceCount(), 0u);
    // Having no devices is a success: the enumeration returns true and the callback is not run
    // even once.
    int calls = 0;
    EXPECT_TRUE(audio::enumerateDirectSoundOutputs(
        [](const audio::Guid*, const char*, const char*, void* count)
        {
            ++*static_cast<int*>(count);
            return true;
        },
        &calls));
    EXPECT_EQ(calls, 0);
    // So far no list was named. This names one that does not exist, which has to give the same
    // answer.
    setEnv("TAV_AUDIO_DEVICES", (root() / "missing").string());
    EXPECT_EQ(audio::waveOutDeviceCount(), 0u) << "a list that cannot be read is empty";
    // With an empty Windows directory, a driver path appended to it begins with the separator, as
    // here. It must lead to no version information.
    EXPECT_FALSE(fileversion::readVersionInfo("\\System32\\Drivers\\ORBCdc.sys"));
}

} // namespace
