// Idle cost of one open connection: the process CPU time spent while the
// connection is open and the board sends nothing.
//
//   idle_bench [--seconds N]     (default 10)
//
// The board simulator runs in a child process, so the figure is the cost of
// the library's four workers (plus this program's sleeping main thread).
#include <termios.h>

#include <cstdio>
#include <ctime>

#include "bench_support.hpp"
#include "vexa_can_sdk.h"

using namespace vexa::bench;

int main(int argc, char** argv) {
    const long seconds = option(argc, argv, "--seconds", 10);
    const double goal_ms = 20.0 * static_cast<double>(seconds) / 10.0;

    SimChild sim;
    g_isReady = 1;

    vexa_can_sdk_handle h{};
    const double init_cpu0 = cpu_seconds();
    if (vexa_can_sdk_init(&h, sim.path().c_str(), B115200, 1) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
        return 1;
    }
    const double init_cpu = cpu_seconds() - init_cpu0;

    // Let the workers reach their waits before the window opens.
    timespec settle{0, 100 * 1000 * 1000};
    nanosleep(&settle, nullptr);

    const long switches0 = context_switches();
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    timespec window{seconds, 0};
    while (nanosleep(&window, &window) != 0) {
    }
    const double cpu = cpu_seconds() - cpu0;
    const double wall = wall_seconds() - wall0;
    const long switches = context_switches() - switches0;

    const double deinit_cpu0 = cpu_seconds();
    const int deinit_result = vexa_can_sdk_deinit(&h);
    const double deinit_cpu = cpu_seconds() - deinit_cpu0;
    sim.finish();

    std::printf("idle connection, no traffic, %.2f s window (simulator in a child process)\n", wall);
    std::printf("  process CPU while idle : %.3f ms   (goal: at most %.0f ms per %ld s)\n", cpu * 1e3,
                goal_ms, seconds);
    std::printf("  CPU per second idle    : %.1f us/s\n", cpu * 1e6 / wall);
    std::printf("  context switches       : %ld (%.1f per second; the main thread's sleep included)\n",
                switches, static_cast<double>(switches) / wall);
    std::printf("  init CPU / deinit CPU  : %.3f ms / %.3f ms (outside the window)\n", init_cpu * 1e3,
                deinit_cpu * 1e3);
    std::printf("  deinit result          : %d\n", deinit_result);
    std::printf("  goal %s\n", cpu * 1e3 <= goal_ms ? "met" : "MISSED");
    return 0;
}
