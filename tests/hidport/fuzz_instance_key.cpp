// Device paths come from audio drivers and from registry values anyone with
// write access to the user's hive can set; the key names built from them
// must stay bounded and well-formed whatever they hold.

#include "hidport/Queries.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // First byte picks the ASIO type; the rest is the path, read once as
    // bytes and once as UTF-16 code units.
    const int type = data[0] & 1 ? 1 : 3;
    const std::string narrow(reinterpret_cast<const char*>(data + 1), size - 1);
    std::u16string wide;
    for (std::size_t i = 1; i + 1 < size; i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    std::string key;
    if (tav::hidport::asioInstanceKeyName(narrow.c_str(), type, key) &&
        (key.size() > 29 + 259 || key.compare(0, 29, "SYSTEM\\CurrentControlSet\\Enum") != 0))
        std::abort();
    if (tav::hidport::audioInstanceKeyName(wide, key) &&
        (key.size() > 29 + 3 * 259 || key.compare(0, 29, "SYSTEM\\CurrentControlSet\\Enum") != 0))
        std::abort();
    return 0;
}
