// Fuzz target: the vehicle library's J1939 node, the side that answers
// transfers to it and sends its own, under any sequence of J1939 records.
//
// Input: records of 13 bytes: [kind][source][destination][time step][len]
// [8 data bytes].  kind & 3 picks the identifier: 0 a TP.CM, 1 a TP.DT, 2
// Address Claimed, a request or an acknowledgement (kind >> 2 picks which),
// 3 the data's first four bytes as the identifier.  Bit 6 of kind has the
// node start a message of len * 7 bytes first, to the destination.  Source
// and destination are folded onto four addresses, the node's among them,
// so that transfers meet.  The checks hold the node to its promises: frames
// only from its own address (or the null address), data packets only from
// an address it owns, clear-to-send windows
// within their limit and inside the message, no message above 1785 bytes,
// and every transfer over once its timeouts have passed.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fuzz_check.hpp"
#include "vehicle_record.hpp"
#include "vexa_vehicle.h"

namespace {

constexpr std::uint8_t kUs = 0xF9;
constexpr std::uint8_t kAddresses[] = {0x00, kUs, 0xFF, 0xFA};
constexpr std::uint32_t kGroups[] = {VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, VEXA_VEHICLE_PGN_REQUEST,
                                     VEXA_VEHICLE_PGN_ACKNOWLEDGEMENT, VEXA_VEHICLE_PGN_DM1};

using vexa::fuzz::ident;

void take_all(vexa_vehicle_node* node, std::uint64_t now) {
    vexa_can_sdk_j1939_tx_msg t;
    int n = 0;
    while (vexa_vehicle_node_take(node, now, &t) == 1) {
        FUZZ_CHECK(++n <= 400);
        std::uint8_t address = 0;
        const int state = vexa_vehicle_node_state(node, &address);
        FUZZ_CHECK(state >= VEXA_VEHICLE_CLAIM_PENDING && state <= VEXA_VEHICLE_CLAIM_CANNOT);
        FUZZ_CHECK((state == VEXA_VEHICLE_CLAIM_CANNOT) == (address == VEXA_VEHICLE_NULL_ADDRESS));
        const auto source = static_cast<std::uint8_t>(t.id);
        FUZZ_CHECK(source == address || source == VEXA_VEHICLE_NULL_ADDRESS || source == kUs || source == 0xFA ||
                   source == 0xFB);
        FUZZ_CHECK(t.len <= 8 && t.prefix == 1);
        // Data packets only from an address the node owns: a lost one ends the transfer.
        if ((t.id >> 16 & 0xFF) == 0xEB) FUZZ_CHECK(state == VEXA_VEHICLE_CLAIM_CLAIMED && source == address);
        if ((t.id >> 16 & 0xFF) == 0xEC && t.data[0] == 17) {
            FUZZ_CHECK(t.data[1] >= 1 && t.data[1] <= VEXA_VEHICLE_WINDOW);  // a window, never a hold
            FUZZ_CHECK(t.data[2] >= 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vexa_vehicle_node_config config{0x8000000000001234ull, 1, kUs, 0xFA, 0xFB};
    vexa_vehicle_node* node = vexa_vehicle_node_create(&config);
    FUZZ_CHECK(node != nullptr);
    std::uint64_t now = 0;
    vexa_vehicle_node_start(node, now);
    take_all(node, now);
    static std::uint8_t message[VEXA_VEHICLE_MAX_MESSAGE];
    vexa::fuzz::VehicleRecord rec;
    while (vexa::fuzz::next_record(data, size, kAddresses, rec)) {
        vexa_can_sdk_j1939_msg& f = rec.frame;
        const std::uint8_t kind = rec.kind, sa = rec.source, da = rec.destination;
        now += rec.step_ms;
        if (kind & 0x40) {
            const std::size_t len = std::size_t{f.len} * 7;
            std::memset(message, f.data[0], len);
            const int r = vexa_vehicle_node_send(node, 0xEF00, 6, da, message, len, now);
            FUZZ_CHECK(r == 0 || r == -2 || r == -3);
        }
        switch (kind & 3) {
            case 0: f.id = ident(VEXA_VEHICLE_PGN_TP_CM, da, sa); break;
            case 1: f.id = ident(VEXA_VEHICLE_PGN_TP_DT, da, sa); break;
            case 2: f.id = ident(kGroups[(kind >> 2 & 3)], da, sa); break;
            default: f.id = std::uint32_t{f.data[0]} << 24 | f.data[1] << 16 | f.data[2] << 8 | f.data[3]; break;
        }
        vexa_vehicle_message m;
        const int r = vexa_vehicle_node_feed(node, kind & 0x80 ? 2 : 1, &f, now, &m);
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 1) FUZZ_CHECK(m.len <= VEXA_VEHICLE_MAX_MESSAGE && m.time_ms == now);
        take_all(node, now);
        FUZZ_CHECK(vexa_vehicle_node_deadline(node) > 0);  // nothing left due at once
    }
    // Every transfer ends once its timeouts have passed (a broadcast once
    // its packets were taken).
    for (int i = 0; i < 300; ++i) {
        now += 100;
        vexa_vehicle_node_poll(node, now);
        take_all(node, now);
    }
    vexa_vehicle_tx_status s{};
    vexa_vehicle_node_tx_status(node, &s);
    FUZZ_CHECK(s.state != VEXA_VEHICLE_TX_RUNNING);
    FUZZ_CHECK(vexa_vehicle_node_deadline(node) == UINT64_MAX);
    vexa_vehicle_node_destroy(node);
    return 0;
}
