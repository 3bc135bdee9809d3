#include "tools/tavmol-upd/ControllerAccess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tav::upd
{

bool mayOpenForUpdate(const std::string& node, std::string& why)
{
    // O_NOCTTY: a node that turns out to be a terminal must not become ours.
    const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace tav::upd
