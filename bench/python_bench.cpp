// The Python package at real line rates, against plain Python readers
// measured in the same run.
//
//   python_bench [--seconds S] [--reps R] [--slice-ms L] [--saturation N]
//                [--points MASK] [--python PATH] [--vehicle-seconds V] [--threads]
//                [--no-saturation] [--no-vehicle]
//
// Each reader is a Python process of its own (bench/python_readers.py) on a
// pseudo-terminal of its own, fed by a simulator of its own (in a child
// process), all alive for the whole run; they take turns in slices of L ms
// (default 1000), so that all of them see the same load of a shared
// machine, and a repetition sums S seconds of slices (default 5) per
// reader.  The feed is the one of line_rate_bench: short frames of type 0x81
// in 62-byte USB packets (at least one write per 1 ms), at 549 frames/s
// (115200 baud) and 14,286 frames/s (3 Mbaud).
//
// Readers, each making every frame a can.Message:
//   Python floor    a plain loop: os.read() of the pseudo-terminal, frames
//                   found by their delimiters
//   VexaBus.recv    the vexa interface's bus, recv() in a loop (all its
//                   channels, the default: it waits in the library's wait
//                   on several queues)
//   recv, raw CAN only  the same with channels="can" (it waits in the
//                   library's raw CAN wait)
//   can.Notifier    the same bus under a can.Notifier (no event loop)
//   Notifier+asyncio the same on an asyncio loop (the bus's fileno())
//   python-can serial  python-can's `serial` interface, fed the same number
//                   of frames per second in its own 19-byte format
//   serial+asyncio  that bus under a can.Notifier on an asyncio loop: the
//                   measure for Notifier+asyncio, since python-can's
//                   Notifier makes one pass of the loop per message on
//                   every bus
// CPU is the reader process's time on a CPU (all its threads, from
// /proc/PID/task/*/schedstat), from the slice's first due write to 100 ms
// after its last one; the simulators' CPU is not in it.
//
// Then, at saturation: the simulator writes N frames (default 1000000) as
// fast as the line takes them; the floor and VexaBus.recv take them until
// they have N or 1 s passes without one: messages per second delivered,
// and how many were lost.
//
// Last, vexa_can.vehicle: J1939 parameter records decoded per second by a
// pure-Python decoder of the same table, by vehicle.decode per record and
// by vehicle.decode_batch (V seconds each, default 1, per repetition).
//
// --points (bit 0: 549 frames/s, bit 1: 14,286) picks the line rates;
// --python the interpreter (default /usr/bin/python3, which has python-can);
// --threads adds every reader thread's switches and CPU time per frame.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"

using namespace vexa::bench;

namespace {

constexpr std::size_t kShort = 21;
constexpr std::uint8_t kType = 0x81;
constexpr std::int64_t kMs = 1000000;

struct Point {
    const char* name;
    long baud;
};
const Point kPoints[] = {{"115200 baud", 115200}, {"3 Mbaud", 3000000}};

enum Reader { kFloor, kRecv, kRecvCan, kNotifier, kAsyncio, kSerial, kAsyncioSerial, kReaders };
const char* const kReaderNames[kReaders] = {"Python floor",     "VexaBus.recv",      "recv, raw CAN only",
                                            "can.Notifier",     "Notifier+asyncio",  "python-can serial",
                                            "serial+asyncio"};
const char* const kReaderArgs[kReaders] = {"floor",   "recv",   "recv-can",      "notifier",
                                           "asyncio", "serial", "asyncio-serial"};

struct Options {
    long seconds;
    long reps;
    long slice_ms;
    long saturation;
    long points;
    long vehicle_seconds;
    bool threads;
    std::string python;
    std::string script;
};

double process_cpu(pid_t pid) {
    double sum = 0;
    for (const ThreadFigures& t : thread_figures(pid)) sum += t.cpu_seconds;
    return sum;
}

// A reader process: its pid and the read end of its standard output.
struct Proc {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Proc start(const Options& o, const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<std::string> all = {o.python, o.script};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::perror(argv[0]);
        std::_Exit(127);
    }
    ::close(pipefd[1]);
    return {pid, ::fdopen(pipefd[0], "r")};
}

// The next line the process printed ("" at its end).
std::string line_of(Proc& p) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, p.out) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void await_ready(Proc& p, const char* name) {
    if (line_of(p) != "ready") {
        std::fprintf(stderr, "the %s reader did not come up\n", name);
        std::exit(1);
    }
    sleep_until_ns(monotonic_ns() + 300 * kMs);
}

int finish(Proc& p, bool kill) {
    if (kill) ::kill(p.pid, SIGTERM);
    int status = 0;
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::fclose(p.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_point(std::vector<std::unique_ptr<SimChild>>& sims, const std::vector<Proc>& procs, const Point& pt,
               const Options& o, std::vector<Goal>& goals) {
    Feed probe;
    probe.line_bytes_per_second = static_cast<std::uint32_t>(pt.baud / 10);
    const double fps = static_cast<double>(probe.line_bytes_per_second) / kShort;
    const long slices = std::max(1L, o.seconds * 1000 / o.slice_ms);
    std::printf("== %.0f frames/s (%s): per repetition %ld slices of %ld ms for each reader, taking turns\n", fps,
                pt.name, slices, o.slice_ms);
    std::printf("rep  reader              CPU %%   CPU us/frame  to the floor\n");
    std::vector<double> cpu[kReaders], ratio[kReaders], to_recv[kReaders], to_serial, asyncio_to_serial;
    for (long rep = 1; rep <= o.reps; ++rep) {
        double used[kReaders] = {}, wall[kReaders] = {};
        std::uint64_t frames[kReaders] = {};
        std::vector<ThreadFigures> threads[kReaders];
        for (long s = 0; s < slices; ++s) {
            for (int i = 0; i < kReaders; ++i) {
                const int r = static_cast<int>((i + s) % kReaders);
                Feed feed = probe;
                feed.frames = static_cast<std::uint64_t>(o.slice_ms) * feed.line_bytes_per_second / kShort / 1000;
                if (r == kSerial || r == kAsyncioSerial) {
                    // The same frames per second in python-can's format.
                    feed.python_can_serial = true;
                    feed.line_bytes_per_second = static_cast<std::uint32_t>(
                        static_cast<double>(probe.line_bytes_per_second) * static_cast<double>(feed_frame_bytes(feed)) /
                        kShort);
                }
                feed.start_ns = monotonic_ns() + 50 * kMs;
                SimChild& sim = *sims[static_cast<std::size_t>(r)];
                sim.start_feed(feed);
                sleep_until_ns(feed.start_ns);
                const pid_t pid = procs[static_cast<std::size_t>(r)].pid;
                const double cpu0 = process_cpu(pid);
                const std::vector<ThreadFigures> threads0 = thread_figures(pid);
                sim.wait_stream();
                const std::int64_t fed = monotonic_ns();
                sleep_until_ns(fed + 100 * kMs);
                used[r] += process_cpu(pid) - cpu0;
                add_threads(threads[r], thread_delta(threads0, thread_figures(pid)));
                wall[r] += static_cast<double>(fed - feed.start_ns) * 1e-9;
                frames[r] += sim.report().frames;
            }
        }
        for (int r = 0; r < kReaders; ++r) {
            cpu[r].push_back(used[r] / wall[r] * 100);
            ratio[r].push_back(used[r] / used[kFloor]);
            to_recv[r].push_back(used[r] / used[kRecv]);
            std::printf("%3ld  %-18s %6.3f  %12.2f  %8.2f\n", rep, kReaderNames[r], cpu[r].back(),
                        used[r] * 1e6 / static_cast<double>(std::max<std::uint64_t>(frames[r], 1)), ratio[r].back());
            if (o.threads) print_threads(threads[r], static_cast<double>(std::max<std::uint64_t>(frames[r], 1)), "frame",
                              {"python", "reader", "check_received_pkt", "consume_pkt", "send_msgq", "python 2"});
        }
        to_serial.push_back(used[kRecv] / used[kSerial]);
        asyncio_to_serial.push_back(used[kAsyncio] / used[kAsyncioSerial]);
        std::fflush(stdout);
    }
    std::printf("\nmin / median / max over %ld repetitions\nreader              CPU %% of a core            to the "
                "floor                to VexaBus.recv\n",
                o.reps);
    for (int r = 0; r < kReaders; ++r)
        print_spread_row(kReaderNames[r], 18, {{cpu[r], "%7.3f"}, {ratio[r], "%5.2f"}, {to_recv[r], "%5.2f"}});
    std::printf("\n");
    const std::string at = " at " + std::to_string(static_cast<long>(fps + 0.5)) + " frames/s";
    if (pt.baud == 3000000) {
        goals.push_back({"CPU, VexaBus.recv / Python floor" + at, spread(ratio[kRecv]), 1.3});
        goals.push_back({"CPU, recv raw CAN only / Python floor" + at, spread(ratio[kRecvCan]), 1.3});
    }
    goals.push_back({"CPU, VexaBus.recv / python-can serial" + at, spread(to_serial), 1.0});
    goals.push_back({"CPU, can.Notifier / VexaBus.recv" + at, spread(to_recv[kNotifier]), 1.1});
    goals.push_back({"CPU, Notifier+asyncio / VexaBus.recv" + at, spread(to_recv[kAsyncio]), 1.1});
    goals.push_back({"CPU, Notifier+asyncio / the same on python-can serial" + at, spread(asyncio_to_serial), 1.0});
}

// Saturation: messages per second that a reader delivers while the line
// runs flat out, and whether it lost any.
void run_saturation(SimChild& sim, const Options& o, std::vector<Goal>& goals, bool& recv_lossless) {
    const auto n = static_cast<std::uint64_t>(o.saturation);
    std::printf("== saturation: %llu frames as fast as the line takes them\n", static_cast<unsigned long long>(n));
    std::printf("rep  reader              status  messages/s   messages     lost  reordered\n");
    std::vector<double> rate[2];
    for (long rep = 1; rep <= o.reps; ++rep) {
        for (Reader r : {kFloor, kRecv}) {
            Proc p = start(o, {kReaderArgs[r], sim.path(), std::to_string(n)});
            await_ready(p, kReaderNames[r]);
            sim.start_stream(kType, n);
            std::istringstream result(line_of(p));
            unsigned long long got = 0, lost = 0, reordered = 0;
            double seconds = 0;
            result >> got >> lost >> reordered >> seconds;
            const int code = finish(p, false);
            sim.wait_stream();
            const double per_second = seconds > 0 ? static_cast<double>(got) / seconds : 0;
            rate[r == kRecv].push_back(per_second);
            std::printf("%3ld  %-18s %6d  %10.0f  %9llu  %7llu  %llu\n", rep, kReaderNames[r], code, per_second, got,
                        lost, reordered);
            if (r == kRecv) recv_lossless = recv_lossless && code == 0 && lost == 0 && reordered == 0 && got == n;
            std::fflush(stdout);
        }
    }
    std::printf("min / median / max messages/s: floor ");
    print_spread(spread(rate[0]), "%.0f");
    std::printf(", VexaBus.recv ");
    print_spread(spread(rate[1]), "%.0f");
    std::printf("\n\n");
    goals.push_back({"saturation, VexaBus.recv messages/s", spread(rate[1]), 300000, true});
}

void run_vehicle(const Options& o, std::vector<Goal>& goals) {
    std::printf("== vexa_can.vehicle: J1939 parameter records decoded per second, %ld s each\n", o.vehicle_seconds);
    std::printf("rep   pure Python  vehicle.decode  decode_batch\n");
    std::vector<double> pure, single, batch, ratio, single_ratio;
    for (long rep = 1; rep <= o.reps; ++rep) {
        Proc p = start(o, {"vehicle", std::to_string(o.vehicle_seconds)});
        std::istringstream result(line_of(p));
        std::string tag;
        double a = 0, b = 0, c = 0;
        result >> tag >> a >> b >> c;
        if (finish(p, false) != 0 || tag != "vehicle") {
            std::fprintf(stderr, "the vehicle reader failed\n");
            std::exit(1);
        }
        pure.push_back(a);
        single.push_back(b);
        batch.push_back(c);
        ratio.push_back(a > 0 ? c / a : 0);
        single_ratio.push_back(a > 0 ? b / a : 0);
        std::printf("%3ld  %12.0f  %14.0f  %12.0f\n", rep, a, b, c);
        std::fflush(stdout);
    }
    std::printf("min / median / max: to pure Python, decode ");
    print_spread(spread(single_ratio), "%.2f");
    std::printf(", decode_batch ");
    print_spread(spread(ratio), "%.2f");
    std::printf("\n\n");
    goals.push_back({"vehicle.decode_batch records/s / pure Python", spread(ratio), 2.0, true});
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.seconds = option(argc, argv, "--seconds", 5);
    o.reps = option(argc, argv, "--reps", 3);
    o.slice_ms = option(argc, argv, "--slice-ms", 1000);
    o.saturation = option(argc, argv, "--saturation", 1000000);
    o.points = option(argc, argv, "--points", 3);
    o.vehicle_seconds = option(argc, argv, "--vehicle-seconds", 1);
    o.threads = flag(argc, argv, "--threads");
    o.python = "/usr/bin/python3";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--python") == 0) o.python = argv[i + 1];
#ifdef VEXA_PYTHON_READERS
    o.script = VEXA_PYTHON_READERS;
#endif
#ifdef VEXA_CAN_SDK_LIBRARY_PATH
    ::setenv("VEXA_CAN_SDK_LIBRARY", VEXA_CAN_SDK_LIBRARY_PATH, 0);
    ::setenv("VEXA_VEHICLE_LIBRARY", VEXA_VEHICLE_LIBRARY_PATH, 0);
#endif
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 0);
    if (o.script.empty() || ::access(o.python.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: no Python (--python PATH) or no readers script\n", argv[0]);
        return 2;
    }

    // Every simulator before any reader, so that no reader holds the pipes
    // of a simulator made after it; they end in the reverse order.
    std::vector<std::unique_ptr<SimChild>> sims;
    for (int r = 0; r < kReaders; ++r) sims.push_back(std::make_unique<SimChild>());
    auto saturation_sim = std::make_unique<SimChild>();
    std::vector<Proc> procs;
    for (int r = 0; r < kReaders; ++r)
        procs.push_back(start(o, {kReaderArgs[r], sims[static_cast<std::size_t>(r)]->path()}));
    for (int r = 0; r < kReaders; ++r) await_ready(procs[static_cast<std::size_t>(r)], kReaderNames[r]);

    std::printf("Python readers against a plain Python loop: short frames of type 0x81 in 62-byte packets, %ld s per "
                "reader and repetition, %ld repetitions; %s\n\n",
                o.seconds, o.reps, o.python.c_str());
    std::vector<Goal> goals;
    for (std::size_t i = 0; i < std::size(kPoints); ++i)
        if (o.points & (1L << i)) run_point(sims, procs, kPoints[i], o, goals);
    for (Proc& p : procs) finish(p, true);
    bool recv_lossless = true;
    if (!flag(argc, argv, "--no-saturation")) run_saturation(*saturation_sim, o, goals, recv_lossless);
    if (!flag(argc, argv, "--no-vehicle")) run_vehicle(o, goals);
    saturation_sim.reset();
    while (!sims.empty()) sims.pop_back();

    print_goals(goals);
    if (!flag(argc, argv, "--no-saturation"))
        std::printf("  (saturation: VexaBus.recv %s)\n",
                    recv_lossless ? "lost nothing" : "lost frames in the library's queue, which the line outran");
    return 0;
}
