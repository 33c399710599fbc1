/*
 * Runs the board simulator in a forked child and gives the benchmarks their clocks, per-thread
 * figures, statistics and tables. The parent writes fixed-size requests into one pipe and the
 * child answers on a second one, so replies must be read in the order the requests were made.
 * Feeds are paced against absolute CLOCK_MONOTONIC times, which parent and child share. The same
 * period and byte arithmetic decides both when a write is due and which frames it completes, so
 * the due times stamped into the frames match the writes.
 */
#include "bench_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <thread>

#include "vexa_sim.hpp"

namespace vexa::bench {

namespace {

// A stream or a feed is answered with one StreamReport, a join with a count and that many totals.
// A background request gets no answer of its own; its total comes with the next join.
enum : std::uint8_t { kOpStream = 1, kOpBackground, kOpJoin, kOpFeed };

constexpr std::uint64_t kShort = 21;
constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::uint64_t kNsPerSecondU = kNsPerSecond;

// Goes through the pipe as raw bytes. That works because the child is a fork of this very program
// and so has the same layout; every member must stay free of pointers.
struct Request {
    std::uint8_t op;
    std::uint8_t type;
    std::uint32_t first;
    std::uint64_t count;
    // background streams only
    std::uint8_t size;
    double per_second;
    Feed feed;  // kOpFeed
};

// Loops because a pipe may deliver less than was asked for. End of file counts as failure, even
// after part of the data has come; this is how the child learns that the parent has closed its
// end.
bool read_all(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n != 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n != 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

double timeval_seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// Fills from the last byte backwards, so higher bits that do not fit are dropped: v = 0x0102 in 4
// bytes gives 00 00 01 02.
void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Bytes of a feed written once write `k` is done.
std::uint64_t feed_bytes_after(const Feed& f, std::uint64_t k) {
    // Bytes per write, scaled by 1e9 to stay in integers. Multiplying by k before dividing keeps
    // the rounding from adding up over the writes: at 300000 bytes/s and a period of 206666 ns,
    // write 1 ends at byte 61 and write 2 at byte 123.
    const std::uint64_t per_write = static_cast<std::uint64_t>(feed_period_ns(f)) * f.line_bytes_per_second;
    const std::uint64_t bytes = per_write * k / kNsPerSecondU;
    return std::min(bytes, f.frames * feed_frame_bytes(f));
}

// Plays `f` into the board's line.  The whole byte stream is built before
// the first write is due, so the writes cost the child nothing but the
// write itself.
StreamReport feed(sim::Board& board, const Feed& f) {
    StreamReport rep;
    // A zero rate or packet size would make the bytes per write zero, and feed_write_of divides by
    // that.
    if (f.frames == 0 || f.line_bytes_per_second == 0 || f.packet_bytes == 0) return rep;
    // Wake-ups as close to their due times as the kernel gives.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::int64_t period = feed_period_ns(f);
    const std::size_t size = feed_frame_bytes(f);
    std::vector<std::uint8_t> bytes(f.frames * size);
    for (std::uint64_t j = 0; j < f.frames; ++j) {
        std::uint8_t* p = bytes.data() + j * size;
        // The due time of the write that completes frame j, not of the one that carries its first
        // byte; a frame may be spread over two writes or more.
        const std::int64_t due = f.start_ns + static_cast<std::int64_t>(feed_write_of(f, j)) * period;
        if (f.python_can_serial) {
            std::memset(p, 0, size);
            p[0] = 0xAA;
            p[5] = 8;
            // The low 29 bits of j, the width of an extended CAN identifier, lowest byte first.
            for (int i = 0; i < 4; ++i) p[6 + i] = static_cast<std::uint8_t>((j & 0x1FFFFFFF) >> (8 * i));
            put_be(p + 10, static_cast<std::uint64_t>(due), 8);
            p[18] = 0xBB;
            continue;
        }
        p[0] = 0x10;
        p[1] = 0x02;
        p[2] = f.type;
        // The payload starts at byte 3: sequence number in bytes 3..6, due time in 7..14. Bytes
        // 15..18 keep the zeros the vector was created with.
        put_be(p + 3, j, 4);
        put_be(p + 7, static_cast<std::uint64_t>(due), 8);
        p[19] = 0x10;
        p[20] = 0x03;
    }
    std::vector<double> late;
    // The write that completes the last frame is also the last write, so its index is the number
    // of wake-ups to record.
    late.reserve(static_cast<std::size_t>(feed_write_of(f, f.frames - 1)));
    std::uint64_t done = 0;
    for (std::uint64_t k = 1; done < bytes.size(); ++k) {
        const std::int64_t due = f.start_ns + static_cast<std::int64_t>(k) * period;
        sleep_until_ns(due);
        // Taken before the write, so it shows the delay of the wake-up and of any earlier write
        // that overran, in microseconds, but not the cost of this write.
        late.push_back(static_cast<double>(monotonic_ns() - due) * 1e-3);
        const std::uint64_t upto = feed_bytes_after(f, k);
        // On a very slow line a period may bring no whole byte: at 500 bytes/s and 1 ms, write 1
        // has nothing to send and write 2 sends one byte.
        if (upto == done) continue;
        if (!board.send_bytes(bytes.data() + done, upto - done)) break;
        done = upto;
        ++rep.writes;
    }
    // The division drops a frame that was cut short when a write failed.
    rep.frames = done / size;
    std::sort(late.begin(), late.end());
    rep.late_median_us = percentile(late, 50);
    rep.late_p99_us = percentile(late, 99);
    return rep;
}

// The child: plays the board until the parent closes the request pipe.
[[noreturn]] void child_main(int requests, int replies) {
    int status = 0;
    try {
        sim::Board board;
        const std::string& path = board.path();
        const std::uint32_t len = static_cast<std::uint32_t>(path.size());
        // The path's length and then its bytes, the first thing on the reply pipe; the SimChild
        // constructor waits for exactly this.
        if (!write_all(replies, &len, sizeof len) || !write_all(replies, path.data(), len)) _exit(1);
        Request r;
        std::vector<std::thread> background;
        std::deque<std::uint64_t> background_sent;  // stays in place while it grows
        // One request at a time: a stream or feed holds up the loop until it is written, and later
        // requests wait in the pipe. Only background streams run beside it.
        while (read_all(requests, &r, sizeof r)) {
            if (r.op == kOpBackground) {
                std::uint64_t& sent = background_sent.emplace_back(0);
                // The request is captured by value, since the next read overwrites r. The thread
                // stores its total through the reference, so the deque must not be cleared before
                // the thread is joined.
                background.emplace_back([&board, &sent, r] {
                    sent = board.stream(r.type, r.count, r.per_second, r.size, r.first);
                });
                continue;
            }
            if (r.op == kOpJoin) {
                for (std::thread& t : background) t.join();
                background.clear();
                const std::vector<std::uint64_t> sent(background_sent.begin(), background_sent.end());
                background_sent.clear();
                const auto n = static_cast<std::uint32_t>(sent.size());
                if (!write_all(replies, &n, sizeof n) || !write_all(replies, sent.data(), n * sizeof(std::uint64_t)))
                    break;
                continue;
            }
            StreamReport rep;
            if (r.op == kOpStream)
                rep.frames = board.stream(r.type, r.count, 0, sim::kShort, r.first);
            else if (r.op == kOpFeed)
                rep = feed(board, r.feed);
            else
                continue;
            if (!write_all(replies, &rep, sizeof rep)) break;
        }
        for (std::thread& t : background) t.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simulator: %s\n", e.what());
        status = 1;
    }
    // Leaves without running the exit handlers and static destructors copied from the parent.
    _exit(status);
}

}  // namespace

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline_ns) {
    // An absolute deadline, so starting again after a signal does not lengthen the sleep, and a
    // deadline already past returns at once. The call returns its error instead of setting errno.
    timespec ts{static_cast<time_t>(deadline_ns / kNsPerSecond), static_cast<long>(deadline_ns % kNsPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

long context_switches() {
    const Switches s = switches();
    return s.voluntary + s.involuntary;
}

Switches switches() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_nvcsw, ru.ru_nivcsw};
}

std::vector<ThreadFigures> thread_figures(pid_t pid) {
    std::vector<ThreadFigures> out;
    const std::string self = pid > 0 ? std::to_string(pid) : std::string("self");
    DIR* dir = ::opendir(("/proc/" + self + "/task").c_str());
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // The figures start at zero and stay so when a file cannot be opened, for instance because
        // the thread ended after the directory was read.
        ThreadFigures t;
        t.tid = std::atoi(e->d_name);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%s/task/%d/status", self.c_str(), t.tid);
        if (FILE* f = std::fopen(path, "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                // sscanf matches from the start of the line, so this pattern does not take the
                // "nonvoluntary" line by mistake.
                std::sscanf(line, "voluntary_ctxt_switches: %ld", &t.voluntary);
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &t.involuntary);
            }
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "/proc/%s/task/%d/schedstat", self.c_str(), t.tid);
        if (FILE* f = std::fopen(path, "r")) {
            unsigned long long run_ns = 0;
            // The first number in schedstat is the time spent running, in nanoseconds.
            if (std::fscanf(f, "%llu", &run_ns) == 1) t.cpu_seconds = static_cast<double>(run_ns) * 1e-9;
            std::fclose(f);
        }
        out.push_back(t);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const ThreadFigures& a, const ThreadFigures& b) { return a.tid < b.tid; });
    return out;
}

std::vector<ThreadFigures> thread_delta(const std::vector<ThreadFigures>& before,
                                        const std::vector<ThreadFigures>& after) {
    std::vector<ThreadFigures> d;
    for (const ThreadFigures& a : after) {
        // Matched by tid rather than by position, since threads may have come or gone between the
        // snapshots.
        auto b = std::find_if(before.begin(), before.end(), [&](const ThreadFigures& x) { return x.tid == a.tid; });
        if (b == before.end()) continue;
        d.push_back({a.tid, a.voluntary - b->voluntary, a.involuntary - b->involuntary,
                     a.cpu_seconds - b->cpu_seconds});
    }
    return d;
}

void add_threads(std::vector<ThreadFigures>& sum, const std::vector<ThreadFigures>& d) {
    // New entries start at zero, so an empty `sum` can take the first repetition. Positions must
    // mean the same thread in each call; the tid kept is that of the latest one.
    if (sum.size() < d.size()) sum.resize(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
        sum[i].tid = d[i].tid;
        sum[i].voluntary += d[i].voluntary;
        sum[i].involuntary += d[i].involuntary;
        sum[i].cpu_seconds += d[i].cpu_seconds;
    }
}

void print_threads(const std::vector<ThreadFigures>& d, double per, const char* per_name,
                   const std::vector<const char*>& labels) {
    if (per <= 0) per = 1;
    for (std::size_t i = 0; i < d.size(); ++i) {
        std::printf("       %-20s voluntary %7.3f  involuntary %7.3f per %s   CPU %8.2f us per %s\n",
                    i < labels.size() ? labels[i] : "", static_cast<double>(d[i].voluntary) / per,
                    static_cast<double>(d[i].involuntary) / per, per_name, d[i].cpu_seconds * 1e6 / per, per_name);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Adding just under 1 rounds the rank up while letting whole ranks stand despite
    // floating-point error: p = 50 of 5 values gives 2.5, so rank 3; p = 99 of 200 gives rank 198.
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

void print_spread(const Spread& s, const char* fmt) {
    std::printf(fmt, s.min);
    std::printf(" ");
    std::printf(fmt, s.median);
    std::printf(" ");
    std::printf(fmt, s.max);
}

void print_spread_row(const char* name, int width, std::initializer_list<SpreadColumn> columns) {
    std::printf("%-*s", width, name);
    const char* gap = "  ";
    for (const SpreadColumn& c : columns) {
        std::printf("%s", gap);
        print_spread(spread(c.values), c.fmt);
        gap = "    ";
    }
    std::printf("\n");
}

void print_goals(const std::vector<Goal>& goals) {
    std::printf("goals (verdict on the median)                              min         median      max         goal\n");
    for (const Goal& g : goals) {
        std::printf("  %-54s %10.3f  %10.3f  %10.3f  %s %g  %s\n", g.what.c_str(), g.value.min, g.value.median,
                    g.value.max, g.at_least ? ">=" : "<=", g.limit, g.met() ? "met" : "not met");
    }
}

Spread spread(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

// O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
int open_raw(const std::string& path, int silence_ds) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    // With VMIN 1 and VTIME 0 a read waits for the first byte without limit. With VMIN 0 it gives
    // up after VTIME tenths of a second, so silence_ds = 5 returns 0 after half a second of
    // silence.
    tio.c_cc[VMIN] = silence_ds > 0 ? 0 : 1;
    tio.c_cc[VTIME] = static_cast<cc_t>(std::clamp(silence_ds, 0, 255));
    tcsetattr(fd, TCSANOW, &tio);
    // Drops input that was queued before the line was raw.
    tcflush(fd, TCIFLUSH);
    return fd;
}

std::int64_t feed_period_ns(const Feed& f) {
    if (f.line_bytes_per_second == 0) return f.max_period_ns;
    // The time the line needs to fill one packet: 62 bytes at 300000 bytes/s take 206666 ns, below
    // the default cap of 1 ms. At 11520 bytes/s they would take about 5.4 ms, so the cap applies.
    const std::int64_t fill = static_cast<std::int64_t>(f.packet_bytes) * kNsPerSecond / f.line_bytes_per_second;
    return std::min(f.max_period_ns, fill);
}

std::size_t feed_frame_bytes(const Feed& f) { return f.python_can_serial ? 19 : kShort; }

std::uint64_t feed_write_of(const Feed& f, std::uint64_t j) {
    // The first write k after which floor(k * period * rate / 1e9) bytes,
    // the bytes the line has brought by then, include frame j's last one.
    const std::uint64_t per_write = static_cast<std::uint64_t>(feed_period_ns(f)) * f.line_bytes_per_second;
    const std::uint64_t need = (j + 1) * feed_frame_bytes(f) * kNsPerSecondU;
    // Division rounded up. With 61.9998 bytes per write, frame 1 ends at byte 42 and comes with
    // write 1, while frame 2 ends at byte 63 and needs write 2.
    return (need + per_write - 1) / per_write;
}

long option(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        char* end = nullptr;
        // Base 0 also takes hexadecimal and octal, so 0x10 is 16 and 010 is 8. The first
        // occurrence of the option decides.
        long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 0) : 0;
        if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || v <= 0) {
            std::fprintf(stderr, "%s: %s needs a positive number\n", argv[0], name);
            std::exit(2);
        }
        return v;
    }
    return fallback;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

SimChild::SimChild() {
    int req[2];
    int rep[2];
    if (::pipe(req) != 0 || ::pipe(rep) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // Empties the stdio buffers before the fork, so the child holds no copy of output still to be
    // printed.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        std::perror("fork");
        std::exit(1);
    }
    // Each side closes the pipe ends it does not use. If the child kept the write end of its own
    // request pipe, it would never see end of file and finish() would wait for ever. child_main
    // does not return.
    if (pid_ == 0) {
        ::close(req[1]);
        ::close(rep[0]);
        child_main(req[0], rep[1]);
    }
    ::close(req[0]);
    ::close(rep[1]);
    to_child_ = req[1];
    from_child_ = rep[0];
    std::uint32_t len = 0;
    // Also the wait for the child to be ready: the length arrives once the board exists. If the
    // board cannot be created, the child exits and the read fails here.
    if (!read_all(from_child_, &len, sizeof len) || len == 0 || len > 4096) {
        std::fprintf(stderr, "simulator did not start\n");
        std::exit(1);
    }
    path_.resize(len);
    if (!read_all(from_child_, path_.data(), len)) {
        std::fprintf(stderr, "simulator did not start\n");
        std::exit(1);
    }
}

SimChild::~SimChild() { finish(); }

void SimChild::start_stream(std::uint8_t type, std::uint64_t count, std::uint32_t first) {
    Request r{kOpStream, type, first, count, 0, 0, {}};
    if (!write_all(to_child_, &r, sizeof r)) {
        std::fprintf(stderr, "simulator is gone\n");
        std::exit(1);
    }
    streaming_ = true;
}

// Polls without waiting. A closed pipe also counts as ready, and wait_stream then yields 0 frames.
// With no stream pending the answer is true and `sent` is left untouched.
bool SimChild::stream_done(std::uint64_t* sent) {
    if (!streaming_) return true;
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    *sent = wait_stream();
    return true;
}

void SimChild::start_feed(const Feed& feed) {
    Request r{kOpFeed, feed.type, 0, feed.frames, 0, 0, feed};
    if (!write_all(to_child_, &r, sizeof r)) {
        std::fprintf(stderr, "simulator is gone\n");
        std::exit(1);
    }
    // Feeds share this flag with plain streams, since both end in one StreamReport; fetch that
    // report before starting the next.
    streaming_ = true;
}

std::uint64_t SimChild::wait_stream() {
    if (!streaming_) return 0;
    streaming_ = false;
    report_ = {};
    // A report cut short by the child's death is cleared, so it reads as 0 frames.
    if (!read_all(from_child_, &report_, sizeof report_)) report_ = {};
    return report_.frames;
}

void SimChild::start_background_stream(std::uint8_t type, std::uint64_t count, double per_second, std::size_t size,
                                       std::uint32_t first) {
    Request r{kOpBackground, type, first, count, static_cast<std::uint8_t>(size), per_second, {}};
    if (!write_all(to_child_, &r, sizeof r)) {
        std::fprintf(stderr, "simulator is gone\n");
        std::exit(1);
    }
    ++background_;
}

std::vector<std::uint64_t> SimChild::join_background_streams() {
    // Without a background stream there is nothing to ask the child. The count is reset before the
    // exchange, so a failed join is not tried again.
    if (background_ == 0) return {};
    background_ = 0;
    Request r{kOpJoin, 0, 0, 0, 0, 0, {}};
    std::uint32_t n = 0;
    // The count is checked before it sizes the vector; a failed exchange gives an empty result.
    if (!write_all(to_child_, &r, sizeof r) || !read_all(from_child_, &n, sizeof n) || n > 64) return {};
    std::vector<std::uint64_t> sent(n);
    if (!read_all(from_child_, sent.data(), n * sizeof(std::uint64_t))) return {};
    return sent;
}

double SimChild::finish() {
    // A second call, such as the destructor's after an explicit finish(), returns 0. Of several
    // simulators finish the newest first: a later child inherits the write end of an earlier one's
    // request pipe, and the earlier child sees no end of file while that copy is open.
    if (pid_ <= 0) return 0;
    ::close(to_child_);
    int status = 0;
    rusage ru{};
    // The request pipe must be closed by now, as its end of file is what stops the child. A stream
    // still running is finished first. The reply pipe stays open until the child is gone, so a
    // last report does not hit a closed pipe.
    while (::wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    ::close(from_child_);
    pid_ = -1;
    return timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime);
}

std::string tool_option(int argc, char** argv, const char* built) {
    // The last --tool with a value after it wins over `built`.
    std::string tool = built ? built : "";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--tool") == 0) tool = argv[i + 1];
    if (tool.empty() || ::access(tool.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: no vexa program (--tool PATH)\n", argv[0]);
        std::exit(2);
    }
    return tool;
}

double process_cpu(pid_t pid) {
    // Sums the threads alive at this moment; the time of a thread that has ended is no longer
    // listed.
    double sum = 0;
    for (const ThreadFigures& t : thread_figures(pid)) sum += t.cpu_seconds;
    return sum;
}

Slice feed_slice(SimChild& sim, pid_t pid, const Feed& probe, long slice_ms) {
    constexpr std::int64_t kMs = 1000000;
    Feed feed = probe;
    // Frames that fit into the slice at the line rate: 1000 ms at 300000 bytes/s gives 14285.
    feed.frames = static_cast<std::uint64_t>(slice_ms) * feed.line_bytes_per_second / kShort / 1000;
    // The lead of 50 ms gives the child time to build the feed's bytes before the first write is
    // due.
    feed.start_ns = monotonic_ns() + 50 * kMs;
    sim.start_feed(feed);
    sleep_until_ns(feed.start_ns);
    // Read only when the feed begins, so what the process did during the lead is not counted.
    const double cpu0 = process_cpu(pid);
    sim.wait_stream();
    const std::int64_t fed = monotonic_ns();
    // Lets the reader take the frames still under way. Their CPU time counts, but the wall time
    // below ends at `fed`, without this pause.
    sleep_until_ns(fed + 100 * kMs);
    Slice s;
    s.cpu = process_cpu(pid) - cpu0;
    s.wall = static_cast<double>(fed - feed.start_ns) * 1e-9;
    s.frames = sim.report().frames;
    return s;
}

}  // namespace vexa::bench
