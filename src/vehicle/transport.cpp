// The J1939-21 transport protocol, receiving side, as a listener on the
// bus: broadcast transfers and connection-mode transfers between other
// nodes, per (port, source, destination), in the fixed storage of one
// context.
//
// TP.CM (PGN 0xEC00), first data byte the control byte:
//   16  request to send   size (2 bytes, LSB first), packets, max per CTS, PGN (3 bytes)
//   17  clear to send     packets allowed (0: hold), next packet, 0xFF 0xFF, PGN
//   19  end of message    size, packets, 0xFF, PGN
//   32  broadcast (BAM)   size, packets, 0xFF, PGN
//   255 abort             reason, 0xFF 0xFF 0xFF, PGN
// TP.DT (PGN 0xEB00): sequence number 1..255, then 7 data bytes.
//
// Requests to send, data and broadcasts go from the sender to the receiver;
// clear to send and end of message come back.  An abort may come from
// either side.
//
// One connection-mode session runs between an originator and a responder
// at a time.  A request to send for the PGN already announced replaces that
// announcement (the newest wins); one for another PGN cannot replace the
// session on its own word, because the responder may refuse it (abort,
// reason 1) and go on with the first.  The listener keeps both until the
// responder settles it: its clear to send names the PGN it takes, and an
// abort names the PGN it ends.  Data packets count only inside the window
// that a clear to send opened.  A broadcast announcement replaces the
// sender's previous broadcast, as a node runs one at a time.  An
// announcement that cannot be right (size 0 or above 1785, a packet count
// that does not match the size) is refused and changes nothing.
#include "vehicle/transport.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace vexa::vehicle {

namespace {

class Receiver {
public:
    explicit Receiver(vexa_vehicle_rx& rx) : rx_(rx) {}

    void expire(std::uint64_t now, int* dropped) {
        if (now <= rx_.earliest) return;
        std::uint64_t earliest = UINT64_MAX;
        for (Transfer& t : rx_.transfers) {
            if (!t.open) continue;
            if (now > t.deadline) {
                close(t);
                ++rx_.stats.timed_out;
                if (dropped) ++*dropped;
                if (rx_.responder && !t.broadcast) rx_.responder->dropped(t, VEXA_VEHICLE_ABORT_TIMEOUT);
            } else {
                earliest = std::min(earliest, t.deadline);
            }
        }
        rx_.earliest = earliest;
    }

    // A TP.CM from `from` to `to`.
    void control(std::uint8_t port, const Address& a, const std::uint8_t* d, std::uint64_t now) {
        switch (d[0]) {
            case kBroadcast:
                if (a.destination != VEXA_VEHICLE_GLOBAL) return stray();
                return announce(port, a, d, now, true);
            case kRequestToSend:
                if (a.destination == VEXA_VEHICLE_GLOBAL) return stray();
                return announce(port, a, d, now, false);
            case kClearToSend: {
                // From the receiver back to the sender: the session of the
                // PGN it names is the live one.
                Transfer* t = find(port, a.destination, a.source, pgn_at(d));
                if (t == nullptr || t->broadcast) return stray();
                settle(*t);
                return clear_to_send(*t, d[1], d[2], now);
            }
            case kEndOfMessage: {
                // The receiver has it all while this listener still misses
                // packets: one went by unseen.
                Transfer* t = find(port, a.destination, a.source, pgn_at(d));
                if (t != nullptr && !t->broadcast) drop(*t, rx_.stats.sequence_errors);
                return;
            }
            case kAbort: {
                const std::uint32_t pgn = pgn_at(d);
                Transfer* t = find(port, a.source, a.destination, pgn);
                if (t == nullptr) t = find(port, a.destination, a.source, pgn);
                if (t == nullptr || t->broadcast) return stray();
                return drop(*t, rx_.stats.aborted);
            }
            default: return stray();
        }
    }

    // A TP.DT; true with *out filled when it completes its transfer.
    bool data(std::uint8_t port, const Address& a, const std::uint8_t* d, std::uint64_t now,
              vexa_vehicle_message* out) {
        Transfer* t = receiving(port, a.source, a.destination);
        if (t == nullptr) {
            // No transfer, or outside a clear-to-send window: the receiver
            // does not take it either.
            stray();
            return false;
        }
        if (d[0] != t->next) {
            drop(*t, rx_.stats.sequence_errors);
            if (rx_.responder && !t->broadcast) rx_.responder->dropped(*t, VEXA_VEHICLE_ABORT_BAD_SEQUENCE);
            return false;
        }
        const std::size_t at = std::size_t{d[0] - 1u} * kPacketData;
        std::memcpy(t->data + at, d + 1, std::min(kPacketData, std::size_t{t->size} - at));
        t->priority = a.priority;
        if (d[0] == t->packets) {
            out->pgn = t->pgn;
            out->port = port;
            out->priority = t->priority;
            out->source_address = t->source;
            out->destination_address = t->destination;
            out->transported = 1;
            out->len = t->size;
            out->time_ms = now;
            out->data = t->data;  // the slot is only reused by a later call
            close(*t);
            ++rx_.stats.transfers;
            if (rx_.responder && !t->broadcast) rx_.responder->completed(*t);
            return true;
        }
        ++t->next;
        if (!t->broadcast && d[0] == t->window_end) {
            wait(*t, Transfer::Wait::clear_to_send, now + VEXA_VEHICLE_T3_MS);
            if (rx_.responder) rx_.responder->window_done(*t);
        } else {
            wait(*t, Transfer::Wait::data, now + VEXA_VEHICLE_T1_MS);
        }
        return false;
    }

private:
    void stray() { ++rx_.stats.stray_packets; }

    void close(Transfer& t) {
        t.open = false;
        --rx_.open;
    }

    void drop(Transfer& t, std::uint32_t& counter) {
        close(t);
        ++counter;
    }

    void wait(Transfer& t, Transfer::Wait w, std::uint64_t deadline) {
        t.wait = w;
        t.deadline = deadline;
        rx_.earliest = std::min(rx_.earliest, deadline);
    }

    static bool between(const Transfer& t, std::uint8_t port, std::uint8_t source, std::uint8_t destination) {
        return t.open && t.port == port && t.source == source && t.destination == destination;
    }

    // The transfer of `pgn` from `source` to `destination`.
    Transfer* find(std::uint8_t port, std::uint8_t source, std::uint8_t destination, std::uint32_t pgn) {
        for (Transfer& t : rx_.transfers) {
            if (between(t, port, source, destination) && t.pgn == pgn) return &t;
        }
        return nullptr;
    }

    // The transfer from `source` to `destination` that takes a data packet
    // now: a broadcast, or a session inside a clear-to-send window (after
    // settle() there is at most one).  A request to send waits for its
    // clear to send, a window's end for the next.
    Transfer* receiving(std::uint8_t port, std::uint8_t source, std::uint8_t destination) {
        for (Transfer& t : rx_.transfers) {
            if (between(t, port, source, destination) && t.wait == Transfer::Wait::data) return &t;
        }
        return nullptr;
    }

    // Ends every other transfer between the two ends of `live`.
    void settle(const Transfer& live) {
        for (Transfer& t : rx_.transfers) {
            if (&t != &live && between(t, live.port, live.source, live.destination)) drop(t, rx_.stats.aborted);
        }
    }

    void announce(std::uint8_t port, const Address& a, const std::uint8_t* d, std::uint64_t now, bool broadcast) {
        const std::uint16_t size = static_cast<std::uint16_t>(d[1] | d[2] << 8);
        const std::uint8_t packets = d[3];
        if (size == 0 || size > VEXA_VEHICLE_MAX_MESSAGE || packets != (size + kPacketData - 1) / kPacketData) {
            ++rx_.stats.rejected;
            if (rx_.responder && !broadcast) rx_.responder->refused(port, a, d, false);
            return;
        }
        // A broadcast replaces the sender's last one; a request to send
        // replaces the announcement of the same PGN only.
        for (Transfer& old : rx_.transfers) {
            if (between(old, port, a.source, a.destination) && (broadcast || old.pgn == pgn_at(d))) {
                drop(old, rx_.stats.aborted);
            }
        }
        Transfer* t = std::find_if(std::begin(rx_.transfers), std::end(rx_.transfers),
                                   [](const Transfer& x) { return !x.open; });
        if (t == std::end(rx_.transfers)) {
            ++rx_.stats.rejected;
            if (rx_.responder && !broadcast) rx_.responder->refused(port, a, d, true);
            return;
        }
        t->open = true;
        ++rx_.open;
        t->broadcast = broadcast;
        t->port = port;
        t->source = a.source;
        t->destination = a.destination;
        t->priority = a.priority;
        t->packets = packets;
        t->next = 1;
        t->window_end = 0;
        t->max_window = broadcast || d[4] == 0 ? std::uint8_t{0xFF} : d[4];  // 0 names no limit either
        t->size = size;
        t->pgn = pgn_at(d);
        if (broadcast) {
            wait(*t, Transfer::Wait::data, now + VEXA_VEHICLE_T1_MS);
        } else {
            wait(*t, Transfer::Wait::clear_to_send, now + VEXA_VEHICLE_T3_MS);
            if (rx_.responder) rx_.responder->opened(*t);
        }
    }

    void clear_to_send(Transfer& t, std::uint8_t count, std::uint8_t next, std::uint64_t now) {
        if (count == 0) return wait(t, Transfer::Wait::hold, now + VEXA_VEHICLE_T4_MS);
        // The receiver may ask again for packets this listener already has,
        // but asking for one beyond them means some went by unseen.
        if (next == 0 || next > t.next || next > t.packets) return drop(t, rx_.stats.sequence_errors);
        t.next = next;
        t.window_end = static_cast<std::uint8_t>(std::min<unsigned>(next + count - 1u, t.packets));
        wait(t, Transfer::Wait::data, now + VEXA_VEHICLE_T2_MS);
    }

    vexa_vehicle_rx& rx_;
};

}  // namespace

}  // namespace vexa::vehicle

using namespace vexa::vehicle;

extern "C" {

VEXA_VEHICLE_API vexa_vehicle_rx* vexa_vehicle_rx_create(void) { return new (std::nothrow) vexa_vehicle_rx(); }

VEXA_VEHICLE_API void vexa_vehicle_rx_destroy(vexa_vehicle_rx* rx) { delete rx; }

VEXA_VEHICLE_API void vexa_vehicle_rx_reset(vexa_vehicle_rx* rx) {
    if (rx == nullptr) return;
    for (Transfer& t : rx->transfers) t.open = false;
    rx->stats = {};
    rx->earliest = UINT64_MAX;
    rx->open = 0;
}

VEXA_VEHICLE_API int vexa_vehicle_rx_feed(vexa_vehicle_rx* rx, uint8_t port, const vexa_can_sdk_j1939_msg* frame,
                                          uint64_t now_ms, vexa_vehicle_message* out) {
    if (rx == nullptr || frame == nullptr || out == nullptr) return -1;
    Receiver r(*rx);
    r.expire(now_ms, nullptr);
    ++rx->stats.frames;
    const Address a = address_of(frame->id);
    const std::uint8_t pf = static_cast<std::uint8_t>(a.pgn >> 8);
    if ((a.pgn & 0x30000) == 0 && (pf == kTpCm || pf == kTpDt)) {
        // Transport frames carry 8 bytes; a shorter one is padded as sent.
        if (pf == kTpCm) {
            r.control(port, a, frame->data, now_ms);
            return 0;
        }
        return r.data(port, a, frame->data, now_ms, out) ? 1 : 0;
    }
    const std::uint8_t len = std::min<std::uint8_t>(frame->len, 8);
    std::memcpy(rx->single, frame->data, len);
    out->pgn = a.pgn;
    out->port = port;
    out->priority = a.priority;
    out->source_address = a.source;
    out->destination_address = a.destination;
    out->transported = 0;
    out->len = len;
    out->time_ms = now_ms;
    out->data = rx->single;
    ++rx->stats.messages;
    return 1;
}

VEXA_VEHICLE_API int vexa_vehicle_rx_poll(vexa_vehicle_rx* rx, uint64_t now_ms) {
    if (rx == nullptr) return -1;
    int dropped = 0;
    Receiver(*rx).expire(now_ms, &dropped);
    return dropped;
}

VEXA_VEHICLE_API int vexa_vehicle_rx_open_transfers(const vexa_vehicle_rx* rx) {
    return rx == nullptr ? -1 : rx->open;
}

VEXA_VEHICLE_API int vexa_vehicle_rx_stats_get(const vexa_vehicle_rx* rx, vexa_vehicle_rx_stats* stats) {
    if (rx == nullptr || stats == nullptr) return -1;
    *stats = rx->stats;
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_build_request(uint32_t pgn, uint8_t destination, uint8_t source,
                                                vexa_can_sdk_j1939_tx_msg* out) {
    if (out == nullptr || pgn > 0x3FFFF) return -1;
    constexpr std::uint8_t kPriority = 6;
    *out = {};
    out->prefix = 0;
    out->priority = kPriority;
    out->source_address = source;
    out->id = identifier(kPriority, VEXA_VEHICLE_PGN_REQUEST, destination, source);
    out->len = 3;
    out->data[0] = static_cast<std::uint8_t>(pgn);
    out->data[1] = static_cast<std::uint8_t>(pgn >> 8);
    out->data[2] = static_cast<std::uint8_t>(pgn >> 16);
    std::fill(out->data + 3, out->data + 8, 0xFF);
    return 0;
}

}  // extern "C"
