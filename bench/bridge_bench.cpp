// The bridges at the 3 Mbaud line rate against `vexa dump -L`, and the
// way of a frame from the board to a socketcand client against the
// library's own reader, measured in the same run.
//
//   bridge_bench [--seconds S] [--reps R] [--slice-ms L] [--latency-frames N]
//                [--tool PATH]
//
// CPU: three tool processes, each on a simulator of its own (child
// processes, alive for the whole run), take turns in slices of L ms
// (default 1000), S seconds of slices (default 5) per process and
// repetition (default 3), at 14,286 frames/s (the feed of cli_bench: short
// frames of type 0x81 in 62-byte packets, payload bytes 0..3 a sequence
// number):
//   vexa dump -L            standard output to /dev/null
//   vexa bridge slcan       a client (a thread of this program) that opens
//                           the channel and reads every line
//   vexa bridge socketcand  a client (a thread) in raw mode on can0
// CPU is the tool process's time on a CPU (all its threads); each bridge is
// compared with dump -L of the same repetition.  The clients check that
// every frame came, once and in order.
//
// Latency: N frames (default 500), one every 5 ms, from an in-process
// simulator through `vexa bridge socketcand` to a client, and as many from
// another simulator to the library read by this program
// (vexa_can_sdk_read_raw_data_wait), alternating; each from the
// simulator's write to its arrival.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

using namespace vexa::bench;

namespace {

constexpr std::size_t kShort = 21;
constexpr std::int64_t kMs = 1000000;

enum Reader { kDumpLog, kSlcan, kSocketcand, kReaders };
const char* const kNames[kReaders] = {"vexa dump -L", "bridge slcan", "bridge socketcand"};

// A tool process; its first line of output (the bridges' pty path or
// address) when `first` is not null.
pid_t start_tool(const std::vector<std::string>& args, std::string* first) {
    int pipe_fds[2] = {-1, -1};
    if (first && ::pipe(pipe_fds) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        const int out = first ? pipe_fds[1] : ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    if (first) {
        ::close(pipe_fds[1]);
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') *first += c;
        ::close(pipe_fds[0]);
        if (first->empty()) {
            std::fprintf(stderr, "%s gave no first line\n", args[1].c_str());
            std::exit(1);
        }
    }
    return pid;
}

void stop_tool(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Frames counted by a client: the sequence number is bits 8..31 of the
// identifier (payload bytes 1..3 of the feed's frames).
struct Count {
    std::atomic<std::uint64_t> frames{0}, lost{0}, out_of_order{0}, expected{0};
    void seen(std::uint32_t id) {
        const std::uint64_t seq = id >> 8;
        if (seq < expected) {
            ++out_of_order;
        } else {
            lost += seq - expected;
            expected = seq + 1;
        }
        ++frames;
    }
};

std::atomic<bool> g_done{false};

// Reads lines ended by `end` from `fd` and hands each to `on`.
template <class OnLine>
void read_lines(int fd, char end, OnLine&& on) {
    std::string pending;
    char buf[1 << 16];
    while (!g_done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t at; (at = pending.find(end, start)) != std::string::npos; start = at + 1) {
            on(std::string_view(pending).substr(start, at - start));
        }
        pending.erase(0, start);
    }
}

void slcan_client(const std::string& pty, Count& count) {
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    if (::write(fd, "O\r", 2) != 2) std::exit(1);
    read_lines(fd, '\r', [&](std::string_view line) {
        if (line.size() > 9 && line[0] == 'T') count.seen(static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(1, 8)).c_str(), nullptr, 16)));
        if (line.size() > 4 && line[0] == 't') count.seen(static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(1, 3)).c_str(), nullptr, 16)));
    });
    ::close(fd);
}

int connect_socketcand(const std::string& listening) {
    const int port = std::atoi(listening.substr(listening.rfind(':') + 1).c_str());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const char hello[] = "< open can0 >< rawmode >";
    if (::write(fd, hello, sizeof hello - 1) != static_cast<ssize_t>(sizeof hello - 1)) std::exit(1);
    return fd;
}

// The identifier of "< frame ID ... >".
bool frame_id(std::string_view m, std::uint32_t& id) {
    const std::size_t at = m.find("< frame ");
    if (at == std::string_view::npos) return false;
    id = static_cast<std::uint32_t>(std::strtoul(std::string(m.substr(at + 8, 8)).c_str(), nullptr, 16));
    return true;
}

void socketcand_client(const std::string& listening, Count& count) {
    const int fd = connect_socketcand(listening);
    read_lines(fd, '>', [&](std::string_view m) {
        std::uint32_t id = 0;
        if (frame_id(m, id)) count.seen(id);
    });
    ::close(fd);
}

struct Options {
    long seconds, reps, slice_ms, latency_frames;
    std::string tool;
};

bool run_cpu(const Options& o) {
    std::vector<std::unique_ptr<SimChild>> sims;
    for (int r = 0; r < kReaders; ++r) sims.push_back(std::make_unique<SimChild>());
    const std::string baud = "3000000";
    std::vector<pid_t> pids;
    std::string pty, listening;
    pids.push_back(start_tool({o.tool, "dump", "-L", "--port", sims[0]->path(), "--baud", baud}, nullptr));
    pids.push_back(start_tool({o.tool, "bridge", "slcan", "--port", sims[1]->path(), "--baud", baud}, &pty));
    pids.push_back(start_tool({o.tool, "bridge", "socketcand", "--port", sims[2]->path(), "--baud", baud,
                               "--listen", "127.0.0.1:0"},
                              &listening));
    Count counts[kReaders];
    std::thread slcan(slcan_client, pty, std::ref(counts[kSlcan]));
    std::thread socketcand(socketcand_client, listening, std::ref(counts[kSocketcand]));
    sleep_until_ns(monotonic_ns() + 500 * kMs);

    Feed probe;
    probe.line_bytes_per_second = 300000;
    const double fps = static_cast<double>(probe.line_bytes_per_second) / kShort;
    const long slices = std::max(1L, o.seconds * 1000 / o.slice_ms);
    std::printf("== CPU at %.0f frames/s (3 Mbaud): per repetition %ld slices of %ld ms for each, taking turns\n",
                fps, slices, o.slice_ms);
    std::printf("rep  reader              CPU %%   CPU us/frame  to dump -L\n");
    std::vector<double> ratio[kReaders], cpu[kReaders];
    std::uint64_t fed[kReaders] = {};
    for (long rep = 1; rep <= o.reps; ++rep) {
        double used[kReaders] = {}, wall[kReaders] = {};
        std::uint64_t frames[kReaders] = {};
        for (long s = 0; s < slices; ++s) {
            for (int i = 0; i < kReaders; ++i) {
                const int r = static_cast<int>((i + s) % kReaders);
                const Slice slice = feed_slice(*sims[static_cast<std::size_t>(r)],
                                               pids[static_cast<std::size_t>(r)], probe, o.slice_ms);
                used[r] += slice.cpu;
                wall[r] += slice.wall;
                frames[r] += slice.frames;
                fed[r] += slice.frames;
                if (r != kDumpLog) {
                    Count& c = counts[r];
                    const auto deadline = monotonic_ns() + 2000 * kMs;
                    while (c.frames < fed[r] && monotonic_ns() < deadline) sleep_until_ns(monotonic_ns() + kMs);
                    c.expected = 0;  // each feed numbers its frames from 0
                }
            }
        }
        for (int r = 0; r < kReaders; ++r) {
            cpu[r].push_back(used[r] / wall[r] * 100);
            ratio[r].push_back(used[r] / used[kDumpLog]);
            std::printf("%3ld  %-18s %6.3f  %12.2f  %8.2f\n", rep, kNames[r], cpu[r].back(),
                        used[r] * 1e6 / static_cast<double>(std::max<std::uint64_t>(frames[r], 1)), ratio[r].back());
        }
        std::fflush(stdout);
    }
    g_done = true;
    slcan.join();
    socketcand.join();
    for (pid_t pid : pids) stop_tool(pid);
    while (!sims.empty()) sims.pop_back();

    std::printf("\nmin / median / max over %ld repetitions\nreader              CPU %% of a core            to dump -L\n",
                o.reps);
    for (int r = 0; r < kReaders; ++r) print_spread_row(kNames[r], 18, {{cpu[r], "%7.3f"}, {ratio[r], "%5.2f"}});
    bool all = true;
    std::printf("\nclient              fed      came     lost  out of order\n");
    for (int r : {kSlcan, kSocketcand}) {
        const Count& c = counts[r];
        std::printf("%-18s %8llu  %8llu  %6llu  %llu\n", kNames[r], static_cast<unsigned long long>(fed[r]),
                    static_cast<unsigned long long>(c.frames.load()), static_cast<unsigned long long>(c.lost.load()),
                    static_cast<unsigned long long>(c.out_of_order.load()));
        all = all && c.frames == fed[r] && c.lost == 0 && c.out_of_order == 0;
    }
    std::printf("\n");
    std::vector<Goal> goals;
    for (int r : {kSlcan, kSocketcand})
        goals.push_back({std::string("CPU, ") + kNames[r] + " / vexa dump -L", spread(ratio[r]), 1.5});
    print_goals(goals);
    std::printf("  %-54s %s\n\n", "the bridges lose nothing", all ? "met" : "not met");
    return all;
}

// A frame with the sequence number `seq` in its data, as the board sends it.
vexa::sim::Frame numbered(std::uint32_t seq) {
    return vexa::sim::make_frame(0x81, {0, 0x00, 0x00, 0x01, 0x23, 0, 0, 4, static_cast<std::uint8_t>(seq >> 24),
                                        static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
                                        static_cast<std::uint8_t>(seq)});
}

void run_latency(const Options& o) {
    vexa::sim::Board bridged, direct;
    std::string listening;
    const pid_t pid = start_tool({o.tool, "bridge", "socketcand", "--port", bridged.path(), "--listen",
                                  "127.0.0.1:0"},
                                 &listening);
    const int fd = connect_socketcand(listening);
    vexa_can_sdk_handle h{};
    g_isReady = 1;
    g_quiet_print_flag = 1;
    if (vexa_can_sdk_init(&h, direct.path().c_str(), B115200, 1) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed\n");
        std::exit(1);
    }
    // Until the client is in raw mode and frames reach it.
    std::string pending;
    char buf[4096];
    auto next_frame = [&](std::int64_t deadline) {
        for (;;) {
            const std::size_t end = pending.find('>');
            if (end != std::string::npos) {
                const std::string m = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                std::uint32_t id = 0;
                if (frame_id(m, id)) return true;
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            const int left = static_cast<int>(std::max<std::int64_t>(0, (deadline - monotonic_ns()) / kMs));
            if (::poll(&p, 1, left) <= 0) return false;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };
    for (int tries = 0; tries < 100; ++tries) {
        bridged.send(numbered(0));
        if (next_frame(monotonic_ns() + 100 * kMs)) break;
    }
    std::vector<double> via_bridge, via_library;
    for (long i = 0; i < o.latency_frames; ++i) {
        std::int64_t t0 = monotonic_ns();
        bridged.send(numbered(static_cast<std::uint32_t>(i)));
        if (next_frame(t0 + 1000 * kMs)) via_bridge.push_back(static_cast<double>(monotonic_ns() - t0) / 1e3);
        sleep_until_ns(t0 + 5 * kMs);
        vexa_can_sdk_can_msg msg;
        int len = 0;
        t0 = monotonic_ns();
        direct.send(numbered(static_cast<std::uint32_t>(i)));
        if (vexa_can_sdk_read_raw_data_wait(&h, &msg, &len, 1000) == 0) {
            via_library.push_back(static_cast<double>(monotonic_ns() - t0) / 1e3);
        }
        sleep_until_ns(t0 + 5 * kMs);
    }
    vexa_can_sdk_deinit(&h);
    ::close(fd);
    stop_tool(pid);
    const Spread b = spread(via_bridge), l = spread(via_library);
    std::printf("== latency, board to reader: %zu frames through the socketcand bridge, %zu to the library\n",
                via_bridge.size(), via_library.size());
    std::printf("path                       min        median     max  (us)\n");
    std::printf("  library read           ");
    print_spread(l, "%9.0f");
    std::printf("\n  socketcand client      ");
    print_spread(b, "%9.0f");
    const double added = (b.median - l.median) / 1e3;
    std::printf("\n\ngoals\n  socketcand adds %.3f ms to the median            <= 1 ms  %s\n", added,
                added <= 1.0 ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.seconds = option(argc, argv, "--seconds", 5);
    o.reps = option(argc, argv, "--reps", 3);
    o.slice_ms = option(argc, argv, "--slice-ms", 1000);
    o.latency_frames = option(argc, argv, "--latency-frames", 500);
#ifdef VEXA_TOOL_PATH
    o.tool = tool_option(argc, argv, VEXA_TOOL_PATH);
#else
    o.tool = tool_option(argc, argv, nullptr);
#endif
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("the bridges against vexa dump -L; tool %s\n\n", o.tool.c_str());
    run_cpu(o);
    run_latency(o);
    return 0;
}
