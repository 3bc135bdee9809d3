#pragma once

// The program's screen texts in English, read from the language pack that is
// built into the program, so that the tool tells a user what the window
// would show.

#include "ui/LangData.h"
#include "ui/LangIndex.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tav::upd
{

class ScreenTexts
{
public:
    ScreenTexts();

    // Message `index` with its placeholders (%s, %d, %02d and the like)
    // replaced, in order, by `args`, which are inserted as they are: the
    // caller formats numbers. Placeholders without an argument become empty;
    // "%%" is a percent sign.
    std::string text(tav::lang::msg::Index index,
                     std::initializer_list<std::string_view> args = {}) const;

    // The product name of a usable pair of update files.
    const std::string& model() const { return table[tav::lang::msg::modelName]; }

    // A version number as the screens show it: 103 gives "1" and "03", for
    // the "%d.%02d" of the version texts.
    static std::string major(int version);
    static std::string minor(int version);

private:
    std::string table[tav::lang::messageCount];
};

// Fills `format`'s printf-style placeholders with `args` as described for
// ScreenTexts::text. Pure; the pack's texts never reach printf.
std::string fillPlaceholders(std::string_view format, std::initializer_list<std::string_view> args);

} // namespace tav::upd
