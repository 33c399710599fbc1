#include "core/read_token.hpp"

#include <bit>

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
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (failed_) return false;
            if (holder_ == Holder::none && (reader_looks_ || c.device.more())) {
                reader_looks_ = false;
                holder_ = Holder::reader;
                return true;
            }
        }
        reader_looks_ = false;
        if (!c.device.watch()) return false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (failed_) return false;
            if (holder_ == Holder::none) {
                holder_ = Holder::reader;
                return true;
            }
        }
        // A leader holds the device; it sees this arrival too and reads
        // it.  Its arrivals wake this thread only while it is not waiting
        // in its read (sorting, or back in the application): out of its way
        // for a while, so that a leader that loops does not wake this thread
        // packet after packet.
        if (!c.device.park()) return false;
        reader_looks_ = true;
    }
}

void ReadToken::reader_release(Connection& c) {
    if (!port::Device::lends()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holder_ = Holder::none;
    }
    wake_followers(c);
}

bool ReadToken::try_lead(Connection&) {
    if (!port::Device::lends()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_ || holder_ != Holder::none) return false;
    holder_ = Holder::application;
    return true;
}

void ReadToken::resign(Connection& c) {
    bool more = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holder_ = Holder::none;
        more = !failed_ && c.device.more();
    }
    // Bytes that the leader left in the device announce themselves to
    // nobody: the reader thread takes them.
    if (more) c.device.nudge();
    wake_followers(c);
}

void ReadToken::device_failed(Connection& c) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failed_ = true;
    }
    c.device.nudge();
    // Where the reader thread keeps the token it never gives it back.
    wake_followers(c);
}

void ReadToken::wake_followers(Connection& c) {
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (waiting_[slot].load(std::memory_order_relaxed) > 0) c.arrived[slot].bump();
    if (several_waits_.load(std::memory_order_relaxed) > 0) c.arrived_several.bump();
}

void ReadToken::count(std::uint64_t slots, int n) {
    if (std::has_single_bit(slots)) {
        waiting_[std::countr_zero(slots)].fetch_add(n);
        return;
    }
    several_waits_.fetch_add(n);
    for (; slots != 0; slots &= slots - 1) several_[std::countr_zero(slots)].fetch_add(n);
}

bool ReadToken::several_follow(std::uint64_t touched) const {
    if (several_waits_.load(std::memory_order_relaxed) == 0) return false;
    for (; touched != 0; touched &= touched - 1)
        if (several_[std::countr_zero(touched)].load(std::memory_order_relaxed) > 0) return true;
    return false;
}

namespace {

class Following {
public:
    Following(ReadToken& t, std::uint64_t slots) : token_(t), slots_(slots) { token_.follow(slots_); }
    ~Following() { token_.unfollow(slots_); }
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;

private:
    ReadToken& token_;
    std::uint64_t slots_;
};

// The slots of `slots` that hold frames.
std::uint64_t held_slots(const Connection& c, std::uint64_t slots) {
    std::uint64_t held = 0;
    for (; slots != 0; slots &= slots - 1) {
        const int slot = std::countr_zero(slots);
        if (vexa_can_sdk_rb_size(&c.handle->rb[slot]) > 0) held |= std::uint64_t{1} << slot;
    }
    return held;
}

// The wake-up that a wait on `slots` sleeps on: its slot's, or the one of
// the waits on several slots.
Signal& wake_up_of(Connection& c, std::uint64_t slots) {
    return std::has_single_bit(slots) ? c.arrived[std::countr_zero(slots)] : c.arrived_several;
}

// Holding the token: reads and sorts until `look` finds what the wait
// waits for (true), or the deadline passes, the connection stops or the
// device fails (false).
//
// Only the holder sorts frames into the slots, so a look made while holding
// the token is final: whatever the slots lack then can only come through
// this thread's own reads, and its sleep in the device read cannot miss a
// frame.  The look before the token was taken is not: the holder before
// this one may have sorted the frame after it, woken nobody (the wait was
// not asleep yet) and given the token back.  So the slots are looked at
// first, before every read, and never again after a read that sorted
// nothing.
template <class Look>
bool lead(Connection& c, Look& look, Signal::Clock::time_point deadline) {
    for (;;) {
        if (look()) return true;
        if (read_batch(c, deadline) <= 0) return false;
    }
}

// The wait of await_frame and await_slots: until `look` (a look at the
// slots in `slots`) finds what the wait waits for (true), the deadline
// passes or the connection closes (false); with `until_reading_ends`, also
// once the reading of the device has ended and `look` found nothing.
template <class Look>
bool await(Connection& c, std::uint64_t slots, Look&& look, Signal::Clock::time_point deadline,
           bool until_reading_ends) {
    Signal& arrived = wake_up_of(c, slots);
    // Counted before the first look, so that a token given back after it
    // wakes this wait.
    Following following(c.token, slots);
    for (;;) {
        const std::uint64_t seen = arrived.current();
        // Frames sorted before the reading ended are there for the look.
        const bool ended =
            until_reading_ends && c.reader_end.load(std::memory_order_acquire) != VEXA_CAN_SDK_READER_RUNNING;
        if (look()) return true;
        if (ended || c.stopping.load()) return false;
        if (Signal::Clock::now() < deadline && c.token.try_lead(c)) {
            const bool got = lead(c, look, deadline);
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

}  // namespace

bool await_frame(Connection& c, int slot, std::uint8_t* out, std::size_t size, Signal::Clock::time_point deadline) {
    vexa_can_sdk_rb* rb = &c.handle->rb[slot];
    return await(
        c, std::uint64_t{1} << slot, [&] { return rb_take(rb, out, size) == size; }, deadline, false);
}

std::uint64_t await_slots(Connection& c, std::uint64_t slots, Signal::Clock::time_point deadline) {
    std::uint64_t held = 0;
    await(
        c, slots, [&] { return (held = held_slots(c, slots)) != 0; }, deadline, true);
    return held;
}

}  // namespace vexa

using namespace vexa;

static_assert(kSlotCount < 64, "a set of slots is a non-negative int64_t");

extern "C" VEXA_CAN_SDK_API int64_t vexa_can_sdk_wait_slots(vexa_can_sdk_handle* handle, uint64_t slots,
                                                            int timeout_ms) {
    InFlight call(handle);
    Connection* c = call.connection();
    slots &= kAllSlots;
    if (!call.ok() || c == nullptr || slots == 0) return -1;
    const auto deadline = deadline_in(timeout_ms);
    const std::uint64_t held = await_slots(*c, slots, deadline);
    if (held != 0) return static_cast<int64_t>(held);
    // Closing, or nothing more will come.
    if (c->nothing_more()) return -1;
    return 0;
}
