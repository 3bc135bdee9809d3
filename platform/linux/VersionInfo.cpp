// The program's version information where an ELF system keeps it: in a
// section of its own, so that it can be read from the file without running
// it:
//   readelf -p .tav_version TAV-MOLUpdate
// (a Windows build has a version resource instead). The program asks for no
// privileges beyond the user's: it is never installed setuid and needs no
// elevation helper.

extern "C" __attribute__((used, section(".tav_version"))) const char tavVersionInfo[] =
    "FileVersion=0.7.1.0\0"
    "ProductVersion=0.7.1.0\0"
    "ProductName=TAV-MOLUpdate\0"
    "InternalName=TAV-MOLUpdate\0"
    "FileDescription=TAV-MOLUpdate\0"
    "ExecutionLevel=asInvoker";
