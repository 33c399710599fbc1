// A J1939 node: the transfers it sends and those addressed to it that it
// answers (J1939-21), over the listener's reassembly.  See transport.cpp
// for the TP.CM and TP.DT layouts.
//
// Sending: up to 8 bytes go as one frame.  A longer message to all is a
// broadcast transfer: the announcement, then a data packet every
// VEXA_VEHICLE_BAM_GAP_MS.  To one node it is a connection-mode transfer:
// the request to send, then the packets that each clear to send asks for
// (all at once), a hold for a clear to send of 0 packets, done on the
// receiver's end of message and over on its abort.  The receiver must
// answer within T3 of the request to send and of a window's last packet,
// and within T4 of a hold; else the node aborts (reason 3).  A clear to
// send while a window is still being handed out is answered with an abort
// (reason 4).
//
// Receiving: the reassembly takes a request to send addressed to the node
// as it takes any, and tells the node (Responder) when the transfer opens,
// when a window's last packet came, when the message is whole and when the
// transfer failed.  The node answers after the feed with a clear to send
// (windows of VEXA_VEHICLE_WINDOW packets, or the fewer that the sender
// asked for), the end-of-message acknowledgement or an abort, and feeds each
// answer to the reassembly as the bus carries it, which opens the window.
#include "vehicle/node.hpp"

#include <algorithm>
#include <cstring>
#include <new>

using vexa::vehicle::Sender;
using vexa::vehicle::Transfer;
namespace vv = vexa::vehicle;

namespace {

std::uint8_t window_from(const Transfer& t, std::uint8_t next) {
    const unsigned left = t.packets - next + 1u;
    return static_cast<std::uint8_t>(std::min<unsigned>({VEXA_VEHICLE_WINDOW, t.max_window, left}));
}

}  // namespace

void vexa_vehicle_node::queue(std::uint8_t priority, std::uint32_t pgn, std::uint8_t destination,
                              const std::uint8_t* d, std::uint8_t len, std::uint8_t source) {
    if (out_count == kOutbox) return;  // more answers at once than a feed can call for
    vexa_can_sdk_j1939_tx_msg& m = outbox[(out_head + out_count++) % kOutbox];
    m = {};
    m.prefix = config.port;
    m.priority = priority;
    m.source_address = source;
    m.id = vv::identifier(priority, pgn, destination, source);
    m.len = len;
    std::fill(m.data, m.data + 8, 0xFF);
    std::memcpy(m.data, d, len);
}

void vexa_vehicle_node::opened(const Transfer& t) {
    if (!ours(t.port, t.destination)) return;
    // One session with each sender: a request for another group while one
    // runs is refused, and the running one goes on.
    for (const Transfer& other : rx.transfers) {
        if (&other != &t && other.open && !other.broadcast && other.port == t.port && other.source == t.source &&
            other.destination == t.destination) {
            return note({Notice::Kind::abort, t.source, VEXA_VEHICLE_ABORT_BUSY, 0, 0, 0, 0, t.pgn});
        }
    }
    note({Notice::Kind::clear_to_send, t.source, 0, window_from(t, 1), 1, 0, 0, t.pgn});
}

void vexa_vehicle_node::refused(std::uint8_t port, const vv::Address& a, const std::uint8_t* d, bool no_room) {
    if (!ours(port, a.destination)) return;
    const unsigned size = d[1] | d[2] << 8;
    std::uint8_t reason = vv::kAbortOther;
    if (no_room) {
        reason = VEXA_VEHICLE_ABORT_RESOURCES;
    } else if (size > VEXA_VEHICLE_MAX_MESSAGE) {
        reason = VEXA_VEHICLE_ABORT_TOO_LONG;
    }
    note({Notice::Kind::abort, a.source, reason, 0, 0, 0, 0, vv::pgn_at(d)});
}

void vexa_vehicle_node::window_done(const Transfer& t) {
    if (!ours(t.port, t.destination)) return;
    note({Notice::Kind::clear_to_send, t.source, 0, window_from(t, t.next), t.next, 0, 0, t.pgn});
}

void vexa_vehicle_node::completed(const Transfer& t) {
    if (!ours(t.port, t.destination)) return;
    note({Notice::Kind::end_of_message, t.source, 0, 0, 0, t.size, t.packets, t.pgn});
}

void vexa_vehicle_node::dropped(const Transfer& t, std::uint8_t reason) {
    if (!ours(t.port, t.destination)) return;
    note({Notice::Kind::abort, t.source, reason, 0, 0, 0, 0, t.pgn});
}

void vexa_vehicle_node::answer(std::uint64_t now) {
    const std::size_t n = notice_count;
    notice_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Notice& x = notices[i];
        std::uint8_t d[8];
        switch (x.kind) {
            case Notice::Kind::clear_to_send: vv::with_pgn(d, vv::kClearToSend, x.count, x.next, 0xFF, 0xFF, x.pgn); break;
            case Notice::Kind::end_of_message:
                vv::with_pgn(d, vv::kEndOfMessage, static_cast<std::uint8_t>(x.size),
                             static_cast<std::uint8_t>(x.size >> 8), x.packets, 0xFF, x.pgn);
                break;
            case Notice::Kind::abort: vv::with_pgn(d, vv::kAbort, x.reason, 0xFF, 0xFF, 0xFF, x.pgn); break;
        }
        queue_control(x.originator, d);
        // The reassembly sees the answer as the bus carries it.
        vexa_can_sdk_j1939_msg sent{};
        sent.id = vv::identifier(vv::kTransportPriority, VEXA_VEHICLE_PGN_TP_CM, x.originator, address);
        sent.len = 8;
        std::memcpy(sent.data, d, 8);
        vexa_vehicle_message ignored;
        vexa_vehicle_rx_feed(&rx, config.port, &sent, now, &ignored);
    }
    notice_count = 0;
}

void vexa_vehicle_node::end_send(std::uint8_t state, std::uint8_t reason) {
    sender.phase = Sender::Phase::none;
    sender.status.state = state;
    sender.status.abort_reason = reason;
}

void vexa_vehicle_node::on_control(const std::uint8_t* d, std::uint64_t now) {
    Sender& s = sender;
    switch (d[0]) {
        case vv::kClearToSend:
            if (s.phase == Sender::Phase::window) {
                std::uint8_t a[8];
                vv::with_pgn(a, vv::kAbort, VEXA_VEHICLE_ABORT_CTS_WHILE_SENDING, 0xFF, 0xFF, 0xFF, s.status.pgn);
                queue_control(s.status.destination, a);
                return end_send(VEXA_VEHICLE_TX_ABORTED, VEXA_VEHICLE_ABORT_CTS_WHILE_SENDING);
            }
            if (d[1] == 0) {
                s.phase = Sender::Phase::hold;
                s.due = now + VEXA_VEHICLE_T4_MS;
            } else if (d[2] >= 1 && d[2] <= s.packets) {
                // The receiver may ask again for packets it had.
                s.next = d[2];
                s.window_end = static_cast<std::uint8_t>(std::min<unsigned>(d[2] + d[1] - 1u, s.packets));
                s.phase = Sender::Phase::window;
                s.due = now;
            }
            return;  // one naming no packet of the message is not taken
        case vv::kEndOfMessage:
            // Taken once every packet went out, after a repeated window too.
            if (s.phase != Sender::Phase::window && s.highest == s.packets) end_send(VEXA_VEHICLE_TX_DONE, 0);
            return;
        case vv::kAbort: return end_send(VEXA_VEHICLE_TX_ABORTED, d[1]);
        default: return;
    }
}

void vexa_vehicle_node::sender_timer(std::uint64_t now) {
    const Sender::Phase p = sender.phase;
    if (p != Sender::Phase::clear_to_send && p != Sender::Phase::hold && p != Sender::Phase::end_of_message) return;
    if (now <= sender.due) return;
    std::uint8_t a[8];
    vv::with_pgn(a, vv::kAbort, VEXA_VEHICLE_ABORT_TIMEOUT, 0xFF, 0xFF, 0xFF, sender.status.pgn);
    queue_control(sender.status.destination, a);
    end_send(VEXA_VEHICLE_TX_TIMED_OUT, VEXA_VEHICLE_ABORT_TIMEOUT);
}

bool vexa_vehicle_node::take_packet(std::uint64_t now, vexa_can_sdk_j1939_tx_msg& out) {
    Sender& s = sender;
    const bool broadcast = s.phase == Sender::Phase::broadcast;
    if ((!broadcast && s.phase != Sender::Phase::window) || s.due > now) return false;
    std::uint8_t d[8];
    d[0] = s.next;
    const std::size_t at = (s.next - 1u) * vv::kPacketData;
    std::fill(d + 1, d + 8, 0xFF);
    std::memcpy(d + 1, s.data + at, std::min(vv::kPacketData, std::size_t{s.status.size} - at));
    const std::uint8_t to = broadcast ? VEXA_VEHICLE_GLOBAL : s.status.destination;
    out = {};
    out.prefix = config.port;
    out.priority = vv::kTransportPriority;
    out.source_address = address;
    out.id = vv::identifier(vv::kTransportPriority, VEXA_VEHICLE_PGN_TP_DT, to, address);
    out.len = 8;
    std::memcpy(out.data, d, 8);
    ++s.status.packets_sent;
    s.highest = std::max(s.highest, s.next);
    if (broadcast) {
        if (s.next == s.packets) {
            end_send(VEXA_VEHICLE_TX_DONE, 0);
        } else {
            ++s.next;
            s.due = now + VEXA_VEHICLE_BAM_GAP_MS;
        }
    } else if (s.next == s.window_end) {
        s.phase = s.next == s.packets ? Sender::Phase::end_of_message : Sender::Phase::clear_to_send;
        s.due = now + VEXA_VEHICLE_T3_MS;
    } else {
        ++s.next;
    }
    return true;
}

extern "C" {

VEXA_VEHICLE_API vexa_vehicle_node* vexa_vehicle_node_create(const vexa_vehicle_node_config* config) {
    if (config == nullptr || (config->port != 1 && config->port != 2) || config->preferred > 253) return nullptr;
    return new (std::nothrow) vexa_vehicle_node(*config);
}

VEXA_VEHICLE_API void vexa_vehicle_node_destroy(vexa_vehicle_node* node) { delete node; }

VEXA_VEHICLE_API int vexa_vehicle_node_feed(vexa_vehicle_node* node, uint8_t port, const vexa_can_sdk_j1939_msg* frame,
                                            uint64_t now_ms, vexa_vehicle_message* out) {
    if (node == nullptr || frame == nullptr || out == nullptr) return -1;
    node->claim_timer(now_ms);
    node->sender_timer(now_ms);
    const vv::Address a = vv::address_of(frame->id);
    const Sender& s = node->sender;
    const bool cm = s.phase != Sender::Phase::none && s.phase != Sender::Phase::broadcast;
    if (cm && (a.pgn & 0x3FF00) == VEXA_VEHICLE_PGN_TP_CM && node->ours(port, a.destination) &&
        a.source == s.status.destination && vv::pgn_at(frame->data) == s.status.pgn &&
        (frame->data[0] == vv::kClearToSend || frame->data[0] == vv::kEndOfMessage || frame->data[0] == vv::kAbort)) {
        // The receiver of the node's own transfer.
        node->on_control(frame->data, now_ms);
        return 0;
    }
    const int r = vexa_vehicle_rx_feed(&node->rx, port, frame, now_ms, out);
    if (r == 1 && !out->transported) {
        if (out->pgn == VEXA_VEHICLE_PGN_ADDRESS_CLAIMED && out->len >= 8) {
            node->on_claim(port, out->source_address, vv::name_at(out->data), now_ms);
        } else if (out->pgn == VEXA_VEHICLE_PGN_REQUEST && out->len >= 3) {
            const std::uint32_t asked = (out->data[0] | out->data[1] << 8 | out->data[2] << 16) & 0x3FFFFu;
            node->on_request(port, out->destination_address, asked);
        }
    }
    node->answer(now_ms);
    return r;
}

VEXA_VEHICLE_API int vexa_vehicle_node_poll(vexa_vehicle_node* node, uint64_t now_ms) {
    if (node == nullptr) return -1;
    node->claim_timer(now_ms);
    node->sender_timer(now_ms);
    vexa_vehicle_rx_poll(&node->rx, now_ms);
    node->answer(now_ms);
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_take(vexa_vehicle_node* node, uint64_t now_ms, vexa_can_sdk_j1939_tx_msg* out) {
    if (node == nullptr || out == nullptr) return -1;
    if (node->out_count > 0) {
        *out = node->outbox[node->out_head];
        node->out_head = (node->out_head + 1) % vexa_vehicle_node::kOutbox;
        --node->out_count;
        return 1;
    }
    return node->take_packet(now_ms, *out) ? 1 : 0;
}

VEXA_VEHICLE_API uint64_t vexa_vehicle_node_deadline(const vexa_vehicle_node* node) {
    if (node == nullptr) return 0;
    if (node->out_count > 0) return 0;
    // Timeouts fire once the time is past their deadline.
    std::uint64_t t = node->rx.earliest == UINT64_MAX ? UINT64_MAX : node->rx.earliest + 1;
    if (node->claim == VEXA_VEHICLE_CLAIM_PENDING) t = std::min(t, node->claim_until);
    switch (node->sender.phase) {
        case Sender::Phase::none: break;
        case Sender::Phase::broadcast:
        case Sender::Phase::window: t = std::min(t, node->sender.due); break;
        default: t = std::min(t, node->sender.due + 1); break;
    }
    return t;
}

VEXA_VEHICLE_API int vexa_vehicle_node_send(vexa_vehicle_node* node, uint32_t pgn, uint8_t priority,
                                            uint8_t destination, const uint8_t* data, size_t len, uint64_t now_ms) {
    if (node == nullptr || (data == nullptr && len > 0) || len > VEXA_VEHICLE_MAX_MESSAGE || pgn > 0x3FFFF ||
        priority > 7) {
        return -1;
    }
    Sender& s = node->sender;
    if (s.status.state == VEXA_VEHICLE_TX_RUNNING) return -2;
    if (node->claim != VEXA_VEHICLE_CLAIM_CLAIMED) return -3;
    const bool pdu2 = (pgn >> 8 & 0xFF) >= 240;
    if (!pdu2) pgn &= 0x3FF00;
    const auto size = static_cast<std::uint16_t>(len);
    s.status = {VEXA_VEHICLE_TX_RUNNING, 0, destination, pgn, size, 0};
    if (len <= 8) {
        node->queue(priority, pgn, pdu2 ? VEXA_VEHICLE_GLOBAL : destination, data, static_cast<std::uint8_t>(len),
                    node->address);
        s.status.state = VEXA_VEHICLE_TX_DONE;
        return 0;
    }
    std::memcpy(s.data, data, len);
    s.packets = static_cast<std::uint8_t>((len + vv::kPacketData - 1) / vv::kPacketData);
    s.next = 1;
    s.window_end = 0;
    s.highest = 0;
    const bool broadcast = destination == VEXA_VEHICLE_GLOBAL;
    std::uint8_t d[8];
    vv::with_pgn(d, broadcast ? vv::kBroadcast : vv::kRequestToSend, static_cast<std::uint8_t>(size),
                 static_cast<std::uint8_t>(size >> 8), s.packets, 0xFF, pgn);
    node->queue_control(destination, d);
    s.phase = broadcast ? Sender::Phase::broadcast : Sender::Phase::clear_to_send;
    s.due = now_ms + (broadcast ? VEXA_VEHICLE_BAM_GAP_MS : VEXA_VEHICLE_T3_MS);
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_request(vexa_vehicle_node* node, uint32_t pgn, uint8_t destination,
                                               uint64_t now_ms) {
    (void)now_ms;
    if (node == nullptr || pgn > 0x3FFFF) return -1;
    if (node->claim != VEXA_VEHICLE_CLAIM_CLAIMED) return -3;
    vexa_can_sdk_j1939_tx_msg r;
    vexa_vehicle_build_request(pgn, destination, node->address, &r);
    node->queue(r.priority, VEXA_VEHICLE_PGN_REQUEST, destination, r.data, r.len, node->address);
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_tx_status(const vexa_vehicle_node* node, vexa_vehicle_tx_status* status) {
    if (node == nullptr || status == nullptr) return -1;
    *status = node->sender.status;
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_rx_stats(const vexa_vehicle_node* node, vexa_vehicle_rx_stats* stats) {
    return node == nullptr ? -1 : vexa_vehicle_rx_stats_get(&node->rx, stats);
}

}  // extern "C"
