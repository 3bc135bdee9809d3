#pragma once

// The registry as the device library reads it: open a key with read access,
// read one of its string values into a bounded buffer, close the key
// (RegOpenKeyExA, RegQueryValueExA, RegCloseKey). Nothing here writes.
//
// Names (on every system): a key path is split at backslashes. Refused as
// invalidName, before anything is looked up: an empty part (a leading,
// trailing or doubled backslash), ".", "..", a part that contains '/' or is
// longer than 255 bytes, a key path longer than 4096 bytes, and an empty
// value name (the unnamed default value is not read). Key and value names
// are matched ignoring case.
//
// Windows: the registry itself, through its wide-character functions. Names
// and texts cross this layer in UTF-8 (the device library builds key names
// from UTF-16 device paths), so the ANSI code page never decides which key
// is opened; a name that is not valid UTF-8 is refused as invalidName. A
// value counts as a string value when it is REG_SZ or REG_EXPAND_SZ (read as
// stored, not expanded); a value of another type is notFound. Values above
// 64 KiB are refused as moreData. A key is one registry handle.
//
// Linux backing: a directory tree laid out by whoever installs the drivers,
// or by a test. Its root is $TAV_REGISTRY_ROOT when that is set and not
// empty, else /etc/tav-registry, which a normal system does not have: there
// every key is missing, as on a system without those drivers.
//
//   <root>/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/...   a key is a directory
//   <root>/HKEY_CURRENT_USER/SOFTWARE/VEX-210 ASIO/0         a string value is a regular file
//
// The value's text is the file's bytes up to the first NUL; one trailing
// newline is dropped, so `echo text > value` lays out "text". Files above
// 64 KiB are refused. Each part or value name names one directory or file;
// it is matched exactly first and, when nothing has that exact name,
// ignoring ASCII case as the registry does (among several case-insensitive
// matches the bytewise smallest wins, so the choice does not depend on
// directory order). The name rules above keep every name inside the root.
// Symbolic links inside the tree are refused (the root itself may be one).
// Each key is one open directory descriptor; the environment is read at
// every open.
//
// Nothing blocks beyond reading local directories and small files (Linux) or
// the registry (Windows). Safe from any thread; a Key object is used by one
// thread at a time.

#include <cstddef>
#include <cstdint>

namespace tav::platform::registry
{

enum class Root
{
    localMachine, // HKEY_LOCAL_MACHINE
    currentUser,  // HKEY_CURRENT_USER
};

enum class Status
{
    ok,
    notFound,    // the key or value does not exist (also: a value name that names a subkey)
    invalidName, // see above; nothing was looked up
    moreData,    // the value with its terminating NUL does not fit the caller's buffer
    failed,      // anything else (unreadable file, descriptor limit, access denied)
};

// An open key. Move-only; closes itself when destroyed. A default-constructed
// or moved-from Key is closed.
class Key final
{
public:
    Key() = default;
    ~Key() { close(); }
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

#ifdef _WIN32
    bool isOpen() const
    {
        return handle_ != nullptr;
    }
#else
    bool isOpen() const
    {
        return fd_ >= 0;
    }
#endif

    // RegCloseKey. Harmless on a closed key.
    void close();

private:
    friend Status openKey(Root, const char*, Key&);
    friend Status openKey(const Key&, const char*, Key&);
    friend Status queryString(const Key&, const char*, char*, std::size_t);
#ifdef _WIN32
    void* handle_ = nullptr; // the key's HKEY
#else
    int fd_ = -1;
#endif
};

// Opens `subKey` (backslash-separated; null or empty opens the root key
// itself) below a root or below an open key, with read access. On ok `out`
// holds the open key; on any other status `out` is closed. A closed parent
// gives notFound. `out` may be `parent` itself.
Status openKey(Root root, const char* subKey, Key& out);
Status openKey(const Key& parent, const char* subKey, Key& out);

// Reads the string value `valueName` of an open key into `out`, which has
// room for `outSize` bytes including the terminating NUL. On ok `out` holds
// the text, NUL-terminated; on any other status `out` holds the empty string
// (when outSize > 0). A closed key gives notFound.
Status queryString(const Key& key, const char* valueName, char* out, std::size_t outSize);

// How many times openKey and queryString have been called in this process,
// whatever their outcome. Lets a test see that a path never touches the
// registry. Never decreases.
std::uint64_t accessCount();

} // namespace tav::platform::registry
