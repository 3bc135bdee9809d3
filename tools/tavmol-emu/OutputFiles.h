#pragma once

// The files the emulator writes for tests to read (session summaries,
// records, the display unit's image and summary), the same way on every
// system. Nothing here keeps a file open; each call reports only success, and
// the reason of a failure stays in errno where the C library sets one.

#include <cstddef>
#include <string>

namespace tav::emu
{

// Makes `path` and its missing parents; true when it is a folder afterwards.
bool makeDirs(const std::string& path);

// Writes `data` under a temporary name beside `path` and renames it into
// place, so that a reader sees the old file or the new one, never a mix.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size);

// Moves `from` to `to`, replacing a file already there (std::rename does not
// on Windows). On Windows a reader that holds `to` open holds the replace
// up: it is tried again for up to half a second.
bool replaceFile(const std::string& from, const std::string& to);

} // namespace tav::emu
