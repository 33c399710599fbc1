// Fuzz target: the vehicle library's reassembly and decoders under any
// sequence of J1939 records.
//
// Input: records of 13 bytes: [kind][source][destination][time step][len]
// [8 data bytes].  kind & 3 picks the identifier: 0 a TP.CM, 1 a TP.DT,
// 2 a table group or DM1 or VI (kind >> 2 picks which), 3 the data's first
// four bytes as the identifier; bit 7 of kind puts the record on CAN port 2.
// Source and destination are folded onto three addresses so that transfers
// meet.  Every message handed out is decoded, and the checks hold the
// library to its promises: nothing longer than 1785 bytes, no more open
// transfers than there is room for, one message per completing record, no
// connection-mode message before a clear to send was fed.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fuzz_check.hpp"
#include "vehicle_record.hpp"
#include "vexa_vehicle.h"

namespace {

constexpr std::uint32_t kGroups[] = {61444, 65217, 65253, 65260, 65262, 65263, 65265,
                                     65266, 65269, 65271, 65276, 65226, 59904};
constexpr std::uint8_t kAddresses[] = {0x00, 0x03, 0xFF};

using vexa::fuzz::ident;

void decode_all(const vexa_vehicle_message& m) {
    FUZZ_CHECK(m.len <= VEXA_VEHICLE_MAX_MESSAGE);
    FUZZ_CHECK(m.data != nullptr);
    FUZZ_CHECK(m.transported || m.len <= 8);
    vexa_vehicle_value v[16];
    const int n = vexa_vehicle_decode(m.pgn, m.data, m.len, v, 16);
    FUZZ_CHECK(n >= 0 && n <= 16);
    char text[64];
    for (int i = 0; i < n; ++i) {
        FUZZ_CHECK(v[i].param != nullptr && v[i].param->pgn == m.pgn);
        FUZZ_CHECK(v[i].status != VEXA_VEHICLE_VALID || v[i].param->kind == VEXA_VEHICLE_KIND_TEXT ||
                   std::isfinite(v[i].value));
        const int w = vexa_vehicle_value_format(&v[i], text, sizeof text);
        FUZZ_CHECK(w >= 0 && std::strlen(text) < sizeof text);
    }
    if (m.len >= 2) {
        vexa_vehicle_dtc d[8];
        const int k = vexa_vehicle_decode_dm1(m.data, m.len, nullptr, d, 8);
        FUZZ_CHECK(k >= 0 && static_cast<std::size_t>(k) <= (m.len - 2u) / 4u);
        for (int i = 0; i < k && i < 8; ++i) {
            FUZZ_CHECK(d[i].spn < (1u << 19) && d[i].fmi < 32 && d[i].oc < 128 && d[i].cm <= 1);
        }
    }
    char vin[VEXA_VEHICLE_VIN_SIZE];
    const int n_vin = vexa_vehicle_decode_vin(m.data, m.len, vin, sizeof vin);
    FUZZ_CHECK(n_vin >= 0 && static_cast<std::size_t>(n_vin) <= m.len && vin[n_vin] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vexa_vehicle_rx* rx = vexa_vehicle_rx_create();
    vexa_vehicle_rx_reset(rx);
    std::uint64_t now = 0;
    std::uint32_t handed_out = 0;
    bool cleared = false;  // a clear to send (TP.CM control byte 17) was fed
    vexa::fuzz::VehicleRecord rec;
    while (vexa::fuzz::next_record(data, size, kAddresses, rec)) {
        vexa_can_sdk_j1939_msg& f = rec.frame;
        const std::uint8_t kind = rec.kind, sa = rec.source, da = rec.destination;
        now += rec.step_ms;
        switch (kind & 3) {
            case 0:
                f.id = ident(0xEC00, da, sa);
                cleared = cleared || f.data[0] == 17;
                break;
            case 1: f.id = ident(0xEB00, da, sa); break;
            case 2: f.id = ident(kGroups[(kind >> 2 & 0x1F) % std::size(kGroups)], da, sa); break;
            default: f.id = std::uint32_t{f.data[0]} << 24 | f.data[1] << 16 | f.data[2] << 8 | f.data[3]; break;
        }
        vexa_vehicle_message m;
        const int r = vexa_vehicle_rx_feed(rx, kind & 0x80 ? 2 : 1, &f, now, &m);
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 1) {
            ++handed_out;
            FUZZ_CHECK(m.time_ms == now);
            FUZZ_CHECK(!m.transported || m.destination_address == VEXA_VEHICLE_GLOBAL || cleared);
            decode_all(m);
        }
        const int open = vexa_vehicle_rx_open_transfers(rx);
        FUZZ_CHECK(open >= 0 && open <= VEXA_VEHICLE_MAX_TRANSFERS);
    }
    vexa_vehicle_rx_stats s{};
    vexa_vehicle_rx_stats_get(rx, &s);
    FUZZ_CHECK(s.messages + s.transfers == handed_out);
    // Every deadline is at most T3 away: all open transfers time out.
    const int open = vexa_vehicle_rx_open_transfers(rx);
    FUZZ_CHECK(vexa_vehicle_rx_poll(rx, now + 10000) == open);
    FUZZ_CHECK(vexa_vehicle_rx_open_transfers(rx) == 0);
    return 0;
}
