// A PE file that exists only to carry a shipped file's version resource, so
// that the tests can read the resource back before the shipped file itself
// builds for Windows (tests/platform/CMakeLists.txt).

#ifdef TAV_VERSION_PROBE_LIBRARY
extern "C" __declspec(dllexport) int tavVersionProbe()
{
    return 0;
}
#else
int main()
{
    return 0;
}
#endif
