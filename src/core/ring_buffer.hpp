// Internal ring-buffer operations used by the receive pipeline and the waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_can_sdk.h"

namespace vexa {

// Stores one frame; when the buffer lacks room, first drops exactly `len` of
// the oldest bytes (one frame of the same size).  0 if all `len` bytes were
// stored, -1 otherwise.
int rb_store_frame(vexa_can_sdk_rb* rb, const std::uint8_t* frame, std::size_t len);

// Stores `count` frames of `len` bytes laid end to end, in order, as that
// many rb_store_frame calls would, but in one critical section.  Returns
// how many frames could not be stored in full (0 normally), and adds to
// `*pushed_out` (unless null) how many stored frames were dropped to make
// room.
std::size_t rb_store_frames(vexa_can_sdk_rb* rb, const std::uint8_t* frames, std::size_t count, std::size_t len,
                            std::size_t* pushed_out = nullptr);

// Removes exactly `len` bytes into `buf` if at least that many are stored,
// in one critical section; returns `len`, or 0 when fewer are stored.  Two
// threads taking from one buffer this way never get the same bytes.
std::size_t rb_take(vexa_can_sdk_rb* rb, std::uint8_t* buf, std::size_t len);

// Drops every whole unit of `unit` bytes that is stored; returns the bytes dropped.
std::size_t rb_discard_all(vexa_can_sdk_rb* rb, std::size_t unit);

}  // namespace vexa
