// Receive cost at real line rates, against plain reading loops measured in
// the same run.
//
//   line_rate_bench [--seconds S] [--reps R] [--slice-ms L] [--query-seconds Q]
//                   [--wait-ms W] [--poll-ms P] [--threads]
//                   [--points MASK] [--readers MASK] [--no-quiet] [--no-queries]
//
// A board behind a USB-UART bridge reaches the host in USB packets: a write
// of 62 bytes (about 3 short frames, frames cut across packets) whenever
// that many have come in over the line, or whatever came in within 1 ms
// when the line is slow.  The simulator, in a child process, feeds short
// frames of type 0x81 that way into the pseudo-terminal: payload bytes 0..3
// a big-endian sequence number, bytes 4..11 the CLOCK_MONOTONIC time at
// which the write that completes the frame is due.
//
// For each line rate and repetition, every reader gets S seconds of feed
// (default 10), against the same feeder:
//   bare loop      a plain loop in this process: blocking read() of the
//                  pseudo-terminal, frames found by their delimiters,
//                  sequence numbers checked
//   library, blocked wait
//                  the library (multiplier 1, g_isReady = 1) and the
//                  application blocked in vexa_can_sdk_read_raw_data_wait
//                  (W ms, default 1000) in a loop
//   library, array poll
//                  the library and the application calling
//                  vexa_can_sdk_read_raw_data_array every P ms (default 10)
//   bare poll+read the bare loop, but each read() preceded by a poll() of the
//                  device and a stop pipe, as a stoppable reader thread does
//   bare hand-off  a reader thread as in the bare loop that queues frames
//                  for the application thread and wakes it (mutex and
//                  condition variable), the application blocked on it
// The last two are plain code too: they show what a stoppable reader's
// poll and one hand-off between threads cost by themselves.  The blocked
// wait is judged against the bare loop: the waiting application reads the
// device itself, so no frame is handed from thread to thread.
//
// The readers take turns in slices of L ms (default 1000), so that all of
// them see the same load of a shared machine; a repetition sums its slices.
// CPU is this process's CPU time (all threads), context switches this
// process's (getrusage), both from each slice's first due write to the last
// frame taken; the feeder's CPU is not in them.  A packet is one write of
// the feeder.  Latency runs from the due time of the write that completes a
// frame to the moment the application has it; the feeder's own lateness
// against its due times is shown beside it and is in every reader's latency.
//
// Then: a quiet line with the application blocked in the wait (S seconds),
// and firmware-version queries to a board that answers at once (Q seconds,
// default 3), beside a bare write() + read() of the same query.
//
// Every goal's verdict is taken on the median of the repetitions.  Switch
// goals are judged on voluntary switches (wake-ups), at two decimals; all
// switches, preemptions included, are shown beside them.  The array poll's
// switch goal counts the library's threads: the application's own poll
// timer is not the library's doing.
// --points (bit 0: 115200 baud, bit 1: 3 Mbaud), --readers (bit r: reader r
// in the order above) and --no-quiet, --no-queries pick parts, for a look
// under strace or valgrind.  --threads adds every thread's voluntary and
// involuntary switches and CPU time per packet (per second, per query).
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "vexa_can_sdk.h"

using namespace vexa::bench;

namespace {

constexpr std::uint8_t kType = 0x81;
constexpr std::size_t kShort = 21;
constexpr std::uint16_t kArray = 10000;
constexpr std::int64_t kMs = 1000000;
// How long the readers go on after the feed ended, for frames still on
// their way, when the last one has not come.
constexpr std::int64_t kQuietNs = 1000 * kMs;

struct Options {
    long seconds;
    long reps;
    long slice_ms;
    long query_seconds;
    std::uint16_t wait_ms;
    long poll_ms;
    bool threads;
    long points;   // bit i: kPoints[i]
    long readers;  // bit r: Reader r
    bool quiet;
    bool queries;
};

// The threads of this process in the order they are made: the
// application's, then the connection's four workers (or the hand-off's
// reader).
const std::vector<const char*> kThreadLabels = {"application", "reader", "check_received_pkt", "consume_pkt",
                                                "send_msgq"};

struct Point {
    const char* name;
    long baud;
    speed_t speed;
};

const Point kPoints[] = {{"115200 baud", 115200, B115200}, {"3 Mbaud", 3000000, B3000000}};

enum Reader { kBare, kWait, kArrayPoll, kBarePoll, kBareHandoff, kReaders };
const char* const kReaderNames[kReaders] = {"bare loop", "library, blocked wait", "library, array poll",
                                            "bare poll+read", "bare hand-off"};

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The 16 payload bytes of a frame, as the record carries them.
void payload_of(const vexa_can_sdk_can_msg& m, std::uint8_t* p) {
    p[0] = m.prefix;
    p[1] = static_cast<std::uint8_t>(m.id >> 24);
    p[2] = static_cast<std::uint8_t>(m.id >> 16);
    p[3] = static_cast<std::uint8_t>(m.id >> 8);
    p[4] = static_cast<std::uint8_t>(m.id);
    std::memcpy(p + 5, m.info, 3);
    std::memcpy(p + 8, m.data, 8);
}

// Frames taken by the application in one slice: order, loss, latency (into
// `latency_us`), and the clocks at the moment the last frame of the feed
// came.
class Tally {
public:
    Tally(std::uint64_t frames, std::vector<double>& latency_us) : frames_(frames), latency_us_(latency_us) {}

    // One frame's payload, taken at `now_ns`.
    void take(const std::uint8_t* payload, std::int64_t now_ns) {
        const std::uint64_t seq = get_be(payload, 4);
        const auto due = static_cast<std::int64_t>(get_be(payload + 4, 8));
        latency_us_.push_back(static_cast<double>(now_ns - due) * 1e-3);
        ++taken;
        if (seq < expected_) {
            ++reordered;
        } else {
            lost += seq - expected_;
            expected_ = seq + 1;
        }
        if (seq + 1 == frames_) mark_end(now_ns);
    }

    void mark_end(std::int64_t now_ns) {
        end_ns = now_ns;
        end_cpu = cpu_seconds();
        end_switches = switches();
        done = true;
    }

    // Frames never seen at the end of the feed join the lost ones.
    void close() {
        if (expected_ < frames_) lost += frames_ - expected_;
        expected_ = frames_;
    }

    std::uint64_t taken = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t malformed = 0;
    bool done = false;
    std::int64_t end_ns = 0;
    double end_cpu = 0;
    Switches end_switches;

private:
    std::uint64_t frames_;
    std::uint64_t expected_ = 0;
    std::vector<double>& latency_us_;
};

using Scanner = FrameScanner;

// True once the feed has ended and nothing came for kQuietNs.
struct EndWatch {
    SimChild& sim;
    bool ended = false;
    std::int64_t since = 0;
    bool over(std::int64_t now_ns) {
        std::uint64_t sent = 0;
        if (!ended && sim.stream_done(&sent)) {
            ended = true;
            since = now_ns;
        }
        return ended && now_ns - since >= kQuietNs;
    }
    void saw_frame(std::int64_t now_ns) {
        if (ended) since = now_ns;
    }
};

// Frames of type 0x81 in a block read at `now`, into the tally.
void scan_block(Scanner& scan, const std::uint8_t* buf, std::size_t n, std::int64_t now, Tally& t) {
    scan.feed(buf, n, t.malformed, [&](const std::uint8_t* f) {
        if (f[2] == kType)
            t.take(f + 3, now);
        else
            ++t.malformed;
    });
}

void read_bare(SimChild& sim, int fd, bool poll_first, Tally& t) {
    std::uint8_t buf[4096];
    Scanner scan;
    EndWatch end{sim};
    // A pipe nobody writes: the stop channel of a stoppable reader.
    int stop[2] = {-1, -1};
    if (poll_first && ::pipe(stop) != 0) poll_first = false;
    while (!t.done) {
        if (poll_first) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        const std::int64_t now = monotonic_ns();
        if (n < 0) break;
        if (n == 0) {
            if (end.over(now)) break;
            continue;
        }
        end.saw_frame(now);
        scan_block(scan, buf, static_cast<std::size_t>(n), now, t);
    }
    if (stop[0] >= 0) {
        ::close(stop[0]);
        ::close(stop[1]);
    }
}

// The bare hand-off: a reader thread that cuts frames and queues them, the
// application thread woken for them.
class HandOff {
public:
    explicit HandOff(int fd) : fd_(fd) {
        queue_.reserve(kQueueBytes);
        reader_ = std::thread([this] { run(); });
    }
    ~HandOff() {
        stop_ = true;
        reader_.join();
    }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // The application's side: frames as they come, until the feed ended.
    void take_all(SimChild& sim, Tally& t) {
        EndWatch end{sim};
        std::vector<std::uint8_t> mine;
        mine.reserve(kQueueBytes);
        while (!t.done) {
            {
                std::unique_lock lock(mu_);
                cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue_.empty(); });
                mine.swap(queue_);
            }
            const std::int64_t now = monotonic_ns();
            if (mine.empty()) {
                if (end.over(now)) break;
                continue;
            }
            end.saw_frame(now);
            for (std::size_t i = 0; i + kShort <= mine.size(); i += kShort) t.take(mine.data() + i + 3, now);
            mine.clear();
        }
        t.malformed += malformed_.load();
    }

private:
    static constexpr std::size_t kQueueBytes = 1 << 20;

    void run() {
        std::uint8_t buf[4096];
        Scanner scan;
        std::uint8_t frames[4096 / kShort * kShort + kShort];
        std::uint64_t malformed = 0;
        while (!stop_) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0) break;
            if (n == 0) continue;
            std::size_t got = 0;
            scan.feed(buf, static_cast<std::size_t>(n), malformed, [&](const std::uint8_t* f) {
                if (f[2] != kType) {
                    ++malformed;
                    return;
                }
                std::memcpy(frames + got, f, kShort);
                got += kShort;
            });
            malformed_.store(malformed);
            if (got == 0) continue;
            {
                std::lock_guard lock(mu_);
                if (queue_.size() + got <= kQueueBytes) queue_.insert(queue_.end(), frames, frames + got);
            }
            cv_.notify_one();
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> malformed_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> queue_;
    std::thread reader_;
};

void read_wait(SimChild& sim, vexa_can_sdk_handle* h, std::uint16_t wait_ms, Tally& t) {
    EndWatch end{sim};
    std::uint8_t payload[16];
    while (!t.done) {
        vexa_can_sdk_can_msg m;
        int len = 0;
        const int r = vexa_can_sdk_read_raw_data_wait(h, &m, &len, wait_ms);
        const std::int64_t now = monotonic_ns();
        if (r != 0) {
            if (end.over(now)) break;
            continue;
        }
        end.saw_frame(now);
        payload_of(m, payload);
        t.take(payload, now);
    }
}

void read_array(SimChild& sim, vexa_can_sdk_handle* h, std::int64_t poll_ns, std::int64_t start_ns,
                std::vector<vexa_can_sdk_can_msg>& buf, Tally& t) {
    EndWatch end{sim};
    std::uint8_t payload[16];
    for (std::int64_t next = start_ns + poll_ns; !t.done; next += poll_ns) {
        sleep_until_ns(next);
        const int n = vexa_can_sdk_read_raw_data_array(h, buf.data(), kArray);
        const std::int64_t now = monotonic_ns();
        if (n <= 0) {
            if (end.over(now)) break;
            continue;
        }
        end.saw_frame(now);
        for (int i = 0; i < n; ++i) {
            payload_of(buf[static_cast<std::size_t>(i)], payload);
            t.take(payload, now);
        }
    }
}

// One reader over one repetition: its slices summed.
struct Accum {
    double cpu = 0;
    double wall = 0;
    long voluntary = 0;
    long involuntary = 0;
    long app_voluntary = 0;
    std::uint64_t writes = 0;
    std::uint64_t taken = 0;
    std::uint64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t malformed = 0;
    std::vector<double> latency_us;
    std::vector<double> late_median_us;
    double late_p99_us = 0;  // the worst slice's
    std::vector<ThreadFigures> threads;

    double packets() const { return writes ? static_cast<double>(writes) : 1; }
    double cpu_percent() const { return wall > 0 ? cpu / wall * 100 : 0; }
    double switches_per_packet() const { return static_cast<double>(voluntary + involuntary) / packets(); }
    double voluntary_per_packet() const { return static_cast<double>(voluntary) / packets(); }
    double library_voluntary_per_packet() const {
        return static_cast<double>(voluntary - app_voluntary) / packets();
    }
    double latency_ms(double p) {
        std::sort(latency_us.begin(), latency_us.end());
        return percentile(latency_us, p) * 1e-3;
    }
};

// Feeds one slice to `reader` and adds what it cost to `acc`.
void run_slice(SimChild& sim, const Point& pt, Reader reader, const Options& o,
               std::vector<vexa_can_sdk_can_msg>& buf, Accum& acc) {
    Feed feed;
    feed.line_bytes_per_second = static_cast<std::uint32_t>(pt.baud / 10);
    feed.frames = static_cast<std::uint64_t>(o.slice_ms) * feed.line_bytes_per_second / kShort / 1000;

    const bool library = reader == kWait || reader == kArrayPoll;
    int fd = -1;
    vexa_can_sdk_handle h{};
    if (!library) {
        fd = open_raw(sim.path(), 1);
    } else if (vexa_can_sdk_init(&h, sim.path().c_str(), static_cast<std::int32_t>(pt.speed), 1) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
        std::exit(1);
    }
    std::unique_ptr<HandOff> handoff(reader == kBareHandoff ? new HandOff(fd) : nullptr);
    Tally t(feed.frames, acc.latency_us);
    // Room for the child to build the feed before its first write is due.
    feed.start_ns = monotonic_ns() + 50 * kMs;
    sim.start_feed(feed);
    sleep_until_ns(feed.start_ns);
    const double cpu0 = cpu_seconds();
    const Switches switches0 = switches();
    const std::vector<ThreadFigures> threads0 = thread_figures();
    switch (reader) {
    case kBare: read_bare(sim, fd, false, t); break;
    case kBarePoll: read_bare(sim, fd, true, t); break;
    case kBareHandoff: handoff->take_all(sim, t); break;
    case kWait: read_wait(sim, &h, o.wait_ms, t); break;
    default: read_array(sim, &h, o.poll_ms * kMs, feed.start_ns, buf, t); break;
    }
    if (!t.done) t.mark_end(monotonic_ns());
    const std::vector<ThreadFigures> threads = thread_delta(threads0, thread_figures());
    sim.wait_stream();
    const StreamReport& rep = sim.report();
    handoff.reset();
    if (library)
        vexa_can_sdk_deinit(&h);
    else
        ::close(fd);
    t.close();

    acc.wall += static_cast<double>(t.end_ns - feed.start_ns) * 1e-9;
    acc.cpu += t.end_cpu - cpu0;
    acc.voluntary += t.end_switches.voluntary - switches0.voluntary;
    acc.involuntary += t.end_switches.involuntary - switches0.involuntary;
    if (!threads.empty()) acc.app_voluntary += threads[0].voluntary;  // the main thread has the lowest tid
    add_threads(acc.threads, threads);
    acc.writes += rep.writes;
    acc.taken += t.taken;
    acc.lost += t.lost;
    acc.reordered += t.reordered;
    acc.malformed += t.malformed;
    acc.late_median_us.push_back(rep.late_median_us);
    acc.late_p99_us = std::max(acc.late_p99_us, rep.late_p99_us);
}

constexpr double kSwitchTolerance = 0.005;

// One goal: a measured set (per repetition), its limit with its unit and a
// note, and its verdict on the median.
struct RateGoal {
    std::string what;
    Spread value;
    double limit;
    const char* unit;
    std::string note = {};
    // Switch counts carry the odd wake-up of an unrelated timer (the bare
    // loop shows up to 0.003 per packet): they are judged at the two
    // decimals they are given to.
    double tolerance = 0;
    bool met() const { return value.median <= limit + tolerance; }
};

std::string format(const char* fmt, double v) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// Per reader, one value per repetition.
struct PointFigures {
    std::vector<double> cpu[kReaders], sw[kReaders], vol[kReaders], libvol[kReaders], lat50[kReaders],
        lat99[kReaders], ratio[kReaders];
    std::uint64_t lost[kReaders] = {}, reordered[kReaders] = {}, malformed[kReaders] = {};
    std::vector<double> late50;
    double late99 = 0;
};

void run_point(SimChild& sim, const Point& pt, const Options& o, std::vector<vexa_can_sdk_can_msg>& buf,
               std::vector<RateGoal>& goals, bool& nothing_lost) {
    Feed probe;
    probe.line_bytes_per_second = static_cast<std::uint32_t>(pt.baud / 10);
    const double period_ms = static_cast<double>(feed_period_ns(probe)) * 1e-6;
    const double fps = static_cast<double>(probe.line_bytes_per_second) / kShort;
    const long slices = std::max(1L, o.seconds * 1000 / o.slice_ms);
    std::printf("== %.0f frames/s (%s): a write every %.3f ms of %.1f bytes on average; per repetition %ld slices "
                "of %ld ms for each reader, taking turns\n",
                fps, pt.name, period_ms, static_cast<double>(probe.line_bytes_per_second) * period_ms * 1e-3, slices,
                o.slice_ms);
    std::printf("rep  reader                  CPU %%  ctx-sw/pkt (vol.)  lat med ms  lat p99 ms   frames  lost "
                "reord malf  writes  feeder late med/p99 us\n");
    PointFigures f;
    std::vector<int> order;
    for (int r = 0; r < kReaders; ++r)
        if (o.readers & (1 << r)) order.push_back(r);
    for (long rep = 1; rep <= o.reps; ++rep) {
        Accum acc[kReaders];
        for (long s = 0; s < slices; ++s) {
            // Turns rotate, so that no reader always follows the same one.
            for (std::size_t i = 0; i < order.size(); ++i) {
                const int r = order[(i + static_cast<std::size_t>(s)) % order.size()];
                run_slice(sim, pt, static_cast<Reader>(r), o, buf, acc[r]);
            }
        }
        for (int r : order) {
            Accum& a = acc[r];
            const double lat50 = a.latency_ms(50);
            const double lat99 = a.latency_ms(99);
            std::printf("%3ld  %-22s %6.3f  %10.3f (%.3f)  %10.3f  %10.3f  %7llu %5llu %5llu %4llu  %6llu  %6.1f / "
                        "%.1f\n",
                        rep, kReaderNames[r], a.cpu_percent(), a.switches_per_packet(), a.voluntary_per_packet(),
                        lat50, lat99, static_cast<unsigned long long>(a.taken),
                        static_cast<unsigned long long>(a.lost), static_cast<unsigned long long>(a.reordered),
                        static_cast<unsigned long long>(a.malformed), static_cast<unsigned long long>(a.writes),
                        median(a.late_median_us), a.late_p99_us);
            if (o.threads) print_threads(a.threads, a.packets(), "packet", kThreadLabels);
            f.cpu[r].push_back(a.cpu_percent());
            f.sw[r].push_back(a.switches_per_packet());
            f.vol[r].push_back(a.voluntary_per_packet());
            f.libvol[r].push_back(a.library_voluntary_per_packet());
            f.lat50[r].push_back(lat50);
            f.lat99[r].push_back(lat99);
            f.lost[r] += a.lost;
            f.reordered[r] += a.reordered;
            f.malformed[r] += a.malformed;
            f.late50.push_back(median(a.late_median_us));
            f.late99 = std::max(f.late99, a.late_p99_us);
            if (acc[kBare].cpu > 0) f.ratio[r].push_back(a.cpu_percent() / acc[kBare].cpu_percent());
        }
        std::fflush(stdout);
    }
    std::printf("\nmin / median / max over %ld repetitions\n", o.reps);
    std::printf("reader                   CPU %% of a core         CPU to the bare loop    ctx-sw per packet       "
                "voluntary ones          library threads' vol.   latency median ms       latency p99 ms          "
                "lost reord malf\n");
    for (int r : order) {
        std::printf("%-22s  ", kReaderNames[r]);
        print_spread(spread(f.cpu[r]), "%6.3f");
        std::printf("    ");
        print_spread(spread(f.ratio[r]), "%6.2f");
        std::printf("    ");
        print_spread(spread(f.sw[r]), "%6.3f");
        std::printf("    ");
        print_spread(spread(f.vol[r]), "%6.3f");
        std::printf("    ");
        print_spread(spread(f.libvol[r]), "%6.3f");
        std::printf("    ");
        print_spread(spread(f.lat50[r]), "%6.3f");
        std::printf("    ");
        print_spread(spread(f.lat99[r]), "%6.3f");
        std::printf("   %5llu %5llu %4llu\n", static_cast<unsigned long long>(f.lost[r]),
                    static_cast<unsigned long long>(f.reordered[r]), static_cast<unsigned long long>(f.malformed[r]));
        nothing_lost = nothing_lost && f.lost[r] == 0 && f.reordered[r] == 0 && f.malformed[r] == 0;
    }
    std::printf("feeder lateness against its due times: median %.1f us, p99 up to %.1f us\n\n", median(f.late50),
                f.late99);

    const std::string at = std::string(" at ") + std::to_string(static_cast<long>(fps + 0.5)) + " frames/s";
    if (!f.ratio[kArrayPoll].empty())
        goals.push_back({"CPU, array poll / bare loop" + at, spread(f.ratio[kArrayPoll]), 1.5, "x"});
    // The waiting application reads the device itself: no hand-off.  The
    // plain readers beside it: a stoppable reader's poll before each read,
    // and one hand-off between two threads.
    const auto vs_bare = [&](Reader r) {
        return f.ratio[r].empty() ? std::string("-") : format("%.2f", spread(f.ratio[r]).median);
    };
    if (!f.ratio[kWait].empty())
        goals.push_back({"CPU, blocked wait / bare loop" + at, spread(f.ratio[kWait]), 1.3, "x",
                         "bare poll+read " + vs_bare(kBarePoll) + ", bare hand-off " + vs_bare(kBareHandoff)});
    // Switches: the verdict counts wake-ups (voluntary switches); the
    // preemptions a loaded machine adds are shown beside them.  The polling
    // application's own timer wakes it every P ms whatever the library
    // does, so that reader is judged on the library's threads.
    const auto switch_note = [&](Reader r) {
        return "all " + format("%.3f", spread(f.sw[r]).median) + ", library threads alone " +
               format("%.3f", spread(f.libvol[r]).median) + ", bare loop " +
               format("%.3f", f.vol[kBare].empty() ? 0 : spread(f.vol[kBare]).median);
    };
    if (!f.vol[kWait].empty())
        goals.push_back({"ctx-sw (vol.) per packet, blocked wait" + at, spread(f.vol[kWait]), 1.2, "",
                         switch_note(kWait), kSwitchTolerance});
    if (!f.libvol[kArrayPoll].empty())
        goals.push_back({"ctx-sw (vol.) per packet, array poll, library" + at, spread(f.libvol[kArrayPoll]), 1.0, "",
                         switch_note(kArrayPoll), kSwitchTolerance});
}

// A quiet line: CPU % of a core while the application is blocked in the
// wait and the board sends nothing.
void run_quiet(SimChild& sim, const Options& o, std::vector<RateGoal>& goals) {
    std::printf("== quiet line, application blocked in vexa_can_sdk_read_raw_data_wait (%u ms) in a loop, %ld s "
                "per measurement\n",
                o.wait_ms, o.seconds);
    std::printf("rep    CPU %%   ctx-sw/s   waits\n");
    std::vector<double> cpu;
    for (long rep = 1; rep <= o.reps; ++rep) {
        vexa_can_sdk_handle h{};
        if (vexa_can_sdk_init(&h, sim.path().c_str(), B115200, 1) != 0) {
            std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
            std::exit(1);
        }
        // The workers reach their waits before the window opens.
        sleep_until_ns(monotonic_ns() + 200 * kMs);
        const std::int64_t start = monotonic_ns();
        const std::int64_t stop = start + o.seconds * 1000 * kMs;
        const double cpu0 = cpu_seconds();
        const long sw0 = context_switches();
        const std::vector<ThreadFigures> threads0 = thread_figures();
        long waits = 0;
        std::int64_t now = start;
        while (now < stop) {
            vexa_can_sdk_can_msg m;
            int len = 0;
            vexa_can_sdk_read_raw_data_wait(&h, &m, &len, o.wait_ms);
            ++waits;
            now = monotonic_ns();
        }
        const double wall = static_cast<double>(now - start) * 1e-9;
        const double pct = (cpu_seconds() - cpu0) / wall * 100;
        const double sw = static_cast<double>(context_switches() - sw0) / wall;
        const std::vector<ThreadFigures> threads = thread_delta(threads0, thread_figures());
        vexa_can_sdk_deinit(&h);
        std::printf("%3ld  %7.4f  %8.1f  %6ld\n", rep, pct, sw, waits);
        if (o.threads) print_threads(threads, wall, "second", kThreadLabels);
        cpu.push_back(pct);
    }
    const Spread s = spread(cpu);
    std::printf("min / median / max CPU %%: %.4f %.4f %.4f\n\n", s.min, s.median, s.max);
    goals.push_back({"CPU % of a core, quiet line, blocked wait", s, 0.05, "%"});
}

// The firmware-version query and its reply, written and read by hand.
long bare_queries(int fd, std::int64_t stop_ns) {
    std::uint8_t query[kShort] = {0x10, 0x02, 0x06};
    query[19] = 0x10;
    query[20] = 0x03;
    std::uint8_t buf[256];
    Scanner scan;
    std::uint64_t malformed = 0;
    long answered = 0;
    while (monotonic_ns() < stop_ns) {
        if (::write(fd, query, sizeof query) != static_cast<ssize_t>(sizeof query)) break;
        bool got = false;
        while (!got) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return answered;
            scan.feed(buf, static_cast<std::size_t>(n), malformed, [&](const std::uint8_t* f) { got = f[2] == 0xa1; });
        }
        ++answered;
    }
    return answered;
}

long library_queries(vexa_can_sdk_handle* h, std::int64_t stop_ns, long& failed) {
    long answered = 0;
    std::uint8_t version[5];
    while (monotonic_ns() < stop_ns) {
        if (vexa_can_sdk_get_fw_ver(h, 0, version) == 0)
            ++answered;
        else
            ++failed;
    }
    return answered;
}

void run_queries(SimChild& sim, const Options& o, std::vector<RateGoal>& goals) {
    std::printf("== firmware-version queries, board answering at once, %ld s per measurement\n", o.query_seconds);
    std::printf("rep  caller                    queries  ctx-sw/query (vol.)  CPU us/query  wall us/query  failed\n");
    std::vector<double> sw[2], vsw[2], cpu[2], wall[2];
    for (long rep = 1; rep <= o.reps; ++rep) {
        for (int lib = 0; lib < 2; ++lib) {
            vexa_can_sdk_handle h{};
            int fd = -1;
            long failed = 0;
            if (lib) {
                if (vexa_can_sdk_init(&h, sim.path().c_str(), B115200, 1) != 0) {
                    std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", sim.path().c_str());
                    std::exit(1);
                }
                library_queries(&h, monotonic_ns() + 100 * kMs, failed);  // warm-up
                failed = 0;
            } else {
                fd = open_raw(sim.path(), 10);
            }
            const std::int64_t start = monotonic_ns();
            const double cpu0 = cpu_seconds();
            const Switches sw0 = switches();
            const std::vector<ThreadFigures> threads0 = thread_figures();
            const std::int64_t stop = start + o.query_seconds * 1000 * kMs;
            const long q = lib ? library_queries(&h, stop, failed) : bare_queries(fd, stop);
            const double c = cpu_seconds() - cpu0;
            const Switches sw1 = switches();
            const std::vector<ThreadFigures> threads = thread_delta(threads0, thread_figures());
            const long vol = sw1.voluntary - sw0.voluntary;
            const long s = vol + sw1.involuntary - sw0.involuntary;
            const double w = static_cast<double>(monotonic_ns() - start) * 1e-9;
            if (lib)
                vexa_can_sdk_deinit(&h);
            else
                ::close(fd);
            const double qd = q > 0 ? static_cast<double>(q) : 1;
            sw[lib].push_back(static_cast<double>(s) / qd);
            vsw[lib].push_back(static_cast<double>(vol) / qd);
            cpu[lib].push_back(c * 1e6 / qd);
            wall[lib].push_back(w * 1e6 / qd);
            std::printf("%3ld  %-24s %8ld  %12.3f (%.3f)  %12.2f  %13.2f  %6ld\n", rep,
                        lib ? "vexa_can_sdk_get_fw_ver" : "bare write() + read()", q, sw[lib].back(),
                        vsw[lib].back(), cpu[lib].back(), wall[lib].back(), failed);
            if (o.threads) print_threads(threads, qd, "query", kThreadLabels);
            std::fflush(stdout);
        }
    }
    std::printf("min / median / max            ctx-sw/query           voluntary ones         CPU us/query           "
                "wall us/query\n");
    for (int lib = 0; lib < 2; ++lib) {
        std::printf("%-28s  ", lib ? "vexa_can_sdk_get_fw_ver" : "bare write() + read()");
        print_spread(spread(sw[lib]), "%6.3f");
        std::printf("    ");
        print_spread(spread(vsw[lib]), "%6.3f");
        std::printf("    ");
        print_spread(spread(cpu[lib]), "%6.2f");
        std::printf("    ");
        print_spread(spread(wall[lib]), "%6.2f");
        std::printf("\n");
    }
    std::printf("\n");
    goals.push_back({"ctx-sw (vol.) per firmware-version query", spread(vsw[1]), 2.0, "",
                     "all " + format("%.3f", spread(sw[1]).median) + ", bare write+read " +
                         format("%.3f", spread(vsw[0]).median), kSwitchTolerance});
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.seconds = option(argc, argv, "--seconds", 10);
    o.reps = option(argc, argv, "--reps", 3);
    o.slice_ms = option(argc, argv, "--slice-ms", 1000);
    o.query_seconds = option(argc, argv, "--query-seconds", 3);
    o.wait_ms = static_cast<std::uint16_t>(std::min(option(argc, argv, "--wait-ms", 1000), 65535L));
    o.poll_ms = option(argc, argv, "--poll-ms", 10);
    o.threads = flag(argc, argv, "--threads");
    o.points = option(argc, argv, "--points", 3);
    o.readers = option(argc, argv, "--readers", (1 << kReaders) - 1);
    o.quiet = !flag(argc, argv, "--no-quiet");
    o.queries = !flag(argc, argv, "--no-queries");

    SimChild sim;
    g_isReady = 1;
    g_quiet_print_flag = 1;  // an empty many-frames read says "read error"
    std::vector<vexa_can_sdk_can_msg> buf(kArray);

    std::printf("line-rate receive: short frames of type 0x81 in 62-byte packets (at least one per 1 ms), "
                "%ld s per reader and repetition, %ld repetitions;\nwait: vexa_can_sdk_read_raw_data_wait (%u ms) "
                "in a loop; array poll: vexa_can_sdk_read_raw_data_array every %ld ms; multiplier 1\n\n",
                o.seconds, o.reps, o.wait_ms, o.poll_ms);
    std::vector<RateGoal> goals;
    bool nothing_lost = true;
    for (std::size_t i = 0; i < std::size(kPoints); ++i)
        if (o.points & (1L << i)) run_point(sim, kPoints[i], o, buf, goals, nothing_lost);
    if (o.quiet) run_quiet(sim, o, goals);
    if (o.queries) run_queries(sim, o, goals);
    const double child_cpu = sim.finish();

    std::printf("goals (verdict on the median)                                min      median   max        goal\n");
    for (const RateGoal& g : goals) {
        std::printf("  %-56s %8.4f %8.4f %8.4f   <= %-5g%-2s %-8s %s\n", g.what.c_str(), g.value.min,
                    g.value.median, g.value.max, g.limit, g.unit, g.met() ? "met" : "not met", g.note.c_str());
    }
    std::printf("  %-56s %s\n", "frames lost, reordered or malformed: none", nothing_lost ? "met" : "not met");
    std::printf("simulator CPU (child): %.2f s over the run, not counted above\n", child_cpu);
    return 0;
}
