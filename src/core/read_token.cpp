#include "core/read_token.hpp"

#include "core/connection.hpp"
#include "core/ring_buffer.hpp"
#include "port/serial.hpp"

namespace vexa {

bool ReadToken::reader_acquire(Connection& c) {
    if (!port::Device::lends()) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failed_ || c.stopping.load()) return false;
        holder_ = Holder::reader;
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failed_) return false;
        if (holder_ == Holder::none && !armed_) {
            c.device.arm(c.handle->fd);
            armed_ = true;
        }
    }
    for (;;) {
        if (!c.device.watch()) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        // The watch fired and disarmed itself.
        armed_ = false;
        if (failed_) return false;
        if (holder_ == Holder::none) {
            holder_ = Holder::reader;
            return true;
        }
        // A leader reads those bytes; it re-arms the watch when it is done.
    }
}

void ReadToken::reader_release(Connection& c) {
    if (!port::Device::lends()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        set_free(c);
    }
    wake_followers(c);
}

bool ReadToken::try_lead(Connection& c) {
    if (!port::Device::lends()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_ || holder_ != Holder::none) return false;
    holder_ = Holder::application;
    if (armed_) {
        c.device.disarm(c.handle->fd);
        armed_ = false;
    }
    return true;
}

void ReadToken::resign(Connection& c) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        set_free(c);
    }
    wake_followers(c);
}

void ReadToken::device_failed(Connection& c) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failed_ = true;
    }
    c.device.nudge();
}

void ReadToken::set_free(Connection& c) {
    holder_ = Holder::none;
    if (!failed_ && !armed_) {
        c.device.arm(c.handle->fd);
        armed_ = true;
    }
}

void ReadToken::wake_followers(Connection& c) {
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (waiting_[slot].load(std::memory_order_relaxed) > 0) c.arrived[slot].bump();
}

namespace {

class Following {
public:
    Following(ReadToken& t, int slot) : token_(t), slot_(slot) { token_.follow(slot_); }
    ~Following() { token_.unfollow(slot_); }
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;

private:
    ReadToken& token_;
    int slot_;
};

// Holding the token: reads and sorts until the slot has a frame (true), or
// the deadline passes, the connection stops or the device fails (false).
//
// Only the holder sorts frames into the slots, so a look made while holding
// the token is final: whatever the slot lacks then can only come through
// this thread's own reads, and its sleep in the device read cannot miss a
// frame.  The look before the token was taken is not: the holder before
// this one may have sorted the frame after it, woken nobody (the wait was
// not asleep yet) and given the token back.  So the slot is looked at
// first, before every read, and never again after a read that sorted
// nothing.
bool lead(Connection& c, vexa_can_sdk_rb* rb, std::uint8_t* out, std::size_t size,
          Signal::Clock::time_point deadline) {
    for (;;) {
        if (rb_take(rb, out, size) == size) return true;
        if (read_batch(c, deadline) <= 0) return false;
    }
}

}  // namespace

bool await_frame(Connection& c, int slot, std::uint8_t* out, std::size_t size, Signal::Clock::time_point deadline) {
    vexa_can_sdk_rb* rb = &c.handle->rb[slot];
    Signal& arrived = c.arrived[slot];
    // Counted before the first look, so that a token given back after it
    // wakes this wait.
    Following following(c.token, slot);
    for (;;) {
        const std::uint64_t seen = arrived.current();
        if (rb_take(rb, out, size) == size) return true;
        if (c.stopping.load()) return false;
        if (Signal::Clock::now() < deadline && c.token.try_lead(c)) {
            const bool got = lead(c, rb, out, size, deadline);
            c.token.resign(c);
            if (got) return true;
            if (c.stopping.load() || Signal::Clock::now() >= deadline) return false;
            continue;
        }
        // A frame that another remover took first sends the wait back to
        // sleep; so does a holder that gave the token to another follower.
        if (!arrived.wait_until(seen, deadline)) return false;
    }
}

}  // namespace vexa
