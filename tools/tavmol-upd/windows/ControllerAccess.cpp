#include "tools/tavmol-upd/ControllerAccess.h"

namespace tav::upd
{

// Windows grants HID access to every local user; there is no node to try
// (ControllerNetwork.h finds none there).
bool mayOpenForUpdate(const std::string&, std::string& why)
{
    why = "not known on this system";
    return false;
}

} // namespace tav::upd
