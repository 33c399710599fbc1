// The reassembly context: J1939-21 transport transfers between other nodes,
// as a listener sees them, in fixed storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_vehicle.h"

namespace vexa::vehicle {

// What a frame's identifier says.
struct Address {
    std::uint32_t pgn;  // 18 bits; PDU 1 groups with PDU specific 0
    std::uint8_t source;
    std::uint8_t destination;  // 0xFF for PDU 2
    std::uint8_t priority;
};

constexpr Address address_of(std::uint32_t id) {
    const std::uint32_t pf = id >> 16 & 0xFF, ps = id >> 8 & 0xFF;
    const bool pdu1 = pf < 240;
    return Address{(id >> 8 & 0x30000u) | pf << 8 | (pdu1 ? 0 : ps), static_cast<std::uint8_t>(id),
                   static_cast<std::uint8_t>(pdu1 ? ps : 0xFF), static_cast<std::uint8_t>(id >> 26 & 7)};
}

// TP.CM and TP.DT (PDU formats) and the TP.CM control bytes.
constexpr std::uint8_t kTpCm = 0xEC;
constexpr std::uint8_t kTpDt = 0xEB;
constexpr std::uint8_t kRequestToSend = 16;
constexpr std::uint8_t kClearToSend = 17;
constexpr std::uint8_t kEndOfMessage = 19;
constexpr std::uint8_t kBroadcast = 32;
constexpr std::uint8_t kAbort = 255;
constexpr std::size_t kPacketData = 7;

// The PGN in bytes 6-8 of a TP.CM or an acknowledgement, least significant first.
inline std::uint32_t pgn_at(const std::uint8_t* d) {
    return (std::uint32_t{d[5]} | std::uint32_t{d[6]} << 8 | std::uint32_t{d[7]} << 16) & 0x3FFFF;
}

// The 29-bit identifier of `pgn` from `source` (to `destination` for a
// PDU 1 group).
constexpr std::uint32_t identifier(std::uint8_t priority, std::uint32_t pgn, std::uint8_t destination,
                                   std::uint8_t source) {
    const bool pdu1 = (pgn >> 8 & 0xFF) < 240;
    return std::uint32_t{priority} << 26 | (pdu1 ? (pgn & 0x3FF00) | destination : pgn) << 8 | source;
}

struct Transfer;

// The node that answers connection-mode transfers to its own address hears
// from the reassembly what became of them; it answers after the feed.
class Responder {
public:
    // A request to send taken (the transfer waits for a clear to send).
    virtual void opened(const Transfer& t) = 0;
    // A request to send refused for its size or packet count, or for want
    // of room (`no_room`); d is its TP.CM data.
    virtual void refused(std::uint8_t port, const Address& a, const std::uint8_t* d, bool no_room) = 0;
    // The last packet of a window came: the sender waits for the next clear to send.
    virtual void window_done(const Transfer& t) = 0;
    // The whole message came.
    virtual void completed(const Transfer& t) = 0;
    // Dropped for a packet out of sequence or a timeout (reason of J1939-21).
    virtual void dropped(const Transfer& t, std::uint8_t reason) = 0;

protected:
    ~Responder() = default;
};

struct Transfer {
    enum class Wait : std::uint8_t { data, clear_to_send, hold };

    bool open = false;
    bool broadcast = false;
    Wait wait = Wait::data;
    std::uint8_t port = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::uint8_t priority = 0;
    std::uint8_t packets = 0;     // in the whole transfer
    std::uint8_t next = 1;        // sequence number of the next data packet
    std::uint8_t window_end = 0;  // last packet the current clear to send allows; 0: none seen
    std::uint8_t max_window = 0xFF;  // packets per clear to send the sender takes (its request to send)
    std::uint16_t size = 0;
    std::uint32_t pgn = 0;        // the group transferred
    std::uint64_t deadline = 0;   // dropped once the time is past this
    std::uint8_t data[VEXA_VEHICLE_MAX_MESSAGE];
};

}  // namespace vexa::vehicle

struct vexa_vehicle_rx {
    vexa::vehicle::Transfer transfers[VEXA_VEHICLE_MAX_TRANSFERS];
    vexa_vehicle_rx_stats stats{};
    std::uint64_t earliest = UINT64_MAX;  // no deadline of an open transfer is before this
    int open = 0;
    std::uint8_t single[8]{};
    vexa::vehicle::Responder* responder = nullptr;  // the node of this listener, if any
};
