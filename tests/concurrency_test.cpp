// Several application threads on open connections while traffic flows:
// statistics mode switched under traffic, one reader per slot, two
// connections side by side, init and deinit over and over.  Run under
// ThreadSanitizer in CI, so that a race shows even where the results come
// out right.
#include <gtest/gtest.h>

#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "reliability.hpp"
#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::sim::kLong;
using vexa::sim::kShort;
using vexa::sim::make_frame;
using vexa::test::eventually;
using vexa::test::SequenceReader;
using vexa::test::set_quiet;
using vexa::test::set_ready;
using vexa::test::slot_size;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Under user-mode emulation (qemu-user) resident memory is the emulator's:
// it keeps a few hundred kB for every guest thread that ever ran, 4000
// threads in the loop below.  Memory is checked natively and by the leak
// checker; descriptors and threads are checked everywhere.
#if defined(VEXA_EMULATED)
constexpr bool kResidentMeasurable = false;
#else
constexpr bool kResidentMeasurable = !kSanitized;
#endif

class Concurrency : public vexa::test::BoardTest {
protected:
    void SetUp() override {
        set_ready(1);
        set_quiet(1);
    }
};

// Statistics mode goes on and off every millisecond under a flood of CAN
// frames while SKU queries run (their slot is not the consumer's) and a
// reader takes CAN frames against the consumer.  Every query is answered,
// the reader gets whole frames only, and once the mode is off the
// pass-through slots are emptied.
TEST_F(Concurrency, StatisticsModeSwitchedUnderTrafficWhileRequestsRun) {
    ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0);
    board.start_unsolicited(make_frame(0x81, {0, 0, 0, 0, 1}), 0);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; !stop; ++i) {
            vexa_can_sdk_set_consume_pkt(&h, i % 2);
            std::this_thread::sleep_for(1ms);
        }
        vexa_can_sdk_set_consume_pkt(&h, 0);
    });
    std::atomic<std::uint64_t> frames{0}, bad{0};
    std::thread reader([&] {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        while (!stop) {
            m.id = 0;
            if (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 5) == 0) {
                ++frames;
                if (len != 16 || m.id != 1) ++bad;
            }
        }
    });
    // At least 40 queries, and on until the flood has reached both the
    // reader and the consumer: a loaded machine may start the traffic or
    // the switcher only after 40 quick queries.
    int asked = 0, answered = 0;
    const auto deadline = Clock::now() + 10s;
    auto flowed = [&] { return frames.load() > 0 && vexa::test::counter(h, cnt_pkt_idx_raw_can_data) > 0; };
    while (asked < 40 || (!flowed() && Clock::now() < deadline)) {
        std::uint8_t sku[8] = {};
        ++asked;
        if (vexa_can_sdk_get_sku(&h, sku) == 0 && sku[0] == 'V') ++answered;
    }
    stop = true;
    switcher.join();
    reader.join();
    board.stop_unsolicited();
    EXPECT_EQ(answered, asked);
    EXPECT_GT(frames.load(), 0u);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(vexa::test::counter(h, cnt_pkt_idx_raw_can_data), 0);
    EXPECT_TRUE(eventually([&] { return slot_size(h, rb_idx_msgq_21) == 0; }));
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
}

// Four slots, four reading threads, four streams at once: each reader gets
// its own frames, all of them, in order.
TEST_F(Concurrency, ReadersOfSeveralSlotsOnSeparateThreads) {
    ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 8), 0);
    struct Channel {
        std::uint8_t type;
        std::size_t size;
        int slot;
    };
    const Channel channels[] = {{0x81, kShort, rb_idx_raw_can_data},
                                {0x83, kShort, rb_idx_j1939_data},
                                {0x89, kShort, rb_idx_j1939_data_can2},
                                {0x84, kLong, rb_idx_j1708_data}};
    const std::uint32_t count = 30000;
    std::vector<std::thread> threads;
    std::vector<SequenceReader> readers;
    for (const Channel& c : channels) readers.emplace_back(h, c.slot, c.type, c.size);
    for (std::size_t i = 0; i < 4; ++i) {
        threads.emplace_back([&, c = channels[i]] { board.stream(c.type, count, 0, c.size); });
        threads.emplace_back([&, i] {
            const auto deadline = Clock::now() + 60s;
            while (readers[i].frames() < count && Clock::now() < deadline)
                if (readers[i].take() == 0) std::this_thread::sleep_for(100us);
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(int(channels[i].type));
        EXPECT_EQ(readers[i].frames(), count);
        EXPECT_EQ(readers[i].gaps() + readers[i].bad(), 0u);
    }
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
}

// Two connections, each to its own board, each with a stream and a thread
// of requests: nothing crosses from one to the other.
TEST_F(Concurrency, TwoConnectionsEachWithItsOwnBoard) {
    vexa::sim::Board other;
    vexa_can_sdk_handle h2{};
    board.set_firmware_version({1, 1, 1, 1, 1});
    other.set_firmware_version({2, 2, 2, 2, 2});
    ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 8), 0);
    ASSERT_EQ(vexa_can_sdk_init(&h2, other.path().c_str(), B115200, 8), 0);
    const std::uint32_t count = 20000;
    vexa_can_sdk_handle* records[2] = {&h, &h2};
    vexa::sim::Board* boards[2] = {&board, &other};
    std::vector<std::thread> threads;
    std::atomic<int> wrong_answers{0}, failed{0};
    SequenceReader readers[2] = {{h, rb_idx_raw_can_data, 0x81, kShort}, {h2, rb_idx_raw_can_data, 0x81, kShort, 500000}};
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { boards[i]->stream(0x81, count, 0, kShort, i == 0 ? 0 : 500000); });
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n) {
                std::uint8_t version[5] = {};
                if (vexa_can_sdk_get_fw_ver(records[i], 0, version) != 0)
                    ++failed;
                else if (version[0] != i + 1)
                    ++wrong_answers;
            }
        });
        threads.emplace_back([&, i] {
            const auto deadline = Clock::now() + 60s;
            while (readers[i].frames() < count && Clock::now() < deadline)
                if (readers[i].take() == 0) std::this_thread::sleep_for(100us);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong_answers.load(), 0);
    for (auto& r : readers) {
        EXPECT_EQ(r.frames(), count);
        EXPECT_EQ(r.gaps() + r.bad(), 0u);
    }
    EXPECT_EQ(vexa_can_sdk_deinit(&h2), 0);
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
}

// Init and deinit over and over while the board streams: every cycle opens
// a working connection, and at the end no thread, descriptor or memory is
// left over (memory: the leak checker of the sanitizer build, and resident
// memory in the others, where the sanitizer's own bookkeeping does not
// weigh in).
TEST_F(Concurrency, InitAndDeinitRepeatedWithTrafficFlowing) {
    const int cycles = 1000;
    board.start_unsolicited(make_frame(0x81, {0, 0, 0, 0, 7}), 20000);
    // One cycle first, so that what the first init sets up once is counted in.
    const std::size_t threads_before = vexa::test::running_threads();
    ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0);
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    const std::size_t descriptors = vexa::test::open_descriptors();
    // The first cycle's workers leave /proc a moment after their join (under
    // qemu-user a good deal later): the count to come back to is taken once
    // they are gone.
    eventually([&] { return vexa::test::running_threads() <= threads_before; });
    const std::size_t threads = vexa::test::running_threads();
    const long resident = vexa::test::resident_kb();
    const auto start = Clock::now();
    int received = 0;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0) << i;
        if (i % 50 == 0) {
            vexa_can_sdk_can_msg m{};
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 2000) == 0 && m.id == 7) ++received;
        }
        ASSERT_EQ(vexa_can_sdk_deinit(&h), 0) << i;
    }
    const double seconds = vexa::test::seconds_since(start);
    EXPECT_EQ(received, (cycles + 49) / 50);
    EXPECT_EQ(vexa::test::open_descriptors(), descriptors);
    // The last cycle's workers too: the count must settle at where it started.
    EXPECT_TRUE(eventually([&] { return vexa::test::running_threads() == threads; }))
        << vexa::test::running_threads() << " threads, " << threads << " before";
    board.stop_unsolicited();
    if (kResidentMeasurable) {
        EXPECT_LT(vexa::test::resident_kb() - resident, 8192);
    }
    RecordProperty("cycles", cycles);
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%d init/deinit cycles in %.2f s\n", cycles, seconds);
}

// Deinit while another thread waits: for a reply the board does not send
// (a firmware-version query, whose wait is 4 s) or for a CAN frame that
// does not come (a read that would wait 5 s).  Deinit returns 0, the waiter
// returns -1 at once, and nothing the waiter still used was freed under it
// (the sanitizer builds run this too), cycle after cycle.
TEST_F(Concurrency, DeinitWhileAnotherThreadWaits) {
    const int cycles = 100;
    board.set_silent(0x06, true);
    double slowest_waiter = 0, slowest_deinit = 0;
    const auto start = Clock::now();
    for (int i = 0; i < cycles && vexa::test::seconds_since(start) < 60; ++i) {
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0) << i;
        const std::size_t sent = board.received_count();
        std::atomic<bool> entered = false;
        std::atomic<int> result = 1;
        Clock::time_point returned;
        std::thread waiter([&] {
            entered = true;
            if (i % 2 == 0) {
                std::uint8_t version[5];
                result = vexa_can_sdk_get_fw_ver(&h, 0, version);
            } else {
                vexa_can_sdk_can_msg msg;
                int len = 0;
                result = vexa_can_sdk_read_raw_data_wait(&h, &msg, &len, 5000);
            }
            returned = Clock::now();
        });
        // The query is waiting once the board has it; the read, once it
        // has begun (a deinit that comes first makes it return at once too).
        if (i % 2 == 0)
            ASSERT_TRUE(eventually([&] { return board.received_count() > sent; }, 5s)) << i;
        else
            ASSERT_TRUE(eventually([&] { return entered.load(); }, 5s)) << i;
        const auto closing = Clock::now();
        ASSERT_EQ(vexa_can_sdk_deinit(&h), 0) << i;
        slowest_deinit = std::max(slowest_deinit, vexa::test::seconds_since(closing));
        waiter.join();
        EXPECT_EQ(result, -1) << i;
        slowest_waiter = std::max(slowest_waiter, std::chrono::duration<double>(returned - closing).count());
        EXPECT_EQ(h.is_open, 0);
    }
    EXPECT_LT(slowest_deinit, 1.0);
    EXPECT_LT(slowest_waiter, 1.0);
    std::printf("slowest deinit %.3f s, slowest waiter %.3f s after it\n", slowest_deinit, slowest_waiter);
}

}  // namespace
