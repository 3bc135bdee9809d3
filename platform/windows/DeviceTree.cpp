// The Windows source of the system's USB nodes (DeviceTree.h): every device
// node the USB bus driver has made, present or not, with the hardware IDs the
// system keeps for it. The firmware query must see the nodes of devices that
// have gone, and skip them by their status, not by their absence.

#include "platform/DeviceTree.h"

#include "base/ErrorText.h"
#include "platform/windows/WindowsErrorText.h"

#define WIN32_LEAN_AND_MEAN
// libstdc++ defines it already on this system; windows.h must see it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace tav::platform::devtree
{

namespace
{

// The bus driver's enumerator name: its nodes are the USB device and
// interface nodes, whatever their setup class.
constexpr char kUsbEnumerator[] = "USB";

// A node's walk ends with ERROR_NO_MORE_ITEMS; the bound only keeps a system
// that fails every index from walking for ever.
constexpr DWORD kMaxNodeIndex = 65536;

struct DevInfoListDestroyer
{
    void operator()(HDEVINFO set) const noexcept
    {
        if (set && set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
    }
};
using UniqueDevInfoList = std::unique_ptr<void, DevInfoListDestroyer>;

// The node's hardware IDs (REG_MULTI_SZ) into `buffer`, which the walk keeps
// and grows: the system says how much room the list needs when it has too
// little. False when the node has none or cannot be read.
bool readHardwareIds(HDEVINFO set, SP_DEVINFO_DATA& node, std::vector<char>& buffer)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        DWORD needed = 0;
        DWORD type = 0;
        // Two NULs end the list; the room left for them is not handed out.
        if (SetupDiGetDeviceRegistryPropertyA(set, &node, SPDRP_HARDWAREID, &type,
                                              reinterpret_cast<PBYTE>(buffer.data()),
                                              static_cast<DWORD>(buffer.size() - 2), &needed))
        {
            if (type != REG_MULTI_SZ)
                return false;
            // A list the system wrote without its closing NULs still ends.
            const std::size_t used = std::min<std::size_t>(needed, buffer.size() - 2);
            buffer[used] = '\0';
            buffer[used + 1] = '\0';
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            return false;
        buffer.assign(static_cast<std::size_t>(needed) + 2, '\0');
    }
    return false;
}

// The first ID of the list that reads as a USB node: the list begins with the
// most specific one, which carries the revision.
bool nodeFromIds(const std::vector<char>& ids, UsbNode& out)
{
    for (const char* id = ids.data(); *id != '\0'; id += std::strlen(id) + 1)
    {
        if (parseUsbHardwareId(id, out))
            return true;
    }
    return false;
}

std::string instanceId(HDEVINFO set, SP_DEVINFO_DATA& node)
{
    char text[MAX_DEVICE_ID_LEN + 1] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, &node, text, sizeof text, nullptr))
        return {};
    return text;
}

// CfgMgr32 has a status only for a node that is present now.
bool isPresent(DEVINST node)
{
    ULONG status = 0;
    ULONG problem = 0;
    return CM_Get_DevNode_Status(&status, &problem, node, 0) == CR_SUCCESS;
}

} // namespace

bool systemUsbNodes(std::vector<UsbNode>& out, std::string* error)
{
    out.clear();
    // All classes and no present filter: the nodes of unplugged devices too.
    UniqueDevInfoList set(SetupDiGetClassDevsA(nullptr, kUsbEnumerator, nullptr, DIGCF_ALLCLASSES));
    if (!set || set.get() == INVALID_HANDLE_VALUE)
    {
        setError(error, windowsErrorText("SetupDiGetClassDevs (USB nodes)", GetLastError()));
        return false;
    }
    std::vector<char> ids(256, '\0');
    for (DWORD index = 0; index < kMaxNodeIndex; ++index)
    {
        SP_DEVINFO_DATA node{};
        node.cbSize = sizeof node;
        if (!SetupDiEnumDeviceInfo(set.get(), index, &node))
        {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        UsbNode usb;
        if (!readHardwareIds(set.get(), node, ids) || !nodeFromIds(ids, usb))
            continue;
        usb.present = isPresent(node.DevInst);
        usb.location = instanceId(set.get(), node);
        out.push_back(std::move(usb));
    }
    return true;
}

} // namespace tav::platform::devtree
