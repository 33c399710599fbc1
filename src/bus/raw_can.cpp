// Raw CAN frames: one frame out, and the ways to take received frames from
// the slot rb_idx_raw_can_data (one now, one within a wait, many at once,
// many within a wait, and the count of queued frames).
//
// The reads and the count work on the slot of any record.  A record that is
// not open has no storage in its slots, and those read as empty.
#include "bus/raw_can.hpp"

#include <algorithm>

#include "core/byte_order.hpp"
#include "core/connection.hpp"
#include "core/read_token.hpp"
#include "core/ring_buffer.hpp"
#include "core/say.hpp"

namespace vexa {

namespace {

// Frames moved from the slot per pop of a many-frames read.
constexpr std::size_t kChunkFrames = 256;
constexpr unsigned kWaitPauseUs = 1000;

std::size_t queued_frames(vexa_can_sdk_handle* h) { return queued_bytes(h, rb_idx_raw_can_data) / kShortFrame; }

// Takes up to `count` whole frames, oldest first, into `out`; returns how
// many.  Works in chunks through a small local block, so nothing is
// allocated whatever the count.
std::size_t take_frames(vexa_can_sdk_handle* h, vexa_can_sdk_can_msg* out, std::size_t count) {
    std::uint8_t chunk[kChunkFrames * kShortFrame];
    std::size_t got = 0;
    while (got < count) {
        const std::size_t n = std::min({count - got, kChunkFrames, queued_frames(h)});
        if (n == 0) break;
        // Only whole frames are taken.  When another remover (statistics
        // mode) got there first, look again at what is left.
        if (take_from(h, rb_idx_raw_can_data, chunk, n * kShortFrame) != n * kShortFrame) continue;
        for (std::size_t i = 0; i < n; ++i) out[got + i] = parse_can_frame(chunk + i * kShortFrame);
        got += n;
    }
    return got;
}

}  // namespace

ShortCommand build_can_frame(const vexa_can_sdk_can_msg& msg) {
    ShortCommand f(kCanFrameOut);
    f[3] = msg.prefix;
    store_be32(&f[4], msg.id);
    std::copy_n(msg.info, 3, &f[8]);
    std::copy_n(msg.data, 8, &f[11]);
    return f;
}

vexa_can_sdk_can_msg parse_can_frame(const std::uint8_t* frame) {
    vexa_can_sdk_can_msg msg{};
    msg.prefix = frame[3];
    msg.id = load_be32(frame + 4);
    std::copy_n(frame + 8, 3, msg.info);
    std::copy_n(frame + 11, 8, msg.data);
    return msg;
}

}  // namespace vexa

using namespace vexa;

extern "C" {

VEXA_CAN_SDK_API int vexa_can_sdk_write_raw_data(vexa_can_sdk_handle* handle, vexa_can_sdk_can_msg msg,
                                                 uint8_t* reserved) {
    if (!is_open(handle) || reserved == nullptr) return -1;
    return send_command(handle, build_can_frame(msg));
}

VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data(vexa_can_sdk_handle* handle, vexa_can_sdk_can_msg* msg, int* len) {
    if (handle == nullptr || msg == nullptr || len == nullptr) return -1;
    // One critical section: either a whole frame is taken or nothing is,
    // so a frame that another remover took first is not reported as read.
    std::uint8_t frame[kShortFrame];
    if (take_from(handle, rb_idx_raw_can_data, frame, kShortFrame) != kShortFrame) return -1;
    *msg = parse_can_frame(frame);
    *len = kCanMsgLength;
    return 0;
}

VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_wait(vexa_can_sdk_handle* handle, vexa_can_sdk_can_msg* msg,
                                                     int* len, uint16_t wait_ms) {
    if (handle == nullptr || msg == nullptr || len == nullptr) return -1;
    // wait_ms looks 1 ms apart (the last pause included, so a frame that
    // arrives in it is still taken); a wait of 0 looks once.
    const Wait w{rb_idx_raw_can_data, wait_ms == 0 ? 1 : wait_ms, wait_ms == 0 ? 0u : kWaitPauseUs, nullptr};
    std::uint8_t frame[kShortFrame];
    if (await_reply(handle, w, frame) != 0) return -1;
    *msg = parse_can_frame(frame);
    *len = kCanMsgLength;
    return 0;
}

VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_array(vexa_can_sdk_handle* handle, vexa_can_sdk_can_msg* msgs,
                                                      uint16_t count) {
    if (handle == nullptr || msgs == nullptr) {
        say_line("null error");
        return -1;
    }
    if (queued_frames(handle) == 0) {
        say_line("read error");
        return -1;
    }
    return static_cast<int>(take_frames(handle, msgs, std::min<std::size_t>(count, kMaxArrayFrames)));
}

VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_array_wait(vexa_can_sdk_handle* handle, vexa_can_sdk_can_msg* msgs,
                                                           uint16_t count, int timeout_ms) {
    InFlight call(handle);
    Connection* c = call.connection();
    if (!call.ok() || c == nullptr || msgs == nullptr || count == 0) return -1;
    const auto deadline = deadline_in(timeout_ms);
    const std::size_t most = std::min<std::size_t>(count, kMaxArrayFrames);
    for (;;) {
        const bool held = await_slots(*c, std::uint64_t{1} << rb_idx_raw_can_data, deadline) != 0;
        if (held) {
            if (const std::size_t got = take_frames(handle, msgs, most); got > 0) return static_cast<int>(got);
        }
        // Closing, or nothing more will come (frames received before the
        // reading ended have been taken by the look above).
        if (c->nothing_more()) return -1;
        // Statistics mode took the frames first: wait on while time is left.
        if (!held || Signal::Clock::now() >= deadline) return 0;
    }
}

VEXA_CAN_SDK_API int vexa_can_sdk_raw_data_amount(vexa_can_sdk_handle* handle) {
    if (handle == nullptr) return -1;
    return static_cast<int>(queued_frames(handle));
}

}  // extern "C"
