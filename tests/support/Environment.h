#pragma once

// Environment variables as a test sets them before the code under test reads
// them: for this process, the libraries it loaded and the programs it starts
// later. Not for use while another thread of the process may read the
// environment.

#include <cstdlib>
#include <string>

namespace tav::testing
{

inline void setEnvironment(const char* name, const std::string& value)
{
#ifdef _WIN32
    // The C runtime's copy (a DLL's getenv reads the same msvcrt) and the
    // process's own block (which a started program inherits) alike. An
    // empty value removes the variable: Windows has no empty ones.
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const char* name)
{
#ifdef _WIN32
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

} // namespace tav::testing
