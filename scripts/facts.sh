# shellcheck shell=sh disable=SC2034
# Sourced by the scripts and shell tests (POSIX sh): the product's facts, and
# the forms of them that the shell needs. Reads TAV_FACTS when set (a build's
# generated/product/facts.env, for the facts that build has), otherwise
# product/facts.env of this source tree, so that it works before any build.
#   TAV_USB_VID_HEX, TAV_USB_TARGET_PID_HEX  lower-case hex digits, as sysfs
#                                            and udev write them
#   TAV_DEVICE_NET24                         the device network's first three octets
#   TAV_PC_ADDRESS                           the address a PC of our own takes
#                                            there: host .2, or .3 when the
#                                            device itself is .2
# Callers set tav_root to the source tree first.
# shellcheck source=product/facts.env
. "${TAV_FACTS:-$tav_root/product/facts.env}"
TAV_USB_VID_HEX=$(printf '%04x' "$TAV_USB_VID")
TAV_USB_TARGET_PID_HEX=$(printf '%04x' "$TAV_USB_TARGET_PID")
TAV_DEVICE_NET24=${TAV_NET_DEVICE_ADDRESS%.*}
if [ "${TAV_NET_DEVICE_ADDRESS##*.}" = 2 ]; then
    TAV_PC_ADDRESS=$TAV_DEVICE_NET24.3
else
    TAV_PC_ADDRESS=$TAV_DEVICE_NET24.2
fi
