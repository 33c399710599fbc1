// Raw CAN throughput through the public calls.
//
//   raw_can_bench [--frames N] [--rounds R] [--multiplier M] [--send-frames S]
//
// receive  the board (a simulator in a child process) streams N short frames
//          of type 0x81 as fast as the pseudo-terminal takes them; the
//          application takes them with vexa_can_sdk_read_raw_data_array
//          (up to 10000 per call), and again with KQ_VC_CAN_Read_Array on
//          the convenience family's connection, and checks the sequence number that the
//          simulator puts in payload bytes 0..3 (prefix and the upper three
//          bytes of id) for loss and reordering.  When the queue is empty it
//          blocks in the family's waiting read for the next frame.
// send     the application writes S frames with vexa_can_sdk_write_raw_data;
//          a firmware-version query after the last one marks the moment the
//          board has read them all (it answers host frames in order).
//
// CPU is this process's CPU time (all threads: the library's workers and
// the application thread); the simulator's CPU is not in it.
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "vexa_can_sdk.h"

using namespace vexa::bench;

namespace {

constexpr std::uint8_t kType = 0x81;
constexpr std::uint16_t kArray = 10000;

struct Receive {
    std::uint64_t frames = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t calls = 0;  // many-frames reads that returned frames
    std::uint64_t waits = 0;  // blocking single-frame waits on an empty queue
    std::uint64_t sent = 0;
    double wall = 0;
    double cpu = 0;
    double fps() const { return wall > 0 ? static_cast<double>(frames) / wall : 0; }
    double cpu_us() const { return frames ? cpu * 1e6 / static_cast<double>(frames) : 0; }
};

std::uint32_t seq_of(const vexa_can_sdk_can_msg& m) { return std::uint32_t{m.prefix} << 24 | m.id >> 8; }

// The receive calls of one export family.
struct Family {
    const char* name;
    bool (*open)(const char* path, int multiplier);
    int (*read_array)(vexa_can_sdk_can_msg* msgs, std::uint16_t count);
    int (*read_wait)(vexa_can_sdk_can_msg* msg, int* len, std::uint16_t wait_ms);
    void (*close)();
};

vexa_can_sdk_handle g_board{};

const Family kDirect = {
    "vexa_can_sdk_read_raw_data_array",
    [](const char* path, int multiplier) { return vexa_can_sdk_init(&g_board, path, B921600, multiplier) == 0; },
    [](vexa_can_sdk_can_msg* m, std::uint16_t n) { return vexa_can_sdk_read_raw_data_array(&g_board, m, n); },
    [](vexa_can_sdk_can_msg* m, int* len, std::uint16_t w) { return vexa_can_sdk_read_raw_data_wait(&g_board, m, len, w); },
    [] { vexa_can_sdk_deinit(&g_board); },
};

// Speed index 4 (921600); the convenience open also configures both CAN
// ports and probes the board, which the simulator answers.
const Family kConvenience = {
    "KQ_VC_CAN_Read_Array",
    [](const char* path, int multiplier) {
        KQ_VC_Init_PB(path, 4, multiplier);
        std::uint8_t version[5];
        return KQ_VC_GetFWVer(version) == 0;
    },
    KQ_VC_CAN_Read_Array,
    KQ_VC_CAN_Read_wait,
    [] { KQ_VC_DeInit(); },
};

Receive run_receive(SimChild& sim, const Family& api, std::uint64_t frames, int multiplier,
                    std::vector<vexa_can_sdk_can_msg>& buf) {
    Receive r;
    if (!api.open(sim.path().c_str(), multiplier)) {
        std::fprintf(stderr, "opening %s failed\n", sim.path().c_str());
        return r;
    }
    const std::uint32_t last = static_cast<std::uint32_t>(frames - 1);
    std::uint64_t expected = 0;
    bool seen_last = false;
    bool stream_ended = false;
    auto take = [&](const vexa_can_sdk_can_msg& m) {
        ++r.frames;
        const std::uint32_t seq = seq_of(m);
        if (seq < expected) {
            ++r.reordered;
        } else {
            r.lost += seq - expected;
            expected = static_cast<std::uint64_t>(seq) + 1;
        }
        if (seq == last) seen_last = true;
    };

    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    double wall_end = wall0;
    double quiet_since = 0;
    sim.start_stream(kType, frames);
    while (!seen_last) {
        const int n = api.read_array(buf.data(), kArray);
        if (n > 0) {
            ++r.calls;
            for (int i = 0; i < n; ++i) take(buf[static_cast<std::size_t>(i)]);
            wall_end = wall_seconds();
            continue;
        }
        // Empty: block until the next frame, or notice that the stream ended
        // with its last frames lost.
        if (!stream_ended && sim.stream_done(&r.sent)) {
            stream_ended = true;
            quiet_since = wall_seconds();
        }
        if (stream_ended && wall_seconds() - quiet_since > 1.0) break;
        vexa_can_sdk_can_msg m;
        int len = 0;
        ++r.waits;
        if (api.read_wait(&m, &len, 100) == 0) {
            take(m);
            wall_end = wall_seconds();
            if (stream_ended) quiet_since = wall_end;
        }
    }
    r.cpu = cpu_seconds() - cpu0;
    r.wall = wall_end - wall0;
    if (expected < frames) r.lost += frames - expected;
    if (!stream_ended) r.sent = sim.wait_stream();
    api.close();
    return r;
}

struct Send {
    std::uint64_t frames = 0;
    double wall = 0;
    double cpu = 0;
    bool confirmed = false;
    double fps() const { return wall > 0 ? static_cast<double>(frames) / wall : 0; }
    double cpu_us() const { return frames ? cpu * 1e6 / static_cast<double>(frames) : 0; }
};

Send run_send(SimChild& sim, std::uint64_t frames) {
    Send s;
    vexa_can_sdk_handle h{};
    if (vexa_can_sdk_init(&h, sim.path().c_str(), B921600, 1) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
        return s;
    }
    vexa_can_sdk_can_msg msg{0x00, 0x18FEF100, {8, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::uint8_t reserved = 0;
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    for (std::uint64_t i = 0; i < frames; ++i) {
        msg.data[0] = static_cast<std::uint8_t>(i);
        if (vexa_can_sdk_write_raw_data(&h, msg, &reserved) != 0) break;
        ++s.frames;
    }
    std::uint8_t version[5];
    s.confirmed = vexa_can_sdk_get_fw_ver(&h, 0, version) == 0;
    s.wall = wall_seconds() - wall0;
    s.cpu = cpu_seconds() - cpu0;
    vexa_can_sdk_deinit(&h);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const auto frames = static_cast<std::uint64_t>(option(argc, argv, "--frames", 1000000));
    const long rounds = option(argc, argv, "--rounds", 3);
    const int multiplier = static_cast<int>(option(argc, argv, "--multiplier", 20));
    const auto send_frames = static_cast<std::uint64_t>(option(argc, argv, "--send-frames", 200000));

    SimChild sim;
    g_isReady = 1;
    g_quiet_print_flag = 1;  // an empty many-frames read says "read error"
    std::vector<vexa_can_sdk_can_msg> buf(kArray);

    std::vector<double> rx_fps, rx_cpu;
    std::uint64_t lost = 0, reordered = 0;
    for (const Family* api : {&kDirect, &kConvenience}) {
        std::printf("receive with %s: %llu frames of type 0x81 per round, %ld rounds, multiplier %d "
                    "(rb_idx_raw_can_data holds %d frames)\n",
                    api->name, static_cast<unsigned long long>(frames), rounds, multiplier, multiplier * 5400);
        std::printf("round  frames/s   CPU/frame   CPU total   wall     lost reord  reads  waits\n");
        for (long i = 1; i <= rounds; ++i) {
            Receive r = run_receive(sim, *api, frames, multiplier, buf);
            std::printf("%5ld %9.0f  %8.3f us  %8.1f ms  %5.2f s  %5llu %5llu %6llu %6llu\n", i, r.fps(),
                        r.cpu_us(), r.cpu * 1e3, r.wall, static_cast<unsigned long long>(r.lost),
                        static_cast<unsigned long long>(r.reordered), static_cast<unsigned long long>(r.calls),
                        static_cast<unsigned long long>(r.waits));
            if (r.sent != frames)
                std::printf("      (the simulator wrote %llu frames)\n", static_cast<unsigned long long>(r.sent));
            lost += r.lost;
            reordered += r.reordered;
            rx_fps.push_back(r.fps());
            rx_cpu.push_back(r.cpu_us());
        }
        std::printf("\n");
    }

    std::printf("send: %llu frames with vexa_can_sdk_write_raw_data per round\n",
                static_cast<unsigned long long>(send_frames));
    std::printf("round  frames/s   CPU/frame   wall     board has all\n");
    std::vector<double> tx_fps, tx_cpu;
    bool all_confirmed = true;
    for (long i = 1; i <= rounds; ++i) {
        Send s = run_send(sim, send_frames);
        std::printf("%5ld %9.0f  %8.3f us  %5.2f s  %s\n", i, s.fps(), s.cpu_us(), s.wall,
                    s.confirmed && s.frames == send_frames ? "yes" : "NO");
        all_confirmed = all_confirmed && s.confirmed && s.frames == send_frames;
        tx_fps.push_back(s.fps());
        tx_cpu.push_back(s.cpu_us());
    }
    const double child_cpu = sim.finish();

    const double fps = median(rx_fps);
    std::printf("\nmedians over %ld rounds of both families\n", rounds);
    std::printf("  receive frames/s     : %.0f   (goal: at least 300000)\n", fps);
    std::printf("  receive CPU per frame: %.3f us\n", median(rx_cpu));
    std::printf("  frames lost          : %llu, reordered %llu   (goal: 0)\n", static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(reordered));
    std::printf("  send frames/s        : %.0f, CPU per frame %.3f us\n", median(tx_fps), median(tx_cpu));
    std::printf("  simulator CPU (child): %.2f s over all rounds, not counted above\n", child_cpu);
    const bool met = lost == 0 && reordered == 0 && fps >= 300000 && all_confirmed;
    std::printf("  goals %s\n", met ? "met" : "MISSED");
    return 0;
}
