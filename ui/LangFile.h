#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reader for the embedded language files. Pure code over bytes: no I/O, no
// globals, no framework, so it can be fuzzed and tested on its own.
//
// The format: UTF-8 text; the first line holds only the byte-order mark.
// Lines end with CR LF (files that use LF alone or CR alone throughout read
// the same). A line's first byte decides its kind: empty or '#' is a comment,
// ':' a section header, anything else an entry. A header opens the section
// whose name it contains, checked in the order EOF (stop reading), FONT_WIN,
// LANG, STR; any other header opens a section nobody reads. Entries have no
// keys: the n-th entry line of a section is entry n.
namespace tav::lang
{

// Both the line buffer and the decoded-text buffer hold this many bytes,
// including the terminating zero. A line longer than lineBufferSize - 1
// bytes is cut to that length and the rest of it is dropped; reading goes on
// with the next line, so one overlong line never shifts the entries after it.
inline constexpr std::size_t lineBufferSize = 2048;

enum class Section
{
    fontWin,
    lang,
    str,
};

// Decodes the quoted text of one entry line: the bytes between the first
// double quote and the next unescaped one, or the end of the line when no
// closing quote follows. The line ends at its end or at its first zero byte.
// Escapes: \" \\ \n \r \t; a backslash before any other byte stays in the
// text and that byte is read normally. Text after the closing quote is
// ignored. A line without any double quote decodes to the empty text, so it
// still takes its entry index like any other entry line. The result is never
// longer than the line.
std::string readQuoted(std::string_view line);

// Reads the entries of `section` from one file into out[0], out[1], ... in
// order, storing at most `maxCount`; further entries are ignored and slots
// for which the section has no entry keep their contents. Reading stops at a
// ":EOF" header or at the end of the data. A zero byte ends a line the way a
// line end does. Returns the number of entries stored. `out` must have room
// for `maxCount` strings; `data` may be null when `size` is 0.
std::size_t loadSection(const unsigned char* data, std::size_t size, Section section,
                        std::string* out, std::size_t maxCount);

} // namespace tav::lang
