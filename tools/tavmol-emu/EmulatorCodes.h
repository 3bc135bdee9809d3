#pragma once

// Reply codes of the emulator's own, for tests: no controller sends them, and
// the updater takes each for an unexpected code. They sit outside the
// protocol's codes (product/HidProtocol.h), and the asserts keep them there:
// should the controller ever answer one of these values, the build stops here
// instead of a test reading a protocol reply as an emulator's complaint.

#include "product/HidProtocol.h"

#include <cstdint>

namespace tav::emu
{

// The default refusal of a begin report (refuse-begin without a code).
constexpr std::uint8_t kReplyRefused = 0xFA;
// The answer to a report that breaks the protocol: wrong length or report
// ID, out of order, a record that fails its check.
constexpr std::uint8_t kReplyProtocolError = 0xFD;

constexpr bool outsideProtocol(std::uint8_t code)
{
    return !hidproto::isReplyCode(code) && !hidproto::isReportKind(code);
}

static_assert(outsideProtocol(kReplyRefused), "the emulator's refusal is a protocol code");
static_assert(outsideProtocol(kReplyProtocolError),
              "the emulator's protocol-error reply is a protocol code");
static_assert(kReplyRefused != kReplyProtocolError, "two emulator codes share a value");

} // namespace tav::emu
