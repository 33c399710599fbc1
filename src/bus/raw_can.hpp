// Raw CAN frames between the host and the bus.
//
// A CAN frame crosses the serial link as a short frame: type 0x01 from the
// host, type 0x81 from the board.  Both carry the same 16 payload bytes:
//
//   frame byte  3       prefix
//   frame bytes 4..7    id, big-endian
//   frame bytes 8..10   info[0..2]
//   frame bytes 11..18  data[0..7]
//
// The library moves prefix, info and data unchanged; it gives them no
// meaning (in particular it does not cut data to a length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/command.hpp"
#include "vexa_can_sdk.h"

namespace vexa {

inline constexpr std::uint8_t kCanFrameOut = 0x01;
inline constexpr std::uint8_t kCanFrameIn = 0x81;
// The length the single-frame reads report: the payload bytes of a record.
inline constexpr int kCanMsgLength = 16;
// Frames one many-frames read takes at most.
inline constexpr std::size_t kMaxArrayFrames = 10000;

// The command frame that sends `msg` to the bus.
ShortCommand build_can_frame(const vexa_can_sdk_can_msg& msg);

// The record carried by a received short frame (21 bytes, type 0x81).
vexa_can_sdk_can_msg parse_can_frame(const std::uint8_t* frame);

}  // namespace vexa
