// Raw CAN frames through the public API, against the board simulator.
#include <gtest/gtest.h>
#include <termios.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

using vexa::test::set_ready;
using vexa::test::set_quiet;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::sim::make_frame;

using vexa::test::counter;
using vexa::test::eventually;
using vexa::test::slot_size;
using vexa::test::stdout_of;

// A record value no read produces: shows what a read left untouched.
vexa_can_sdk_can_msg sentinel() {
    vexa_can_sdk_can_msg m;
    std::memset(&m, 0xee, sizeof m);
    return m;
}

bool same(const vexa_can_sdk_can_msg& a, const vexa_can_sdk_can_msg& b) {
    return a.prefix == b.prefix && a.id == b.id && std::memcmp(a.info, b.info, 3) == 0 &&
           std::memcmp(a.data, b.data, 8) == 0;
}

// The sequence number that Board::stream puts in payload bytes 0..3 lands in
// prefix (top byte) and the upper three bytes of id.
std::uint32_t seq_of(const vexa_can_sdk_can_msg& m) { return std::uint32_t{m.prefix} << 24 | m.id >> 8; }

// A frame as Board::stream sends it: only the sequence number is set.
bool is_stream_frame(const vexa_can_sdk_can_msg& m) {
    static const std::uint8_t zeros[8] = {};
    return (m.id & 0xff) == 0 && std::memcmp(m.info, zeros, 3) == 0 && std::memcmp(m.data, zeros, 8) == 0;
}

// Records 0 .. taken-1 of `out` hold the stream frames first, first + 1 ...
// in that order, and the rest of `out` is untouched.
void expect_stream_records(const std::vector<vexa_can_sdk_can_msg>& out, int taken, std::uint32_t first) {
    for (int i = 0; i < taken; ++i) {
        ASSERT_EQ(seq_of(out[static_cast<std::size_t>(i)]), first + static_cast<std::uint32_t>(i)) << i;
        ASSERT_TRUE(is_stream_frame(out[static_cast<std::size_t>(i)])) << i;
    }
    for (std::size_t i = static_cast<std::size_t>(taken); i < out.size(); ++i)
        ASSERT_TRUE(same(out[i], sentinel())) << "record " << i << " written";
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

class RawCan : public vexa::test::BoardTest {
protected:
    void SetUp() override {
        set_ready(1);
        set_quiet(0);
    }

    void open(int multiplier = 1) { ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, multiplier), 0); }

    // Polls the queue until it holds `n` frames or the deadline passes.
    bool wait_queued(int n, std::chrono::milliseconds timeout = 5s) {
        return eventually([&] { return vexa_can_sdk_raw_data_amount(&h) >= n; }, timeout) &&
               vexa_can_sdk_raw_data_amount(&h) == n;
    }
};

// ---------------------------------------------------------------- sending

TEST_F(RawCan, WriteSendsTheFrameBytesExactly) {
    open();
    const vexa_can_sdk_can_msg standard{0x00, 0x123, {8, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}};
    const vexa_can_sdk_can_msg extended{0x01, 0x18FEF100, {3, 0x10, 0x03}, {0x10, 0x03, 0x02, 0, 0, 0, 0, 0x10}};
    std::uint8_t reserved = 0x5a;
    ASSERT_EQ(vexa_can_sdk_write_raw_data(&h, standard, &reserved), 0);
    ASSERT_EQ(vexa_can_sdk_write_raw_data(&h, extended, &reserved), 0);
    ASSERT_TRUE(board.wait_received(2, 5s));

    const auto sent = board.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], make_frame(0x01, {0x00, 0x00, 0x00, 0x01, 0x23, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sent[1], make_frame(0x01, {0x01, 0x18, 0xfe, 0xf1, 0x00, 3, 0x10, 0x03, 0x10, 0x03, 0x02, 0, 0, 0,
                                         0, 0x10}));
    EXPECT_EQ(reserved, 0x5a);
    EXPECT_EQ(board.stray_bytes(), 0u);
}

TEST_F(RawCan, WriteRefusesNullArgumentsAndSendsNothing) {
    open();
    const vexa_can_sdk_can_msg msg{0, 0x7ff, {8, 0, 0}, {}};
    const vexa_can_sdk_can_msg marker{0, 0x42, {}, {}};
    std::uint8_t reserved = 0;
    const std::string out = stdout_of([&] {
        EXPECT_EQ(vexa_can_sdk_write_raw_data(&h, msg, nullptr), -1);
        EXPECT_EQ(vexa_can_sdk_write_raw_data(nullptr, msg, &reserved), -1);
        // The next frame is the first the board sees.
        EXPECT_EQ(vexa_can_sdk_write_raw_data(&h, marker, &reserved), 0);
        ASSERT_TRUE(board.wait_received(1, 5s));
    });
    EXPECT_EQ(out, "");
    const auto sent = board.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], make_frame(0x01, {0, 0, 0, 0, 0x42}));
}

TEST_F(RawCan, WriteFailureIsReported) {
    open();
    board.hang_up();
    std::uint8_t reserved = 0;
    int result = 0;
    const std::string out =
        stdout_of([&] { result = vexa_can_sdk_write_raw_data(&h, vexa_can_sdk_can_msg{}, &reserved); });
    EXPECT_EQ(result, -1);
    // The reader notices the hang-up on its own and may say so as well.
    EXPECT_EQ(count_of(out, "calling vexa_can_sdk_serial_write fail\n"), 1u) << out;
}

// ---------------------------------------------------------------- receiving

TEST_F(RawCan, ReadDecodesReceivedFrames) {
    open();
    // standard id 0x123; then an extended id with delimiter values inside
    ASSERT_TRUE(board.send(make_frame(0x81, {0x00, 0x00, 0x00, 0x01, 0x23, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_TRUE(board.send(make_frame(0x81, {0x01, 0x98, 0xfe, 0xf1, 0x10, 2, 0x10, 0x03, 0x10, 0x03, 0, 0, 0, 0,
                                             0x10, 0x03})));
    vexa_can_sdk_can_msg m = sentinel();
    int len = 0;
    ASSERT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 5000), 0);
    EXPECT_EQ(len, 16);
    EXPECT_TRUE(same(m, {0x00, 0x123, {8, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}}));

    ASSERT_TRUE(wait_queued(1));
    m = sentinel();
    len = 0;
    ASSERT_EQ(vexa_can_sdk_read_raw_data(&h, &m, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_TRUE(same(m, {0x01, 0x98FEF110, {2, 0x10, 0x03}, {0x10, 0x03, 0, 0, 0, 0, 0x10, 0x03}}));
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 0);
}

TEST_F(RawCan, ReadOfAnEmptyQueueFailsAtOnceAndLeavesOutputs) {
    open();
    vexa_can_sdk_can_msg m = sentinel();
    int len = 77;
    const std::string out = stdout_of([&] {
        EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, &m, &len), -1);
        EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 0), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(same(m, sentinel()));
    EXPECT_EQ(len, 77);
}

TEST_F(RawCan, WaitTimesOutAfterAboutItsWait) {
    open();
    vexa_can_sdk_can_msg m = sentinel();
    int len = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 0), -1);
    EXPECT_LT(Clock::now() - t0, 200ms);  // one look, no pause

    t0 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 50), -1);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(same(m, sentinel()));
}

TEST_F(RawCan, WaitTakesAFrameThatArrivesMeanwhile) {
    open();
    vexa_can_sdk_can_msg m = sentinel();
    int len = 0;
    std::thread sender([&] { board.send(make_frame(0x81, {0x07, 0, 0, 0x01, 0x00})); });
    const auto t0 = Clock::now();
    const int r = vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 10000);
    const auto waited = Clock::now() - t0;
    sender.join();
    ASSERT_EQ(r, 0);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(m.prefix, 0x07);
    EXPECT_EQ(m.id, 0x100u);
    EXPECT_EQ(len, 16);
}

// ---------------------------------------------------------------- many frames

struct ArrayCase {
    int queued;
    std::uint16_t count;
    int filled;
};

class RawCanArray : public RawCan, public testing::WithParamInterface<ArrayCase> {};

TEST_P(RawCanArray, FillsOldestFirstAndLeavesTheRest) {
    const ArrayCase c = GetParam();
    open();
    ASSERT_EQ(board.stream(0x81, static_cast<std::uint64_t>(c.queued), 0, vexa::sim::kShort, 1000),
              static_cast<std::uint64_t>(c.queued));
    ASSERT_TRUE(wait_queued(c.queued));

    std::vector<vexa_can_sdk_can_msg> out(static_cast<std::size_t>(c.count) + 2, sentinel());
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, out.data(), c.count), c.filled);
    expect_stream_records(out, c.filled, 1000);
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), c.queued - c.filled);
}

INSTANTIATE_TEST_SUITE_P(Counts, RawCanArray,
                         testing::Values(ArrayCase{5, 3, 3}, ArrayCase{4, 10, 4}, ArrayCase{3, 0, 0},
                                         ArrayCase{1, 1, 1},
                                         // more than one chunk of the internal block
                                         ArrayCase{1500, 1300, 1300}),
                         [](const testing::TestParamInfo<ArrayCase>& i) {
                             return "queued" + std::to_string(i.param.queued) + "_count" +
                                    std::to_string(i.param.count);
                         });

TEST_F(RawCan, ArrayTakesAtMostTenThousandFrames) {
    open(2);  // room for 10800 frames
    constexpr int kQueued = 10500;
    ASSERT_EQ(board.stream(0x81, kQueued), static_cast<std::uint64_t>(kQueued));
    ASSERT_TRUE(wait_queued(kQueued, 20s));

    std::vector<vexa_can_sdk_can_msg> out(65535, sentinel());
    ASSERT_EQ(vexa_can_sdk_read_raw_data_array(&h, out.data(), 65535), 10000);
    for (std::uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(seq_of(out[i]), i);
    for (std::size_t i = 10000; i < out.size(); ++i) ASSERT_TRUE(same(out[i], sentinel())) << i;
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 500);
    ASSERT_EQ(vexa_can_sdk_read_raw_data_array(&h, out.data(), 65535), 500);
    EXPECT_EQ(seq_of(out[0]), 10000u);
    EXPECT_EQ(seq_of(out[499]), 10499u);
}

TEST_F(RawCan, ArrayErrorsAreReported) {
    open();
    vexa_can_sdk_can_msg out[4];
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, out, 4), -1); }), "read error\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, out, 0), -1); }), "read error\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, nullptr, 4), -1); }), "null error\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(nullptr, out, 4), -1); }), "null error\n");
    set_quiet(1);
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, out, 4), -1);
                  EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, nullptr, 4), -1);
              }),
              "");
}

// The queue keeps whole frames: a stray tail of bytes (put there through the
// exported ring-buffer calls) is neither counted nor taken.
TEST(RawCanQueue, CountsAndTakesWholeFramesOnly) {
    vexa_can_sdk_handle h{};
    vexa_can_sdk_rb* rb = &h.rb[rb_idx_raw_can_data];
    ASSERT_EQ(vexa_can_sdk_rb_init(rb, 113400), 0);
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(vexa_can_sdk_rb_add(rb, bytes.data(), bytes.size()), 64u);
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 3);

    vexa_can_sdk_can_msg out[5];
    std::fill(std::begin(out), std::end(out), sentinel());
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, out, 5), 3);
    EXPECT_EQ(out[1].prefix, 21 + 3);           // frame 1 starts at byte 21
    EXPECT_EQ(out[2].id, 0x2e2f3031u);          // bytes 42 + 4 .. 42 + 7
    EXPECT_TRUE(same(out[3], sentinel()));
    EXPECT_EQ(vexa_can_sdk_rb_size(rb), 1u);    // the tail stays
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 0);
    vexa_can_sdk_rb_free(rb);
}

// ---------------------------------------------------------------- no frames to read

TEST_F(RawCan, BeforeReadyNoFrameIsQueued) {
    set_ready(0);
    open();
    ASSERT_EQ(board.stream(0x81, 20), 20u);
    // An acknowledgement passes the gate; once it is delivered, the CAN
    // frames sent before it have been dealt with.
    ASSERT_TRUE(board.send(make_frame(0xa0)));
    eventually([&] { return slot_size(h, rb_idx_ack) >= 21; }, 5s);
    ASSERT_EQ(slot_size(h, rb_idx_ack), 21u);

    vexa_can_sdk_can_msg m = sentinel();
    vexa_can_sdk_can_msg many[4];
    int len = 0;
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 0);
    EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, &m, &len), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 5), -1);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, many, 4), -1); }), "read error\n");
    EXPECT_TRUE(same(m, sentinel()));
}

// A record that is not open reads as an empty queue and takes no write;
// after deinit its released buffers are never touched.
class RawCanNotOpen : public RawCan, public testing::WithParamInterface<bool> {};

TEST_P(RawCanNotOpen, ReadsAsEmpty) {
    const bool was_open = GetParam();
    if (was_open) {
        open();
        ASSERT_EQ(board.stream(0x81, 3), 3u);
        ASSERT_TRUE(wait_queued(3));
        ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    }
    vexa_can_sdk_can_msg m = sentinel();
    vexa_can_sdk_can_msg many[4];
    int len = 0;
    std::uint8_t reserved = 0;
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 0);
    EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, &m, &len), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 3), -1);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, many, 4), -1); }), "read error\n");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, &m, 1, -1), -1); }), "");
    EXPECT_EQ(vexa_can_sdk_write_raw_data(&h, vexa_can_sdk_can_msg{}, &reserved), -1);
    EXPECT_TRUE(same(m, sentinel()));
    EXPECT_EQ(board.received_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, RawCanNotOpen, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "AfterDeinit" : "NeverOpened"; });

TEST_F(RawCan, NullArgumentsFail) {
    open();
    ASSERT_EQ(board.stream(0x81, 1), 1u);
    ASSERT_TRUE(wait_queued(1));
    vexa_can_sdk_can_msg m = sentinel();
    int len = 5;
    EXPECT_EQ(vexa_can_sdk_read_raw_data(nullptr, &m, &len), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, nullptr, &len), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, &m, nullptr), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(nullptr, &m, &len, 10), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, nullptr, &len, 10), -1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, nullptr, 10), -1);
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(nullptr), -1);
    const std::string out = stdout_of([&] {
        EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(nullptr, &m, 1, 10), -1);
        EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, nullptr, 1, 10), -1);
        EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, &m, 0, 10), -1);  // 0 would read as a timeout
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(same(m, sentinel()));
    EXPECT_EQ(len, 5);
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), 1);  // nothing was taken
}

// ---------------------------------------------------------------- two removers

// In statistics mode the library's consumer empties the queue as well.  A
// read that loses a frame to it must say so, never report a frame it did
// not fill, and the two never share a frame.
TEST_F(RawCan, ReadsCompetingWithStatisticsModeNeverReportPhantomFrames) {
    set_quiet(1);  // the consumer prints a line per packet
    open(4);                 // room enough that no frame is pushed out
    vexa_can_sdk_set_consume_pkt(&h, 1);
    constexpr std::uint64_t kFrames = 20000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        board.stream(0x81, kFrames);
        done = true;
    });

    std::int64_t last = -1;
    std::uint64_t taken = 0;
    int bad = 0;
    auto check = [&](const vexa_can_sdk_can_msg& m) {
        const std::uint32_t s = seq_of(m);
        if (!is_stream_frame(m) || s >= kFrames || static_cast<std::int64_t>(s) <= last) ++bad;
        last = s;
        ++taken;
    };
    std::vector<vexa_can_sdk_can_msg> many(64);
    const auto until = Clock::now() + 30s;
    while ((!done || vexa_can_sdk_raw_data_amount(&h) > 0) && Clock::now() < until) {
        vexa_can_sdk_can_msg m = sentinel();
        int len = 0;
        if (vexa_can_sdk_read_raw_data(&h, &m, &len) == 0) check(m);
        m = sentinel();
        if (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 0) == 0) check(m);
        for (const bool wait : {false, true}) {
            std::fill(many.begin(), many.end(), sentinel());
            const int n = wait ? vexa_can_sdk_read_raw_data_array_wait(&h, many.data(), 64, 0)
                               : vexa_can_sdk_read_raw_data_array(&h, many.data(), 64);
            for (int i = 0; i < n; ++i) check(many[static_cast<std::size_t>(i)]);
            for (std::size_t i = static_cast<std::size_t>(std::max(n, 0)); i < many.size(); ++i)
                if (!same(many[i], sentinel())) ++bad;
        }
    }
    sender.join();
    EXPECT_EQ(bad, 0);
    // Every frame went to exactly one of the two removers.
    const auto counted = [&] { return static_cast<std::uint64_t>(counter(h, cnt_pkt_idx_raw_can_data)); };
    eventually([&] { return taken + counted() >= kFrames; }, 10s);
    EXPECT_EQ(taken + counted(), kFrames);
}

// ---------------------------------------------------------------- receive descriptor

constexpr std::uint64_t kRawSlot = std::uint64_t{1} << rb_idx_raw_can_data;

#ifndef _WIN32
// Whether `fd` is readable within `timeout_ms` (0: now).
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// An application waiting in poll(): woken by a frame of a watched slot, not
// before; readable until a clear finds the slot drained; armed again then.
TEST_F(RawCan, ReceiveDescriptorIsReadableFromAFrameUntilTheSlotIsDrained) {
    open();
    const int fd = vexa_can_sdk_rx_fd(&h, kRawSlot);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, kRawSlot), fd);  // one per connection
    EXPECT_FALSE(readable(fd, 50));

    std::thread sender([&] { board.send(make_frame(0x81, {0x07, 0, 0, 0x01, 0x00})); });
    EXPECT_TRUE(readable(fd, 5000));
    sender.join();
    EXPECT_TRUE(readable(fd, 0));  // waiting takes nothing
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), 1);  // the frame is still queued
    EXPECT_TRUE(readable(fd, 0));

    std::vector<vexa_can_sdk_can_msg> many(8);
    ASSERT_EQ(vexa_can_sdk_read_raw_data_array(&h, many.data(), 8), 1);
    EXPECT_EQ(many[0].id, 0x00000100u);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), 0);
    EXPECT_FALSE(readable(fd, 0));

    ASSERT_EQ(board.stream(0x81, 3), 3u);
    EXPECT_TRUE(readable(fd, 5000));
    ASSERT_TRUE(wait_queued(3));
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array(&h, many.data(), 8), 3);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), 0);
    EXPECT_FALSE(readable(fd, 0));
}

// Frames of slots nobody watches leave the descriptor alone; frames queued
// before the descriptor was asked for make it readable at once.
TEST_F(RawCan, ReceiveDescriptorWatchesItsSlotsOnly) {
    open();
    const int fd = vexa_can_sdk_rx_fd(&h, kRawSlot);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(board.send(make_frame(0x83, {1, 2, 3})));  // J1939, port 1
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_j1939_read_amount(&h) == 1; }));
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), 0);

    // The J1939 slot joins the set: its queued frame counts at once.
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, std::uint64_t{1} << rb_idx_j1939_data), fd);
    EXPECT_TRUE(readable(fd, 0));
}

// A board that goes away wakes a waiter for good: nothing more comes.
TEST_F(RawCan, ReceiveDescriptorStaysReadableOnceTheBoardWentAway) {
    set_quiet(1);  // "calling read fail"
    open();
    const int fd = vexa_can_sdk_rx_fd(&h, kRawSlot);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd, 0));
    std::thread unplug([&] { board.hang_up(); });
    EXPECT_TRUE(readable(fd, 5000));
    unplug.join();
    EXPECT_GT(vexa_can_sdk_reader_state(&h, nullptr), 0);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), 0);  // nothing queued ...
    EXPECT_TRUE(readable(fd, 0));                // ... and still readable
}

TEST_F(RawCan, ReceiveDescriptorRefusals) {
    EXPECT_EQ(vexa_can_sdk_rx_fd(nullptr, kRawSlot), -1);
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, kRawSlot), -1);  // not open
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(nullptr), -1);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), -1);
    open();
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, 0), -1);
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, std::uint64_t{1} << 40), -1);  // no such slot
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), -1);  // none asked for yet
    ASSERT_GE(vexa_can_sdk_rx_fd(&h, kRawSlot), 0);
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), -1);
}
#else
// Windows offers no descriptor: callers fall back to a thread of their own.
TEST_F(RawCan, ReceiveDescriptorIsNotOfferedOnWindows) {
    open();
    EXPECT_EQ(vexa_can_sdk_rx_fd(&h, kRawSlot), -1);
    EXPECT_EQ(vexa_can_sdk_rx_fd_clear(&h), -1);
}
#endif

// ---------------------------------------------------------------- wait on several queues

// The wait on several queues (on Windows it follows the reader thread): a
// frame for a queue it does not watch leaves it waiting, one for a watched
// queue ends it with that queue; a board that goes away ends it at once.
TEST_F(RawCan, WaitOnSeveralQueues) {
    set_quiet(1);  // "calling read fail"
    open();
    constexpr std::uint64_t kJ1939 = std::uint64_t{1} << rb_idx_j1939_data;
    std::atomic<bool> done{false};
    std::int64_t result = -2;
    std::thread waiter([&] {
        result = vexa_can_sdk_wait_slots(&h, kRawSlot | kJ1939, 10000);
        done = true;
    });
    ASSERT_TRUE(board.send(make_frame(0x89)));  // J1939, port 2
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_j1939_read_can2_amount(&h) == 1; }));
    EXPECT_FALSE(done);
    ASSERT_TRUE(board.send(make_frame(0x81)));
    waiter.join();
    EXPECT_EQ(result, static_cast<std::int64_t>(kRawSlot));
    ASSERT_TRUE(wait_queued(1));

    std::vector<vexa_can_sdk_can_msg> many(8);
    ASSERT_EQ(vexa_can_sdk_read_raw_data_array(&h, many.data(), 8), 1);
    const auto start = Clock::now();
    waiter = std::thread([&] { result = vexa_can_sdk_wait_slots(&h, kRawSlot | kJ1939, 10000); });
    board.hang_up();
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(vexa::test::seconds_since(start), 3.0);
    EXPECT_GT(vexa_can_sdk_reader_state(&h, nullptr), 0);
}

// A deinit ends a wait on several queues without a limit at once (on
// Windows the wait follows the reader thread, which never gives the device
// back).
TEST_F(RawCan, WaitOnSeveralQueuesEndsAtDeinit) {
    open();
    std::int64_t result = -2;
    std::thread waiter([&] {
        result = vexa_can_sdk_wait_slots(&h, kRawSlot | std::uint64_t{1} << rb_idx_j1939_data, -1);
    });
    std::this_thread::sleep_for(50ms);  // not synchronisation: either order must work
    const auto start = Clock::now();
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(vexa::test::seconds_since(start), 2.0);
}

// ---------------------------------------------------------------- many frames within a wait

struct ArrayWaitCase {
    int queued;
    std::uint16_t count;
    int timeout_ms;
    int taken;
};

class RawCanArrayWait : public RawCan, public testing::WithParamInterface<ArrayWaitCase> {};

// Frames already queued are taken at once, oldest first, whatever the
// timeout: the wait does not hold out for a full array.
TEST_P(RawCanArrayWait, TakesQueuedFramesAtOnceOldestFirst) {
    const ArrayWaitCase c = GetParam();
    open(c.queued > 5400 ? 2 : 1);
    ASSERT_EQ(board.stream(0x81, static_cast<std::uint64_t>(c.queued), 0, vexa::sim::kShort, 1000),
              static_cast<std::uint64_t>(c.queued));
    ASSERT_TRUE(wait_queued(c.queued, 20s));

    std::vector<vexa_can_sdk_can_msg> out(static_cast<std::size_t>(c.count) + 2, sentinel());
    const auto start = Clock::now();
    int n = 0;
    const std::string printed = stdout_of([&] { n = vexa_can_sdk_read_raw_data_array_wait(&h, out.data(), c.count, c.timeout_ms); });
    EXPECT_LT(vexa::test::seconds_since(start), 2.0);
    EXPECT_EQ(printed, "");
    ASSERT_EQ(n, c.taken);
    expect_stream_records(out, c.taken, 1000);
    EXPECT_EQ(vexa_can_sdk_raw_data_amount(&h), c.queued - c.taken);
}

INSTANTIATE_TEST_SUITE_P(Counts, RawCanArrayWait,
                         testing::Values(ArrayWaitCase{5, 3, 0, 3}, ArrayWaitCase{4, 10, 10000, 4},
                                         ArrayWaitCase{1, 1, -1, 1},
                                         // more than one chunk of the internal block
                                         ArrayWaitCase{1500, 1300, 10000, 1300},
                                         // at most 10000, as the many-frames read
                                         ArrayWaitCase{10500, 65535, -1, 10000}),
                         [](const testing::TestParamInfo<ArrayWaitCase>& i) {
                             return "queued" + std::to_string(i.param.queued) + "_count" +
                                    std::to_string(i.param.count);
                         });

// Frames that come during the wait end it with what has arrived; the rest
// follows in later calls, in order.
TEST_F(RawCan, ArrayWaitTakesFramesThatArriveMeanwhile) {
    open();
    constexpr int kSent = 3;
    std::vector<vexa_can_sdk_can_msg> out(16, sentinel());
    std::thread sender([&] { board.stream(0x81, kSent, 0, vexa::sim::kShort, 500); });
    const auto start = Clock::now();
    const int n = vexa_can_sdk_read_raw_data_array_wait(&h, out.data(), 16, 10000);
    const double waited = vexa::test::seconds_since(start);
    sender.join();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, kSent);
    EXPECT_LT(waited, 2.0);

    int total = n;
    while (total < kSent) {
        const int more = vexa_can_sdk_read_raw_data_array_wait(&h, out.data() + total, 16, 5000);
        ASSERT_GT(more, 0);
        total += more;
    }
    EXPECT_EQ(total, kSent);
    expect_stream_records(out, kSent, 500);
}

TEST_F(RawCan, ArrayWaitTimesOutWithZero) {
    open();
    vexa_can_sdk_can_msg out[2] = {sentinel(), sentinel()};
    const std::string printed = stdout_of([&] {
        auto start = Clock::now();
        EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, out, 2, 0), 0);
        EXPECT_LT(Clock::now() - start, 200ms);  // one look

        start = Clock::now();
        EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, out, 2, 50), 0);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 45ms);
        EXPECT_LT(waited, 2s);
    });
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(same(out[0], sentinel()));
    EXPECT_TRUE(same(out[1], sentinel()));
}

// A deinit ends a wait without a limit at once (on Windows the wait
// follows the reader thread, which never gives the device back).
TEST_F(RawCan, ArrayWaitEndsAtDeinit) {
    open();
    std::atomic<bool> done{false};
    int result = -2;
    vexa_can_sdk_can_msg out[4];
    std::thread waiter([&] {
        result = vexa_can_sdk_read_raw_data_array_wait(&h, out, 4, -1);
        done = true;
    });
    std::this_thread::sleep_for(50ms);  // not synchronisation: either order must work
    EXPECT_FALSE(done);
    const auto start = Clock::now();
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(vexa::test::seconds_since(start), 2.0);
}

// Once the board has gone away, the frames received before are still
// handed out, and then the wait ends at once with -1: nothing more comes.
TEST_F(RawCan, ArrayWaitAfterTheBoardWentAway) {
    set_quiet(1);  // "calling read fail"
    open();
    ASSERT_EQ(board.stream(0x81, 2), 2u);
    ASSERT_TRUE(wait_queued(2));
    board.hang_up();
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_reader_state(&h, nullptr) > 0; }, 5s));

    vexa_can_sdk_can_msg out[2] = {sentinel(), sentinel()};
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, out, 1, 10000), 1);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, out + 1, 1, 10000), 1);
    EXPECT_EQ(seq_of(out[0]), 0u);
    EXPECT_EQ(seq_of(out[1]), 1u);
    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_read_raw_data_array_wait(&h, out, 2, 10000), -1);
    EXPECT_LT(vexa::test::seconds_since(start), 2.0);
}

// In statistics mode the library's consumer takes frames too.  One that it
// takes first does not end the wait, which goes on for a frame of its own
// until its deadline.
TEST_F(RawCan, ArrayWaitGoesOnWhenStatisticsModeTakesTheFramesFirst) {
    set_quiet(1);  // the consumer prints a line per packet
    open(4);
    vexa_can_sdk_set_consume_pkt(&h, 1);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        board.stream(0x81, 2000, 4000);  // half a second of traffic
        done = true;
    });
    std::vector<vexa_can_sdk_can_msg> many(64);
    int early = 0;
    int bad = 0;
    while (!done) {
        const auto start = Clock::now();
        const int n = vexa_can_sdk_read_raw_data_array_wait(&h, many.data(), 64, 400);
        if (n == 0 && Clock::now() - start < 300ms && !done) ++early;
        for (int i = 0; i < n; ++i)
            if (!is_stream_frame(many[static_cast<std::size_t>(i)])) ++bad;
        if (n < 0) break;
    }
    sender.join();
    EXPECT_EQ(early, 0);
    EXPECT_EQ(bad, 0);
}

// A board that goes away while the wait is in progress ends it at once.
TEST_F(RawCan, ArrayWaitEndsWhenTheBoardGoesAway) {
    set_quiet(1);  // "calling read fail"
    open();
    int result = -2;
    vexa_can_sdk_can_msg out[4];
    const auto start = Clock::now();
    std::thread waiter([&] { result = vexa_can_sdk_read_raw_data_array_wait(&h, out, 4, 10000); });
    board.hang_up();
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(vexa::test::seconds_since(start), 3.0);
    EXPECT_GT(vexa_can_sdk_reader_state(&h, nullptr), 0);
}

}  // namespace
