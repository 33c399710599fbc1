// The receive pipeline's tables: ring-buffer slots, dispatch rows by type
// byte, and the statistics consumer's rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vexa_can_sdk.h"

namespace vexa {

inline constexpr std::size_t kShortFrame = 21;
inline constexpr std::size_t kLongFrame = 27;
inline constexpr int kSlotCount = rb_idx_max;
inline constexpr int kNoSlot = rb_idx_max;  // marks an empty destination
inline constexpr std::uint64_t kAllSlots = (std::uint64_t{1} << kSlotCount) - 1;  // as a set of slots
inline constexpr std::int32_t kLargeSlot = 113400;  // 5400 short or 4200 long frames
inline constexpr std::int32_t kSmallSlot = 567;     // 27 short or 21 long frames
inline constexpr std::int32_t kMaxMultiplier = 0x7fffffff / kLargeSlot;  // 18937

struct Destination {
    std::int32_t slot;
    const char* name;
};

struct DispatchRow {
    std::int32_t type;
    Destination dest[3];
    std::int32_t frame_size;
};

struct ConsumerRow {
    std::uint32_t slot;
    std::uint32_t counter;
    std::int32_t pop_size;
    const char* label;
};

extern const std::int32_t rb_base_size[kSlotCount];
extern const char* const rb_slot_name[kSlotCount];
extern const DispatchRow short_frame_dispatch[27];
extern const DispatchRow long_frame_dispatch[4];
extern const ConsumerRow pkt_consumer_table[28];

// The first row of a table whose type equals `type`, or null.  Lookups go
// through a 256-entry index built once from the tables above.
const DispatchRow* find_short_row(std::uint8_t type);
const DispatchRow* find_long_row(std::uint8_t type);

}  // namespace vexa
