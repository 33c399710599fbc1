// The receive pipeline as an application sees it: frames the board sends
// over the pseudo-terminal end up in the connection's slots.
#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stdout_tap.hpp"
#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

using vexa::test::set_ready;

namespace {

using namespace std::chrono_literals;
using vexa::sim::Frame;
using vexa::sim::kLong;
using vexa::sim::kShort;
using vexa::sim::make_frame;
using Clock = std::chrono::steady_clock;

using vexa::test::counter;
using vexa::test::eventually;
using vexa::test::slot_size;
using vexa::test::StdoutCapture;
using vexa::test::StdoutTap;

std::vector<std::uint8_t> pop(vexa_can_sdk_handle& h, int slot, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    out.resize(vexa_can_sdk_rb_pop(&h.rb[slot], out.data(), n));
    return out;
}

std::vector<std::uint8_t> bytes_of(const Frame& f) { return {f.data(), f.data() + f.size}; }

// Payload bytes that differ per type, so a frame found in a slot is known
// to be the one sent.
Frame frame_of(std::uint8_t type, std::size_t size) {
    std::uint8_t payload[22];
    for (std::size_t i = 0; i < sizeof payload; ++i) payload[i] = static_cast<std::uint8_t>(type + 3 * i + 1);
    return make_frame(type, payload, sizeof payload, size);
}

class Pipeline : public vexa::test::BoardTest {
protected:
    void SetUp() override { open(1); }
    void TearDown() override {
        if (h.is_open) {
            EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
        }
    }
    void open(std::uint8_t ready, std::int32_t multiplier = 1) {
        set_ready(ready);
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, multiplier), 0);
    }
    void send(const Frame& f) { ASSERT_TRUE(board.send(f)); }
    void send_bytes(const std::vector<std::uint8_t>& b) { ASSERT_TRUE(board.send_bytes(b.data(), b.size())); }

    // Everything sent before has been dispatched once marker frames of both
    // sizes sent after it are in their slots: frames of one size are
    // dispatched in order.  The markers are taken out again.  The second
    // pair serves tests whose own frames use the first pair's slots.
    void barrier(bool second_pair = false) {
        const Frame short_marker = make_frame(second_pair ? 0xa1 : 0xa0, {0x7e, 0x7f});
        const Frame long_marker = make_frame(second_pair ? 0xa5 : 0xa0, {0x7e, 0x7f}, kLong);
        const int short_slot = second_pair ? rb_idx_firmware_version : rb_idx_ack;
        const int long_slot = second_pair ? rb_idx_j1708_filter : rb_idx_j1708_ack;
        ASSERT_EQ(slot_size(h, short_slot) + slot_size(h, long_slot), 0u);
        send(short_marker);
        send(long_marker);
        ASSERT_TRUE(eventually([&] {
            return slot_size(h, short_slot) >= kShort && slot_size(h, long_slot) >= kLong;
        }));
        ASSERT_EQ(pop(h, short_slot, kShort), bytes_of(short_marker));
        ASSERT_EQ(pop(h, long_slot, kLong), bytes_of(long_marker));
    }

    // Slots that hold anything, drain slots and intake aside.
    std::vector<int> filled_slots() {
        std::vector<int> out;
        for (int s = rb_idx_received + 1; s < rb_idx_received_long; ++s) {
            if (s == rb_idx_msgq_21 || s == rb_idx_msgq_27) continue;
            if (slot_size(h, s) != 0) out.push_back(s);
        }
        return out;
    }
};

// ---- routing ---------------------------------------------------------------

struct Route {
    std::uint8_t type;
    std::size_t size;
    std::vector<int> slots;  // every destination, pass-through copies included
};

std::vector<Route> routes() {
    constexpr int sensor = rb_idx_sensor_read_data;
    constexpr int q21 = rb_idx_msgq_21;
    return {
        {0xa1, kShort, {rb_idx_firmware_version}},
        {0xa0, kShort, {rb_idx_ack}},
        {0xa2, kShort, {rb_idx_filter_configuration}},
        {0xb1, kShort, {rb_idx_uart_canbaudrate}},
        {0x81, kShort, {rb_idx_raw_can_data, q21}},
        {0x82, kShort, {rb_idx_obd2_data, q21}},
        {0x83, kShort, {rb_idx_j1939_data, q21}},
        {0x89, kShort, {rb_idx_j1939_data_can2, q21}},
        {0x88, kShort, {rb_idx_j1939_filter_counts}},
        {0xa3, kShort, {rb_idx_j1939_filter_mode_configurations}},
        {0x93, kShort, {sensor, q21}},
        {0x91, kShort, {rb_idx_acc_data, sensor, q21}},
        {0x92, kShort, {rb_idx_acc_int_threshold_and_duration_data, sensor, q21}},
        {0x94, kShort, {rb_idx_acc_register_data, sensor, q21}},
        {0x8a, kShort, {rb_idx_gyro_data, sensor, q21}},
        {0x8b, kShort, {rb_idx_gyro_threshold_data, sensor, q21}},
        {0x8c, kShort, {rb_idx_gyro_duration_data, sensor, q21}},
        {0x8d, kShort, {rb_idx_gyro_register_data, sensor, q21}},
        {0x8e, kShort, {rb_idx_acc_set_ack, q21}},
        {0x8f, kShort, {rb_idx_acc_get_ack, q21}},
        {0xb6, kShort, {rb_idx_get_sku, q21}},
        {0x85, kShort, {rb_idx_j1708_21_data, q21}},
        {0x86, kShort, {rb_idx_j1708_21_data, q21}},
        {0xa4, kShort, {rb_idx_j1708_21_filter_counts, q21}},
        {0xa5, kShort, {rb_idx_j1708_21_filter, q21}},
        {0xb7, kShort, {rb_idx_adr_err, q21}},
        {0xb5, kShort, {rb_idx_get_f_b_algor}},
        {0x84, kLong, {rb_idx_j1708_data, rb_idx_msgq_27}},
        {0xa0, kLong, {rb_idx_j1708_ack}},
        {0xa4, kLong, {rb_idx_j1708_filter_counts}},
        {0xa5, kLong, {rb_idx_j1708_filter}},
    };
}

void PrintTo(const Route& r, std::ostream* os) {
    *os << (r.size == kLong ? "long" : "short") << " 0x" << std::hex << int(r.type);
}

class Routing : public Pipeline, public testing::WithParamInterface<Route> {};

// Each destination gets one exact copy, no other slot gets anything, and
// the pass-through copy is drained.
TEST_P(Routing, FrameReachesItsSlotsOnly) {
    const Route& r = GetParam();
    const Frame f = frame_of(r.type, r.size);
    send(f);
    const bool uses_first_pair = std::count(r.slots.begin(), r.slots.end(), rb_idx_ack) != 0 ||
                                 std::count(r.slots.begin(), r.slots.end(), rb_idx_j1708_ack) != 0;
    barrier(uses_first_pair);
    std::vector<int> expected;
    for (int s : r.slots)
        if (s != rb_idx_msgq_21 && s != rb_idx_msgq_27) expected.push_back(s);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filled_slots(), expected);
    for (int s : expected) {
        EXPECT_EQ(slot_size(h, s), r.size) << s;
        EXPECT_EQ(pop(h, s, r.size), bytes_of(f)) << s;
    }
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_msgq_21) + slot_size(h, rb_idx_msgq_27) == 0; }));
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, Routing, testing::ValuesIn(routes()), [](const testing::TestParamInfo<Route>& info) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%02x", info.param.size == kLong ? "Long" : "Short", info.param.type);
    return std::string(name);
});

// ---- gating, unknown types, garbage -------------------------------------------

TEST_F(Pipeline, BeforeReadyOnlyAcksAndVersionsAndLongFramesPass) {
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    open(0);
    const std::uint8_t gated[] = {0x81, 0x85, 0xa2, 0xb1, 0xb5, 0x91};
    for (std::uint8_t t : gated) send(frame_of(t, kShort));
    send(frame_of(0xa1, kShort));
    send(frame_of(0xa4, kLong));
    send(frame_of(0x84, kLong));
    barrier();  // its 0xa0 acknowledgements pass the gate too
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), static_cast<std::int32_t>(sizeof gated * kShort));
    EXPECT_EQ(filled_slots(), (std::vector<int>{rb_idx_firmware_version, rb_idx_j1708_data, rb_idx_j1708_filter_counts}));
    EXPECT_EQ(pop(h, rb_idx_firmware_version, kShort), bytes_of(frame_of(0xa1, kShort)));
    EXPECT_EQ(pop(h, rb_idx_j1708_data, kLong), bytes_of(frame_of(0x84, kLong)));

    // The gate is looked at per frame: once the application marks the
    // library ready, the same type goes through.
    set_ready(1);
    send(frame_of(0x81, kShort));
    barrier();
    EXPECT_EQ(pop(h, rb_idx_raw_can_data, kShort), bytes_of(frame_of(0x81, kShort)));
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), static_cast<std::int32_t>(sizeof gated * kShort));
}

TEST_F(Pipeline, ReadyMeansExactlyOne) {
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    open(2);
    send(frame_of(0x81, kShort));
    barrier();
    EXPECT_EQ(slot_size(h, rb_idx_raw_can_data), 0u);
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 21);
}

TEST_F(Pipeline, UnknownTypesAreCountedAsDroppedBytes) {
    // 0x84 is only known as a long frame, 0x81 only as a short one.
    send(frame_of(0x55, kShort));
    send(frame_of(0x84, kShort));
    send(frame_of(0x00, kShort));
    send(frame_of(0x55, kLong));
    send(frame_of(0x81, kLong));
    barrier();
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 3 * 21 + 2 * 27);
    EXPECT_EQ(filled_slots(), std::vector<int>{});
}

TEST_F(Pipeline, GarbageBetweenFramesIsSkipped) {
    const Frame a = frame_of(0x81, kShort);
    const Frame b = frame_of(0x84, kLong);
    const Frame c = frame_of(0x83, kShort);
    std::vector<std::uint8_t> stream = {0x00, 0x55, 0x03, 0x10};
    stream.insert(stream.end(), a.data(), a.data() + a.size);
    stream.insert(stream.end(), {0x10, 0x00, 0x02, 0xff, 0x10, 0x03});
    stream.insert(stream.end(), b.data(), b.data() + b.size);
    // A frame start with a body that never closes, then idle zeros.
    stream.insert(stream.end(), {0x10, 0x02, 0x81, 0x01, 0x02});
    stream.insert(stream.end(), 30, 0x00);
    stream.insert(stream.end(), {0x10, 0x10});  // a repeated start byte
    stream.insert(stream.end(), c.data() + 1, c.data() + c.size);
    send_bytes(stream);
    barrier();
    EXPECT_EQ(pop(h, rb_idx_raw_can_data, 64), bytes_of(a));
    EXPECT_EQ(pop(h, rb_idx_j1708_data, 64), bytes_of(b));
    EXPECT_EQ(pop(h, rb_idx_j1939_data, 64), bytes_of(c));
    EXPECT_EQ(filled_slots(), std::vector<int>{});
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 0);
}

// A J1708 message whose data opens with 10 02 a0 and whose frame byte 20
// is 0x03 without 0x10 before it: the long frame is refused and skipped
// whole.  No acknowledgement is made of its data, so the next acknowledged
// command gets the board's own answer, and nothing is left for the one
// after.
TEST_F(Pipeline, RefusedLongFrameLeavesNoAcknowledgementBehind) {
    std::uint8_t data[22] = {0x13, 0x80, 0x81, 0x10, 0x02, 0xa0, 0x77};
    for (std::size_t i = 7; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
    Frame j1708 = make_frame(0x84, data, sizeof data, kLong);
    j1708.bytes[19] = 0x11;
    j1708.bytes[20] = 0x03;
    send(j1708);
    barrier(true);
    EXPECT_EQ(filled_slots(), std::vector<int>{});
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 0);

    board.set_ack_code(0x42);
    std::uint8_t ack = 0;
    EXPECT_EQ(vexa_can_sdk_sensor_acc_calibration(&h, &ack), 0);
    EXPECT_EQ(ack, 0x42);
    EXPECT_EQ(vexa_can_sdk_sensor_gyro_calibration(&h, &ack), 0);
    EXPECT_EQ(ack, 0x42);
    EXPECT_EQ(slot_size(h, rb_idx_ack), 0u);
}

// A false start in line noise whose byte 20 reads 0x03 (the frame behind
// it has 0x03 at its byte 17) and that does not close as a long frame:
// the frame inside it is found.
TEST_F(Pipeline, FalseStartReadingAsRefusedCostsNoFrame) {
    std::uint8_t payload[16] = {};
    payload[14] = 0x03;  // frame byte 17
    const Frame a = make_frame(0x81, payload, sizeof payload);
    const Frame b = frame_of(0x84, kLong);
    std::vector<std::uint8_t> stream = {0x10, 0x02, 0x33};
    stream.insert(stream.end(), a.data(), a.data() + a.size);
    stream.insert(stream.end(), b.data(), b.data() + b.size);
    send_bytes(stream);
    barrier();
    EXPECT_EQ(pop(h, rb_idx_raw_can_data, 64), bytes_of(a));
    EXPECT_EQ(pop(h, rb_idx_j1708_data, 64), bytes_of(b));
    EXPECT_EQ(filled_slots(), std::vector<int>{});
}

TEST_F(Pipeline, DrainEmptiesPassThroughSlotsSilently) {
    StdoutCapture out;
    for (int i = 0; i < 50; ++i) send(frame_of(0x81, kShort));
    for (int i = 0; i < 10; ++i) send(frame_of(0x84, kLong));
    barrier();
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_msgq_21) + slot_size(h, rb_idx_msgq_27) == 0; }));
    // The data copies stay for the application; nothing is counted.
    EXPECT_EQ(slot_size(h, rb_idx_raw_can_data), 50 * kShort);
    EXPECT_EQ(slot_size(h, rb_idx_j1708_data), 10 * kLong);
    EXPECT_EQ(counter(h, cnt_pkt_idx_msgq_21), 0);
    EXPECT_EQ(counter(h, cnt_pkt_idx_msgq_27), 0);
    EXPECT_EQ(out.take(), "");
}

// Nobody reads: 5400 frames fill the slot exactly, the 5401st pushes out
// the oldest, and that is no error.
TEST_F(Pipeline, FullSlotKeepsItsNewestFrames) {
    constexpr std::uint32_t kCapacity = 113400 / kShort;
    StdoutCapture out;
    // The last frame goes out once the others have left the intake slot,
    // which has the same capacity.
    ASSERT_EQ(board.stream(0x81, kCapacity), kCapacity);
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_raw_can_data) == 113400u; }));
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_raw_can_data), 0);
    ASSERT_EQ(board.stream(0x81, 1, 0, kShort, kCapacity), 1u);
    std::vector<std::uint8_t> all(113400);
    auto last_seq = [&] {
        std::size_t n = vexa_can_sdk_rb_peek(&h.rb[rb_idx_raw_can_data], all.data(), all.size());
        if (n < kShort) return -1L;
        const std::uint8_t* f = all.data() + n - kShort;
        return long(f[5]) << 8 | f[6];
    };
    EXPECT_TRUE(eventually([&] { return last_seq() == long(kCapacity); }));
    ASSERT_EQ(slot_size(h, rb_idx_raw_can_data), 113400u);
    for (std::uint32_t i = 0; i < kCapacity; ++i) {
        const std::uint8_t* f = all.data() + i * kShort;
        ASSERT_EQ((std::uint32_t{f[5]} << 8) | f[6], i + 1) << "frame " << i;
    }
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_raw_can_data), 1);
    EXPECT_EQ(out.take(), "");
}

// ---- volume and several connections --------------------------------------------

// Pops whole frames from `slot` until `count` have come, checking that
// payload bytes 0..3 count up from `first` and the rest is as sent.
void expect_sequence(vexa_can_sdk_handle& h, int slot, std::size_t size, std::uint8_t type, std::uint32_t first,
                     std::uint32_t count, std::chrono::seconds timeout) {
    std::vector<std::uint8_t> buf(256 * size);
    std::uint32_t next = 0;
    const auto deadline = Clock::now() + timeout;
    while (next < count && Clock::now() < deadline) {
        std::size_t n = vexa_can_sdk_rb_pop(&h.rb[slot], buf.data(), buf.size());
        if (n == 0) {
            std::this_thread::sleep_for(50us);
            continue;
        }
        ASSERT_EQ(n % size, 0u);
        for (std::size_t off = 0; off < n; off += size, ++next) {
            const std::uint8_t* f = buf.data() + off;
            const std::uint32_t seq = (std::uint32_t{f[3]} << 24) | (std::uint32_t{f[4]} << 16) |
                                      (std::uint32_t{f[5]} << 8) | f[6];
            ASSERT_EQ(seq, first + next) << "frame " << next << " lost or out of order";
            ASSERT_EQ(f[0], 0x10);
            ASSERT_EQ(f[1], 0x02);
            ASSERT_EQ(f[2], type);
            ASSERT_TRUE(std::all_of(f + 7, f + size - 2, [](std::uint8_t b) { return b == 0; }));
            ASSERT_EQ(f[size - 2], 0x10);
            ASSERT_EQ(f[size - 1], 0x03);
        }
    }
    EXPECT_EQ(next, count);
}

// The pseudo-terminal delivers frames about a thousand times faster than a
// serial line does, so the volume tests give the slots room for the whole
// burst (multiplier 40: 216,000 short frames) however late a worker or the
// test gets scheduled on a loaded machine: they are about order and
// completeness, not about a full slot, which drops its oldest frames.
constexpr std::int32_t kRoomy = 40;

TEST_F(Pipeline, BurstArrivesCompleteAndInOrder) {
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    open(1, kRoomy);
    constexpr std::uint32_t kFrames = 200000;
    std::uint64_t streamed = 0;
    std::thread board_side([&] { streamed = board.stream(0x81, kFrames); });
    expect_sequence(h, rb_idx_raw_can_data, kShort, 0x81, 0, kFrames, 60s);
    board_side.join();
    EXPECT_EQ(streamed, kFrames);
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 0);
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_received) == 0; }));
}

TEST_F(Pipeline, TwoBoardsInOneProcessKeepTheirOwnFrames) {
    vexa::sim::Board other;
    vexa_can_sdk_handle h2{};
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    open(1, kRoomy);
    ASSERT_EQ(vexa_can_sdk_init(&h2, other.path().c_str(), B115200, kRoomy), 0);
    constexpr std::uint32_t kFrames = 20000;
    // Different frame sizes on the two lines: a frame assembled from both
    // would have neither's delimiters where they belong.
    std::thread one([&] { board.stream(0x81, kFrames, 0, kShort, 0); });
    std::thread two([&] { other.stream(0x84, kFrames, 0, kLong, 1000000); });
    std::thread pop_two([&] { expect_sequence(h2, rb_idx_j1708_data, kLong, 0x84, 1000000, kFrames, 60s); });
    expect_sequence(h, rb_idx_raw_can_data, kShort, 0x81, 0, kFrames, 60s);
    pop_two.join();
    one.join();
    two.join();
    EXPECT_EQ(counter(h, cnt_pkt_idx_dropped_bytes), 0);
    EXPECT_EQ(counter(h2, cnt_pkt_idx_dropped_bytes), 0);
    EXPECT_EQ(slot_size(h, rb_idx_j1708_data), 0u);
    EXPECT_EQ(slot_size(h2, rb_idx_raw_can_data), 0u);
    EXPECT_EQ(vexa_can_sdk_deinit(&h2), 0);
}

// ---- the device goes away ---------------------------------------------------------

TEST_F(Pipeline, HangUpEndsTheReaderAndTheRecordCanBeOpenedAgain) {
    {
        StdoutTap tap;
        board.hang_up();
        EXPECT_TRUE(eventually([&] { return tap.text() == "calling read fail\n"; }, 10000ms)) << tap.text();
        const auto start = Clock::now();
        EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_EQ(h.is_open, 0);
        EXPECT_EQ(tap.text(), "calling read fail\n");
    }
    vexa::sim::Board replacement;
    ASSERT_EQ(vexa_can_sdk_init(&h, replacement.path().c_str(), B115200, 1), 0);
    const Frame f = frame_of(0x81, kShort);
    ASSERT_TRUE(replacement.send(f));
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_raw_can_data) == kShort; }));
    EXPECT_EQ(pop(h, rb_idx_raw_can_data, kShort), bytes_of(f));
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
}

}  // namespace
