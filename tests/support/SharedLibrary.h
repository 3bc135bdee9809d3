#pragma once

// A shared library a test loads at run time by its path (libX.so, X.dll),
// the names it exports, and its functions looked up by name. Loading and
// looking up block only on the system's loader; the object owns the load and
// undoes it when it goes, unless unload() did so before. One source per
// system: SharedLibraryPosix.cpp (dlopen), SharedLibraryWindows.cpp
// (LoadLibraryW).

#include <set>
#include <string>

namespace tav::testing
{

class SharedLibrary final
{
public:
    explicit SharedLibrary(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why loading or the last lookup failed, in the loader's words.
    const std::string& error() const { return error_; }

    // The address of an exported function or object, or nullptr.
    void* symbol(const char* name);

    // Every name the library exports (its dynamic symbol table's defined
    // names, its export directory's names). False when the names cannot be
    // told on this system, with the reason in error().
    bool exportedNames(std::set<std::string>& out);

    // Undoes the load now; harmless when not loaded.
    void unload();

    // Leaves the library loaded for the rest of the process, as a program
    // that never unloads it does: the object forgets it.
    void keepLoaded() { handle_ = nullptr; }

    // A function of the library in its own type, or nullptr.
    template <typename F> F function(const char* name) { return reinterpret_cast<F>(symbol(name)); }

private:
    std::string path_;
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace tav::testing
