#include "proto/command.hpp"

#include <chrono>
#include <cstring>

#include "core/connection.hpp"
#include "core/ring_buffer.hpp"
#include "core/say.hpp"
#include "port/serial.hpp"

namespace vexa {

namespace {
constexpr int kBacklogChecks = 5;
constexpr unsigned kBacklogPauseUs = 2000000;
}  // namespace

bool is_open(const vexa_can_sdk_handle* h) { return h != nullptr && open_mark(h); }

int send_frame(vexa_can_sdk_handle* h, const std::uint8_t* frame, std::size_t size) {
    int r = vexa_can_sdk_serial_write(h, frame, size);
    if (r != 0) say_line("calling vexa_can_sdk_serial_write fail");
    return r;
}

namespace {

// The reply wait's looks, inside the call: true once a frame was taken.
bool take_reply(const InFlight& call, vexa_can_sdk_handle* h, const Wait& w, std::uint8_t* reply) {
    vexa_can_sdk_rb* rb = &h->rb[w.slot];
    Connection* c = call.connection();
    if (c == nullptr) {
        // A record without workers (filled by hand): look polls times.  A
        // closed record has no slots, and nothing will ever come.
        if (rb->buffer == nullptr) return false;
        for (int i = 0; i < w.polls; ++i) {
            if (rb_take(rb, reply, w.frame_size) == w.frame_size) return true;
            port::pause_us(w.pause_us);
        }
        return false;
    }
    // Until a frame reaches the slot or the whole wait (polls times pause)
    // has passed, with no periodic wake-ups; while nobody else reads the
    // device, the wait reads it itself (core/read_token.hpp).  Closing the
    // connection ends the wait, which then gives up.
    const auto deadline = Signal::Clock::now() + std::chrono::microseconds(w.pause_us) * w.polls;
    return await_frame(*c, w.slot, reply, w.frame_size, deadline);
}

}  // namespace

int await_reply(vexa_can_sdk_handle* h, const Wait& w, std::uint8_t* reply) {
    {
        InFlight call(h);
        if (call.ok() && take_reply(call, h, w, reply)) return 0;
    }
    if (w.timeout_message != nullptr) say_line(w.timeout_message);
    return -1;
}

std::size_t queued_bytes(vexa_can_sdk_handle* h, int slot) {
    InFlight call(h);
    return call.ok() ? vexa_can_sdk_rb_size(&h->rb[slot]) : 0;
}

std::size_t take_from(vexa_can_sdk_handle* h, int slot, std::uint8_t* buf, std::size_t len) {
    InFlight call(h);
    return call.ok() ? rb_take(&h->rb[slot], buf, len) : 0;
}

bool pause_in(const vexa_can_sdk_handle* h, unsigned us) {
    InFlight call(h);
    return call.ok() && call.pause(us);
}

int await_ack(vexa_can_sdk_handle* h, int polls, unsigned pause_us, const char* timeout_message,
              std::uint8_t* code) {
    std::uint8_t reply[kShortFrame];
    if (await_reply(h, {rb_idx_ack, polls, pause_us, timeout_message}, reply) != 0) return -1;
    *code = reply[3];
    return 0;
}

int await_backlog(vexa_can_sdk_handle* h, const char* progress, const char* timeout_message,
                  std::size_t threshold) {
    InFlight call(h);
    for (int i = 0; i < kBacklogChecks && call.ok(); ++i) {
        if (vexa_can_sdk_rb_size(&h->rb[rb_idx_received]) <= threshold) return 0;
        say_line(progress);
        if (!call.pause(kBacklogPauseUs)) break;
    }
    say_line(timeout_message);
    return -1;
}

int query(vexa_can_sdk_handle* h, const ShortCommand& command, const Wait& w, std::uint8_t* out,
          std::size_t count) {
    if (send_command(h, command) != 0) return -1;
    std::uint8_t reply[kLongFrame];
    if (await_reply(h, w, reply) != 0) return -1;
    std::memcpy(out, reply + 3, count);
    return 0;
}

}  // namespace vexa

extern "C" VEXA_CAN_SDK_API int vexa_can_sdk_serial_write(vexa_can_sdk_handle* handle, const uint8_t* data,
                                                          size_t len) {
    vexa::InFlight call(handle);
    if (!call.ok() || !vexa::is_open(handle)) return -1;
    if (len == 0) return 0;
    if (data == nullptr) return -1;
    // A closing connection wakes a write that waits for room.
    const vexa::Connection* c = call.connection();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vexa::port::kWriteTimeoutMs);
    return vexa::port::write_all(handle->fd, data, len, deadline, c != nullptr ? &c->device : nullptr);
}
