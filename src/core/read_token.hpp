// Who reads a connection's device: the reading token.
//
// A frame should reach an application thread that waits for it without
// crossing from one thread to another.  So a waiting application thread
// reads the device itself and sorts what it reads into the slots, as the
// reader thread would (a leader/follower arrangement):
//
// - One thread at a time holds the device: the token.  Whoever holds it
//   reads a block, cuts it into frames and sorts them into their slots
//   (read_batch), waking the waits of the slots that got frames.
// - A wait that finds its slot empty and the token free takes it and leads:
//   it reads until its own slot has a frame, its deadline passes, the
//   connection closes or the device fails, then gives the token back and
//   returns.  A wait that finds the token held follows: it sleeps on its
//   slot's wake-up, which comes when the holder sorted a frame there or gave
//   the token back (then it tries to lead in its turn).
// - A wait on several slots at once (await_slots) does the same for the
//   set: it leads until one of them has a frame, and follows on the
//   connection's wake-up for such waits (Connection::arrived_several),
//   which the holder bumps after it stored into a slot that a wait on
//   several slots follows, and whenever it gives the token back while one
//   follows.  A set of one slot is a wait on that slot.
// - The reader thread reads only while nobody leads.  It does not hold the
//   device while it sleeps: it watches it (Device::watch), and the kernel
//   wakes it for bytes only when no leader sleeps in its read (the device
//   sits in two sets, the leaders' first: see Device::attach).  So bytes
//   that a leader reads do not wake the reader thread, bytes that come
//   while nobody leads are read by the reader thread at once, and taking
//   and giving back the token costs no system call.  An application that
//   loops on a wait therefore costs one wake-up per USB packet, its own, as
//   a plain reading loop does.
// - Bytes that come while a leader holds the token but is not in its read
//   (sorting, or back in the application between two waits) wake the
//   reader thread; the leader finds them too when it reads again.  The
//   reader thread then keeps away from the device for Device::kParkMs
//   (Device::park), so that a leader that loops wakes it at most once in
//   that time, and looks at the device when it comes back.  A leader that
//   gives the token back and does not wait again leaves bytes that came
//   meanwhile to the reader thread's look at the latest kParkMs later.
// - The device failing or hanging up ends the reading for good, whoever
//   saw it: the reader thread ends (as it does when it sees it itself),
//   nobody leads any more, and the followers are woken.  A wait for one
//   frame then runs to its deadline; a wait on a set of slots returns at
//   once with what they hold.
//
// No wait sleeps past a frame in its slot, in the slot's wake-up or in a
// device read, whoever hands over to whom:
//
// - Only the holder stores frames into the slots, and it bumps the wake-up
//   of every slot it stored into after the store (announce), and the
//   wake-up of the waits on several slots when one of them follows a slot
//   it stored into.
// - A wait counts itself as following its slots before its first look,
//   takes the wake-up's `seen` before each look, and tries the token after
//   the look.  When the try fails, the holder it met either stores into a
//   slot later (a bump), or gives the token back later, and whoever gives
//   the token back bumps every wake-up that has followers: the wait's sleep
//   on `seen` ends either way.  The holder looks at the followers after its
//   store, or under the token's mutex when it gives the token back; the
//   wait counts itself before its look, or its try: whichever of the two
//   takes the slot's lock (or the token's mutex) second sees the other.
// - A wait that takes the token looks at its slot again before it reads:
//   the holder before it may have stored the frame after the wait's look
//   and given the token back before the wait's try, with the wait not asleep
//   to be woken.  From then on the look is final, since no one else stores,
//   and a read that sorted nothing leaves nothing to look at.
// - A holder that gives the token back after a read that filled its
//   buffer nudges the reader thread: the bytes left in the device announce
//   themselves to nobody.
//
// On Windows the reader thread keeps the token for good (its reads wait in
// the driver), and every wait follows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/signal.hpp"
#include "core/tables.hpp"

namespace vexa {

struct Connection;

class ReadToken {
public:
    // The reader thread: waits until bytes came while nobody leads and takes
    // the token; false when the connection stops or the device failed.
    bool reader_acquire(Connection& c);
    void reader_release(Connection& c);

    // An application thread that waits for a frame: takes the token if it
    // is free (true), then gives it back with resign().
    bool try_lead(Connection& c);
    void resign(Connection& c);

    // The device failed: nobody reads it again, and the reader thread ends.
    void device_failed(Connection& c);

    // A wait on the slots in `slots` runs: it is woken when the token is
    // given back.
    void follow(std::uint64_t slots) { count(slots, 1); }
    void unfollow(std::uint64_t slots) { count(slots, -1); }
    // Whether a wait on several slots follows one of `touched`: the holder
    // asks after it stored into them.
    bool several_follow(std::uint64_t touched) const;

private:
    enum class Holder { none, reader, application };
    // Wakes the waits that follow, so that one of them can lead.
    void wake_followers(Connection& c);
    void count(std::uint64_t slots, int n);

    std::mutex mutex_;
    Holder holder_ = Holder::none;  // guarded by mutex_
    bool failed_ = false;           // guarded by mutex_
    // The reader thread's: look at the device without waiting for an
    // arrival, at the start and after a park (a leader that gave the device
    // back meanwhile may have left bytes whose arrival woke the reader
    // thread, not the leader).
    bool reader_looks_ = true;
    // Waits on one slot, by slot; waits on several slots, by slot and all.
    std::atomic<int> waiting_[kSlotCount] = {};
    std::atomic<int> several_[kSlotCount] = {};
    std::atomic<int> several_waits_{0};
};

// The deadline of a wait of `timeout_ms` milliseconds from now; a negative
// timeout has none.
inline Signal::Clock::time_point deadline_in(int timeout_ms) {
    return timeout_ms < 0 ? Signal::Clock::time_point::max()
                          : Signal::Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Takes one frame of `size` bytes from `slot` into `out`, waiting until
// `deadline`, and reading the device meanwhile while nobody else does.
// False at the deadline, or at once when the connection closes.
bool await_frame(Connection& c, int slot, std::uint8_t* out, std::size_t size, Signal::Clock::time_point deadline);

// Waits until one of the slots in `slots` (not empty) holds a frame, and
// returns those that do; takes nothing.  Reads the device meanwhile while
// nobody else does.  0 at `deadline`, at once when the connection closes,
// and at once when the reading of the device has ended (reader_end) with
// the slots empty.
std::uint64_t await_slots(Connection& c, std::uint64_t slots, Signal::Clock::time_point deadline);

}  // namespace vexa
