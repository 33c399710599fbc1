// Shared pieces of the benchmark programs: the board simulator in a child
// process, process CPU and wall clocks, and option parsing.
//
// The simulator runs in its own process so that the figures count only the
// library's work (and the application thread that drives it): the CPU clock
// of this process does not see the simulator's threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexa::bench {

// CPU time of the whole process (all threads), in seconds.
double cpu_seconds();
// A steady wall clock, in seconds.
double wall_seconds();
// The same clock (CLOCK_MONOTONIC) in nanoseconds; the same in the
// simulator's process, so times written there can be compared here.
std::int64_t monotonic_ns();
// Sleeps until `deadline_ns` on that clock.
void sleep_until_ns(std::int64_t deadline_ns);
// Voluntary plus involuntary context switches of this process so far.
long context_switches();
// The same, apart: voluntary (the thread blocked) and involuntary (it was
// preempted; on a loaded machine mostly other processes' doing).
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};
Switches switches();

// Per-thread figures of this process, from /proc/self/task (Linux): to tell
// which thread wakes how often and spends what.
struct ThreadFigures {
    int tid = 0;
    long voluntary = 0;
    long involuntary = 0;
    double cpu_seconds = 0;  // time on a CPU (schedstat)
};
// Of process `pid` (0: this one).
std::vector<ThreadFigures> thread_figures(pid_t pid = 0);
// What each thread that lived through both snapshots did in between, in
// tid order (new threads get rising tids, so this is their order of
// creation).
std::vector<ThreadFigures> thread_delta(const std::vector<ThreadFigures>& before,
                                        const std::vector<ThreadFigures>& after);
// Adds `d` to `sum` thread by thread (by position).
void add_threads(std::vector<ThreadFigures>& sum, const std::vector<ThreadFigures>& d);
// Prints `d` per `per` units (e.g. packets); `labels` names the threads by
// position.
void print_threads(const std::vector<ThreadFigures>& d, double per, const char* per_name,
                   const std::vector<const char*>& labels);

// `--name VALUE` from the command line, or `fallback`.  Exits with a usage
// message on a malformed value.
long option(int argc, char** argv, const char* name, long fallback);
// The vexa program of --tool PATH, else `built` (the one of the build
// tree; may be null); exits with status 2 when it is no program.
std::string tool_option(int argc, char** argv, const char* built);
// True when `--name` stands on the command line.
bool flag(int argc, char** argv, const char* name);
// The middle value of `v` (the upper one of an even count); 0 when empty.
double median(std::vector<double> v);
// Nearest-rank percentile `p` (0..100) of `sorted` (ascending); 0 when empty.
double percentile(const std::vector<double>& sorted, double p);

// Smallest, middle and largest of a set of repetitions.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};
Spread spread(const std::vector<double>& v);
// Prints "min median max", each with `fmt`.
void print_spread(const Spread& s, const char* fmt);

// One row of a min/median/max table: `name` in `width` columns, then the
// spread of each column's repetitions with its format, four spaces apart.
struct SpreadColumn {
    const std::vector<double>& values;
    const char* fmt;
};
void print_spread_row(const char* name, int width, std::initializer_list<SpreadColumn> columns);

// A goal of a benchmark: its figure over the repetitions against a limit,
// judged on the median (at most the limit, or with `at_least` at least it).
struct Goal {
    std::string what;
    Spread value;
    double limit;
    bool at_least = false;
    bool met() const { return at_least ? value.median >= limit : value.median <= limit; }
};
// The table of goals under its heading: min, median, max, limit, verdict.
void print_goals(const std::vector<Goal>& goals);

// Finds the board's 21-byte frames (0x10 0x02 ... 0x10 0x03) in a byte
// stream by their delimiters; one without its closing pair counts as
// malformed.
class FrameScanner {
public:
    static constexpr std::size_t kShort = 21;
    template <class OnFrame>
    void feed(const std::uint8_t* p, std::size_t n, std::uint64_t& malformed, OnFrame&& on_frame) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = p[i];
            if (have_ == 0 && b != 0x10) continue;
            if (have_ == 1 && b != 0x02) {
                have_ = b == 0x10 ? 1 : 0;
                continue;
            }
            frame_[have_++] = b;
            if (have_ < kShort) continue;
            have_ = 0;
            if (frame_[19] == 0x10 && frame_[20] == 0x03)
                on_frame(frame_);
            else
                ++malformed;
        }
    }

private:
    std::uint8_t frame_[kShort];
    std::size_t have_ = 0;
};

// Opens the slave side of a pseudo-terminal for a plain reading loop: raw
// bytes, blocking reads that return as soon as a byte is there, or with 0
// after `silence_ds` tenths of a second without any (0: wait for ever).
// Exits on failure.
int open_raw(const std::string& path, int silence_ds = 0);

// A paced feed of short frames, written the way a USB-UART bridge hands
// the board's bytes to the host: a write whenever `packet_bytes` have come
// in over the line, but at least one write per `max_period_ns` when the
// line is slow (then each write carries what arrived in that time).
//
// Frame j: type `type`, payload bytes 0..3 the big-endian sequence number j,
// payload bytes 4..11 the big-endian CLOCK_MONOTONIC time (ns) at which the
// write that completes the frame is due, the rest 0.  The feed's first
// write is due one period after `start_ns`.
struct Feed {
    std::uint64_t frames = 0;
    std::uint32_t line_bytes_per_second = 0;  // a UART of B baud carries B / 10
    std::uint32_t packet_bytes = 62;
    std::int64_t max_period_ns = 1000000;
    std::int64_t start_ns = 0;
    std::uint8_t type = 0x81;
    // Frames in python-can's serial format instead of the board's, for its
    // `serial` interface: 0xAA, a 4-byte time, dlc 8, the 4-byte identifier
    // (both little-endian), 8 data bytes, 0xBB; 19 bytes.  Identifier j (the
    // sequence number), data the big-endian due time of the completing write.
    bool python_can_serial = false;
};

// Bytes of one frame of a feed: 21, or 19 in python-can's serial format.
std::size_t feed_frame_bytes(const Feed& f);

// The time between writes of a feed, in ns.
std::int64_t feed_period_ns(const Feed& f);
// Index (from 1) of the write of a feed that carries the last byte of frame
// `j`, 21-byte frames.
std::uint64_t feed_write_of(const Feed& f, std::uint64_t j);

// What the simulator reports after a stream or a feed.
struct StreamReport {
    std::uint64_t frames = 0;   // frames written in full
    std::uint64_t writes = 0;   // write calls (feed only)
    double late_median_us = 0;  // how late the writes were against their
    double late_p99_us = 0;     // due times (feed only)
};
// The board simulator, played by a forked child process.
//
// Create it before the library starts any thread: fork copies only the
// calling thread.
class SimChild {
public:
    SimChild();
    ~SimChild();
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    // Slave side of the simulator's pseudo-terminal.
    const std::string& path() const { return path_; }

    // Asks the child to stream `count` frames of `type` (payload bytes 0..3:
    // big-endian sequence number from `first`) as fast as the line takes
    // them.  Returns at once; stream_done() or wait_stream() tell the end.
    void start_stream(std::uint8_t type, std::uint64_t count, std::uint32_t first = 0);
    // True once the last started stream has been written in full (or has
    // failed); `sent` then receives the number of frames written.
    bool stream_done(std::uint64_t* sent);
    // Blocks until the last started stream has ended; frames written.
    std::uint64_t wait_stream();

    // Starts a stream of `count` frames of `type` and `size` (21 or 27) at
    // `per_second` (0: as fast as the line takes them) in a thread of the
    // child's own, beside any other; returns at once.  Not to be mixed with
    // start_stream.
    void start_background_stream(std::uint8_t type, std::uint64_t count, double per_second, std::size_t size,
                                 std::uint32_t first = 0);
    // Waits for every background stream to end: the frames each wrote, in
    // the order they were started.
    std::vector<std::uint64_t> join_background_streams();
    // Asks the child to write `feed`; returns at once.  stream_done() and
    // wait_stream() tell its end; report() then has the details.
    void start_feed(const Feed& feed);
    // What the child reported on the last stream or feed that ended.
    const StreamReport& report() const { return report_; }

    // Ends the child and returns its CPU time in seconds (also done by the
    // destructor, without the figure).
    double finish();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool streaming_ = false;
    int background_ = 0;
    StreamReport report_;
    std::string path_;
};

// Time on a CPU of every thread of process `pid` so far, in seconds.
double process_cpu(pid_t pid);

// One slice of readers that take turns: `sim` writes `probe` for `slice_ms`
// ms, its first write due 50 ms from now; the CPU of process `pid` from
// then to 100 ms after the last write (frames still on their way are taken
// within that), the wall time of the feed and the frames written.
struct Slice {
    double cpu = 0, wall = 0;
    std::uint64_t frames = 0;
};
Slice feed_slice(SimChild& sim, pid_t pid, const Feed& probe, long slice_ms);

}  // namespace vexa::bench
