// Windows build, run under wine: the idle cost of one open connection and
// the firmware-version round trip after the line has been quiet, beside
// the same round trip written and read by plain Win32 calls (the floors
// that wine's serial layer and the board server set), measured in the same
// run, query by query in turn.
//
//   win_reply_bench [--seconds N] [--idle-ms M] [--reps R]   (defaults 3, 20, 3)
//
// Run it through `tests/wine/run-windows-tests BUILD_DIR --bench`, which
// starts the native board server it needs.  The boards run in that server,
// so the CPU figure is this process's: the library's workers (and this
// program's sleeping main thread).  The server's run also reports the
// wineserver's CPU over the whole program.
//
// Each repetition takes turns, every `idle-ms`, between three boards:
//   library     vexa_can_sdk_get_fw_ver on a connection
//   sync        WriteFile + ReadFile on a port opened for synchronous I/O,
//               reads blocking up to 1 s: wine serves both in the calling
//               thread (a write and a poll() of the device)
//   overlapped  the same on one thread over a port opened for overlapped
//               I/O, as a connection opens it, with its read timeouts: the
//               floor of any design on such a port, also of one where the
//               waiting thread reads the device itself (wine serves a read
//               that waits through its server, which watches the device
//               and hands the read back to the thread)
// and gives min / median / max of each, and the library's median against
// both floors.  The verdict is on the median of the repetitions' ratios.
//
// Then two threads hand a byte over and back through the wake-ups at hand
// (an event; the POSIX-threads layer's condition; a slim reader/writer
// lock's condition, which the library's waits use): what one hand-off
// costs under wine.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

namespace {

long option(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

double wall_seconds() {
    LARGE_INTEGER f;
    LARGE_INTEGER t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// CPU time of the whole process (all threads), in seconds.
double cpu_seconds() {
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100e-9;
}

struct Figures {
    std::vector<double> ms;
    int failures = 0;

    void sort() { std::sort(ms.begin(), ms.end()); }
    double median() const { return ms.empty() ? 0.0 : ms[ms.size() / 2]; }
    void print(const char* name) const {
        if (ms.empty()) {
            std::printf("    %-11s: no round trip (%d failed)\n", name, failures);
            return;
        }
        std::printf("    %-11s: %.3f / %.3f / %.3f ms  (%zu, %d failed)\n", name, ms.front(), median(), ms.back(),
                    ms.size(), failures);
    }
};

// A port of its own for the plain round trips.
class BarePort {
public:
    BarePort(const std::string& port, bool overlapped) : overlapped_(overlapped) {
        const std::string name = "\\\\.\\" + port;
        h_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open %s\n", name.c_str());
            return;
        }
        COMMTIMEOUTS t{};
        if (overlapped) {
            t.ReadIntervalTimeout = MAXDWORD;  // a connection's: reads return with what has arrived
            t.WriteTotalTimeoutConstant = 1000;
        } else {
            t.ReadTotalTimeoutConstant = 1000;  // a blocking read of the whole reply
        }
        SetCommTimeouts(h_, &t);
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~BarePort() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        if (event_ != nullptr) CloseHandle(event_);
    }
    BarePort(const BarePort&) = delete;
    BarePort& operator=(const BarePort&) = delete;

    // One firmware-version request and its 21-byte reply: milliseconds, or
    // a negative figure when it failed.
    double round_trip(const vexa::sim::Frame& request) {
        if (h_ == INVALID_HANDLE_VALUE) return -1;
        std::uint8_t reply[21];
        DWORD got = 0;
        const double t0 = wall_seconds();
        if (io(true, const_cast<std::uint8_t*>(request.bytes.data()), request.size) != request.size) return -1;
        while (got < sizeof reply) {
            const DWORD r = io(false, reply + got, sizeof reply - got);
            if (r == 0 || r == MAXDWORD) break;
            got += r;
        }
        const double t1 = wall_seconds();
        return got == sizeof reply ? (t1 - t0) * 1e3 : -1;
    }

private:
    // One call; the bytes moved, MAXDWORD when it failed.
    DWORD io(bool write, std::uint8_t* buf, DWORD size) {
        DWORD n = 0;
        if (!overlapped_) {
            const BOOL ok = write ? WriteFile(h_, buf, size, &n, nullptr) : ReadFile(h_, buf, size, &n, nullptr);
            return ok ? n : MAXDWORD;
        }
        OVERLAPPED ov{};
        ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event_) | 1);
        const BOOL ok = write ? WriteFile(h_, buf, size, nullptr, &ov) : ReadFile(h_, buf, size, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) return MAXDWORD;
        return GetOverlappedResult(h_, &ov, &n, TRUE) ? n : MAXDWORD;
    }

    bool overlapped_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

void add(Figures& f, double ms) {
    if (ms < 0)
        ++f.failures;
    else
        f.ms.push_back(ms);
}

// Two threads hand a turn over and back `rounds` times through `Wake`,
// each round after `idle_ms` of quiet: milliseconds per hand-off (half a
// round).
template <class Wake>
Figures hand_offs(int rounds, long idle_ms) {
    Wake w;
    std::thread partner([&] {
        for (;;) {
            if (!w.wait_for(1)) return;
            w.give(2);
        }
    });
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        Sleep(static_cast<DWORD>(idle_ms));
        const double t0 = wall_seconds();
        w.give(1);
        w.wait_for(2);
        f.ms.push_back((wall_seconds() - t0) * 1e3 / 2);
    }
    w.give(0);
    partner.join();
    f.sort();
    return f;
}

// A turn number; give(0) ends the partner.
struct EventWake {
    HANDLE to_partner = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE to_main = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    volatile LONG turn = -1;
    ~EventWake() {
        CloseHandle(to_partner);
        CloseHandle(to_main);
    }
    void give(LONG t) {
        InterlockedExchange(&turn, t);
        SetEvent(t == 2 ? to_main : to_partner);
    }
    bool wait_for(LONG t) {
        while (InterlockedCompareExchange(&turn, 0, 0) != t) {
            if (InterlockedCompareExchange(&turn, 0, 0) == 0) return false;
            WaitForSingleObject(t == 2 ? to_main : to_partner, INFINITE);
        }
        return true;
    }
};

struct PthreadConditionWake {
    std::mutex m;
    std::condition_variable cv;
    int turn = -1;
    void give(int t) {
        {
            std::lock_guard<std::mutex> g(m);
            turn = t;
        }
        cv.notify_all();
    }
    bool wait_for(int t) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return turn == t || turn == 0; });
        return turn == t;
    }
};

struct SrwConditionWake {
    SRWLOCK l = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    int turn = -1;
    void give(int t) {
        AcquireSRWLockExclusive(&l);
        turn = t;
        ReleaseSRWLockExclusive(&l);
        WakeAllConditionVariable(&cv);
    }
    bool wait_for(int t) {
        AcquireSRWLockExclusive(&l);
        while (turn != t && turn != 0) SleepConditionVariableSRW(&cv, &l, INFINITE, 0);
        const bool mine = turn == t;
        ReleaseSRWLockExclusive(&l);
        return mine;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const long seconds = option(argc, argv, "--seconds", 3);
    const long idle_ms = option(argc, argv, "--idle-ms", 20);
    const long reps = std::max(1L, option(argc, argv, "--reps", 3));

    vexa::sim::Board board;
    vexa::sim::Board sync_board;
    vexa::sim::Board overlapped_board;
    g_quiet_print_flag = 1;
    vexa_can_sdk_handle h{};
    if (vexa_can_sdk_init(&h, board.path().c_str(), 115200, 1) != 0) {
        std::fprintf(stderr, "vexa_can_sdk_init failed on %s\n", board.path().c_str());
        return 1;
    }
    BarePort sync_port(sync_board.path(), false);
    BarePort overlapped_port(overlapped_board.path(), true);
    std::uint8_t version[5] = {};
    for (int i = 0; i < 10; ++i) vexa_can_sdk_get_fw_ver(&h, 0, version);
    Sleep(200);

    // Idle: nothing on the line, nobody calling.
    const double cpu0 = cpu_seconds();
    const double wall0 = wall_seconds();
    Sleep(static_cast<DWORD>(seconds * 1000));
    const double idle_cpu = std::max(0.0, cpu_seconds() - cpu0);
    const double idle_wall = wall_seconds() - wall0;
    const double idle_percent = idle_cpu / idle_wall * 100.0;

    std::printf("Windows build, one connection to a board on %s\n", board.path().c_str());
    std::printf("  idle, %.2f s window : process CPU %.3f ms = %.3f %% of a core   (goal: at most 0.2 %%)\n", idle_wall,
                idle_cpu * 1e3, idle_percent);
    std::printf("  firmware-version round trips after %ld ms of quiet line, in turn, %ld s per repetition\n", idle_ms,
                seconds);

    const vexa::sim::Frame request = vexa::sim::make_frame(0x06);
    std::vector<double> to_sync;
    std::vector<double> to_overlapped;
    int failures = 0;
    for (long rep = 1; rep <= reps; ++rep) {
        Figures lib;
        Figures sync;
        Figures overlapped;
        const double end = wall_seconds() + static_cast<double>(seconds);
        while (wall_seconds() < end) {
            Sleep(static_cast<DWORD>(idle_ms));
            const double t0 = wall_seconds();
            const int r = vexa_can_sdk_get_fw_ver(&h, 0, version);
            add(lib, r == 0 ? (wall_seconds() - t0) * 1e3 : -1);
            Sleep(static_cast<DWORD>(idle_ms));
            add(sync, sync_port.round_trip(request));
            Sleep(static_cast<DWORD>(idle_ms));
            add(overlapped, overlapped_port.round_trip(request));
        }
        lib.sort();
        sync.sort();
        overlapped.sort();
        failures += lib.failures;
        std::printf("  repetition %ld\n", rep);
        lib.print("library");
        sync.print("sync");
        overlapped.print("overlapped");
        if (lib.ms.empty() || sync.ms.empty() || overlapped.ms.empty()) continue;
        to_sync.push_back(lib.median() / sync.median());
        to_overlapped.push_back(lib.median() / overlapped.median());
        std::printf("    library median: x%.2f the sync floor, x%.2f the overlapped floor\n", to_sync.back(),
                    to_overlapped.back());
    }

    std::printf("  a hand-off between two threads, after %ld ms of quiet (min / median / max)\n", idle_ms);
    const int rounds = static_cast<int>(std::max(10L, seconds * 1000 / std::max(1L, idle_ms) / 2));
    const Figures event = hand_offs<EventWake>(rounds, idle_ms);
    const Figures pthread_condition = hand_offs<PthreadConditionWake>(rounds, idle_ms);
    const Figures srw_condition = hand_offs<SrwConditionWake>(rounds, idle_ms);
    event.print("event");
    pthread_condition.print("pthread cv");
    srw_condition.print("SRW cv");

    const double deinit0 = wall_seconds();
    vexa_can_sdk_deinit(&h);
    const double deinit_ms = (wall_seconds() - deinit0) * 1e3;
    vexa_can_sdk_close_port(board.path().c_str());
    std::printf("  deinit              : %.3f ms\n", deinit_ms);

    std::sort(to_sync.begin(), to_sync.end());
    std::sort(to_overlapped.begin(), to_overlapped.end());
    const double ratio = to_sync.empty() ? 0.0 : to_sync[to_sync.size() / 2];
    if (!to_sync.empty())
        std::printf("  library / sync floor over %zu repetitions: x%.2f / x%.2f / x%.2f; / overlapped floor: x%.2f / x%.2f / x%.2f   (goal: median at most x2)\n",
                    to_sync.size(), to_sync.front(), ratio, to_sync.back(), to_overlapped.front(),
                    to_overlapped[to_overlapped.size() / 2], to_overlapped.back());
    const bool met = failures == 0 && !to_sync.empty() && idle_percent <= 0.2 && ratio <= 2.0;
    std::printf("  goals %s\n", met ? "met" : "MISSED");
    return 0;
}
