// The vexa tool's dump at real line rates, against a plain C reader that
// does candump's job, measured in the same run.
//
//   cli_bench [--seconds S] [--reps R] [--slice-ms L] [--saturation N]
//             [--tool PATH] [--points MASK]
//
// Each reader is a process of its own on a pseudo-terminal of its own, fed
// by a simulator of its own (in a child process), all alive for the whole
// run; they take turns in slices of L ms (default 1000), so that all of
// them see the same load of a shared machine, and a repetition sums S
// seconds of slices (default 5) per reader.  The feed is the one of
// line_rate_bench: short frames of type 0x81 in 62-byte USB packets (at
// least one write per 1 ms), at 549 frames/s (115200 baud) and 14,286
// frames/s (3 Mbaud); payload bytes 0..3 a big-endian sequence number.
//
// Readers, all writing to /dev/null:
//   C reader        read() of the pseudo-terminal, frames found by their
//                   delimiters, each printed as candump prints it
//                   ("  can0  18FEF100   [8]  FF 00 ...", one printf per
//                   frame), stdout flushed after each read
//   vexa dump       the tool, every channel (its default)
//   C reader, log   as the C reader, but candump -l's log lines
//                   "(1436509052.249713) can0 18FEF100#FF00..." with one
//                   clock read per read()
//   vexa dump -L    the tool's log lines
// CPU is the reader process's time on a CPU (all its threads, from
// /proc/PID/task/*/schedstat), from the slice's first due write to 100 ms
// after its last one; the simulators' CPU is not in it.  The tool is
// compared with the C reader of the same output (text with text, log lines
// with log lines); the verdict is taken on the median of the repetitions.
//
// Then, at saturation: the simulator writes N frames (default 1000000) as
// fast as the reader takes them; `vexa dump -n N` and `vexa dump -L -n N`
// write into a file, which must hold every sequence number once, in order
// (the C reader beside them, for its rate).
//
// --tool picks the vexa program (default: the one of this build tree);
// --points (bit 0: 549 frames/s, bit 1: 14,286) picks the line rates.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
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

enum Reader { kCText, kDump, kCLog, kDumpLog, kReaders };
const char* const kReaderNames[kReaders] = {"C reader", "vexa dump", "C reader, log", "vexa dump -L"};
// The C reader each tool reader is compared with.
constexpr Reader kFloorOf[kReaders] = {kCText, kCText, kCLog, kCLog};

// The C reader: candump's work on the board's frames, in plain C calls.
// Ends after `count` frames (0: never), or when the device ends.
[[noreturn]] void c_reader(const std::string& path, bool log, std::uint64_t count) {
    const int fd = open_raw(path, 0);
    static const char kHex[] = "0123456789ABCDEF";
    std::uint8_t buf[4096];
    FrameScanner scan;
    std::uint64_t seen = 0, malformed = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        timespec now{};
        if (log) clock_gettime(CLOCK_REALTIME, &now);
        scan.feed(buf, static_cast<std::size_t>(n), malformed, [&](const std::uint8_t* f) {
            if (f[2] != kType) return;
            const std::uint32_t id =
                (static_cast<std::uint32_t>(f[4]) << 24 | f[5] << 16 | f[6] << 8 | f[7]) & 0x1FFFFFFF;
            const bool extended = f[8] == 1 || id > 0x7FF;
            const unsigned len = std::min<unsigned>(f[10], 8);
            char data[3 * 8 + 1];
            char* p = data;
            for (unsigned i = 0; i < len; ++i) {
                if (!log && i > 0) *p++ = ' ';
                *p++ = kHex[f[11 + i] >> 4];
                *p++ = kHex[f[11 + i] & 0xF];
            }
            *p = '\0';
            if (log) {
                std::printf("(%ld.%06ld) can0 %0*" PRIX32 "#%s\n", static_cast<long>(now.tv_sec),
                            static_cast<long>(now.tv_nsec / 1000), extended ? 8 : 3, id, data);
            } else {
                std::printf("  can0  %0*" PRIX32 "   [%u]  %s\n", extended ? 8 : 3, id, len, data);
            }
            ++seen;
        });
        std::fflush(stdout);
        if (count != 0 && seen >= count) break;
    }
    std::fflush(stdout);
    std::_Exit(0);
}

// A reader process with its standard output on `out` (a path).
pid_t start_reader(Reader r, const std::string& tool, const std::string& port, const std::string& out,
                   std::uint64_t count) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid > 0) return pid;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::_Exit(127);
    ::dup2(fd, 1);
    ::close(fd);
    if (r == kCText || r == kCLog) c_reader(port, r == kCLog, count);
    std::vector<std::string> args = {tool, "dump", "--port", port, "--baud", "3000000"};
    if (r == kDumpLog) args.push_back("-L");
    if (count != 0) {
        args.insert(args.end(), {"-n", std::to_string(count), "--seconds", "60"});
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror(argv[0]);
    std::_Exit(127);
}

// Waits until a tool reader has its connection up (the library's four
// threads beside the main one), then a little for it to settle.
void await_ready(Reader r, pid_t pid) {
    if (r == kDump || r == kDumpLog) {
        const std::int64_t deadline = monotonic_ns() + 10000 * kMs;
        while (thread_figures(pid).size() < 5) {
            if (monotonic_ns() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
                std::fprintf(stderr, "the vexa tool did not come up\n");
                std::exit(1);
            }
            sleep_until_ns(monotonic_ns() + 10 * kMs);
        }
    }
    sleep_until_ns(monotonic_ns() + 300 * kMs);
}

void stop_reader(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Options {
    long seconds;
    long reps;
    long slice_ms;
    long saturation;
    long points;
    std::string tool;
};

void run_point(std::vector<std::unique_ptr<SimChild>>& sims, const std::vector<pid_t>& pids, const Point& pt,
               const Options& o, std::vector<Goal>& goals) {
    Feed probe;
    probe.line_bytes_per_second = static_cast<std::uint32_t>(pt.baud / 10);
    const double fps = static_cast<double>(probe.line_bytes_per_second) / kShort;
    const long slices = std::max(1L, o.seconds * 1000 / o.slice_ms);
    std::printf("== %.0f frames/s (%s): per repetition %ld slices of %ld ms for each reader, taking turns\n", fps,
                pt.name, slices, o.slice_ms);
    std::printf("rep  reader            CPU %%   CPU us/frame  to its C reader\n");
    std::vector<double> cpu[kReaders], ratio[kReaders];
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
            }
        }
        for (int r = 0; r < kReaders; ++r) {
            cpu[r].push_back(used[r] / wall[r] * 100);
            ratio[r].push_back(used[r] / used[kFloorOf[r]]);
            std::printf("%3ld  %-16s %6.3f  %12.2f  %8.2f\n", rep, kReaderNames[r], cpu[r].back(),
                        used[r] * 1e6 / static_cast<double>(std::max<std::uint64_t>(frames[r], 1)), ratio[r].back());
        }
        std::fflush(stdout);
    }
    std::printf("\nmin / median / max over %ld repetitions\nreader            CPU %% of a core            to its C "
                "reader\n",
                o.reps);
    for (int r = 0; r < kReaders; ++r) print_spread_row(kReaderNames[r], 16, {{cpu[r], "%7.3f"}, {ratio[r], "%5.2f"}});
    std::printf("\n");
    const std::string at = " at " + std::to_string(static_cast<long>(fps + 0.5)) + " frames/s";
    goals.push_back({"CPU, vexa dump / C reader" + at, spread(ratio[kDump]), 1.3});
    goals.push_back({"CPU, vexa dump -L / C reader, log" + at, spread(ratio[kDumpLog]), 1.3});
}

// The sequence numbers of the frames in a reader's output, one line each:
// the identifier (after "can0 " of a log line, after "can" of a text line)
// carries bits 0..23 of the number in its bits 8..31.
struct SeqCheck {
    std::uint64_t lines = 0, lost = 0, out_of_order = 0;
};

SeqCheck check_output(const std::string& path, Reader r, std::uint64_t frames) {
    std::ifstream f(path);
    std::string line;
    SeqCheck c;
    std::uint64_t expected = 0;
    while (std::getline(f, line)) {
        ++c.lines;
        // "(...) can0 ID#...", "  can0  ID   [8]  ..." or "can     ID  [8]  ...".
        const std::size_t can = line.find(r == kDumpLog || r == kCLog || r == kCText ? "can0" : "can");
        const std::size_t at = can == std::string::npos ? line.size() : line.find_first_not_of(' ', line.find(' ', can));
        if (at >= line.size()) continue;
        // Bits 0..23 of the number: the whole of it in this run.
        const std::uint64_t seq = std::strtoull(line.c_str() + at, nullptr, 16) >> 8;
        if (seq < expected) {
            ++c.out_of_order;
        } else {
            c.lost += seq - expected;
            expected = seq + 1;
        }
    }
    if (expected < frames) c.lost += frames - expected;
    return c;
}

bool run_saturation(SimChild& sim, const Options& o) {
    const auto n = static_cast<std::uint64_t>(o.saturation);
    std::printf("== saturation: %llu frames as fast as the reader takes them, into a file\n",
                static_cast<unsigned long long>(n));
    std::printf("reader            status  frames/s   lines    lost  out of order\n");
    bool all = true;
    for (Reader r : {kCText, kDump, kDumpLog}) {
        const std::string out = "/tmp/cli_bench." + std::to_string(::getpid()) + ".out";
        const pid_t pid = start_reader(r, o.tool, sim.path(), out, n);
        await_ready(r, pid);
        const std::int64_t start = monotonic_ns();
        sim.start_stream(kType, n);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const double wall = static_cast<double>(monotonic_ns() - start) * 1e-9;
        sim.wait_stream();
        const SeqCheck c = check_output(out, r, n);
        ::unlink(out.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::printf("%-16s  %6d  %8.0f  %7llu  %6llu  %llu\n", kReaderNames[r], code,
                    static_cast<double>(c.lines) / wall, static_cast<unsigned long long>(c.lines),
                    static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.out_of_order));
        if (r != kCText) all = all && code == 0 && c.lost == 0 && c.out_of_order == 0 && c.lines == n;
        std::fflush(stdout);
    }
    std::printf("\n");
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.seconds = option(argc, argv, "--seconds", 5);
    o.reps = option(argc, argv, "--reps", 3);
    o.slice_ms = option(argc, argv, "--slice-ms", 1000);
    o.saturation = option(argc, argv, "--saturation", 1000000);
    o.points = option(argc, argv, "--points", 3);
#ifdef VEXA_TOOL_PATH
    o.tool = tool_option(argc, argv, VEXA_TOOL_PATH);
#else
    o.tool = tool_option(argc, argv, nullptr);
#endif

    // Every simulator before any reader, so that no reader holds the pipes
    // of a simulator made after it; they end in the reverse order.
    std::vector<std::unique_ptr<SimChild>> sims;
    for (int r = 0; r < kReaders; ++r) sims.push_back(std::make_unique<SimChild>());
    std::vector<pid_t> pids;
    for (int r = 0; r < kReaders; ++r)
        pids.push_back(start_reader(static_cast<Reader>(r), o.tool, sims[static_cast<std::size_t>(r)]->path(),
                                    "/dev/null", 0));
    for (int r = 0; r < kReaders; ++r) await_ready(static_cast<Reader>(r), pids[static_cast<std::size_t>(r)]);

    std::printf("vexa dump against a C candump-like reader: short frames of type 0x81 in 62-byte packets, %ld s per "
                "reader and repetition, %ld repetitions; tool %s\n\n",
                o.seconds, o.reps, o.tool.c_str());
    std::vector<Goal> goals;
    for (std::size_t i = 0; i < std::size(kPoints); ++i)
        if (o.points & (1L << i)) run_point(sims, pids, kPoints[i], o, goals);
    for (pid_t pid : pids) stop_reader(pid);
    const bool no_loss = run_saturation(*sims[0], o);
    while (!sims.empty()) sims.pop_back();

    print_goals(goals);
    std::printf("  %-54s %s\n", "saturation: vexa dump and dump -L lose nothing", no_loss ? "met" : "not met");
    return 0;
}
