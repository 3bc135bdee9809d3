#pragma once

// The value of one hexadecimal digit, for the small text formats the
// stand-ins read (GUIDs, hex IDs and report bytes of the emulated bus).
// Pure, header-only.

namespace tav::platform
{

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character, so a
// caller can reject the text rather than read a wrong value from it.
constexpr int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace tav::platform
