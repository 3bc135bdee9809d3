#include "ui/LangFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Feeds arbitrary bytes to the language-file reader as a whole file and as
// one entry line. Beyond the sanitizers' checks it holds the reader to its
// bounds: never more entries than asked for, never a decoded text longer
// than the bytes it came from.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t slots = 25;
    for (auto section :
         {tav::lang::Section::fontWin, tav::lang::Section::lang, tav::lang::Section::str})
    {
        std::string out[slots + 1];
        out[slots] = "guard";
        const std::size_t stored = tav::lang::loadSection(data, size, section, out, slots);
        if (stored > slots || out[slots] != "guard")
            std::abort();
        for (std::size_t i = 0; i < stored; ++i)
            if (out[i].size() >= tav::lang::lineBufferSize || out[i].size() > size)
                std::abort();
    }
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (tav::lang::readQuoted(line).size() > size)
        std::abort();
    return 0;
}
