// The library's private state of one open connection.  The public record
// never grows, so this lives beside it, found by the record's address.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/assembler.hpp"
#include "core/read_token.hpp"
#include "core/rx_event.hpp"
#include "core/signal.hpp"
#include "core/tables.hpp"
#include "port/serial.hpp"
#include "vexa_can_sdk.h"

namespace vexa {

struct Connection {
    explicit Connection(vexa_can_sdk_handle* h) : handle(h) {}

    vexa_can_sdk_handle* handle;
    std::atomic<bool> stopping{false};
    // One per slot: bumped by the reader after it stored frames there.  A
    // wait sleeps on the signal of the slot it takes from, so it is woken
    // by its own frames only.
    Signal arrived[kSlotCount];
    // The waits on several slots at once sleep on this one, bumped by the
    // reader after it stored frames into a slot that such a wait follows
    // (read_token.hpp).
    Signal arrived_several;
    // Bumped by the reader after a delivery while statistics mode is on:
    // the consumer's work.
    Signal delivered;
    // Statistics mode switched, or stopping: wakes the consumer, the drain
    // and the dispatcher.
    Signal mode;
    port::Device device;
    // Who reads the device (read_token.hpp).  The holder alone touches the
    // assembler, the read block and mode_seen.
    ReadToken token;
    // Why the reading of the device ended (a VEXA_CAN_SDK_READER_ reason, 0
    // while it goes on) and the system's error code of the last read.  The
    // holder of the token that met the end (the reader thread, or a wait
    // that led) stores the error first and the reason last, after the
    // frames it read were sorted into their slots.
    std::atomic<int> reader_end{VEXA_CAN_SDK_READER_RUNNING};
    std::atomic<int> reader_error{0};
    // Closing, or the reading of the device has ended: a wait that found
    // nothing will find nothing more.
    bool nothing_more() const { return stopping.load() || reader_end.load() != VEXA_CAN_SDK_READER_RUNNING; }
    Assembler assembler;
    std::unique_ptr<std::uint8_t[]> read_block;
    // Held by the drain from its look at the mode to the end of its
    // emptying of the pass-through slots, and by the reader while it stores
    // copies there for the consumer: a copy stored just after statistics
    // mode was switched on is never thrown away by a drain that saw the old
    // mode.
    std::mutex pass_through;
    // The statistics mode last announced by a holder of the token.
    std::int32_t mode_seen = 0;
    // By slot: the frames that a full slot dropped to make room for newer
    // ones (vexa_can_sdk_slot_dropped).
    std::atomic<std::uint64_t> pushed_out[kSlotCount] = {};
    // The descriptor that vexa_can_sdk_rx_fd hands out, raised by the
    // reader's announcement of a block's slots.
    RxEvent rx_event;
};

struct Entry;

// One call's stay inside a record's connection, for as long as the object
// lives.  Every operation that touches what deinit releases (the slots, the
// device, the connection's wake-ups and mutex) does so inside one.  Deinit
// marks the connection closing, wakes its waits and its blocked writes,
// waits until no call is inside, and only then frees anything; a call that
// comes in while the connection closes is refused.  Lock-free: one atomic
// increment and decrement.
class InFlight {
public:
    explicit InFlight(const vexa_can_sdk_handle* handle);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // False when the record's connection is closing: the call gives up
    // (-1) and touches nothing of it.  True for a record without a
    // connection (one that was never opened, or is closed: it has no slots
    // and its open mark is 0).
    bool ok() const { return ok_; }
    // The connection, or null (not ok, or a record without one).
    Connection* connection() const { return connection_; }
    // Pauses for `us`, ending early when the connection closes; false then.
    bool pause(unsigned us) const;

private:
    Entry* entry_ = nullptr;
    Connection* connection_ = nullptr;
    bool ok_ = false;
};

// The record's open mark, read and written while other threads call.
inline bool open_mark(const vexa_can_sdk_handle* h) { return __atomic_load_n(&h->is_open, __ATOMIC_ACQUIRE) == 1; }
inline void set_open_mark(vexa_can_sdk_handle* h, std::uint8_t v) { __atomic_store_n(&h->is_open, v, __ATOMIC_RELEASE); }

// A number that tells the connections of a process apart for its whole
// life (a record opened again gets a new one, wherever its connection is
// allocated); 0 for a record that is not open.  Lock-free.
std::uint64_t connection_serial(const vexa_can_sdk_handle* handle);

// statistics mode flag as the workers see it
inline std::int32_t consume_mode(const vexa_can_sdk_handle* h) {
    return __atomic_load_n(&h->consume_pkt, __ATOMIC_RELAXED);
}

// The reader's work on one block read from the device: frame assembly,
// sorting the frames into their slots, waking the waits of the slots that
// received frames.  `mode_seen` is the statistics mode last announced; the
// reader keeps it from block to block.
void receive_block(Connection& c, const std::uint8_t* block, std::size_t n, std::int32_t& mode_seen);

// One batch of the holder of the reading token: reads a block from the
// device (waiting for it until `deadline` at most) and sorts it with
// receive_block.  The bytes read (> 0); 0 when the connection stops or the
// deadline passed; -1 when the device hung up or failed, which ends the
// reading of the connection for good and is recorded in reader_end (then
// "calling read fail").  Used by the reader thread and by a wait that
// leads.
long read_batch(Connection& c, Signal::Clock::time_point deadline);

// Worker bodies; each takes its Connection.
void* reader_main(void* arg);
void* check_received_pkt_main(void* arg);
void* consume_pkt_main(void* arg);
void* send_msgq_main(void* arg);

// The process-wide record of the KQ_VC_ family.
vexa_can_sdk_handle* global_handle();

}  // namespace vexa
