#include "ui/LangFile.h"

#include <algorithm>

namespace tav::lang
{
namespace
{

enum class LineKind
{
    comment,
    header,
    entry,
};

// The section a header opens; `none` stands for a header nobody reads.
enum class Opened
{
    none,
    fontWin,
    lang,
    str,
    endOfFile,
};

LineKind classify(std::string_view line)
{
    if (line.empty() || line.front() == '#')
        return LineKind::comment;
    return line.front() == ':' ? LineKind::header : LineKind::entry;
}

// Substring match in a fixed order: a header naming two sections resolves to
// the first of them, and "EOF" anywhere in a header ends the file.
Opened matchHeader(std::string_view header)
{
    const auto has = [header](std::string_view name)
    { return header.find(name) != std::string_view::npos; };
    if (has("EOF"))
        return Opened::endOfFile;
    if (has("FONT_WIN"))
        return Opened::fontWin;
    if (has("LANG"))
        return Opened::lang;
    if (has("STR"))
        return Opened::str;
    return Opened::none;
}

Opened opened(Section section)
{
    switch (section)
    {
    case Section::fontWin:
        return Opened::fontWin;
    case Section::lang:
        return Opened::lang;
    case Section::str:
        return Opened::str;
    }
    return Opened::none;
}

// Splits the data into lines. A line ends at the later of the first CR and
// the first LF after the read position, so CR LF, lone LF and lone CR files
// all split the same way; when both were found, the byte just before that
// point (the CR of the pair) is not part of the line. Neither search looks
// past a zero byte, and with no line end before it the line runs up to that
// zero byte (or to the end of the data).
//
// A lone-CR file never has an LF, so a naive search for the first LF would
// rescan the rest of the data for every line. Each search result is kept
// until the read position passes it, which keeps the whole split linear.
class LineSplitter
{
public:
    LineSplitter(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool next(std::string_view& line)
    {
        if (pos_ >= size_)
            return false;
        const std::size_t limit = find(nextNul_, '\0', size_);
        const std::size_t cr = find(nextCr_, '\r', limit);
        const std::size_t lf = find(nextLf_, '\n', limit);
        const bool haveCr = cr < limit;
        const bool haveLf = lf < limit;

        std::size_t end = limit;
        std::size_t lineEnd = limit;
        if (haveCr || haveLf)
        {
            end = haveCr && haveLf ? std::max(cr, lf) : (haveCr ? cr : lf);
            lineEnd = haveCr && haveLf ? end - 1 : end;
        }
        const std::size_t length = lineEnd > pos_ ? lineEnd - pos_ : 0;
        line = std::string_view(reinterpret_cast<const char*>(data_ + pos_), length);
        pos_ = end + 1;
        return true;
    }

private:
    // Position of the first `byte` at or after the read position and before
    // `limit`, or `limit` when there is none.
    std::size_t find(std::size_t& cached, unsigned char byte, std::size_t limit)
    {
        if (cached < pos_ || cached == notSearched)
        {
            const auto* begin = data_ + pos_;
            const auto* hit = std::find(begin, data_ + size_, byte);
            cached = static_cast<std::size_t>(hit - data_);
        }
        return std::min(cached, limit);
    }

    static constexpr std::size_t notSearched = static_cast<std::size_t>(-1);

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t nextNul_ = notSearched;
    std::size_t nextCr_ = notSearched;
    std::size_t nextLf_ = notSearched;
};

} // namespace

std::string readQuoted(std::string_view line)
{
    const std::size_t nul = line.find('\0');
    if (nul != std::string_view::npos)
        line = line.substr(0, nul);

    std::string text;
    const std::size_t open = line.find('"');
    if (open == std::string_view::npos)
        return text;

    for (std::size_t i = open + 1; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == '"')
            break;
        if (c != '\\' || i + 1 >= line.size())
        {
            text += c;
            continue;
        }
        switch (line[i + 1])
        {
        case '"':
            text += '"';
            break;
        case '\\':
            text += '\\';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        case 't':
            text += '\t';
            break;
        default:
            // Not an escape: keep the backslash and let the loop read the
            // next byte as it is, so "\q" stays two characters.
            text += '\\';
            continue;
        }
        ++i;
    }
    return text;
}

std::size_t loadSection(const unsigned char* data, std::size_t size, Section section,
                        std::string* out, std::size_t maxCount)
{
    if (data == nullptr || size == 0)
        return 0;

    const Opened wanted = opened(section);
    Opened current = Opened::none;
    std::size_t count = 0;
    LineSplitter lines(data, size);
    std::string_view line;
    while (lines.next(line))
    {
        line = line.substr(0, std::min(line.size(), lineBufferSize - 1));
        switch (classify(line))
        {
        case LineKind::comment:
            break;
        case LineKind::header:
            current = matchHeader(line);
            if (current == Opened::endOfFile)
                return count;
            break;
        case LineKind::entry:
            if (current == wanted && count < maxCount)
                out[count++] = readQuoted(line);
            break;
        }
    }
    return count;
}

} // namespace tav::lang
