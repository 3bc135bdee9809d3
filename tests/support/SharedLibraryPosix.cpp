// SharedLibrary.h on POSIX systems: dlopen(3) with every symbol bound at
// once and none made global, and the dynamic symbol table as nm(1) lists it.

#include "tests/support/SharedLibrary.h"

#include <cstdio>
#include <dlfcn.h>

namespace tav::testing
{

namespace
{

std::string loaderError()
{
    const char* why = ::dlerror();
    return why ? why : "unknown loader error";
}

} // namespace

SharedLibrary::SharedLibrary(const std::string& path) : path_(path)
{
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        error_ = loaderError();
}

SharedLibrary::~SharedLibrary()
{
    unload();
}

void* SharedLibrary::symbol(const char* name)
{
    if (handle_ == nullptr)
        return nullptr;
    void* address = ::dlsym(handle_, name);
    if (address == nullptr)
        error_ = loaderError();
    return address;
}

bool SharedLibrary::exportedNames(std::set<std::string>& out)
{
    out.clear();
    // The path goes between single quotes: test paths hold none.
    const std::string command = "nm -D --defined-only '" + path_ + "' 2>/dev/null";
    FILE* nm = ::popen(command.c_str(), "r");
    if (nm == nullptr)
    {
        error_ = "cannot run nm";
        return false;
    }
    char line[512];
    while (std::fgets(line, sizeof line, nm))
    {
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            out.insert(name);
    }
    const int status = ::pclose(nm);
    if (out.empty() && status != 0)
    {
        error_ = "nm is not installed";
        return false;
    }
    return true;
}

void SharedLibrary::unload()
{
    if (handle_ != nullptr)
        ::dlclose(handle_);
    handle_ = nullptr;
}

} // namespace tav::testing
