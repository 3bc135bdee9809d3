// Prints the product's facts as the code sees them through product/UsbIds.h
// and product/NetSettings.h, in the NAME=value form of product/facts.env
// (hex upper-case, models as type:0xPPPP), so that a test can hold the
// compiled constants to the facts the build made them from.

#include "product/NetSettings.h"
#include "product/UsbIds.h"

#include <cstdio>

int main()
{
    using namespace tav;
    std::printf("TAV_USB_VID=0x%04X\n", usb::kVendorId);
    std::printf("TAV_USB_TARGET_PID=0x%04X\n", usb::kTargetProductId);
    std::printf("TAV_USB_MODEL_PIDS=\"");
    const char* separator = "";
    for (const usb::ModelIds& model : usb::kFirmwareModels)
    {
        // The target's row is the target's product ID, not one of the others.
        if (model.deviceType == usb::kTargetDeviceType)
            continue;
        std::printf("%s%d:0x%04X", separator, model.deviceType, model.productId);
        separator = " ";
    }
    std::printf("\"\n");
    std::printf("TAV_NET_DEVICE_ADDRESS=%s\n", net::kDeviceAddress);
    std::printf("TAV_NET_LINK_LOCAL_REFERENCE=%s\n", net::kLinkLocalReference);
    std::printf("TAV_NET_IMAGE_PORT=%s\n", net::kImagePort);
    std::printf("TAV_NET_ADDRESS_PORT=%s\n", net::kAddressPort);
    std::printf("TAV_NET_POLL_PORT=%s\n", net::kPollPort);
    std::printf("TAV_NET_INTERFACE_NAME=%s\n", net::kInterfaceName);
    std::printf("TAV_NET_PROFILE_NAME=\"%s\"\n", net::kProfileName);
    // Forms made of the facts, for the test to check against them.
    std::printf("match=%s\n", usb::kTargetMatch);
    return 0;
}
