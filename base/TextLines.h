#pragma once

// Line by line through the small text files the stand-ins read (the audio
// device table, file-version sidecars, the emulated bus's metadata). They may
// have been written on either system, so a line ends at "\n" and one "\r"
// before it is dropped: a file saved with CR LF reads as one saved with LF.
// Pure, header-only; the lines are views into the caller's text.

#include <cstddef>
#include <string_view>

namespace tav::platform
{

class LineReader final
{
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line, without its line end; false when the text is used up.
    // A last line without "\n" is still a line (see terminated()); text that
    // ends with "\n" has no empty line after it.
    bool next(std::string_view& line)
    {
        if (pos_ >= text_.size())
            return false;
        const std::size_t end = text_.find('\n', pos_);
        terminated_ = end != std::string_view::npos;
        const std::size_t stop = terminated_ ? end : text_.size();
        line = text_.substr(pos_, stop - pos_);
        pos_ = stop + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return true;
    }

    // Whether the line next() gave last ended with "\n": a file that a writer
    // cut short ends with a line that did not.
    bool terminated() const { return terminated_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool terminated_ = false;
};

} // namespace tav::platform
