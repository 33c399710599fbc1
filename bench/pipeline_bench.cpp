// Receive pipeline throughput: short frames of type 0x81 streamed by the
// board as fast as the pseudo-terminal takes them, read by the application
// from rb_idx_raw_can_data one frame per pop.
//
//   pipeline_bench [--frames N] [--rounds R] [--multiplier M] [--sleep-us U]
//
// Each round measures, against the same streamer in a child process:
//   floor    a plain loop that only reads the stream from the pseudo-terminal
//   library  an open connection (g_isReady = 1) and an application thread
//            that pops rb_idx_raw_can_data and checks the big-endian
//            sequence number in payload bytes 0..3 for loss and reordering
// CPU is this process's CPU time (all threads) from the start of the stream
// to the last frame taken; the simulator's own CPU is not in it.
//
// The application thread pops until the slot is empty, then sleeps
// --sleep-us microseconds (nanosleep) before it looks again.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "vexa_can_sdk.h"

using namespace vexa::bench;

namespace {

constexpr std::size_t kShort = 21;
constexpr std::uint8_t kType = 0x81;
constexpr std::size_t kReadBlock = 113400;

struct Figures {
    std::uint64_t frames = 0;  // frames taken
    double wall = 0;
    double cpu = 0;
    long switches = 0;
    double fps() const { return wall > 0 ? static_cast<double>(frames) / wall : 0; }
    double cpu_per_frame_us() const { return frames ? cpu * 1e6 / static_cast<double>(frames) : 0; }
};

struct Checks {
    std::uint64_t lost = 0;       // sequence numbers never seen
    std::uint64_t reordered = 0;  // a number at or below one already seen
    std::uint64_t malformed = 0;  // wrong delimiters or type
    std::uint64_t empty_waits = 0;
    std::size_t peak_backlog = 0;  // frames found queued after a wait
    std::int32_t dropped_bytes = 0;
    std::uint64_t sent = 0;
};

void sleep_us(long us) {
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

Figures run_floor(SimChild& sim, std::uint64_t frames) {
    Figures f;
    int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror("open");
        return f;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIFLUSH);
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);

    const std::uint64_t want = frames * kShort;
    std::uint64_t got = 0;
    const long sw0 = context_switches();
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    sim.start_stream(kType, frames);
    while (got < want) {
        ssize_t n = ::read(fd, block.get(), kReadBlock);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    f.wall = wall_seconds() - wall0;
    f.cpu = cpu_seconds() - cpu0;
    f.switches = context_switches() - sw0;
    f.frames = got / kShort;
    sim.wait_stream();
    ::close(fd);
    return f;
}

std::uint32_t sequence_of(const std::uint8_t* frame) {
    return static_cast<std::uint32_t>(frame[3]) << 24 | static_cast<std::uint32_t>(frame[4]) << 16 |
           static_cast<std::uint32_t>(frame[5]) << 8 | static_cast<std::uint32_t>(frame[6]);
}

Figures run_library(SimChild& sim, std::uint64_t frames, int multiplier, long pause_us, Checks& checks) {
    Figures f;
    vexa_can_sdk_handle h{};
    if (vexa_can_sdk_init(&h, sim.path().c_str(), B921600, multiplier) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
        return f;
    }
    vexa_can_sdk_rb* slot = &h.rb[rb_idx_raw_can_data];
    const std::uint32_t last = static_cast<std::uint32_t>(frames - 1);
    std::uint64_t expected = 0;  // next sequence number in order
    std::uint8_t frame[kShort];
    bool stream_ended = false;
    double quiet_since = 0;

    const long sw0 = context_switches();
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    double wall_end = wall0;
    double cpu_end = cpu0;
    long sw_end = sw0;
    sim.start_stream(kType, frames);
    for (;;) {
        if (vexa_can_sdk_rb_pop(slot, frame, kShort) == kShort) {
            ++f.frames;
            if (frame[0] != 0x10 || frame[1] != 0x02 || frame[2] != kType || frame[19] != 0x10 ||
                frame[20] != 0x03) {
                ++checks.malformed;
                continue;
            }
            const std::uint32_t seq = sequence_of(frame);
            if (seq < expected) {
                ++checks.reordered;
            } else {
                checks.lost += seq - expected;
                expected = static_cast<std::uint64_t>(seq) + 1;
            }
            if (seq == last) {
                wall_end = wall_seconds();
                cpu_end = cpu_seconds();
                sw_end = context_switches();
                break;
            }
            continue;
        }
        // Nothing queued: the stream may be over with its last frame lost.
        if (!stream_ended && sim.stream_done(&checks.sent)) {
            stream_ended = true;
            quiet_since = wall_seconds();
        }
        if (stream_ended && wall_seconds() - quiet_since > 1.0) {
            wall_end = quiet_since;
            cpu_end = cpu_seconds();
            sw_end = context_switches();
            break;
        }
        ++checks.empty_waits;
        sleep_us(pause_us);
        const std::size_t queued = vexa_can_sdk_rb_size(slot) / kShort;
        checks.peak_backlog = std::max(checks.peak_backlog, queued);
        if (stream_ended && queued != 0) quiet_since = wall_seconds();
    }
    f.wall = wall_end - wall0;
    f.cpu = cpu_end - cpu0;
    f.switches = sw_end - sw0;
    if (expected < frames) checks.lost += frames - expected;
    if (!stream_ended) checks.sent = sim.wait_stream();
    checks.dropped_bytes = h.pkt_cnt[cnt_pkt_idx_dropped_bytes];
    vexa_can_sdk_deinit(&h);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const auto frames = static_cast<std::uint64_t>(option(argc, argv, "--frames", 1000000));
    const long rounds = option(argc, argv, "--rounds", 3);
    // 20 x 5400 frames of room in rb_idx_raw_can_data: about a third of a
    // second of the stream, far beyond the gaps between the application's looks.
    const int multiplier = static_cast<int>(option(argc, argv, "--multiplier", 20));
    const long pause_us = option(argc, argv, "--sleep-us", 20);

    SimChild sim;
    g_isReady = 1;

    std::printf("%llu short frames of type 0x81 per round, %ld rounds, multiplier %d "
                "(rb_idx_raw_can_data holds %d frames)\n",
                static_cast<unsigned long long>(frames), rounds, multiplier, multiplier * 5400);
    std::printf("application: one vexa_can_sdk_rb_pop of 21 bytes per frame; "
                "nanosleep(%ld us) when the slot is empty\n\n",
                pause_us);
    std::printf("round  what     frames/s   CPU/frame   CPU total   wall    ctx-sw   lost reord  "
                "malf  waits  peak\n");

    std::vector<double> lib_fps, lib_cpu, floor_fps, floor_cpu, ratio;
    std::uint64_t total_lost = 0, total_reordered = 0, total_malformed = 0;
    std::int64_t total_dropped = 0;
    for (long r = 1; r <= rounds; ++r) {
        Figures fl = run_floor(sim, frames);
        std::printf("%5ld  floor   %9.0f  %8.3f us  %8.1f ms  %5.2f s  %7ld\n", r, fl.fps(),
                    fl.cpu_per_frame_us(), fl.cpu * 1e3, fl.wall, fl.switches);
        Checks c;
        Figures lib = run_library(sim, frames, multiplier, pause_us, c);
        std::printf("%5ld  library %9.0f  %8.3f us  %8.1f ms  %5.2f s  %7ld  %5llu %5llu %5llu %6llu %5zu\n",
                    r, lib.fps(), lib.cpu_per_frame_us(), lib.cpu * 1e3, lib.wall, lib.switches,
                    static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.reordered),
                    static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.empty_waits),
                    c.peak_backlog);
        if (c.sent != frames)
            std::printf("       (the simulator wrote %llu frames)\n", static_cast<unsigned long long>(c.sent));
        if (c.dropped_bytes != 0) std::printf("       (cnt_pkt_idx_dropped_bytes: %d)\n", c.dropped_bytes);
        total_lost += c.lost;
        total_reordered += c.reordered;
        total_malformed += c.malformed;
        total_dropped += c.dropped_bytes;
        lib_fps.push_back(lib.fps());
        lib_cpu.push_back(lib.cpu_per_frame_us());
        floor_fps.push_back(fl.fps());
        floor_cpu.push_back(fl.cpu_per_frame_us());
        ratio.push_back(fl.cpu_per_frame_us() > 0 ? lib.cpu_per_frame_us() / fl.cpu_per_frame_us() : 0);
    }
    const double child_cpu = sim.finish();

    const double fps = median(lib_fps);
    const double cpu_ratio = median(ratio);
    std::printf("\nmedians over %ld rounds\n", rounds);
    std::printf("  library frames/s     : %.0f   (goal: at least 300000; floor %.0f)\n", fps, median(floor_fps));
    std::printf("  frames lost          : %llu, reordered %llu, malformed %llu, dropped bytes %lld   (goal: 0)\n",
                static_cast<unsigned long long>(total_lost), static_cast<unsigned long long>(total_reordered),
                static_cast<unsigned long long>(total_malformed), static_cast<long long>(total_dropped));
    std::printf("  CPU per frame        : %.3f us library, %.3f us floor, ratio %.2f   (goal: at most 3.00)\n",
                median(lib_cpu), median(floor_cpu), cpu_ratio);
    std::printf("  simulator CPU (child): %.2f s over all rounds, not counted above\n", child_cpu);
    const bool met = total_lost == 0 && total_reordered == 0 && total_malformed == 0 && fps >= 300000 &&
                     cpu_ratio <= 3.0;
    std::printf("  goals %s\n", met ? "met" : "MISSED");
    return 0;
}
