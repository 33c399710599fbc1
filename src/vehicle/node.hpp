// A J1939 node in fixed storage: its address claim (J1939-81), the
// transfer it sends and the transfers addressed to it that it answers
// (J1939-21), over the listener's reassembly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vehicle/transport.hpp"
#include "vexa_vehicle.h"

namespace vexa::vehicle {

constexpr std::uint8_t kTransportPriority = 7;
// A size or packet count that cannot be right: no reason of its own in
// J1939-21's list, so the catch-all one.
constexpr std::uint8_t kAbortOther = 250;

// The NAME of an Address Claimed message, least significant byte first.
inline std::uint64_t name_at(const std::uint8_t* d) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | d[i];
    return n;
}

// Eight data bytes: `control`, then b1..b4, then the PGN least significant
// first (the layout of TP.CM and of the acknowledgement).
inline void with_pgn(std::uint8_t* d, std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                     std::uint8_t b4, std::uint32_t pgn) {
    d[0] = control;
    d[1] = b1;
    d[2] = b2;
    d[3] = b3;
    d[4] = b4;
    d[5] = static_cast<std::uint8_t>(pgn);
    d[6] = static_cast<std::uint8_t>(pgn >> 8);
    d[7] = static_cast<std::uint8_t>(pgn >> 16);
}

// The transfer the node sends.
struct Sender {
    enum class Phase : std::uint8_t { none, broadcast, clear_to_send, window, hold, end_of_message };

    Phase phase = Phase::none;
    vexa_vehicle_tx_status status{};
    std::uint8_t packets = 0;
    std::uint8_t next = 1;        // the next packet to hand out
    std::uint8_t window_end = 0;  // the last packet of the current window
    std::uint8_t highest = 0;     // the highest packet handed out
    std::uint64_t due = 0;        // the next packet (broadcast, window), else the receiver's deadline
    std::uint8_t data[VEXA_VEHICLE_MAX_MESSAGE]{};
};

struct Peer {
    bool present = false;
    vexa_vehicle_peer peer{};
};

}  // namespace vexa::vehicle

struct vexa_vehicle_node final : vexa::vehicle::Responder {
    explicit vexa_vehicle_node(const vexa_vehicle_node_config& c) : config(c) { rx.responder = this; }

    // Responder: notes what the reassembly did with transfers to the node;
    // answer() sends what they call for once the feed is over.
    void opened(const vexa::vehicle::Transfer& t) override;
    void refused(std::uint8_t port, const vexa::vehicle::Address& a, const std::uint8_t* d, bool no_room) override;
    void window_done(const vexa::vehicle::Transfer& t) override;
    void completed(const vexa::vehicle::Transfer& t) override;
    void dropped(const vexa::vehicle::Transfer& t, std::uint8_t reason) override;

    // Queues a frame of the node's (from its current address).
    void queue(std::uint8_t priority, std::uint32_t pgn, std::uint8_t destination, const std::uint8_t* d,
               std::uint8_t len, std::uint8_t source);
    void queue_control(std::uint8_t destination, const std::uint8_t* d) {
        queue(vexa::vehicle::kTransportPriority, VEXA_VEHICLE_PGN_TP_CM, destination, d, 8, address);
    }
    bool ours(std::uint8_t port, std::uint8_t destination) const {
        // Only an address the node owns: in the 250 ms after its claim it
        // sends nothing but the claim (J1939-81), so it answers nothing yet.
        return port == config.port && destination == address && claim == VEXA_VEHICLE_CLAIM_CLAIMED;
    }
    void answer(std::uint64_t now);

    // Address claim (address_claim.cpp).
    void send_claim();
    void claim_address(std::uint8_t a, std::uint64_t now);
    void on_claim(std::uint8_t port, std::uint8_t source, std::uint64_t name, std::uint64_t now);
    void on_request(std::uint8_t port, std::uint8_t destination, std::uint32_t pgn);
    void claim_timer(std::uint64_t now);

    // The transfer it sends (node.cpp).
    void on_control(const std::uint8_t* d, std::uint64_t now);
    void sender_timer(std::uint64_t now);
    bool take_packet(std::uint64_t now, vexa_can_sdk_j1939_tx_msg& out);
    void end_send(std::uint8_t state, std::uint8_t reason);

    vexa_vehicle_node_config config;
    vexa_vehicle_rx rx;

    int claim = VEXA_VEHICLE_CLAIM_IDLE;
    std::uint8_t address = VEXA_VEHICLE_NULL_ADDRESS;
    std::uint64_t claim_until = 0;  // PENDING until then
    std::array<vexa::vehicle::Peer, 256> peers{};

    vexa::vehicle::Sender sender;

    // Frames to send, due at once: a ring.
    static constexpr std::size_t kOutbox = 80;
    std::array<vexa_can_sdk_j1939_tx_msg, kOutbox> outbox{};
    std::size_t out_head = 0, out_count = 0;

    // What the reassembly noted during a feed, answered after it.
    struct Notice {
        enum class Kind : std::uint8_t { clear_to_send, end_of_message, abort } kind;
        std::uint8_t originator;
        std::uint8_t reason;      // abort
        std::uint8_t count;       // clear to send: packets, next
        std::uint8_t next;
        std::uint16_t size;       // end of message
        std::uint8_t packets;
        std::uint32_t pgn;
    };
    static constexpr std::size_t kNotices = VEXA_VEHICLE_MAX_TRANSFERS + 4;
    std::array<Notice, kNotices> notices{};
    std::size_t notice_count = 0;
    void note(const Notice& n) {
        if (notice_count < kNotices) notices[notice_count++] = n;
    }
};
