// Windows: not known. Which network adapter belongs to the controller's USB
// device would take the SetupAPI's device tree and the IP Helper's adapter
// list joined by their device instance; until then callers keep their own
// rule (the address table's first match), which is what they did before.

#include "platform/ControllerNetwork.h"

namespace tav::platform::controllernet
{

bool findControllers(std::uint16_t, std::uint16_t, std::vector<Controller>& found)
{
    found.clear();
    return false;
}

bool routeInterface(std::uint32_t, std::string& interfaceName)
{
    interfaceName.clear();
    return false;
}

} // namespace tav::platform::controllernet
