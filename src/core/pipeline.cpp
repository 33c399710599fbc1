// The receive pipeline: four workers per connection.
//
//   reader              device -> frame assembly -> intake slots
//   check_received_pkt  intake slots -> destination slots by type byte
//   consume_pkt         statistics mode: empties the slots and counts
//   send_msgq           normal mode: empties the two pass-through slots
//
// Workers block while there is nothing to do (on the device, or on a
// Signal from the stage before them) and do not pause while there is work.
#include <atomic>
#include <cstring>

#include "core/connection.hpp"
#include "core/ring_buffer.hpp"
#include "core/say.hpp"
#include "core/tables.hpp"

namespace vexa {

namespace {

// Frames the dispatcher takes from an intake slot at a time.
constexpr std::size_t kBatchFrames = 64;

// Acknowledgements and firmware-version replies pass before the library is
// marked ready; every other short frame waits for g_isReady.
bool passes_gate(std::uint8_t type) { return type == 0xa1 || type == 0xa0 || ready(); }

void add_to_counter(vexa_can_sdk_handle* h, int index, std::int32_t n) {
    std::atomic_ref<std::int32_t>(h->pkt_cnt[index]).fetch_add(n, std::memory_order_relaxed);
}

void dispatch(vexa_can_sdk_handle* h, const std::uint8_t* frame, std::size_t size) {
    const std::uint8_t type = frame[2];
    const DispatchRow* row = nullptr;
    if (size == kShortFrame) {
        if (passes_gate(type)) row = find_short_row(type);
    } else {
        row = find_long_row(type);
    }
    if (row == nullptr) {
        add_to_counter(h, cnt_pkt_idx_dropped_bytes, static_cast<std::int32_t>(size));
        return;
    }
    for (const Destination& d : row->dest) {
        if (d.slot >= kSlotCount) continue;
        if (rb_store_frame(&h->rb[d.slot], frame, size) != 0) say("writing %s fail\n", d.name);
    }
}

// Dispatches up to kBatchFrames frames from one intake slot; returns how many.
std::size_t dispatch_batch(vexa_can_sdk_handle* h, int intake, std::size_t size, std::uint8_t* batch) {
    vexa_can_sdk_rb* rb = &h->rb[intake];
    std::size_t bytes = vexa_can_sdk_rb_peek(rb, batch, kBatchFrames * size);
    std::size_t frames = bytes / size;
    for (std::size_t i = 0; i < frames; ++i) dispatch(h, batch + i * size, size);
    if (frames != 0 && vexa_can_sdk_rb_delete(rb, frames * size) != frames * size)
        say_line("delete data from rb_idx_received fail");
    return frames;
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

void* reader_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    std::uint8_t* block = c->read_block.get();
    auto store = [h](const std::uint8_t* frame, std::size_t size) {
        int slot = size == kShortFrame ? rb_idx_received : rb_idx_received_long;
        if (rb_store_frame(&h->rb[slot], frame, size) != 0) say_line("wrinting to rb_idx_received fail");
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
        c->intake.bump();
    }
    return nullptr;
}

void* check_received_pkt_main(void* arg) {
    Connection* c = worker_start(arg);
    if (c == nullptr) return nullptr;
    vexa_can_sdk_handle* h = c->handle;
    std::uint8_t batch[kBatchFrames * kLongFrame];
    for (;;) {
        std::uint64_t seen = c->intake.current();
        if (c->stopping.load()) break;
        std::size_t done = dispatch_batch(h, rb_idx_received_long, kLongFrame, batch);
        done += dispatch_batch(h, rb_idx_received, kShortFrame, batch);
        if (done != 0) {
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
    for (auto& counter : h->pkt_cnt) std::atomic_ref<std::int32_t>(counter).store(0, std::memory_order_relaxed);
    std::uint8_t frame[kLongFrame];
    for (;;) {
        std::uint64_t seen = c->delivered.current();
        if (c->stopping.load()) break;
        if (consume_mode(h) != 0) {
            for (const ConsumerRow& row : pkt_consumer_table) {
                auto size = static_cast<std::size_t>(row.pop_size);
                while (rb_take(&h->rb[row.slot], frame, size) == size) {
                    add_to_counter(h, static_cast<int>(row.counter), 1);
                    say("Receiving %s (%d) --> \n", row.label, h->pkt_cnt[row.counter]);
                }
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
        if (c->stopping.load()) break;
        // Statistics mode (any value but 0) leaves these slots to the consumer.
        if (consume_mode(h) == 0) {
            rb_discard_all(&h->rb[rb_idx_msgq_27], kLongFrame);
            rb_discard_all(&h->rb[rb_idx_msgq_21], kShortFrame);
        }
        c->delivered.wait(seen);
    }
    return nullptr;
}

}  // namespace vexa
