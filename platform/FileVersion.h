#pragma once

// File version information as the device library reads it from installed
// driver files: whether a file can be opened for reading (CreateFileA with
// read sharing, then CloseHandle), and the strings of its version resource
// (GetFileVersionInfoSizeA, GetFileVersionInfoA, VerQueryValueA on a
// "\StringFileInfo\<language+codepage>\<name>" sub-block).
//
// Windows: the system's own calls (the wide-character forms, with paths and
// texts in UTF-8; a path that is not valid UTF-8 is treated as missing).
// queryString answers only sub-blocks below "\StringFileInfo\", so that no
// binary entry (the fixed file info, the translation table) is handed out
// as text.
//
// Paths are Windows-style: on Linux every backslash in a path is read as '/'
// and the result is used as a Linux path as it stands (so a Windows
// directory of "/opt/win" makes "/opt/win\System32\x.sys" the file
// /opt/win/System32/x.sys). Names are matched exactly, as Linux file systems
// do. On every system a path longer than 4095 bytes is treated as missing.
//
// Linux backing of the version resource: a sidecar file "<file>.version"
// beside the file, at most 64 KiB, of lines "<sub-block>=<text>", e.g.
//
//   \StringFileInfo\040904B0\ProductVersion=6.1.0.12
//
// The sub-block is matched ignoring ASCII case, as VerQueryValueA does; the
// first matching line wins; lines without '=' and lines starting with '#'
// are ignored; a trailing '\r' is dropped. A file without a sidecar has no
// version resource, as an ordinary Linux file has none.
//
// Nothing blocks beyond reading local files; the caller owns every result.
// Safe from any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav::platform::fileversion
{

// True when `path` names a regular file this process can open for reading.
bool canOpenForReading(const char* path);

// The version resource of one file: what GetFileVersionInfoA copied out.
class VersionInfo final
{
public:
#ifdef _WIN32
    // The block GetFileVersionInfoW filled in.
    explicit VersionInfo(std::vector<unsigned char> block) : block_(std::move(block)) {}
#else
    // The sub-blocks of the sidecar and their texts, in file order.
    explicit VersionInfo(std::vector<std::pair<std::string, std::string>> strings)
        : strings_(std::move(strings))
    {
    }
#endif

    // VerQueryValueA of a string: the text of `subBlock`, or nullopt when
    // the resource has no such entry.
    std::optional<std::string> queryString(const char* subBlock) const;

private:
#ifdef _WIN32
    std::vector<unsigned char> block_;
#else
    std::vector<std::pair<std::string, std::string>> strings_;
#endif
};

// The version resource of `path`, or nullopt when the file has none or it
// cannot be read.
std::optional<VersionInfo> readVersionInfo(const char* path);

} // namespace tav::platform::fileversion
