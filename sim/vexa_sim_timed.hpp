// The vehicle nodes behind the simulated board (the truck's ECUs, the
// diagnostic ECUs) send their frames at due times: the frames wait in one
// queue ordered by due time, one thread of the node's own sends what is due
// and sleeps until the next, and the board's serving thread hands the node
// the host's CAN frames (short 0x01).  TimedFrames is that queue with its
// thread; a node's state derives from it and has
//   std::vector<Frame> on_can_out(const Frame&)   the answer to a host frame
//   void run(Board&)                              its thread, through send_due
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vexa_sim.hpp"

namespace vexa::sim {

struct TimedFrames {
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint8_t kCanOut = 0x01;

    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::multimap<Clock::time_point, Frame> queue;  // by due time
    std::thread sender;

    // The sending thread until `stop` or the line is gone: under `mu`,
    // schedule(now) queues what has come due by now, the frames due go out
    // with `mu` released, and with none due it sleeps until next_due()
    // (nullopt: until woken).
    template <class Schedule, class NextDue>
    void send_due(Board& board, Schedule schedule, NextDue next_due) {
        std::unique_lock l(mu);
        while (!stop) {
            schedule(Clock::now());
            const Clock::time_point now = Clock::now();
            std::vector<Frame> due;
            while (!queue.empty() && queue.begin()->first <= now) {
                due.push_back(queue.begin()->second);
                queue.erase(queue.begin());
            }
            if (!due.empty()) {
                l.unlock();
                for (const Frame& f : due) {
                    if (!board.send(f)) return;  // the line is gone
                }
                l.lock();
                continue;
            }
            if (const std::optional<Clock::time_point> t = next_due()) {
                cv.wait_until(l, *t);
            } else {
                cv.wait(l);
            }
        }
    }
};

// Puts `node` on `board` (which must outlive it): it answers the host's
// CAN frames, and its thread starts.
template <class Node>
void attach(Board& board, const std::shared_ptr<Node>& node) {
    board.set_responder(TimedFrames::kCanOut, [s = node](const Frame& f) { return s->on_can_out(f); });
    node->sender = std::thread([s = node.get(), &board] { s->run(board); });
}

// Takes it off again: no more answers, its thread stopped and joined.
inline void detach(Board& board, TimedFrames& node) {
    board.set_responder(TimedFrames::kCanOut, {});
    {
        std::lock_guard l(node.mu);
        node.stop = true;
    }
    node.cv.notify_all();
    node.sender.join();
}

}  // namespace vexa::sim
