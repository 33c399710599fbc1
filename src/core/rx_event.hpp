// The receive event of a connection: a descriptor that an application can
// watch with poll(), select(), epoll or an event loop, readable once frames
// have reached the slots it watches.
//
// The reader raises it where it announces the slots that a block's frames
// went to, once per block at most: only while an application has asked for
// the descriptor (the watched set is empty before) and only when it is
// armed.  Raising disarms it; the application's clear re-arms it and raises
// it again at once when a watched slot still holds frames.  So the
// descriptor is readable while a watched slot holds frames that came after
// the last clear or were there at it, and costs one system call per clear
// at most; nothing while nobody asked.  Once the reader has ended (the
// device went away) it stays readable: nothing more will come, and a waiter
// should look at the reader's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexa {

class RxEvent {
public:
    RxEvent() = default;
    ~RxEvent();
    RxEvent(const RxEvent&) = delete;
    RxEvent& operator=(const RxEvent&) = delete;

    // The reader, after it stored frames into the slots in `touched`.
    void stored(std::uint64_t touched) {
        if ((touched & watched_.load(std::memory_order_relaxed)) == 0) return;
        if (armed_.load(std::memory_order_relaxed) && armed_.exchange(false)) raise();
    }

    // The reader, when it ends by itself.
    void ended();

    // The descriptor (made on the first call), now also watching `slots`;
    // -1 when the platform has none.
    int open(std::uint64_t slots);
    // The descriptor, or -1 before open.
    int fd() const { return fd_.load(std::memory_order_acquire); }
    // Disarms the descriptor's readiness and arms it again; `queued(slot)`
    // tells whether a slot holds frames.  True when a watched slot does
    // (the descriptor is then readable again).
    template <class Queued>
    bool clear(Queued&& queued);

private:
    void raise();
    void lower();

    std::atomic<std::uint64_t> watched_{0};
    std::atomic<bool> armed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> fd_{-1};
    std::mutex open_mutex_;
};

template <class Queued>
bool RxEvent::clear(Queued&& queued) {
    lower();
    armed_.store(true);
    // A reader that ended raised it after its mark, or is seen here.
    if (ended_.load()) raise();
    // The slots' own locks order this look after the arming: a frame stored
    // after the look finds the event armed and raises it.
    const std::uint64_t watched = watched_.load();
    for (int slot = 0; slot < 64; ++slot) {
        if ((watched >> slot & 1) == 0 || !queued(slot)) continue;
        if (armed_.exchange(false)) raise();
        return true;
    }
    return false;
}

}  // namespace vexa
