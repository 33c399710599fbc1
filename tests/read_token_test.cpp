// Who reads the device: an application thread that waits for frames reads
// them itself, the reader thread reads while nobody waits, and whoever
// reads hands over cleanly when it stops or when the device goes away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    std::size_t workers_running() const {
        const std::set<long> now = tasks();
        std::size_t n = 0;
        for (long t : workers) n += now.count(t);
        return n;
    }
    std::vector<long> workers;
};

// Frames streamed while the application waits in a loop reach it all, in
// order, and the workers sleep meanwhile: nothing is handed from the
// reader thread to the application.
TEST_F(ReadToken, AWaitingApplicationReadsTheFramesItself) {
    constexpr std::uint64_t kFrames = 400;
    const long wake_ups0 = workers_wake_ups();
    std::thread feeder([&] { board.stream(0x81, kFrames, 2000); });
    std::uint64_t next = 0;
    int misses = 0;
    while (next < kFrames && misses < 3) {
        vexa_can_sdk_can_msg m{};
        int len = 0;
        if (vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 1000) != 0) {
            ++misses;
            continue;
        }
        // The sequence number: payload bytes 0..3, frame bytes 3..6.
        EXPECT_EQ((std::uint64_t{m.prefix} << 24) | (m.id >> 8), next);
        ++next;
    }
    feeder.join();
    EXPECT_EQ(next, kFrames) << board.traffic_dropped() << " dropped";
    EXPECT_LT(workers_wake_ups() - wake_ups0, 40) << "of " << kFrames << " frames";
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
// time limit, for a longer search.)
TEST_F(ReadToken, AWaitTakesTheFrameSortedWhileItLooked) {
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
        vexa_can_sdk_can_msg m{};
        int len = 0;
        const int r = vexa_can_sdk_read_raw_data_wait(&h, &m, &len, 200);
        const double took = vexa::test::seconds_since(start);
        worst = std::max(worst, took);
        if (r != 0) ++lost;
        else if (took > 0.15) ++late;  // it read on until its deadline
    }
    EXPECT_EQ(lost, 0) << "of " << done << " runs";
    EXPECT_EQ(late, 0) << "of " << done << " runs; slowest " << worst << " s";
}

}  // namespace
