#pragma once

// USB IDs of the target controller and of the other models of the device
// library's firmware table. Their values are the build's product facts
// (product/facts.env, overridable as cache variables, e.g.
// -DTAV_USB_TARGET_PID=0x0005); this header gives them types and holds the
// forms made of them to each other.

#include <cstdint>

#include "product/ProductFacts.h"

namespace tav::usb
{

constexpr std::uint16_t kVendorId = TAV_USB_VID;

// The controller this program updates (device type 14).
constexpr std::uint16_t kTargetProductId = TAV_USB_TARGET_PID;

// The lower-case match string an interface path of the target contains.
// Spelled out by the build rather than formatted at run time so that it can
// be a constant of the device library; the static_asserts keep it in step
// with the IDs.
inline constexpr char kTargetMatch[] = TAV_USB_TARGET_MATCH;

namespace detail
{
constexpr int hexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -100000;
}
constexpr int hex4(const char* s)
{
    return hexValue(s[0]) * 4096 + hexValue(s[1]) * 256 + hexValue(s[2]) * 16 + hexValue(s[3]);
}
} // namespace detail

static_assert(sizeof(kTargetMatch) == 18, "match string must be vid_vvvv&pid_pppp");
static_assert(detail::hex4(kTargetMatch + 4) == kVendorId, "match string disagrees with the VID");
static_assert(detail::hex4(kTargetMatch + 13) == kTargetProductId,
              "match string disagrees with the PID");

// One row of the firmware table: a device type and its USB product ID (the
// vendor ID is kVendorId for every row).
struct ModelIds
{
    int deviceType;
    std::uint16_t productId;
};

constexpr int kTargetDeviceType = 14;

// The ten models of the firmware table, in device-type order. Type 1 is the
// ORB-5500, type 3 the VEX-210, type 14 the target.
inline constexpr ModelIds kFirmwareModels[] = {
    TAV_USB_MODEL_ROWS,
    {kTargetDeviceType, kTargetProductId},
};

} // namespace tav::usb

// --- model product tokens (device library queries) ---------------------------
// The device library finds the ORB-5500 and VEX-210 in audio device paths and
// ASIO registry values by the text PID_pppp of their product IDs (upper-case
// hex), which the build writes out for every model; the static_asserts refuse
// a token that disagrees with its row of kFirmwareModels, and any two rows
// that share a product ID.

namespace tav::usb
{

constexpr int kOrb5500DeviceType = 1;
constexpr int kVex210DeviceType = 3;

inline constexpr char kOrb5500ProductToken[] = TAV_USB_MODEL_TOKEN_1;
inline constexpr char kVex210ProductToken[] = TAV_USB_MODEL_TOKEN_3;

// The product ID of a device type's row, or -1 when the type has no row.
constexpr long productIdOfType(int deviceType)
{
    for (const ModelIds& m : kFirmwareModels)
        if (m.deviceType == deviceType)
            return m.productId;
    return -1;
}

namespace detail
{
constexpr int upperHexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -100000;
}
constexpr long tokenProductId(const char* token)
{
    return token[0] == 'P' && token[1] == 'I' && token[2] == 'D' && token[3] == '_'
               ? upperHexValue(token[4]) * 4096L + upperHexValue(token[5]) * 256L +
                     upperHexValue(token[6]) * 16L + upperHexValue(token[7])
               : -1;
}
constexpr bool productIdsDistinct()
{
    for (const ModelIds& a : kFirmwareModels)
    {
        int same = 0;
        for (const ModelIds& b : kFirmwareModels)
            same += a.productId == b.productId;
        if (same != 1)
            return false;
    }
    return true;
}
} // namespace detail

static_assert(sizeof(kOrb5500ProductToken) == 9 && sizeof(kVex210ProductToken) == 9,
              "a product token is PID_pppp");
static_assert(detail::tokenProductId(kOrb5500ProductToken) == productIdOfType(kOrb5500DeviceType),
              "ORB-5500 token disagrees with its firmware table row");
static_assert(detail::tokenProductId(kVex210ProductToken) == productIdOfType(kVex210DeviceType),
              "VEX-210 token disagrees with its firmware table row");
static_assert(productIdOfType(kTargetDeviceType) == kTargetProductId,
              "the target's firmware table row must carry the target's product ID");
static_assert(detail::productIdsDistinct(), "every model needs a product ID of its own");

} // namespace tav::usb
// --- end model product tokens -------------------------------------------------
