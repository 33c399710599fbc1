// Faults of the line, the board and the application, against the simulated
// board: the connection keeps working, keeps every frame it can keep, and
// no call hangs.  Every wait here has a deadline.
#include <gtest/gtest.h>

#include <termios.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability.hpp"
#include "stdout_tap.hpp"
#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::sim::Frame;
using vexa::sim::kLong;
using vexa::sim::kShort;
using vexa::sim::make_frame;
using vexa::test::eventually;
using vexa::test::seconds_since;
using vexa::test::SequenceReader;
using vexa::test::set_quiet;
using vexa::test::set_ready;
using vexa::test::slot_size;

class Faults : public vexa::test::BoardTest {
protected:
    void open(std::int32_t multiplier = 1) {
        set_ready(1);
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, multiplier), 0);
    }
};

// ---- the board goes away ------------------------------------------------------

// The application learns that the board went away: the reader's state
// turns to a hang-up within moments, the library says so once, the connection stays open with
// every frame that came before, and deinit closes it as usual.
TEST_F(Faults, HangUpIsReportedByTheReaderStateAndTheFramesStay) {
    open();
    int error = -5;
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, &error), VEXA_CAN_SDK_READER_RUNNING);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, nullptr), VEXA_CAN_SDK_READER_RUNNING);
    EXPECT_EQ(vexa_can_sdk_reader_state(nullptr, &error), -1);
    constexpr std::uint64_t kFrames = 500;
    ASSERT_EQ(board.stream(0x81, kFrames), kFrames);
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_raw_can_data) == kFrames * kShort; }));

    vexa::test::StdoutTap out;
    const auto start = Clock::now();
    board.hang_up();
    const bool ended = eventually([&] { return vexa_can_sdk_reader_state(&h, &error) > 0; }, 2s);
    const double seconds = seconds_since(start);
    const bool said = eventually([&] { return out.text() == "calling read fail\n"; });
    out.restore();
    ASSERT_TRUE(ended);
    EXPECT_LT(seconds, 1.0);
    EXPECT_TRUE(said) << out.text();
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, &error), VEXA_CAN_SDK_READER_HUNG_UP);
    EXPECT_TRUE(error == 0 || error == EIO) << error;  // end of file, or EIO: both a hang-up
    EXPECT_EQ(h.is_open, 1);
    SequenceReader reader(h, rb_idx_raw_can_data, 0x81, kShort);
    reader.drain();
    EXPECT_EQ(reader.frames(), kFrames);
    EXPECT_EQ(reader.gaps() + reader.bad(), 0u);

    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    error = -5;
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, &error), -1);
    EXPECT_EQ(error, -5);
}

// Unplugged while it streams and while a request waits for its reply: the
// reader ends, the request returns, deinit returns at once, and the frames
// that came whole before the end are all there, in order.  A new board on
// the same record then works.
TEST_F(Faults, UnpluggedMidStreamThenANewBoardWorks) {
    open(20);
    set_quiet(1);
    board.set_silent(0x06, true);  // the request waits until the end
    std::thread streamer([&] { board.stream(0x81, 10'000'000); });
    std::atomic<int> request = 1;
    double request_seconds = 0;
    std::thread requester([&] {
        const auto start = Clock::now();
        std::uint8_t version[5];
        request = vexa_can_sdk_get_fw_ver(&h, 0, version);
        request_seconds = seconds_since(start);
    });
    SequenceReader reader(h, rb_idx_raw_can_data, 0x81, kShort);
    ASSERT_TRUE(eventually([&] { return reader.drain(), reader.frames() >= 20000; }, 20s));
    board.hang_up();
    streamer.join();
    requester.join();
    // The reader has ended: whatever it stored stays until taken.
    ASSERT_TRUE(eventually([&] {
        const std::size_t before = slot_size(h, rb_idx_raw_can_data);
        std::this_thread::sleep_for(20ms);
        return slot_size(h, rb_idx_raw_can_data) == before;
    }));
    reader.drain();
    EXPECT_EQ(request, -1);
    EXPECT_LT(request_seconds, 4.0 + 1.0);  // no longer than its own wait
    EXPECT_EQ(reader.bad(), 0u);
    EXPECT_EQ(reader.gaps(), 0u);

    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_LT(seconds_since(start), 1.0);

    vexa::sim::Board replacement;
    ASSERT_EQ(vexa_can_sdk_init(&h, replacement.path().c_str(), B115200, 1), 0);
    std::uint8_t version[5] = {};
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    EXPECT_EQ(version[0], 1);
    ASSERT_EQ(replacement.stream(0x81, 100), 100u);
    SequenceReader again(h, rb_idx_raw_can_data, 0x81, kShort);
    EXPECT_TRUE(eventually([&] { return again.drain(), again.frames() == 100; }));
    EXPECT_EQ(again.gaps() + again.bad(), 0u);
}

// ---- a noisy line ---------------------------------------------------------------

// Bursts of line noise between frames: random bytes, stray delimiters,
// false starts (0x10 0x02 and a few bytes), frames cut short after up to 5
// bytes.  Every frame that arrives whole is found, in order, and nothing
// else reaches a slot.
//
// Limits of a framing without checksum, which the noise here keeps clear
// of: a frame is lost where a false start ahead of it and 0x10 0x03 at the
// false frame's end read as one delimited frame (noise holding 0x10 0x03,
// or a fragment of exactly 6 bytes ahead of a short frame); and a frame
// right behind a false start is held until the next few bytes show that
// the false start is none, so the stream here ends in a frame of its own.
TEST_F(Faults, GarbageBurstsBetweenFramesLoseNoWholeFrame) {
    open(4);
    std::mt19937 rng(12);
    auto noise_byte = [&] {
        std::uint8_t b;
        do b = static_cast<std::uint8_t>(rng()); while (b == 0x10);
        return b;
    };
    const std::vector<std::vector<std::uint8_t>> bursts = {
        {},
        {0x10},
        {0x10, 0x10, 0x10},
        {0x03, 0x03, 0x02, 0x10},
        {0x10, 0x02},
        {0x10, 0x02, 0x81},
        {0x10, 0x02, 0x81, 0x00, 0x01},
        {0x10, 0x02, 0x10, 0x02, 0x10},
    };
    constexpr std::uint32_t kFrames = 4000;
    std::vector<std::uint8_t> stream;
    for (std::uint32_t seq = 0; seq < kFrames; ++seq) {
        for (int n = static_cast<int>(rng() % 8); n > 0; --n) stream.push_back(noise_byte());
        const auto& burst = bursts[rng() % bursts.size()];
        stream.insert(stream.end(), burst.begin(), burst.end());
        const Frame f = make_frame(0x81, {std::uint8_t(seq >> 24), std::uint8_t(seq >> 16), std::uint8_t(seq >> 8),
                                          std::uint8_t(seq)});
        stream.insert(stream.end(), f.data(), f.data() + f.size);
    }
    const Frame trailer = make_frame(0xa0, {0x5a});
    stream.insert(stream.end(), trailer.data(), trailer.data() + trailer.size);
    // In reads of any length.
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
        ASSERT_TRUE(board.send_bytes(stream.data() + at, n));
        at += n;
    }
    SequenceReader reader(h, rb_idx_raw_can_data, 0x81, kShort);
    EXPECT_TRUE(eventually([&] { return reader.drain(), reader.frames() == kFrames; }, 10s)) << reader.frames();
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_ack) == kShort; }));
    EXPECT_EQ(reader.gaps(), 0u);
    EXPECT_EQ(reader.bad(), 0u);
    EXPECT_EQ(vexa::test::counter(h, cnt_pkt_idx_dropped_bytes), 0);
    // The connection still answers.
    std::uint8_t version[5];
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
}

// ---- replies late, twice, never ----------------------------------------------------

// Acknowledgements carry a code; the board's replies here are told apart by it.
std::uint8_t can_config(vexa_can_sdk_handle& h, int* result) {
    std::uint8_t code = 0xff;
    *result = vexa_can_sdk_can_config(&h, vexa_can_sdk_can_cfg{0, 8}, &code);
    return code;
}

TEST_F(Faults, ReplyAfterItsTimeoutAnswersTheNextRequestAndTheOneAfterIsRight) {
    open();
    set_quiet(1);
    board.set_ack_code(1);
    board.set_reply_delay(2300ms);  // past the 2 s acknowledgement wait
    int result = 0;
    const auto start = Clock::now();
    can_config(h, &result);
    EXPECT_EQ(result, -1);
    EXPECT_LT(seconds_since(start), 2.0 + 0.5);
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_ack) == kShort; }, 2000ms));
    board.set_reply_delay(0us);
    board.set_ack_code(2);
    // The late acknowledgement answers the next request, whose own one
    // then waits in the slot for the request after.
    EXPECT_EQ(can_config(h, &result), 1);
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_ack) == kShort; }));
    EXPECT_EQ(can_config(h, &result), 2);
    EXPECT_EQ(result, 0);
}

TEST_F(Faults, ReplyThatComesTwiceLeavesOneCopyForTheNextRequest) {
    open();
    // The board answers the last request after the test body has returned:
    // the count belongs to the responder, not to this frame.
    auto n = std::make_shared<std::atomic<int>>(0);
    board.set_responder(0x02, [n](const Frame&) {
        const auto k = static_cast<std::uint8_t>(++*n);
        return std::vector<Frame>{make_frame(0xa0, {k}), make_frame(0xa0, {k})};
    });
    int result = 0;
    EXPECT_EQ(can_config(h, &result), 1);
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_ack) == kShort; }));
    EXPECT_EQ(can_config(h, &result), 1);  // the copy
    EXPECT_EQ(can_config(h, &result), 2);  // the second request's first answer
    EXPECT_EQ(result, 0);
}

TEST_F(Faults, ReplyThatNeverComesTimesOutAndTheNextOneIsAnswered) {
    open();
    board.set_silent(0x06, true);
    std::uint8_t version[5] = {9, 9, 9, 9, 9};
    const auto start = Clock::now();
    std::string out = vexa::test::stdout_of([&] { EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), -1); });
    EXPECT_EQ(out, "waiting version packet timeout\n");
    EXPECT_GT(seconds_since(start), 3.5);
    EXPECT_LT(seconds_since(start), 4.0 + 0.5);
    EXPECT_EQ(version[0], 9);  // untouched
    board.set_silent(0x06, false);
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    EXPECT_EQ(version[0], 1);
}

// ---- a flood from the board ---------------------------------------------------------

// The board floods data slots of both frame sizes at full rate while
// nobody reads them; requests still get their own answers, promptly.
TEST_F(Faults, RequestsAreAnsweredWhileTheBoardFloodsEverySlot) {
    open();
    set_quiet(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    const std::pair<std::uint8_t, std::size_t> kinds[] = {
        {0x81, kShort}, {0x83, kShort}, {0x89, kShort}, {0x91, kShort}, {0x8a, kShort},
        {0x85, kShort}, {0x84, kLong},  {0xa4, kLong},  {0x55, kShort},  // 0x55: no slot takes it
    };
    for (auto [type, size] : kinds)
        floods.emplace_back([&, type = type, size = size] {
            while (!stop) board.stream(type, 2000, 0, size);
        });
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_raw_can_data) == 113400u; }, 20s));
    ASSERT_TRUE(eventually([&] { return slot_size(h, rb_idx_j1708_filter_counts) == 567u; }, 20s));

    board.set_firmware_version({7, 6, 5, 4, 3});
    double slowest = 0;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        std::uint8_t version[5] = {};
        ASSERT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
        EXPECT_EQ(version[0], 7);
        std::uint8_t code = 0xff;
        ASSERT_EQ(vexa_can_sdk_can_config(&h, vexa_can_sdk_can_cfg{1, 8}, &code), 0);
        EXPECT_EQ(code, 0);
        slowest = std::max(slowest, seconds_since(start));
    }
    stop = true;
    for (auto& t : floods) t.join();
    EXPECT_LT(slowest, 1.0);
    // Full slots kept whole frames.
    for (int slot : {int(rb_idx_raw_can_data), int(rb_idx_sensor_read_data), int(rb_idx_j1708_data)})
        EXPECT_EQ(slot_size(h, slot) % (slot == rb_idx_j1708_data ? kLong : kShort), 0u) << slot;
}

// ---- a board that stops reading ---------------------------------------------------

// A CAN frame the board carries, for the writes below.
int write_can_frame(vexa_can_sdk_handle& h) {
    vexa_can_sdk_can_msg msg{};
    msg.id = 0x123;
    msg.info[2] = 8;
    std::uint8_t reserved = 0;
    return vexa_can_sdk_write_raw_data(&h, msg, &reserved);
}

// Runs `call` on a thread of its own and gives its result, or nullopt when
// it has not returned within `limit`; a call still blocked then is let go
// by the board reading again.
template <class F>
std::optional<int> result_within(vexa::sim::Board& board, std::chrono::milliseconds limit, F call) {
    auto pending = std::async(std::launch::async, call);
    if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
    board.set_reading(true);
    pending.wait();
    return std::nullopt;
}

// The board (a wedged bridge or driver) stops reading: the line's buffers
// fill, and the write that finds no room gives up after its bound of about
// 1 s with the write failure; a command then fails the same way, well
// within its own 4 s wait, without waiting for an answer.  Once the board
// reads again the connection works.
TEST_F(Faults, WritesToABoardThatStopsReadingFailWithinTheirBound) {
    open();
    set_quiet(0);
    board.set_reading(false);
    double failing_write = 0;
    std::string printed;
    const auto frames = result_within(board, 20s, [&] {
        vexa::test::StdoutCapture out;
        for (int n = 0; n < 1'000'000; ++n) {
            const auto start = Clock::now();
            if (write_can_frame(h) != 0) {
                failing_write = seconds_since(start);
                printed = out.take();
                return n;
            }
        }
        return -1;
    });
    ASSERT_TRUE(frames.has_value()) << "a write blocked for ever";
    EXPECT_GT(*frames, 0);
    EXPECT_GT(failing_write, 0.5);
    EXPECT_LT(failing_write, 2.5);
    EXPECT_EQ(printed, "calling vexa_can_sdk_serial_write fail\n");

    const auto start = Clock::now();
    const auto version = result_within(board, 8s, [&] {
        vexa::test::StdoutCapture out;
        std::uint8_t v[5] = {};
        const int r = vexa_can_sdk_get_fw_ver(&h, 0, v);
        printed = out.take();
        return r;
    });
    ASSERT_TRUE(version.has_value()) << "a command blocked for ever";
    EXPECT_EQ(*version, -1);
    EXPECT_LT(seconds_since(start), 2.5);
    EXPECT_EQ(printed, "calling vexa_can_sdk_serial_write fail\n");

    // The write that gave up may have left part of its frame on the line:
    // bytes that belong to no frame put the board's framing back in step.
    board.set_reading(true);
    const std::uint8_t filler[kLong] = {};
    EXPECT_EQ(vexa_can_sdk_serial_write(&h, filler, sizeof filler), 0);
    std::uint8_t v[5] = {};
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, v), 0);
}

// Deinit while another thread's write waits for room on a board that stops
// reading: deinit returns 0 at once and the write gives up at once, not at
// the end of its bound.
TEST_F(Faults, DeinitEndsAWriteThatWaitsForRoom) {
    open();
    set_quiet(1);
    board.set_reading(false);
    std::atomic<long> writer_tid = 0;
    std::atomic<bool> closing = false;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        writer_tid = vexa::test::thread_id();
        // Fills the line, then waits for room; a write that gives up at its
        // bound before the deinit is followed by the next.
        while (write_can_frame(h) == 0 || !closing) {
        }
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return writer_tid != 0 && vexa::test::thread_blocked(writer_tid); }, 20s));
    const auto start = Clock::now();
    closing = true;
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_TRUE(eventually([&] { return done.load(); }, 500ms)) << "the write went on after deinit";
    board.set_reading(true);  // lets a write that did not give up go
    writer.join();
}

// ---- an application that does not read ----------------------------------------------

// Nobody reads for twenty slot-fulls of traffic: memory stays bounded (the
// slots were sized at init), each slot keeps exactly its newest frames.
TEST_F(Faults, NotReadingKeepsMemoryBoundedAndTheNewestFrames) {
    open();
    constexpr std::uint32_t kShortFrames = 20 * 5400, kLongFrames = 20 * 4200;
    // One full round first, so that the slots' pages are in use before the
    // memory is measured.
    ASSERT_EQ(board.stream(0x81, 5400), 5400u);
    ASSERT_EQ(board.stream(0x84, 4200, 0, kLong), 4200u);
    ASSERT_TRUE(eventually([&] {
        return slot_size(h, rb_idx_raw_can_data) == 113400u && slot_size(h, rb_idx_j1708_data) == 113400u;
    }));
    const long before_kb = vexa::test::resident_kb();
    std::thread longs([&] { board.stream(0x84, kLongFrames, 0, kLong, 5400); });
    ASSERT_EQ(board.stream(0x81, kShortFrames, 0, kShort, 5400), kShortFrames);
    longs.join();
    auto last_of = [&](int slot, std::size_t size) {
        std::vector<std::uint8_t> all(113400);
        const std::size_t n = vexa_can_sdk_rb_peek(&h.rb[slot], all.data(), all.size());
        return n < size ? 0u : vexa::test::sequence_of(all.data() + n - size);
    };
    ASSERT_TRUE(eventually([&] {
        return last_of(rb_idx_raw_can_data, kShort) == 5400 + kShortFrames - 1 &&
               last_of(rb_idx_j1708_data, kLong) == 5400 + kLongFrames - 1;
    }, 20s));
    EXPECT_LT(vexa::test::resident_kb() - before_kb, 4096);

    SequenceReader shorts(h, rb_idx_raw_can_data, 0x81, kShort, 5400 + kShortFrames - 5400);
    SequenceReader longs_read(h, rb_idx_j1708_data, 0x84, kLong, 5400 + kLongFrames - 4200);
    shorts.drain();
    longs_read.drain();
    EXPECT_EQ(shorts.frames(), 5400u);
    EXPECT_EQ(longs_read.frames(), 4200u);
    EXPECT_EQ(shorts.gaps() + shorts.bad() + longs_read.gaps() + longs_read.bad(), 0u);
    // Every frame pushed out is counted, in its own slot only.
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_raw_can_data), std::int64_t{kShortFrames});
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_j1708_data), std::int64_t{kLongFrames});
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_j1939_data), 0);
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, -1), -1);
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, 34), -1);
    EXPECT_EQ(vexa_can_sdk_slot_dropped(nullptr, rb_idx_raw_can_data), -1);
    // A new connection counts afresh.
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_raw_can_data), -1);
    open();
    EXPECT_EQ(vexa_can_sdk_slot_dropped(&h, rb_idx_raw_can_data), 0);
}

// ---- the quiet flag under traffic ---------------------------------------------------

// Statistics mode prints a line per frame; the application switches the
// quiet flag on and off meanwhile.  Lines come out whole, the counts they
// show rise, and once the flag is set and the last line in flight is out,
// nothing more is printed while frames keep coming.
TEST_F(Faults, QuietFlagToggledUnderTraffic) {
    open();
    vexa::test::StdoutTap tap;
    auto text = [&] { return tap.text(); };

    vexa_can_sdk_set_consume_pkt(&h, 1);
    board.start_unsolicited(make_frame(0x81), 20000);
    for (int i = 0; i < 400; ++i) {
        set_quiet(std::uint8_t(i % 2));
        std::this_thread::sleep_for(1ms);
    }
    set_quiet(1);
    // Settled: no growth over a quarter second.
    std::size_t settled = 0;
    EXPECT_TRUE(eventually([&] {
        const std::size_t a = text().size();
        std::this_thread::sleep_for(250ms);
        settled = text().size();
        return settled == a;
    }, 5s));
    const std::int32_t counted = vexa::test::counter(h, cnt_pkt_idx_raw_can_data);
    EXPECT_TRUE(eventually([&] { return vexa::test::counter(h, cnt_pkt_idx_raw_can_data) > counted + 1000; }));
    EXPECT_EQ(text().size(), settled);
    set_quiet(0);
    EXPECT_TRUE(eventually([&] { return text().size() > settled; }));
    board.stop_unsolicited();
    vexa_can_sdk_set_consume_pkt(&h, 0);
    set_quiet(1);

    const std::string all = text();
    tap.restore();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back(), '\n');
    long last = 0;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        at = end + 1;
        long n = 0;
        char label[64];
        ASSERT_EQ(std::sscanf(line.c_str(), "Receiving %63s (%ld) --> ", label, &n), 2) << line;
        ASSERT_TRUE(std::string(label) == "raw_can_data" || std::string(label) == "msgq_21") << line;
        if (std::string(label) == "raw_can_data") {
            EXPECT_GT(n, last) << line;
            last = n;
        }
        ++lines;
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
