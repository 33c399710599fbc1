// The lock and condition that the library's wake-ups (core/signal.hpp)
// sleep on.  POSIX: the standard ones.  Windows: slim reader/writer locks
// and condition variables, which put a thread to sleep and wake it without
// a kernel object in between.  The standard ones there come from the
// POSIX-threads layer, whose conditions are built from semaphores and
// events: under wine every one of those calls is a round trip to the
// wineserver, and a hand-off between two threads through them costs
// several times one through these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexa::port {

#if defined(_WIN32)

class WakeLock {
public:
    WakeLock() = default;
    WakeLock(const WakeLock&) = delete;
    WakeLock& operator=(const WakeLock&) = delete;

    void lock();
    void unlock();

private:
    friend class WakeCondition;
    void* srw_ = nullptr;  // an SRWLOCK, initialised as SRWLOCK_INIT
};

// Sleeps and wakes as std::condition_variable, with a WakeLock.
class WakeCondition {
public:
    using Clock = std::chrono::steady_clock;

    WakeCondition() = default;
    WakeCondition(const WakeCondition&) = delete;
    WakeCondition& operator=(const WakeCondition&) = delete;

    void notify_all();

    template <class Done>
    void wait(std::unique_lock<WakeLock>& lock, Done done) {
        while (!done()) sleep(*lock.mutex(), kForever);
    }

    // As std::condition_variable::wait_until: done() at the end.
    template <class Done>
    bool wait_until(std::unique_lock<WakeLock>& lock, Clock::time_point deadline, Done done) {
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return done();
            sleep(*lock.mutex(), left.count() < kForever ? static_cast<unsigned long>(left.count()) : kForever - 1);
        }
        return true;
    }

private:
    static constexpr unsigned long kForever = 0xFFFFFFFFul;  // INFINITE
    // One sleep of at most `ms` (kForever: no limit), woken early by
    // notify_all; the lock is released meanwhile and held again on return.
    void sleep(WakeLock& lock, unsigned long ms);

    void* cv_ = nullptr;  // a CONDITION_VARIABLE, initialised as CONDITION_VARIABLE_INIT
};

#else

using WakeLock = std::mutex;
using WakeCondition = std::condition_variable;

#endif

}  // namespace vexa::port
