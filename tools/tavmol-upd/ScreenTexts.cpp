#include "tools/tavmol-upd/ScreenTexts.h"

#include "ui/LangFile.h"

#include <cstdio>
#include <cstdlib>

namespace tav::upd
{

ScreenTexts::ScreenTexts()
{
    const auto& pack = tav::lang::languagePacks[tav::lang::language::english];
    tav::lang::loadSection(pack.bytes, pack.size, tav::lang::Section::str, table,
                           tav::lang::messageCount);
}

std::string ScreenTexts::text(tav::lang::msg::Index index,
                              std::initializer_list<std::string_view> args) const
{
    if (index < 0 || index >= tav::lang::messageCount)
        return {};
    return fillPlaceholders(table[index], args);
}

std::string ScreenTexts::major(int version)
{
    return std::to_string(version / 100);
}

std::string ScreenTexts::minor(int version)
{
    char two[8];
    std::snprintf(two, sizeof two, "%02d", std::abs(version % 100));
    return two;
}

std::string fillPlaceholders(std::string_view format, std::initializer_list<std::string_view> args)
{
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%' || i + 1 == format.size())
        {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%')
        {
            out += '%';
            ++i;
            continue;
        }
        // Flags and width, then the conversion: the texts use %s, %d, %02d.
        std::size_t end = i + 1;
        while (end < format.size() && (format[end] == '0' || format[end] == '-' ||
                                       (format[end] >= '1' && format[end] <= '9')))
            ++end;
        if (end == format.size() || (format[end] != 's' && format[end] != 'd'))
        {
            out += format[i];
            continue;
        }
        if (next != args.end())
            out += *next++;
        i = end;
    }
    return out;
}

} // namespace tav::upd
