// Address claim (J1939-81): the 64-bit NAME, a node's claim of its source
// address and the contest for it, and the table of the other nodes' claims.
//
// Address Claimed (PGN 60928, to all): the claimant's NAME in 8 bytes,
// least significant first, from the address it claims; from the null
// address 254 it says "cannot claim".  Of two nodes that claim one address
// the one whose NAME is lower keeps it: it answers the other claim with its
// own, and the other moves to another address (when its NAME says it is
// arbitrary-address capable) or gives up with "cannot claim".  A node sends
// nothing else from an address until 250 ms have passed after its claim.
#include <algorithm>

#include "vehicle/node.hpp"

namespace {

struct Field {
    std::uint8_t at, bits;
};
// Positions in the NAME: identity, manufacturer, ECU instance, function
// instance, function, (reserved), vehicle system, its instance, industry
// group, arbitrary address capable.
constexpr Field kIdentity{0, 21}, kManufacturer{21, 11}, kEcuInstance{32, 3}, kFunctionInstance{35, 5},
    kFunction{40, 8}, kVehicleSystem{49, 7}, kSystemInstance{56, 4}, kIndustryGroup{60, 3}, kArbitrary{63, 1};

std::uint64_t put(Field f, std::uint64_t v) { return (v & ((std::uint64_t{1} << f.bits) - 1)) << f.at; }
std::uint64_t get(Field f, std::uint64_t name) { return name >> f.at & ((std::uint64_t{1} << f.bits) - 1); }

}  // namespace

void vexa_vehicle_node::send_claim() {
    std::uint8_t d[8];
    for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(config.name >> (8 * i));
    queue(6, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, VEXA_VEHICLE_GLOBAL, d, 8, address);
}

void vexa_vehicle_node::claim_address(std::uint8_t a, std::uint64_t now) {
    // What the node was sending from the address it lost goes no further:
    // neither from another address nor from the null one.  No abort either,
    // as the old address is no longer the node's; the receiver times out.
    // Answers noted for transfers to the old address are void as well.
    if (sender.phase != vexa::vehicle::Sender::Phase::none) {
        end_send(VEXA_VEHICLE_TX_ABORTED, VEXA_VEHICLE_ABORT_RESOURCES);
    }
    notice_count = 0;
    address = a;
    claim = a == VEXA_VEHICLE_NULL_ADDRESS ? VEXA_VEHICLE_CLAIM_CANNOT : VEXA_VEHICLE_CLAIM_PENDING;
    claim_until = now + VEXA_VEHICLE_CLAIM_MS;
    send_claim();
}

// A claim heard on the bus: into the table (a NAME holds one address at a
// time), and the contest when it is for the node's address.
void vexa_vehicle_node::on_claim(std::uint8_t port, std::uint8_t source, std::uint64_t name, std::uint64_t now) {
    for (vexa::vehicle::Peer& p : peers) {
        if (p.present && p.peer.name == name && p.peer.port == port) p.present = false;
    }
    const bool contest = port == config.port && source == address && name != config.name &&
                         (claim == VEXA_VEHICLE_CLAIM_PENDING || claim == VEXA_VEHICLE_CLAIM_CLAIMED);
    if (contest && config.name < name) return send_claim();  // the node keeps it; the other moves
    if (source != VEXA_VEHICLE_NULL_ADDRESS) peers[source] = {true, {source, port, name, now}};
    if (!contest) return;
    // Lost: the next address of the range that nobody holds, if the NAME
    // lets the node choose one.
    if (get(kArbitrary, config.name) != 0) {
        for (unsigned a = config.first; a <= config.last && a < VEXA_VEHICLE_NULL_ADDRESS; ++a) {
            const auto cand = static_cast<std::uint8_t>(a);
            if (cand == address || (peers[cand].present && peers[cand].peer.port == config.port)) continue;
            return claim_address(cand, now);
        }
    }
    claim_address(VEXA_VEHICLE_NULL_ADDRESS, now);
}

// A request for Address Claimed, to all or to the node: its claim, or
// "cannot claim" from the null address.
void vexa_vehicle_node::on_request(std::uint8_t port, std::uint8_t destination, std::uint32_t pgn) {
    if (port != config.port || pgn != VEXA_VEHICLE_PGN_ADDRESS_CLAIMED || claim == VEXA_VEHICLE_CLAIM_IDLE) return;
    if (destination == VEXA_VEHICLE_GLOBAL || destination == address) send_claim();
}

void vexa_vehicle_node::claim_timer(std::uint64_t now) {
    if (claim == VEXA_VEHICLE_CLAIM_PENDING && now >= claim_until) claim = VEXA_VEHICLE_CLAIM_CLAIMED;
}

extern "C" {

VEXA_VEHICLE_API uint64_t vexa_vehicle_name_make(const vexa_vehicle_name_fields* f) {
    if (f == nullptr) return 0;
    return put(kIdentity, f->identity_number) | put(kManufacturer, f->manufacturer_code) |
           put(kEcuInstance, f->ecu_instance) | put(kFunctionInstance, f->function_instance) |
           put(kFunction, f->function) | put(kVehicleSystem, f->vehicle_system) |
           put(kSystemInstance, f->vehicle_system_instance) | put(kIndustryGroup, f->industry_group) |
           put(kArbitrary, f->arbitrary_address_capable);
}

VEXA_VEHICLE_API int vexa_vehicle_name_split(uint64_t name, vexa_vehicle_name_fields* out) {
    if (out == nullptr) return -1;
    out->identity_number = static_cast<std::uint32_t>(get(kIdentity, name));
    out->manufacturer_code = static_cast<std::uint16_t>(get(kManufacturer, name));
    out->ecu_instance = static_cast<std::uint8_t>(get(kEcuInstance, name));
    out->function_instance = static_cast<std::uint8_t>(get(kFunctionInstance, name));
    out->function = static_cast<std::uint8_t>(get(kFunction, name));
    out->vehicle_system = static_cast<std::uint8_t>(get(kVehicleSystem, name));
    out->vehicle_system_instance = static_cast<std::uint8_t>(get(kSystemInstance, name));
    out->industry_group = static_cast<std::uint8_t>(get(kIndustryGroup, name));
    out->arbitrary_address_capable = static_cast<std::uint8_t>(get(kArbitrary, name));
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_start(vexa_vehicle_node* node, uint64_t now_ms) {
    if (node == nullptr) return -1;
    node->claim_address(node->config.preferred, now_ms);
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_node_state(const vexa_vehicle_node* node, uint8_t* address) {
    if (node == nullptr) return -1;
    if (address != nullptr) *address = node->address;
    return node->claim;
}

VEXA_VEHICLE_API int vexa_vehicle_node_peers(const vexa_vehicle_node* node, vexa_vehicle_peer* peers, size_t max) {
    if (node == nullptr || (peers == nullptr && max > 0)) return -1;
    std::size_t n = 0;
    for (const vexa::vehicle::Peer& p : node->peers) {
        if (!p.present) continue;
        if (n < max) peers[n] = p.peer;
        ++n;
    }
    return static_cast<int>(n);
}

}  // extern "C"
