// The receive pipeline: four workers per connection.
//
//   reader              device -> frame assembly -> intake slots
//   check_received_pkt  intake slots -> destination slots by type byte
//   consume_pkt         statistics mode: empties the slots and counts
//   send_msgq           normal mode: empties the two pass-through slots
//
// Workers block while there is nothing to do (on the device, or on a
// Signal from the stage before them) and do not pause while there is work.
// Of consume_pkt and send_msgq only the one the statistics mode puts to work
// follows deliveries; the other sleeps until the mode changes.  Frames move
// between stages in runs, one critical section per slot and run.
#include <atomic>
#include <cstring>

#include "core/connection.hpp"
#include "core/ring_buffer.hpp"
#include "core/say.hpp"
#include "core/tables.hpp"

namespace vexa {

namespace {

// Frames the dispatcher takes from an intake slot at a time, and frames the
// reader gathers before it stores them into an intake slot.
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

// Delivers `count` consecutive frames that share `row` to each of its
// destinations, one critical section per destination.
void dispatch_run(vexa_can_sdk_handle* h, const DispatchRow* row, const std::uint8_t* frames,
                  std::size_t count, std::size_t size) {
    if (row == nullptr) {
        add_to_counter(h, cnt_pkt_idx_dropped_bytes, static_cast<std::int32_t>(count * size));
        return;
    }
    for (const Destination& d : row->dest) {
        if (d.slot >= kSlotCount) continue;
        for (std::size_t failed = rb_store_frames(&h->rb[d.slot], frames, count, size); failed != 0; --failed)
            say("writing %s fail\n", d.name);
    }
}

// Dispatches up to kBatchFrames frames from one intake slot; returns how many.
std::size_t dispatch_batch(vexa_can_sdk_handle* h, int intake, std::size_t size, std::uint8_t* batch) {
    vexa_can_sdk_rb* rb = &h->rb[intake];
    std::size_t bytes = vexa_can_sdk_rb_peek(rb, batch, kBatchFrames * size);
    std::size_t frames = bytes / size;
    std::size_t start = 0;
    while (start < frames) {
        const DispatchRow* row = row_of(batch + start * size, size);
        std::size_t end = start + 1;
        while (end < frames && row_of(batch + end * size, size) == row) ++end;
        dispatch_run(h, row, batch + start * size, end - start, size);
        start = end;
    }
    if (frames != 0 && vexa_can_sdk_rb_delete(rb, frames * size) != frames * size)
        say_line("delete data from rb_idx_received fail");
    return frames;
}

// Complete frames on their way from the reader to one intake slot, stored a
// run at a time.
class IntakeRun {
public:
    IntakeRun(vexa_can_sdk_rb* rb, std::size_t size) : rb_(rb), size_(size) {}

    void add(const std::uint8_t* frame) {
        if (frames_ == kBatchFrames) flush();
        std::memcpy(bytes_ + frames_ * size_, frame, size_);
        ++frames_;
    }

    void flush() {
        if (frames_ == 0) return;
        for (std::size_t failed = rb_store_frames(rb_, bytes_, frames_, size_); failed != 0; --failed)
            say_line("wrinting to rb_idx_received fail");
        frames_ = 0;
    }

private:
    vexa_can_sdk_rb* rb_;
    std::size_t size_;
    std::size_t frames_ = 0;
    std::uint8_t bytes_[kBatchFrames * kLongFrame];
};

Connection* worker_start(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    if (c == nullptr || c->handle == nullptr) {
        say_line("Invalid parameters");
        return nullptr;
    }
    return c;
}

}  // namespace

void* reader_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    std::uint8_t* block = c->read_block.get();
    IntakeRun shorts(&h->rb[rb_idx_received], kShortFrame);
    IntakeRun longs(&h->rb[rb_idx_received_long], kLongFrame);
    auto store = [&](const std::uint8_t* frame, std::size_t size) {
        (size == kShortFrame ? shorts : longs).add(frame);
    };
    for (;;) {
        long result = 0;
        long n = c->device.read(h->fd, block, kLargeSlot, &result);
        if (n == 0) break;
        if (n < 0) {
            say_line("calling read fail");
            break;
        }
        c->assembler.feed(block, static_cast<std::size_t>(n), store);
        longs.flush();
        shorts.flush();
        c->intake.bump();
    }
    return nullptr;
}

void* check_received_pkt_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    std::uint8_t batch[kBatchFrames * kLongFrame];
    std::int32_t mode_seen = consume_mode(h);
    for (;;) {
        std::uint64_t seen = c->intake.current();
        if (c->stopping.load()) break;
        std::size_t done = dispatch_batch(h, rb_idx_received_long, kLongFrame, batch);
        done += dispatch_batch(h, rb_idx_received, kShortFrame, batch);
        if (done != 0) {
            // A statistics flag written into the record directly, not through
            // vexa_can_sdk_set_consume_pkt, still reaches the idle worker.
            if (std::int32_t m = consume_mode(h); m != mode_seen) {
                mode_seen = m;
                c->mode.bump();
            }
            c->delivered.bump();
            continue;
        }
        c->intake.wait(seen);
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
        std::uint64_t seen = c->delivered.current();
        std::uint64_t seen_mode = c->mode.current();
        if (c->stopping.load()) break;
        // Statistics mode (any value but 0) leaves these slots to the
        // consumer; sleep until the mode changes back.
        if (consume_mode(h) != 0) {
            c->mode.wait(seen_mode);
            continue;
        }
        rb_discard_all(&h->rb[rb_idx_msgq_27], kLongFrame);
        rb_discard_all(&h->rb[rb_idx_msgq_21], kShortFrame);
        c->delivered.wait(seen);
    }
    return nullptr;
}

}  // namespace vexa
