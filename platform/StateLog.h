#pragma once

// A small line log in the user's state directory: what a program keeps for
// its user between runs that is neither configuration nor cache. On Linux the
// place follows the XDG base-directory rules: $XDG_STATE_HOME/<application>/
// when that variable holds an absolute path, else
// $HOME/.local/state/<application>/ (the home directory from the password
// database when HOME is unset or empty). On Windows it is the user's local
// application data folder: %LOCALAPPDATA%\<application>\ when that variable
// holds an absolute path, else the shell's known folder for it. The rules
// below are written in POSIX terms; platform/windows/StateLog.cpp says what each is
// there (links are reparse points; the folder's inherited ACL keeps the
// files private, so no modes are set and no owner is compared).
//
// The log is private to the user and never worth failing for: every
// operation reports a failure only through its result (and an optional
// reason), never throws, prints or ends anything. What is refused rather than
// written through:
//   - an application directory that is a symbolic link, that another user
//     owns or that others may write (they could swap the file under us),
//   - a log file that is a symbolic link, not a regular file (a FIFO is not
//     waited on), or owned by another user.
// Directories it creates get mode 0700, the log file 0600; a file of ours
// with wider permissions is narrowed to 0600.
//
// Blocking: each call does a handful of file-system calls (mkdir, open,
// fstat, rename, write, close) and blocks as long as the file system takes
// for them; nothing waits on another process or takes a lock. Every
// descriptor is closed before a call returns; nothing is allocated for the
// caller. Safe on any thread; two processes appending at once each write
// whole lines (O_APPEND, one write per line), but may both rotate.

#include <cstddef>
#include <string>
#include <string_view>

namespace tav::platform::statelog
{

// Above this many bytes a log is moved aside before the next line.
constexpr std::size_t kDefaultRotateBytes = 256 * 1024;

// The directory the named application keeps its state in, by the rules
// above; nothing is created or checked. Empty when no home can be found or
// `application` is not a plain file name. Reads the environment and, without
// HOME, the password database (which may block on a network directory).
std::string directoryFor(const char* application);

// Appends `line` and a newline to `fileName` in directoryFor(application),
// creating the missing directories (0700) and the file (0600). When the file
// already holds bytes and the line would take it above `rotateAboveBytes`,
// it is first renamed to `fileName` + ".1" (replacing an older one), so the
// two files together stay within twice the bound (plus one line).
//
// Returns true when the whole line was written. False when the line holds a
// newline or a NUL (a line is one record), `fileName` or `application` is
// not a plain name, or anything above was refused or failed; `error`, when
// given, then says which step and why.
bool appendLine(const char* application, const char* fileName, std::string_view line,
                std::size_t rotateAboveBytes = kDefaultRotateBytes,
                std::string* error = nullptr) noexcept;

} // namespace tav::platform::statelog
