#pragma once

// How the Windows implementations in platform/ word a failure for the
// `std::string* error` out-parameters of the stand-ins: the system's error
// code (GetLastError) turned into text once, at the boundary, as ErrorText.h
// does with errno. Only the Windows sources use it.

#include <string>
#include <string_view>

namespace tav::platform
{

// "what: <the system's message for code> (error <code>)", e.g.
// "open \\?\hid#...: The system cannot find the file specified. (error 2)".
// `code` is a Windows error code (DWORD). Leaves the thread's last error as
// it was, for the caller to act on.
std::string windowsErrorText(std::string_view what, unsigned long code);

} // namespace tav::platform
