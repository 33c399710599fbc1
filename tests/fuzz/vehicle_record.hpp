// What the vehicle library's fuzz targets share: their input as records of
// 13 bytes, [kind][source][destination][time step][len][8 data bytes],
// with source and destination folded onto a few addresses so that
// transfers meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexa_vehicle.h"

namespace vexa::fuzz {

inline std::uint32_t ident(std::uint32_t pgn, std::uint8_t da, std::uint8_t sa) {
    const bool pdu1 = (pgn >> 8 & 0xFF) < 240;
    return 6u << 26 | (pdu1 ? (pgn & 0x3FF00) | da : pgn) << 8 | sa;
}

struct VehicleRecord {
    std::uint8_t kind;
    std::uint8_t source, destination;  // folded
    std::uint32_t step_ms;             // up to about 2 s
    vexa_can_sdk_j1939_msg frame;      // len and data filled; the identifier is the target's
};

// The next record, consumed from data and size; false when fewer than 13
// bytes are left.
template <std::size_t N>
bool next_record(const std::uint8_t*& data, std::size_t& size, const std::uint8_t (&addresses)[N], VehicleRecord& r) {
    if (size < 13) return false;
    r.kind = data[0];
    r.source = addresses[data[1] % N];
    r.destination = addresses[data[2] % N];
    r.step_ms = data[3] * 8u;
    r.frame = {};
    r.frame.len = data[4];
    std::memcpy(r.frame.data, data + 5, 8);
    data += 13;
    size -= 13;
    return true;
}

}  // namespace vexa::fuzz
