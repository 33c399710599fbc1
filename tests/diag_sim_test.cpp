// The simulated diagnostic ECUs as a tester meets them through the board
// library and a real pseudo-terminal: ISO-TP transfers that keep the
// tester's flow control, response pending before a slow answer, negative
// responses, and libvexa_vehicle's request engine over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim_diag.hpp"
#include "vexa_vehicle.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Heard {
    Bytes data;                // a whole message
    std::uint32_t id;
    std::uint64_t at_ms;
};

class DiagSimTest : public vexa::test::OpenBoardTest {
protected:
    void TearDown() override {
        vexa_isotp_destroy(tp);
        vexa::test::OpenBoardTest::TearDown();
    }

    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }

    void make(std::uint8_t block_size, std::uint8_t st_min) {
        vexa_isotp_options o;
        vexa_isotp_options_default(&o);
        o.block_size = block_size;
        o.st_min = st_min;
        tp = vexa_isotp_create(&o);
        vexa_isotp_open(tp, 0x7E0, 0x7E8, 0);
        vexa_isotp_open(tp, 0x7E1, 0x7E9, 0);
    }

    // Sends `request` to `to`, then pumps frames for `span`: every frame
    // taken goes out (unless `hold` keeps the tester's flow control back),
    // every consecutive frame's arrival is timed, every message kept.
    std::vector<Heard> exchange(std::uint32_t to, const Bytes& request, std::chrono::milliseconds span,
                                bool hold = false) {
        EXPECT_EQ(vexa_isotp_send(tp, to, 0, request.data(), request.size(), now_ms()), 0);
        std::vector<Heard> heard;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            vexa_isotp_frame f;
            vexa_can_sdk_can_msg msg;
            while (vexa_isotp_take(tp, now_ms(), &f) == 1) {
                if (hold && (f.data[0] >> 4) == 3) continue;
                if ((f.data[0] >> 4) == 3) ++flow_controls;
                vexa_isotp_frame_to_can(&f, &msg);
                std::uint8_t reserved = 0;
                EXPECT_EQ(vexa_can_sdk_write_raw_data(&h, msg, &reserved), 0);
            }
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(&h, &msg, &len, 5) != 0) continue;
            vexa_isotp_frame_from_can(&msg, &f);
            if ((f.data[0] >> 4) == 2) consecutive_at.push_back(now_ms());
            vexa_isotp_message m;
            if (vexa_isotp_feed(tp, &f, now_ms(), &m) == 1) {
                heard.push_back({Bytes(m.data, m.data + m.len), m.rx_id, m.time_ms});
            }
        }
        return heard;
    }

    vexa::sim::DiagVehicle vehicle{board, false};
    vexa_isotp* tp = nullptr;
    Clock::time_point start = Clock::now();
    int flow_controls = 0;
    std::vector<std::uint64_t> consecutive_at;
};

// Calibration IDs of the engine: 35 bytes, a first frame and five
// consecutive frames; block size 2 and STmin 40 ms from the tester.
TEST_F(DiagSimTest, TransfersKeepTheTestersFlowControl) {
    make(2, 40);
    const std::vector<Heard> heard = exchange(0x7E0, {0x09, 0x04}, 800ms);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].data.size(), 35u);
    EXPECT_EQ(std::string(heard[0].data.begin() + 3, heard[0].data.begin() + 19), "ENG-CAL-00012345");
    EXPECT_EQ(flow_controls, 3);  // after the first frame and after each block of two
    ASSERT_EQ(consecutive_at.size(), 5u);
    // Within a block the ECU keeps STmin (coarse: the host's reads jitter).
    EXPECT_GE(consecutive_at[1] - consecutive_at[0], 25u);
    EXPECT_GE(consecutive_at[3] - consecutive_at[2], 25u);
}

TEST_F(DiagSimTest, NoConsecutiveFrameBeforeTheFlowControl) {
    make(0, 0);
    const std::vector<Heard> heard = exchange(0x7E0, {0x09, 0x04}, 300ms, true);
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(consecutive_at.empty());
}

TEST_F(DiagSimTest, NegativeResponsesAndSilence) {
    make(0, 0);
    const struct {
        Bytes request;
        Bytes answer;  // empty: none
    } table[] = {
        {{0x31, 0x01, 0x02, 0x03}, {0x7F, 0x31, 0x11}},  // RoutineControl: not supported
        {{0x22, 0xF1}, {0x7F, 0x22, 0x13}},              // bad length
        {{0x22, 0x12, 0x34}, {0x7F, 0x22, 0x31}},        // unknown identifier
        {{0x10, 0x05}, {0x7F, 0x10, 0x12}},              // unknown session
        {{0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
        {{0x3E, 0x00}, {0x7E, 0x00}},
        {{0x3E, 0x80}, {}},                               // answer suppressed
        {{0x01, 0x42}, {}},                               // a PID the ECU lacks
    };
    for (const auto& row : table) {
        const std::vector<Heard> heard = exchange(0x7E0, row.request, 150ms);
        if (row.answer.empty()) {
            EXPECT_TRUE(heard.empty()) << int{row.request[0]};
        } else {
            ASSERT_EQ(heard.size(), 1u) << int{row.request[0]};
            EXPECT_EQ(heard[0].data, row.answer);
        }
    }
}

// What the ECUs take, frame by frame: only 8-byte frames (ISO 15765-4), and
// a request in several frames only while its consecutive frames keep N_Cr.
TEST_F(DiagSimTest, EcusTakeOnlyFramesTheRulesAllow) {
    auto send = [&](Bytes data) {
        vexa_can_sdk_can_msg msg{};
        msg.id = 0x7E0;
        msg.info[2] = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), msg.data);
        std::uint8_t reserved = 0;
        ASSERT_EQ(vexa_can_sdk_write_raw_data(&h, msg, &reserved), 0);
    };
    // The kinds of frame (by their first nibble) the engine sends within `span`.
    auto heard = [&](std::chrono::milliseconds span) {
        std::vector<int> kinds;
        for (const auto end = Clock::now() + span; Clock::now() < end;) {
            vexa_can_sdk_can_msg msg;
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(&h, &msg, &len, 10) == 0 && msg.id == 0x7E8) {
                kinds.push_back(msg.data[0] >> 4);
            }
        }
        return kinds;
    };
    send({0x02, 0x3E, 0x00});  // TesterPresent, not padded
    EXPECT_TRUE(heard(300ms).empty());
    send({0x02, 0x3E, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
    EXPECT_EQ(heard(300ms), std::vector<int>{0});  // 7E 00

    // ReadDataByIdentifier of four identifiers: 9 bytes, a first frame and
    // one consecutive frame.
    const Bytes first = {0x10, 0x09, 0x22, 0xF1, 0x90, 0xF1, 0x87, 0xF1};
    const Bytes next = {0x21, 0x8C, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC};
    send(first);
    EXPECT_EQ(heard(200ms), std::vector<int>{3});  // the ECU's flow control
    std::this_thread::sleep_for(1100ms);           // the ECU's N_Cr passes
    send(next);
    EXPECT_TRUE(heard(300ms).empty()) << "a consecutive frame after N_Cr";
    send(first);
    EXPECT_EQ(heard(200ms), std::vector<int>{3});
    send(next);
    const std::vector<int> answer = heard(300ms);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 1);  // a first frame: the answer is long
}

TEST_F(DiagSimTest, ResponsePendingBeforeASlowAnswer) {
    make(0, 0);
    vehicle.set_slow(300ms);
    const std::vector<Heard> heard = exchange(0x7E1, {0x14, 0xFF, 0xFF, 0xFF}, 700ms);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].data, (Bytes{0x7F, 0x14, 0x78}));
    EXPECT_EQ(heard[1].data, (Bytes{0x54}));
    EXPECT_GE(heard[1].at_ms - heard[0].at_ms, 200u);
    EXPECT_TRUE(vehicle.ecu(1).stored.empty());
}

// The request engine over the board: a functional request answered by both
// ECUs, kept apart; a physical one ends with its ECU's reply.
TEST_F(DiagSimTest, RequestEngineKeepsEcusApart) {
    vexa_diag* d = vexa_diag_create(nullptr);
    auto ask = [&](std::uint32_t to, const Bytes& req, std::uint32_t wait_ms) {
        std::vector<Heard> replies;
        EXPECT_EQ(vexa_diag_request(d, to, 0, 0, req.data(), req.size(), wait_ms, now_ms()), 0);
        const auto give_up = Clock::now() + 10s;
        while (vexa_diag_done(d, now_ms()) == 0 && Clock::now() < give_up) {
            vexa_isotp_frame f;
            vexa_can_sdk_can_msg msg;
            std::uint8_t reserved = 0;
            while (vexa_diag_take(d, now_ms(), &f) == 1) {
                vexa_isotp_frame_to_can(&f, &msg);
                vexa_can_sdk_write_raw_data(&h, msg, &reserved);
            }
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(&h, &msg, &len, 5) != 0) continue;
            vexa_isotp_frame_from_can(&msg, &f);
            vexa_diag_reply r;
            if (vexa_diag_feed(d, &f, now_ms(), &r) == 1) replies.push_back({Bytes(r.data, r.data + r.len), r.rx_id, now_ms()});
        }
        return replies;
    };
    std::vector<Heard> r = ask(VEXA_ISOTP_OBD_FUNCTIONAL_11, {0x03}, 300);
    ASSERT_EQ(r.size(), 2u);
    std::sort(r.begin(), r.end(), [](const Heard& a, const Heard& b) { return a.id < b.id; });
    EXPECT_EQ(r[0].id, 0x7E8u);
    EXPECT_EQ(r[0].data, (Bytes{0x43, 2, 0x03, 0x01, 0x04, 0x20}));
    EXPECT_EQ(r[1].id, 0x7E9u);
    EXPECT_EQ(r[1].data, (Bytes{0x43, 2, 0x07, 0x00, 0xC1, 0x00}));

    const auto t0 = Clock::now();
    r = ask(0x7E1, {0x22, 0xF1, 0x8C}, 2000);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(std::string(r[0].data.begin() + 3, r[0].data.end()), "TC0000098765");
    EXPECT_LT(Clock::now() - t0, 1500ms);  // done at its reply, not at the end of the wait
    vexa_diag_destroy(d);
}

}  // namespace
