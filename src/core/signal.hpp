// A wake-up between threads: a sequence number that a producer bumps and
// consumers wait on.  Bumping costs one atomic operation while nobody
// sleeps; a sleeper is woken by the next bump after it looked.
//
// Use: take `seen = current()`, look for work, and if there is none, call
// wait(seen).  A bump between the look and the wait is never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "port/wake.hpp"

namespace vexa {

class Signal {
public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t current() const { return seq_.load(); }

    void bump() {
        seq_.fetch_add(1);
        if (sleepers_.load() != 0) {
            // A sleeper between its look and its wait holds the mutex; once
            // it is free again every sleeper waits on the condition.  The
            // notification goes out after the unlock, so that a woken
            // sleeper does not block again on a mutex still held here.
            { std::lock_guard<port::WakeLock> guard(mutex_); }
            cv_.notify_all();
        }
    }

    // Waits until the sequence number differs from `seen`.
    void wait(std::uint64_t seen) {
        Sleeper s(*this);
        std::unique_lock<port::WakeLock> lock(mutex_);
        cv_.wait(lock, [&] { return seq_.load() != seen; });
    }

    // As wait(), but gives up at `deadline` (never at the clock's last
    // time point); true when bumped.
    bool wait_until(std::uint64_t seen, Clock::time_point deadline) {
        if (deadline == Clock::time_point::max()) {
            wait(seen);
            return true;
        }
        Sleeper s(*this);
        std::unique_lock<port::WakeLock> lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return seq_.load() != seen; });
    }

private:
    struct Sleeper {
        explicit Sleeper(Signal& s) : sig(s) { sig.sleepers_.fetch_add(1); }
        ~Sleeper() { sig.sleepers_.fetch_sub(1); }
        Signal& sig;
    };

    std::atomic<std::uint64_t> seq_{0};
    std::atomic<int> sleepers_{0};
    port::WakeLock mutex_;
    port::WakeCondition cv_;
};

}  // namespace vexa
