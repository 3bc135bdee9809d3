#include "tools/tavmol-upd/NetworkAdvice.h"

#include "product/NetSettings.h"

namespace tav::upd
{

std::vector<std::string> adviceNoAddress(const std::string& name)
{
    return {
        "the controller's network interface " + name + " has no IPv4 address",
        "bring up the package's NetworkManager profile on it: nmcli connection up \"" +
            std::string(tav::net::kProfileName) + "\" (without NetworkManager, give " + name +
            " an address on the controller's network, e.g. with networkctl or ip address add)",
    };
}

std::vector<std::string> adviceRouteElsewhere(const std::string& name, const std::string& routeName,
                                              const std::string& deviceAddress)
{
    const std::string route = routeName.empty()
                                  ? "there is no route to " + deviceAddress
                                  : "the route to " + deviceAddress + " goes through " + routeName;
    return {
        route + ", not the controller's network interface " + name +
            ", and this system does not let a program tie its connections to an interface",
        "take the other network off " +
            (routeName.empty() ? std::string("this computer") : routeName) +
            " while updating, or update on Linux 5.7 or later, which lets any program do so",
    };
}

std::vector<std::string> adviceReportsBlocked(int port, const std::string& name,
                                              const std::string& deviceAddress)
{
    const std::string p = std::to_string(port);
    const std::string ufw =
        name.empty() ? "sudo ufw allow proto tcp from " + deviceAddress + " to any port " + p
                     : "sudo ufw allow in on " + name + " proto tcp to any port " + p;
    const std::string firewalld =
        name.empty() ? "sudo firewall-cmd --add-port=" + p + "/tcp"
                     : "sudo firewall-cmd --zone=trusted --change-interface=" + name;
    return {
        "the controller took the requests but no report reached this computer: a firewall "
        "drops TCP port " +
            p,
        "let it in: " + ufw + " (ufw), or " + firewalld +
            " (firewalld); with nftables, accept tcp dport " + p + " from " + deviceAddress,
        // From this side a display unit that never reports looks the same.
        "where no firewall runs here, the display unit sent no report: restart the controller "
        "in update mode and try again",
    };
}

} // namespace tav::upd
