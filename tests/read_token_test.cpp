// Who reads the device: an application thread that waits for frames reads
// them itself, the reader thread reads while nobody waits, and whoever
// reads hands over cleanly when it stops or when the device goes away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability.hpp"
#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::sim::make_frame;
using vexa::test::eventually;
using vexa::test::StdoutCapture;

std::set<long> tasks() {
    std::set<long> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return out;
}

// Voluntary context switches (wake-ups) of thread `tid` so far.
long wake_ups(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    long n = 0;
    if (std::FILE* f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
        std::fclose(f);
    }
    return n;
}

// CPU time of thread `tid` so far, in clock ticks (user and system).
long cpu_ticks(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    long user = 0, system = 0;
    if (std::FILE* f = std::fopen(path, "r")) {
        char line[1024];
        if (std::fgets(line, sizeof line, f) != nullptr) {
            // Fields 14 and 15, counted after the command name's ')'.
            if (const char* p = std::strrchr(line, ')'))
                std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system);
        }
        std::fclose(f);
    }
    return user + system;
}

// A connection to the simulated board, and the ids of its four workers
// (the threads that init started).
class ReadToken : public vexa::test::BoardTest {
protected:
    void SetUp() override {
        vexa::test::set_ready(1);
        const std::set<long> before = tasks();
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0);
        for (long t : tasks())
            if (before.count(t) == 0) workers.push_back(t);
        ASSERT_EQ(workers.size(), 4u);
    }
    long workers_wake_ups() const {
        long n = 0;
        for (long t : workers) n += wake_ups(t);
        return n;
    }
    long workers_cpu_ticks() const {
        long n = 0;
        for (long t : workers) n += cpu_ticks(t);
        return n;
    }
    std::size_t workers_running() const {
        const std::set<long> now = tasks();
        std::size_t n = 0;
        for (long t : workers) n += now.count(t);
        return n;
    }
    // Plays raw CAN frames with sequence numbers 0 .. frames-1, each one once
    // the thread `app` has taken the one before (`taken` counts them) and
    // sleeps again: every frame comes while the application waits, however
    // the machine schedules the threads.
    std::thread feed_while_waiting(long app, int frames, const std::atomic<int>& taken) {
        return std::thread([=, this, &taken] {
            for (int i = 0; i < frames; ++i) {
                if (!eventually([&] { return taken.load() == i && vexa::test::thread_blocked(app); })) return;
                board.stream(0x81, 1, 0, vexa::sim::kShort, static_cast<std::uint32_t>(i));
            }
        });
    }
    std::vector<long> workers;
};

// Frames that come while the application waits in a loop reach it all, in
// order, and the workers sleep meanwhile: nothing is handed from the
// reader thread to the application.
TEST_F(ReadToken, AWaitingApplicationReadsTheFramesItself) {
    constexpr int kFrames = 200;
    const long wake_ups0 = workers_wake_ups();
    std::atomic<int> next{0};
    std::thread feeder = feed_while_waiting(vexa::test::thread_id(), kFrames, next);
    int misses = 0;
    while (next < kFrames && misses < 3) {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        if (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 1000) != 0) {
            ++misses;
            continue;
        }
        // The sequence number: payload bytes 0..3, frame bytes 3..6.
        EXPECT_EQ((std::uint64_t{m.prefix} << 24) | (m.id >> 8), static_cast<std::uint64_t>(next.load()));
        ++next;
    }
    feeder.join();
    EXPECT_EQ(next, kFrames);
    EXPECT_LT(workers_wake_ups() - wake_ups0, 20) << "of " << kFrames << " frames";
}

// While nobody waits the reader thread reads: frames reach their slot for
// the non-waiting reads, also right after a wait has returned.
TEST_F(ReadToken, FramesArriveWhileNobodyWaits) {
    vexa_can_sdk_can_msg m{};
    int len = 0;
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 20), -1);  // led, then gave the device back
    ASSERT_TRUE(board.send(make_frame(0x81)));
    EXPECT_TRUE(eventually([&] { return vexa_can_sdk_raw_data_amount(&h) == 1; }));
    EXPECT_EQ(vexa_can_sdk_read_raw_data(&h, &m, &len), 0);
}

// A quiet line costs the workers nothing, whoever read last: the reader
// thread neither polls (wake-ups) nor spins (CPU time), after a stream
// that a waiting application read itself, a wait that timed out, and a
// frame that the reader thread read while nobody waited.
TEST_F(ReadToken, TheWorkersSleepOnAQuietLine) {
    std::thread feeder([&] { board.stream(0x81, 200, 2000); });
    vexa_can_sdk_can_msg m{};
    int len = 0;
    int got = 0;
    while (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 300) == 0) ++got;
    feeder.join();
    EXPECT_GT(got, 0);
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 20), -1);
    ASSERT_TRUE(board.send(make_frame(0x81)));
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_raw_data_amount(&h) == 1; }));
    const long wake_ups0 = workers_wake_ups();
    const long cpu0 = workers_cpu_ticks();
    const auto window_end = Clock::now() + 300ms;
    while (Clock::now() < window_end) std::this_thread::sleep_for(10ms);  // the window measured, not a wait for an event
    EXPECT_LE(workers_wake_ups() - wake_ups0, 4);
    EXPECT_LE(workers_cpu_ticks() - cpu0, 3) << "clock ticks of " << sysconf(_SC_CLK_TCK) << " a second in 300 ms";
}

// Bytes that come while a leader sorts what it read, just before it gives
// the device back and returns, are read by the reader thread: the leader
// does not read them, and their arrival woke the reader thread while the
// leader still held the device.  A burst larger than the terminal's input
// buffer (4 KB) makes that moment: the leader's read of the first 4 KB lets
// the rest in while the leader sorts, and one frame is all it waits for.
TEST_F(ReadToken, BytesALeaderLeavesBehindAreRead) {
    constexpr int kFrames = 300;  // 6300 bytes
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kFrames; ++i) {
        const vexa::sim::Frame f = make_frame(0x81);
        burst.insert(burst.end(), f.bytes.begin(), f.bytes.begin() + f.size);
    }
    for (int run = 0; run < 200 && !HasFailure(); ++run) {
        std::thread feeder([&] { EXPECT_TRUE(board.send_bytes(burst.data(), burst.size())); });
        vexa_can_sdk_can_msg m{};
        int len = 0;
        EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 1000), 0);
        feeder.join();
        // Within a bound far above the reader thread's longest pause.
        EXPECT_TRUE(eventually([&] { return vexa_can_sdk_raw_data_amount(&h) == kFrames - 1; }, 1000ms))
            << "run " << run << ": " << vexa_can_sdk_raw_data_amount(&h) << " of " << kFrames - 1;
        while (vexa_can_sdk_read_raw_data(&h, &m, &len) == 0) {
        }
    }
}

// A wait that follows another gets its frame after the other has given the
// device back: the first waits briefly for CAN frames that do not come,
// the second for the firmware version, answered only after the first gave up.
TEST_F(ReadToken, AFollowerReadsOnOnceTheLeaderLeaves) {
    std::atomic<bool> first_done{false};
    std::thread first([&] {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 200), -1);
        first_done = true;
    });
    std::this_thread::sleep_for(20ms);  // not synchronisation: either order must work
    board.set_reply_delay(400ms);
    std::uint8_t version[5] = {};
    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    EXPECT_TRUE(first_done);
    EXPECT_LT(vexa::test::seconds_since(start), 2.0);
    first.join();
}

// A waiting application that meets the device's hang-up ends the reading
// as the reader thread would: the hang-up shows in the reader state, one
// "calling read fail", the reader thread ends, later waits time out, and
// deinit still returns 0.
TEST_F(ReadToken, AWaitThatSeesTheHangUpEndsTheReader) {
    vexa::test::set_quiet(0);
    StdoutCapture out;
    std::atomic<long> waiter{0};
    std::thread wait([&] {
        waiter = vexa::test::thread_id();
        vexa_can_sdk_can_msg m{};
        int len = 0;
        EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 500), -1);
    });
    ASSERT_TRUE(eventually([&] { return waiter != 0 && vexa::test::thread_blocked(waiter); }));
    board.hang_up();
    EXPECT_TRUE(eventually([&] { return workers_running() == 3; }));
    int error = -1;
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, &error), VEXA_CAN_SDK_READER_HUNG_UP);
    wait.join();
    vexa_can_sdk_can_msg m{};
    int len = 0;
    EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 50), -1);
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_EQ(out.take(), "calling read fail\n");
}

// A frame that the reader thread sorts into the slot between a wait's look
// there and its taking of the device is the wait's at once: the wait does
// not read on until its deadline.  The wait starts at a varying moment
// after the frame went out, so that over the runs it looks just before,
// during and after the reader thread's sorting; about one run in 2,000
// meets the moment.  (VEXA_STRESS_RUNS sets the number of runs, without a
// time limit, for a longer search.)  `wait` waits up to 200 ms for the
// frame and takes it: true when it got it.
template <class Wait>
void race_a_frame_against_the_wait(vexa::sim::Board& board, Wait wait) {
    const char* env = std::getenv("VEXA_STRESS_RUNS");
    const long runs = env != nullptr ? std::strtol(env, nullptr, 10) : 12000;
    const auto budget = Clock::now() + (env != nullptr ? 24h : 6s);
    std::uint64_t state = 88172645463325252ull;
    long late = 0, lost = 0, done = 0;
    double worst = 0;
    for (long i = 0; i < runs && Clock::now() < budget; ++i, ++done) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        ASSERT_TRUE(board.send(make_frame(0x81)));
        // 0 to 200 us before the wait begins: a spin, not a synchronisation.
        const auto start = Clock::now() + std::chrono::microseconds(state % 200);
        while (Clock::now() < start) {
        }
        const bool got = wait();
        const double took = vexa::test::seconds_since(start);
        worst = std::max(worst, took);
        if (!got) ++lost;
        else if (took > 0.15) ++late;  // it read on until its deadline
    }
    EXPECT_EQ(lost, 0) << "of " << done << " runs";
    EXPECT_EQ(late, 0) << "of " << done << " runs; slowest " << worst << " s";
}

constexpr std::uint64_t kRaw = std::uint64_t{1} << rb_idx_raw_can_data;
constexpr std::uint64_t kJ1939 = std::uint64_t{1} << rb_idx_j1939_data;
constexpr std::uint64_t kJ1939Can2 = std::uint64_t{1} << rb_idx_j1939_data_can2;
constexpr std::uint64_t kObd = std::uint64_t{1} << rb_idx_obd2_data;
constexpr std::uint64_t kAllButObd = ((std::uint64_t{1} << rb_idx_max) - 1) & ~kObd;

TEST_F(ReadToken, AWaitTakesTheFrameSortedWhileItLooked) {
    race_a_frame_against_the_wait(board, [&] {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        return vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 200) == 0;
    });
}

// The same for a wait on several slots, which sleeps on their common
// wake-up.
TEST_F(ReadToken, ASlotWaitTakesTheFrameSortedWhileItLooked) {
    race_a_frame_against_the_wait(board, [&] {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        return vexa_can_sdk_wait_slots(&h, kRaw | kJ1939 | kJ1939Can2, 200) == static_cast<std::int64_t>(kRaw) &&
               vexa_can_sdk_read_raw_data(&h, &m, &len) == 0;
    });
}

// The wait on a set of slots.
class SlotWait : public ReadToken {
protected:
    // Starts a wait of `timeout_ms` on `slots` on a thread of its own and
    // returns once that thread sleeps in it (leading or following).
    void start(std::uint64_t slots, int timeout_ms) {
        tid = 0;
        finished = false;
        waiter = std::thread([=, this] {
            tid = vexa::test::thread_id();
            const auto t0 = Clock::now();
            result = vexa_can_sdk_wait_slots(&h, slots, timeout_ms);
            took = vexa::test::seconds_since(t0);
            finished = true;
        });
        ASSERT_TRUE(eventually([&] { return tid != 0 && vexa::test::thread_blocked(tid); }));
    }
    void finish() {
        if (waiter.joinable()) waiter.join();
    }
    // A raw CAN wait of `wait_ms` on a thread of its own, which leads while
    // no raw CAN frame comes; `expected` is its result.
    std::thread raw_can_wait(std::uint16_t wait_ms, int expected) {
        std::thread t([=, this] {
            vexa_can_sdk_can_msg m{};
            int len = 0;
            EXPECT_EQ(vexa_can_sdk_read_raw_data_wait(&h, &m, &len, wait_ms), expected);
        });
        std::this_thread::sleep_for(20ms);  // not synchronisation: the leader is usually in its read by now
        return t;
    }
    void TearDown() override {
        finish();
        ReadToken::TearDown();
    }
    std::thread waiter;
    std::atomic<long> tid{0};
    std::atomic<bool> finished{false};
    std::int64_t result = -2;
    double took = -1;
};

struct SlotCase {
    const char* name;
    std::uint64_t watched;
    std::uint8_t other_type;  // a frame for a slot not watched ...
    int other_slot;           // ... which it reaches
    std::uint8_t type;        // a frame for a watched slot
    std::uint64_t woken_by;
};

void PrintTo(const SlotCase& k, std::ostream* os) { *os << k.name; }

class SlotWaitWakes : public SlotWait, public testing::WithParamInterface<SlotCase> {};

// A frame for a slot that is not watched leaves the wait asleep (its slot
// gets it); one for a watched slot ends the wait at once, with that slot.
TEST_P(SlotWaitWakes, OnAFrameInAWatchedSlotOnly) {
    const SlotCase& k = GetParam();
    start(k.watched, 5000);
    ASSERT_TRUE(board.send(make_frame(k.other_type)));
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_rb_size(&h.rb[k.other_slot]) > 0; }));
    EXPECT_FALSE(finished);
    ASSERT_TRUE(board.send(make_frame(k.type)));
    finish();
    EXPECT_EQ(result, static_cast<std::int64_t>(k.woken_by));
    EXPECT_LT(took, 2.0);
    // The wait took nothing; with the frame queued, the next returns at once.
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, k.watched, 0), static_cast<std::int64_t>(k.woken_by));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SlotWaitWakes,
    testing::Values(SlotCase{"RawCanAndJ1939", kRaw | kJ1939, 0x89, rb_idx_j1939_data_can2, 0x83, kJ1939},
                    SlotCase{"BothJ1939Ports", kJ1939 | kJ1939Can2, 0x81, rb_idx_raw_can_data, 0x89, kJ1939Can2},
                    SlotCase{"OneSlot", kJ1939Can2, 0x82, rb_idx_obd2_data, 0x89, kJ1939Can2},
                    SlotCase{"AllButObd", kAllButObd, 0x82, rb_idx_obd2_data, 0x81, kRaw}),
    [](const testing::TestParamInfo<SlotCase>& p) { return std::string(p.param.name); });

// A wait on several slots that follows another thread's lead is woken by
// the leader's store into one of them, not by the leader giving the device
// back: a raw CAN wait leads for 3 s meanwhile.
TEST_F(SlotWait, AFollowerIsWokenByTheLeadersStore) {
    std::thread leader = raw_can_wait(3000, 0);
    start(kJ1939 | kJ1939Can2, 5000);
    const auto sent = Clock::now();
    ASSERT_TRUE(board.send(make_frame(0x83)));
    finish();
    EXPECT_EQ(result, static_cast<std::int64_t>(kJ1939));
    EXPECT_LT(vexa::test::seconds_since(sent), 1.5);
    ASSERT_TRUE(board.send(make_frame(0x81)));
    leader.join();
}

// While a wait on several slots runs, it reads the device itself: frames
// that come meanwhile reach it without waking the workers.
TEST_F(SlotWait, ReadsTheFramesItself) {
    constexpr int kFrames = 200;
    const long wake_ups0 = workers_wake_ups();
    std::atomic<int> got{0};
    std::thread feeder = feed_while_waiting(vexa::test::thread_id(), kFrames, got);
    int misses = 0;
    std::vector<vexa_can_sdk_can_msg> many(64);
    while (got < kFrames && misses < 3) {
        const std::int64_t held = vexa_can_sdk_wait_slots(&h, kRaw | kJ1939, 1000);
        if (held <= 0) {
            ++misses;
            continue;
        }
        EXPECT_EQ(held, static_cast<std::int64_t>(kRaw));
        got += std::max(0, vexa_can_sdk_read_raw_data_array(&h, many.data(), 64));
    }
    feeder.join();
    EXPECT_EQ(got, kFrames);
    EXPECT_LT(workers_wake_ups() - wake_ups0, 20) << "of " << kFrames << " frames";
}

// 0 looks once; a timeout ends the wait after about its length; queued
// frames end it at once; no limit lasts until a frame.
TEST_F(SlotWait, TimeoutsAndFramesAlreadyQueued) {
    auto t0 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | kJ1939, 0), 0);
    EXPECT_LT(vexa::test::seconds_since(t0), 0.1);
    t0 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | kJ1939, 100), 0);
    EXPECT_GE(vexa::test::seconds_since(t0), 0.09);
    EXPECT_LT(vexa::test::seconds_since(t0), 1.0);

    start(kRaw | kJ1939, -1);
    ASSERT_TRUE(board.send(make_frame(0x81)));
    ASSERT_TRUE(board.send(make_frame(0x83)));
    finish();
    EXPECT_NE(result & static_cast<std::int64_t>(kRaw | kJ1939), 0);
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_j1939_read_amount(&h) == 1; }));
    t0 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | kJ1939 | kObd, 5000), static_cast<std::int64_t>(kRaw | kJ1939));
    EXPECT_LT(vexa::test::seconds_since(t0), 0.5);
}

TEST_F(SlotWait, Refusals) {
    vexa_can_sdk_handle closed{};
    EXPECT_EQ(vexa_can_sdk_wait_slots(nullptr, kRaw, 0), -1);
    EXPECT_EQ(vexa_can_sdk_wait_slots(&closed, kRaw, 0), -1);  // never opened
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, 0, 0), -1);
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, std::uint64_t{1} << 40, 0), -1);  // no such slot
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | std::uint64_t{1} << 40, 0), 0);
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw, 0), -1);
}

// A deinit ends a wait without a limit at once, whether it leads or follows
// (a raw CAN wait leads meanwhile in the second case).
TEST_F(SlotWait, DeinitEndsTheWait) {
    for (const bool follows : {false, true}) {
        SCOPED_TRACE(follows ? "following" : "leading");
        if (follows) {
            ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0);
        }
        std::thread leader;
        if (follows) leader = raw_can_wait(5000, -1);
        start(kJ1939 | kJ1939Can2, -1);
        const auto t0 = Clock::now();
        ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
        finish();
        if (leader.joinable()) leader.join();
        EXPECT_EQ(result, -1);
        EXPECT_LT(vexa::test::seconds_since(t0), 1.0);
    }
}

// A board that goes away ends a wait in progress at once, whether it leads
// or follows (a raw CAN wait leads meanwhile, and runs to its deadline), and
// later waits too: with the slots that still hold what came before, then
// with -1, which the reader state tells from a closed record.
class SlotWaitGone : public SlotWait, public testing::WithParamInterface<bool> {};

TEST_P(SlotWaitGone, ABoardThatWentAwayEndsTheWaitAtOnce) {
    const bool follows = GetParam();
    vexa::test::set_quiet(1);  // "calling read fail"
    ASSERT_TRUE(board.send(make_frame(0x83)));
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_j1939_read_amount(&h) == 1; }));
    std::thread leader;
    if (follows) leader = raw_can_wait(1500, -1);
    start(kRaw | kJ1939Can2, 10000);
    const auto t0 = Clock::now();
    board.hang_up();
    finish();
    EXPECT_EQ(result, -1);
    EXPECT_LT(vexa::test::seconds_since(t0), 1.0);
    EXPECT_GT(vexa_can_sdk_reader_state(&h, nullptr), 0);
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | kJ1939, 10000), static_cast<std::int64_t>(kJ1939));
    vexa_can_sdk_j1939_msg m{};
    int len = 0;
    ASSERT_EQ(vexa_can_sdk_j1939_read(&h, &m, &len), 0);
    const auto t1 = Clock::now();
    EXPECT_EQ(vexa_can_sdk_wait_slots(&h, kRaw | kJ1939, 10000), -1);
    EXPECT_LT(vexa::test::seconds_since(t1), 0.5);
    if (leader.joinable()) leader.join();
}

INSTANTIATE_TEST_SUITE_P(Waits, SlotWaitGone, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Following" : "Leading"; });

}  // namespace
