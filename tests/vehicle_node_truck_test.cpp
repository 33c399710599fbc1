// The vehicle library's J1939 node behind the board library, against the
// simulated truck through a real pseudo-terminal: the application claims an
// address, asks one ECU for its VIN (which comes by connection mode, paced
// by the node), reads and clears faults, contests an ECU's address and
// sends a long message to an ECU.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim_truck.hpp"
#include "vexa_vehicle.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kEngine = 0x00;

std::uint64_t tool_name(std::uint32_t identity = 7) {
    vexa_vehicle_name_fields f{};
    f.identity_number = identity;
    f.function = 129;
    f.arbitrary_address_capable = 1;
    return vexa_vehicle_name_make(&f);
}

struct Heard {
    vexa_vehicle_message m;
    std::vector<std::uint8_t> data;
};

class NodeTruck : public vexa::test::OpenBoardTest {
protected:
    void TearDown() override {
        vexa_vehicle_node_destroy(node);
        vexa::test::OpenBoardTest::TearDown();
    }

    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }

    void make(std::uint64_t name, std::uint8_t preferred, std::uint8_t first, std::uint8_t last) {
        const vexa_vehicle_node_config c{name, 1, preferred, first, last};
        node = vexa_vehicle_node_create(&c);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(vexa_vehicle_node_start(node, now_ms()), 0);
    }

    // Runs the node over port 1 (reads fed, frames sent, timeouts polled)
    // until `done` holds for a message heard or, with nullptr, for the
    // node's state; false after `timeout`.
    bool run(const std::function<bool(const Heard*)>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            bool any = false;
            while (vexa_can_sdk_j1939_read_amount(&h) > 0) {
                vexa_can_sdk_j1939_msg f{};
                int len = 0;
                if (vexa_can_sdk_j1939_read(&h, &f, &len) != 0) break;
                any = true;
                records.push_back(f);
                vexa_vehicle_message m;
                if (vexa_vehicle_node_feed(node, 1, &f, now_ms(), &m) == 1) {
                    Heard x{m, {m.data, m.data + m.len}};
                    heard.push_back(x);
                    if (done(&x)) return flush(), true;
                }
            }
            vexa_vehicle_node_poll(node, now_ms());
            flush();
            if (done(nullptr)) return true;
            if (!any) std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void flush() {
        vexa_can_sdk_j1939_tx_msg tx;
        while (vexa_vehicle_node_take(node, now_ms(), &tx) == 1) {
            ASSERT_EQ(vexa_can_sdk_j1939_write(&h, tx), 0);
            sent.push_back(tx);
        }
    }

    std::uint8_t claimed() {
        std::uint8_t a = 0;
        EXPECT_TRUE(run([&](const Heard*) { return vexa_vehicle_node_state(node, &a) == VEXA_VEHICLE_CLAIM_CLAIMED; },
                        2s));
        return a;
    }

    // Asks `to` for `pgn`; the group or the acknowledgement about it that
    // `to` answers with.
    bool ask(std::uint32_t pgn, std::uint8_t to, Heard& answer, std::chrono::milliseconds timeout = 3s) {
        EXPECT_EQ(vexa_vehicle_node_request(node, pgn, to, now_ms()), 0);
        return run(
            [&](const Heard* x) {
                if (x == nullptr || x->m.source_address != to) return false;
                vexa_vehicle_ack a{};
                const bool ack = x->m.pgn == VEXA_VEHICLE_PGN_ACKNOWLEDGEMENT &&
                                 vexa_vehicle_decode_ack(x->data.data(), x->data.size(), &a) == 0 && a.pgn == pgn;
                if (!ack && x->m.pgn != pgn) return false;
                answer = *x;
                return true;
            },
            timeout);
    }

    int codes_of(const Heard& x) {
        vexa_vehicle_dtc d[8];
        return vexa_vehicle_decode_dm1(x.data.data(), x.data.size(), nullptr, d, 8);
    }

    vexa::sim::Truck truck{board};
    vexa_vehicle_node* node = nullptr;
    Clock::time_point start = Clock::now();
    std::vector<Heard> heard;
    std::vector<vexa_can_sdk_j1939_msg> records;  // every record read
    std::vector<vexa_can_sdk_j1939_tx_msg> sent;
};

bool sent_control(const std::vector<vexa_can_sdk_j1939_tx_msg>& sent, std::uint32_t id,
                  const std::vector<std::uint8_t>& bytes) {
    for (const vexa_can_sdk_j1939_tx_msg& t : sent) {
        if (t.id == id && std::equal(bytes.begin(), bytes.end(), t.data)) return true;
    }
    return false;
}

TEST_F(NodeTruck, EveryEcuAnswersARequestForAddressClaimed) {
    make(tool_name(), 0xF9, 0xFA, 0xFB);
    ASSERT_EQ(claimed(), 0xF9);
    for (std::uint8_t to : {std::uint8_t{0xFF}, kEngine}) {
        heard.clear();
        ASSERT_EQ(vexa_vehicle_node_request(node, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, to, now_ms()), 0);
        EXPECT_TRUE(run(
            [](const Heard* x) {
                return x && x->m.pgn == VEXA_VEHICLE_PGN_ADDRESS_CLAIMED && x->m.source_address == kEngine;
            },
            1s))
            << "request to " << int{to};
        vexa_vehicle_peer peers[4];
        ASSERT_EQ(vexa_vehicle_node_peers(node, peers, 4), 1);
        EXPECT_EQ(peers[0].address, kEngine);
        EXPECT_EQ(peers[0].name, vexa::sim::kTruckEngineName);
    }
}

TEST_F(NodeTruck, TheVinOfOneEcuComesByConnectionModePacedByTheNode) {
    make(tool_name(), 0xF9, 0xFA, 0xFB);
    const std::uint8_t us = claimed();
    Heard vi;
    ASSERT_TRUE(ask(VEXA_VEHICLE_PGN_VI, kEngine, vi));
    EXPECT_EQ(vi.m.transported, 1);
    EXPECT_EQ(vi.m.destination_address, us);
    char vin[VEXA_VEHICLE_VIN_SIZE];
    ASSERT_EQ(vexa_vehicle_decode_vin(vi.data.data(), vi.data.size(), vin, sizeof vin), 17);
    EXPECT_STREQ(vin, vexa::sim::kTruckVin);
    const std::uint32_t to_engine = 0x1CEC0000u | std::uint32_t{us};
    EXPECT_TRUE(sent_control(sent, to_engine, {17, 3, 1, 0xFF, 0xFF, 0xEC, 0xFE, 0x00})) << "clear to send";
    EXPECT_TRUE(sent_control(sent, to_engine, {19, 18, 0, 3, 0xFF, 0xEC, 0xFE, 0x00})) << "end of message";
    // The truck saw the end: no abort comes after it.
    const std::uint32_t from_engine = 0x1CEC0000u | std::uint32_t{us} << 8;
    const auto abort_heard = [&] {
        return std::any_of(records.begin(), records.end(),
                           [&](const vexa_can_sdk_j1939_msg& r) { return r.id == from_engine && r.data[0] == 255; });
    };
    EXPECT_FALSE(run([&](const Heard*) { return abort_heard(); }, std::chrono::milliseconds(VEXA_VEHICLE_T3_MS + 300)));
}

TEST_F(NodeTruck, FaultsAreReadAndClearedWithAcknowledgements) {
    make(tool_name(), 0xF9, 0xFA, 0xFB);
    const std::uint8_t us = claimed();
    Heard x;
    ASSERT_TRUE(ask(VEXA_VEHICLE_PGN_DM2, kEngine, x));
    EXPECT_EQ(x.m.transported, 1) << "two codes take 10 bytes";
    EXPECT_EQ(codes_of(x), 2);
    ASSERT_TRUE(ask(VEXA_VEHICLE_PGN_DM5, kEngine, x));
    EXPECT_EQ(x.data[0], 3);
    EXPECT_EQ(x.data[1], 2);

    for (std::uint32_t clear : {VEXA_VEHICLE_PGN_DM3, VEXA_VEHICLE_PGN_DM11}) {
        ASSERT_TRUE(ask(clear, kEngine, x));
        vexa_vehicle_ack a{};
        ASSERT_EQ(vexa_vehicle_decode_ack(x.data.data(), x.data.size(), &a), 0);
        EXPECT_EQ(a.control, VEXA_VEHICLE_ACK);
        EXPECT_EQ(a.address, us);
    }
    ASSERT_TRUE(ask(VEXA_VEHICLE_PGN_DM2, kEngine, x));
    EXPECT_EQ(x.m.transported, 0);
    EXPECT_EQ(codes_of(x), 0);
    ASSERT_TRUE(ask(VEXA_VEHICLE_PGN_DM5, kEngine, x));
    EXPECT_EQ(x.data[0], 0);
    EXPECT_EQ(x.data[1], 0);
    // The next DM1 broadcast is one frame without faults.
    heard.clear();
    ASSERT_TRUE(run([](const Heard* h) { return h && h->m.pgn == VEXA_VEHICLE_PGN_DM1; }, 2s));
    EXPECT_EQ(heard.back().m.transported, 0);
    EXPECT_EQ(codes_of(heard.back()), 0);
    // A group the cluster does not send, asked of the engine: NACK.
    ASSERT_TRUE(ask(65265, kEngine, x));
    EXPECT_EQ(x.m.pgn, VEXA_VEHICLE_PGN_ACKNOWLEDGEMENT);
    EXPECT_EQ(x.data[0], VEXA_VEHICLE_NACK);
}

// The node claims the engine's address with a NAME below or above the
// engine's: the lower NAME keeps it.
TEST_F(NodeTruck, AClaimOfAnEcusAddressIsContested) {
    struct Case {
        std::uint64_t name;
        std::uint8_t address;  // where the node ends
        bool engine_silent;    // the engine gave its address up
    };
    const Case cases[] = {
        {vexa::sim::kTruckEngineName | 1ull << 63, 0x80, false},  // higher, and free to move
        {vexa::sim::kTruckEngineName - 1, kEngine, true},
    };
    for (const Case& c : cases) {
        vexa_vehicle_node_destroy(node);
        heard.clear();
        make(c.name, kEngine, 0x80, 0x81);
        const bool cannot_claim_heard = run(
            [](const Heard* x) {
                return x && x->m.pgn == VEXA_VEHICLE_PGN_ADDRESS_CLAIMED &&
                       x->m.source_address == VEXA_VEHICLE_NULL_ADDRESS;
            },
            600ms);
        EXPECT_EQ(cannot_claim_heard, c.engine_silent);
        std::uint8_t a = 0;
        ASSERT_TRUE(run([&](const Heard*) { return vexa_vehicle_node_state(node, &a) == VEXA_VEHICLE_CLAIM_CLAIMED; },
                        2s));
        EXPECT_EQ(a, c.address);
        // The engine's speed (EEC1 every 20 ms) goes on only while it holds its address.
        heard.clear();
        const bool eec1 = run([](const Heard* x) { return x && x->m.pgn == 61444; }, 300ms);
        EXPECT_EQ(eec1, !c.engine_silent);
    }
}

TEST_F(NodeTruck, ALongMessageToAnEcuIsTakenWindowByWindow) {
    make(tool_name(), 0xF9, 0xFA, 0xFB);
    const std::uint8_t us = claimed();
    std::vector<std::uint8_t> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(vexa_vehicle_node_send(node, 0xEF00, 6, kEngine, data.data(), data.size(), now_ms()), 0);
    vexa_vehicle_tx_status s{};
    ASSERT_TRUE(run([&](const Heard*) { return vexa_vehicle_node_tx_status(node, &s) == 0 && s.state != VEXA_VEHICLE_TX_RUNNING; },
                    3s));
    EXPECT_EQ(s.state, VEXA_VEHICLE_TX_DONE);
    EXPECT_EQ(s.packets_sent, 15);
    const std::vector<vexa::sim::TruckMessage> got = truck.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, us);
    EXPECT_EQ(got[0].destination, kEngine);
    EXPECT_EQ(got[0].pgn, 0xEF00u);
    EXPECT_EQ(got[0].data, data);
}


// An ECU that gives its address up to a lower NAME falls silent at once,
// also in the transfers it had open: none goes on from the address it no
// longer holds (fed by hand, as a node that does not know it).
TEST_F(NodeTruck, AnEcuThatGaveUpItsAddressSendsNoMoreOfItsTransfers) {
    constexpr std::uint8_t kTester = 0xF9;
    const auto write = [&](std::uint32_t id, std::vector<std::uint8_t> d) {
        vexa_can_sdk_j1939_tx_msg t{};
        t.prefix = 1;
        t.id = id;
        t.len = static_cast<std::uint8_t>(d.size());
        std::copy(d.begin(), d.end(), t.data);
        ASSERT_EQ(vexa_can_sdk_j1939_write(&h, t), 0);
    };
    const std::uint32_t cm_to_engine = 0x1CEC0000u | std::uint32_t{kEngine} << 8 | kTester;
    write(cm_to_engine, {16, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00});   // a transfer to the engine
    write(0x18EA0000u | std::uint32_t{kEngine} << 8 | kTester, {0xEC, 0xFE, 0x00});  // and one from it: the VIN
    const std::uint64_t lower = vexa::sim::kTruckEngineName - 1;
    std::vector<std::uint8_t> name;
    for (int i = 0; i < 8; ++i) name.push_back(static_cast<std::uint8_t>(lower >> (8 * i)));
    bool gave_up = false, rts_seen = false;
    std::vector<vexa_can_sdk_j1939_msg> after;  // transport frames from 0x00 after its "cannot claim"
    const auto deadline = Clock::now() + std::chrono::milliseconds(VEXA_VEHICLE_T2_MS + 600);
    while (Clock::now() < deadline) {
        int len = 0;
        vexa_can_sdk_j1939_msg f{};
        if (vexa_can_sdk_j1939_read(&h, &f, &len) != 0) continue;
        const std::uint32_t pf = f.id >> 16 & 0xFF;
        const auto source = static_cast<std::uint8_t>(f.id);
        if (!rts_seen && source == kEngine && pf == 0xEC && f.data[0] == 16) {
            rts_seen = true;
            write(0x18EEFF00u, name);  // a lower NAME claims the engine's address
        } else if (pf == 0xEE && source == VEXA_VEHICLE_NULL_ADDRESS) {
            gave_up = true;
            write(cm_to_engine, {17, 3, 1, 0xFF, 0xFF, 0xEC, 0xFE, 0x00});  // a clear to send for the VIN
        } else if (gave_up && source == kEngine && (pf == 0xEB || pf == 0xEC)) {
            after.push_back(f);
        }
    }
    ASSERT_TRUE(rts_seen);
    ASSERT_TRUE(gave_up);
    EXPECT_TRUE(after.empty()) << after.size() << " frames, the first TP." << ((after[0].id >> 16 & 0xFF) == 0xEB ? "DT" : "CM");
}

// The engine as the receiver of a transfer (J1939-21's responder), fed by
// hand: what it aborts, with which reason, and when.
struct Refusal {
    const char* name;
    std::vector<std::array<std::uint8_t, 8>> frames;  // TP.CM (control byte 16 and up) or TP.DT, in turn
    std::uint8_t reason;
    int after_ms;  // the abort this long after the last frame (coarse)
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class EngineAsReceiver : public NodeTruck, public testing::WithParamInterface<Refusal> {};

TEST_P(EngineAsReceiver, AbortsWhatItCannotTake) {
    const Refusal& c = GetParam();
    constexpr std::uint8_t kTester = 0xF9;
    Clock::time_point last{};
    for (const auto& d : c.frames) {
        vexa_can_sdk_j1939_tx_msg t{};
        t.prefix = 1;
        const bool control = d[0] >= 16;  // the packets here have sequence numbers below 16
        t.id = (control ? 0x1CEC0000u : 0x1CEB0000u) | std::uint32_t{kEngine} << 8 | kTester;
        t.len = 8;
        std::copy(d.begin(), d.end(), t.data);
        ASSERT_EQ(vexa_can_sdk_j1939_write(&h, t), 0);
        last = Clock::now();
    }
    // The engine's abort to the tester: TP.CM from 0x00 to 0xF9.
    const std::uint32_t to_tester = 0x1CEC0000u | std::uint32_t{kTester} << 8 | kEngine;
    vexa_can_sdk_j1939_msg got{};
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.after_ms + 1500);
    bool aborted = false;
    while (!aborted && Clock::now() < deadline) {
        int len = 0;
        vexa_can_sdk_j1939_msg f{};
        if (vexa_can_sdk_j1939_read(&h, &f, &len) != 0) continue;
        if (f.id == to_tester && f.data[0] == 255) {
            got = f;
            aborted = true;
        }
    }
    ASSERT_TRUE(aborted);
    EXPECT_EQ(got.data[1], c.reason);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
    EXPECT_GE(after, c.after_ms - 250);
    EXPECT_LE(after, c.after_ms + 1000);
}

// Requests to send of PGN 0xEF00 (proprietary A) to the engine.
constexpr std::array<std::uint8_t, 8> kRts20{16, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00};
constexpr std::array<std::uint8_t, 8> kPacket1{1, 1, 2, 3, 4, 5, 6, 7}, kPacket3{3, 1, 2, 3, 4, 5, 6, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineAsReceiver,
    testing::Values(Refusal{"TooLong", {{16, 0xFA, 0x06, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}, 9, 0},
                    Refusal{"APacketCountThatDoesNotFit", {{16, 20, 0, 4, 0xFF, 0x00, 0xEF, 0x00}}, 250, 0},
                    Refusal{"NoPacketWithinT2", {kRts20}, 3, VEXA_VEHICLE_T2_MS},
                    Refusal{"NoPacketWithinT1", {kRts20, kPacket1}, 3, VEXA_VEHICLE_T1_MS},
                    Refusal{"APacketSkipped", {kRts20, kPacket1, kPacket3}, 7, 0},
                    Refusal{"ASecondTransferFromTheSameNode",
                            {kRts20, {16, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x01}}, 1, 0}),
    [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
