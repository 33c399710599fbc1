// The receive pipeline: four workers per connection.
//
//   reader              device -> frame assembly -> destination slots by type byte
//   check_received_pkt  stands by for the connection's life
//   consume_pkt         statistics mode: empties the slots and counts
//   send_msgq           normal mode: keeps the two pass-through slots empty
//
// Whoever holds the device (read_token.hpp: the reader thread, or an
// application thread that waits for a frame) reads a block with
// read_batch, cuts it into frames and sorts them into their destination
// slots itself, a run of frames of one kind in one critical section per
// slot, then wakes the waits of exactly the slots that received frames.  A
// frame that a waiting application thread reads crosses no thread boundary
// at all; one that the reader thread reads crosses one.  The intake slots
// stay empty: everything read is sorted before the next read.
//
// The pass-through copies would only be thrown away outside statistics
// mode, so the reader stores them only while statistics mode is on, for the
// consumer to count.  The drain worker wakes when the mode changes and
// empties whatever copies were left from the statistics period.  The
// consumer sleeps outside statistics mode and is woken by deliveries in it.
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/connection.hpp"
#include "core/ring_buffer.hpp"
#include "core/say.hpp"
#include "core/tables.hpp"

namespace vexa {

namespace {

// Frames the reader gathers per kind before it sorts them into slots.
constexpr std::size_t kBatchFrames = 256;

// Acknowledgements and firmware-version replies pass before the library is
// marked ready; every other short frame waits for g_isReady.
bool passes_gate(std::uint8_t type) { return type == 0xa1 || type == 0xa0 || ready(); }

void add_to_counter(vexa_can_sdk_handle* h, int index, std::int32_t n) {
    std::atomic_ref<std::int32_t>(h->pkt_cnt[index]).fetch_add(n, std::memory_order_relaxed);
}

// The dispatch row of a frame, or null when the frame is dropped.
const DispatchRow* row_of(const std::uint8_t* frame, std::size_t size) {
    const std::uint8_t type = frame[2];
    if (size == kShortFrame) return passes_gate(type) ? find_short_row(type) : nullptr;
    return find_long_row(type);
}

static_assert(kSlotCount <= 64, "slot sets are 64-bit masks");

bool is_pass_through(std::int32_t slot) { return slot == rb_idx_msgq_21 || slot == rb_idx_msgq_27; }

// Complete frames of one size on their way from the assembly to their
// slots, sorted a batch at a time: runs of frames of one row go into each
// destination in one critical section.  Pass-through copies are stored only
// in statistics mode.
class Sorter {
public:
    Sorter(vexa_can_sdk_handle* h, std::mutex& pass_through, std::atomic<std::uint64_t>* pushed_out, std::size_t size)
        : h_(h), pass_through_(pass_through), pushed_out_(pushed_out), size_(size) {}

    // The mode the next frames are sorted under.
    void set_mode(bool statistics) { statistics_ = statistics; }

    void add(const std::uint8_t* frame) {
        if (frames_ == kBatchFrames) flush();
        std::memcpy(bytes_ + frames_ * size_, frame, size_);
        ++frames_;
    }

    // Sorts what is gathered; returns the slots that received frames since
    // the last call, as a bit set.
    std::uint64_t finish() {
        flush();
        const std::uint64_t t = touched_;
        touched_ = 0;
        return t;
    }

private:
    void flush() {
        std::size_t start = 0;
        while (start < frames_) {
            const DispatchRow* row = row_of(bytes_ + start * size_, size_);
            std::size_t end = start + 1;
            while (end < frames_ && row_of(bytes_ + end * size_, size_) == row) ++end;
            deliver(row, bytes_ + start * size_, end - start);
            start = end;
        }
        frames_ = 0;
    }

    void deliver(const DispatchRow* row, const std::uint8_t* frames, std::size_t count) {
        if (row == nullptr) {
            add_to_counter(h_, cnt_pkt_idx_dropped_bytes, static_cast<std::int32_t>(count * size_));
            return;
        }
        for (const Destination& d : row->dest) {
            if (d.slot >= kSlotCount || (!statistics_ && is_pass_through(d.slot))) continue;
            std::unique_lock<std::mutex> guard(pass_through_, std::defer_lock);
            if (is_pass_through(d.slot)) guard.lock();
            std::size_t pushed = 0;
            for (std::size_t failed = rb_store_frames(&h_->rb[d.slot], frames, count, size_, &pushed); failed != 0;
                 --failed)
                say("writing %s fail\n", d.name);
            if (pushed != 0) pushed_out_[d.slot].fetch_add(pushed, std::memory_order_relaxed);
            touched_ |= std::uint64_t{1} << d.slot;
        }
    }

    vexa_can_sdk_handle* h_;
    std::mutex& pass_through_;
    std::atomic<std::uint64_t>* pushed_out_;
    std::size_t size_;
    bool statistics_ = false;
    std::uint64_t touched_ = 0;
    std::size_t frames_ = 0;
    std::uint8_t bytes_[kBatchFrames * kLongFrame];
};

// Wakes the waits of the slots in `touched` (and raises the receive event
// of an application that watches one of them), and the consumer while
// statistics mode is on.  A mode that changed since the last look (also one
// written into the record directly), or that ended while this block was
// sorted with pass-through copies, wakes the consumer and the drain, so that
// no copy stored under the old mode lingers.
void announce(Connection& c, std::uint64_t touched, bool sorted_for_statistics, std::int32_t& mode_seen) {
    c.rx_event.stored(touched);
    if (c.token.several_follow(touched)) c.arrived_several.bump();
    for (int slot = 0; touched != 0; ++slot, touched >>= 1)
        if (touched & 1) c.arrived[slot].bump();
    const std::int32_t m = consume_mode(c.handle);
    if (m != 0) c.delivered.bump();
    if (m != mode_seen || (sorted_for_statistics && m == 0)) {
        mode_seen = m;
        c.mode.bump();
    }
}

Connection* worker_start(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    if (c == nullptr || c->handle == nullptr) {
        say_line("Invalid parameters");
        return nullptr;
    }
    return c;
}

}  // namespace

void receive_block(Connection& c, const std::uint8_t* block, std::size_t n, std::int32_t& mode_seen) {
    vexa_can_sdk_handle* h = c.handle;
    Sorter shorts(h, c.pass_through, c.pushed_out, kShortFrame);
    Sorter longs(h, c.pass_through, c.pushed_out, kLongFrame);
    auto sink = [&](const std::uint8_t* frame, std::size_t size) {
        (size == kShortFrame ? shorts : longs).add(frame);
    };
    const bool statistics = consume_mode(h) != 0;
    shorts.set_mode(statistics);
    longs.set_mode(statistics);
    c.assembler.feed(block, n, sink);
    announce(c, longs.finish() | shorts.finish(), statistics, mode_seen);
}

long read_batch(Connection& c, Signal::Clock::time_point deadline) {
    port::ReadEnd end;
    const long n = c.device.read(c.handle->fd, c.read_block.get(), kLargeSlot, &end, deadline);
    if (n < 0) {
        // The board went away (or its device failed): applications learn
        // it from vexa_can_sdk_reader_state.  Every block read before was
        // sorted already.
        c.reader_error.store(end.os_error, std::memory_order_relaxed);
        c.reader_end.store(end.reason, std::memory_order_release);
        c.rx_event.ended();
        say_line("calling read fail");
        c.token.device_failed(c);
        return -1;
    }
    if (n > 0) receive_block(c, c.read_block.get(), static_cast<std::size_t>(n), c.mode_seen);
    return n;
}

// Reads while no wait leads: it watches the device and takes the token
// when bytes come; it reads what has come, without waiting for more, and
// gives the token back.  Where the device is not lent, it holds the token
// for good and its reads wait for the device.
void* reader_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    const bool lent = port::Device::lends();
    while (c->token.reader_acquire(*c)) {
        const long n = read_batch(*c, lent ? Signal::Clock::now() : Signal::Clock::time_point::max());
        c->token.reader_release(*c);
        if (n < 0 || (n == 0 && c->stopping.load())) break;
    }
    return nullptr;
}

// Frames are sorted on the reader thread; this worker lives with the
// connection and sleeps until it is stopped.
void* check_received_pkt_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    for (;;) {
        std::uint64_t seen = c->mode.current();
        if (c->stopping.load()) break;
        c->mode.wait(seen);
    }
    return nullptr;
}

void* consume_pkt_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    std::uint8_t frame[kLongFrame];
    for (;;) {
        std::uint64_t seen = c->delivered.current();
        std::uint64_t seen_mode = c->mode.current();
        if (c->stopping.load()) break;
        if (consume_mode(h) == 0) {
            // Outside statistics mode deliveries are not this thread's
            // business: sleep until the mode changes.
            c->mode.wait(seen_mode);
            continue;
        }
        for (const ConsumerRow& row : pkt_consumer_table) {
            auto size = static_cast<std::size_t>(row.pop_size);
            while (rb_take(&h->rb[row.slot], frame, size) == size) {
                add_to_counter(h, static_cast<int>(row.counter), 1);
                say("Receiving %s (%d) --> \n", row.label, h->pkt_cnt[row.counter]);
            }
        }
        c->delivered.wait(seen);
    }
    return nullptr;
}

void* send_msgq_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    for (;;) {
        std::uint64_t seen_mode = c->mode.current();
        if (c->stopping.load()) break;
        // Statistics mode (any value but 0) leaves these slots to the
        // consumer.  Outside it nothing new reaches them: empty what the
        // statistics period left and sleep until the mode changes.
        {
            std::lock_guard<std::mutex> guard(c->pass_through);
            if (consume_mode(h) == 0) {
                rb_discard_all(&h->rb[rb_idx_msgq_27], kLongFrame);
                rb_discard_all(&h->rb[rb_idx_msgq_21], kShortFrame);
            }
        }
        c->mode.wait(seen_mode);
    }
    return nullptr;
}

}  // namespace vexa
