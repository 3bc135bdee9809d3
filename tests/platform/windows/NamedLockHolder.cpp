// The other process of the named-lock tests on Windows: takes the lock named
// by its argument and says "held" or "busy: <why>"; then, while it holds,
// reads lines: "release" lets go (and says "released"), and the end of its
// input ends it without letting go. The lock's namespace comes from the
// environment it inherits (TAV_LOCK_DIR).

#include "platform/NamedLock.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    tav::platform::NamedLock lock(argv[1]);
    if (!lock.tryAcquire())
    {
        std::cout << "busy: " << lock.error() << std::endl;
        return 1;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line))
        if (line == "release")
        {
            lock.release();
            std::cout << "released" << std::endl;
        }
    return 0;
}
