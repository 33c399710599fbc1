// Fuzz target: the vehicle library's ISO-TP engine under any sequence of
// received frames, sends and takes.
//
// Input: records of 11 bytes: [kind][time step][len][8 data bytes].  kind
// & 3 picks the identifier the frame comes on (0x7E8, 0x7E9 and 0x18DAF110
// of OBD-II ECUs, or one of no channel); bit 2 takes the frames that are
// due after the feed, bit 3 starts a send of len * 16 + 1 bytes on the
// channel 0x7E0/0x7E8.  The checks hold the engine to its promises: no
// message longer than 4095 bytes or empty, no frame longer than 8, no take
// that never ends, and every transfer ends once its timeouts have passed.
// A diagnostic request engine takes the same frames as the answers to a
// functional request: each reply it hands out is whole and final, and the
// request ends.
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "vexa_vehicle.h"

namespace {

struct Source {
    std::uint32_t id;
    std::uint8_t extended;
};
constexpr Source kSources[] = {{0x7E8, 0}, {0x7E9, 0}, {0x18DAF110, 1}, {0x123, 0}};

std::uint8_t g_payload[VEXA_ISOTP_MAX_MESSAGE];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vexa_isotp* tp = [] {
        vexa_isotp_options o;
        vexa_isotp_options_default(&o);
        o.block_size = 3;
        o.max_wait = 2;
        return vexa_isotp_create(&o);
    }();
    vexa_isotp_reset(tp);
    vexa_isotp_listen_obd(tp, 1);
    vexa_isotp_open(tp, 0x7E0, 0x7E8, 0);
    // The request engine over the same frames: a functional request for
    // the stored codes, answered by whatever the input says.
    static vexa_diag* d = vexa_diag_create(nullptr);
    const std::uint8_t request[1] = {0x03};
    FUZZ_CHECK(vexa_diag_request(d, VEXA_ISOTP_OBD_FUNCTIONAL_11, 0, 0, request, 1, 200, 0) == 0);
    std::uint64_t now = 0;
    for (; size >= 11; data += 11, size -= 11) {
        const std::uint8_t kind = data[0];
        now += data[1] * 8u;
        const Source& s = kSources[kind & 3];
        vexa_isotp_frame f{};
        f.id = s.id;
        f.extended = s.extended;
        f.len = data[2] % 9;
        std::memcpy(f.data, data + 3, 8);
        if (kind & 8) {
            const std::size_t n = std::size_t{data[2]} * 16 + 1;
            std::memcpy(g_payload, data + 3, 8);
            const int r = vexa_isotp_send(tp, 0x7E0, 0, g_payload, n, now);
            FUZZ_CHECK(r == 0 || r == -1);
        }
        vexa_diag_reply reply;
        const int rd = vexa_diag_feed(d, &f, now, &reply);
        FUZZ_CHECK(rd == 0 || rd == 1);
        if (rd == 1) {
            FUZZ_CHECK(reply.len >= 1 && (reply.kind == VEXA_DIAG_POSITIVE || reply.kind == VEXA_DIAG_NEGATIVE));
            FUZZ_CHECK(reply.kind == VEXA_DIAG_NEGATIVE || reply.data[0] == 0x43);
        }
        vexa_isotp_frame to_send;
        while (vexa_diag_take(d, now, &to_send) == 1) FUZZ_CHECK(to_send.len <= 8);
        vexa_isotp_message m;
        const int r = vexa_isotp_feed(tp, &f, now, &m);
        FUZZ_CHECK(r == 0 || r == 1);
        if (r == 1) {
            FUZZ_CHECK(m.len >= 1 && m.len <= VEXA_ISOTP_MAX_MESSAGE && m.data != nullptr);
            FUZZ_CHECK(m.rx_id == s.id && m.time_ms == now);
        }
        if (kind & 4) {
            vexa_isotp_frame out;
            int taken = 0;
            while (vexa_isotp_take(tp, now, &out) == 1) {
                FUZZ_CHECK(out.len <= 8);
                // STmin 0 lets a whole message go at once: at most its
                // consecutive frames, the flow controls and the queued singles.
                FUZZ_CHECK(++taken <= VEXA_ISOTP_MAX_MESSAGE / 7 + 2 * VEXA_ISOTP_MAX_CHANNELS + 8);
            }
        }
        const int state = vexa_isotp_tx_state(tp, 0x7E0, 0);
        FUZZ_CHECK(state >= VEXA_ISOTP_TX_IDLE && state <= VEXA_ISOTP_TX_INVALID);
    }
    vexa_isotp_stats st{};
    vexa_isotp_stats_get(tp, &st);
    FUZZ_CHECK(st.messages <= st.frames);
    // Every wait is bounded: long after the last frame nothing is left to do.
    vexa_isotp_poll(tp, now + 100000);
    FUZZ_CHECK(vexa_isotp_deadline(tp) == UINT64_MAX);
    FUZZ_CHECK(vexa_diag_done(d, now + 100000) == 1 && vexa_diag_deadline(d) == UINT64_MAX);
    return 0;
}
