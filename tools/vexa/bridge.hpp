// The board side of the bridges (slcan, socketcand): the board opened,
// its CAN traffic handed over as frames, and a board that went away
// waited for and opened again when its device path answers once more,
// while the bridge keeps serving its clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board.hpp"
#include "can_text.hpp"
#include "channels.hpp"

namespace vexa::tool {

// A received frame as a SocketCAN user sees the bus: raw CAN frames
// (port 0), and the J1939 messages of CAN port 1 or 2 as 29-bit frames.
struct BusFrame {
    text::CanFrame frame;
    int port = 0;  // 0: raw CAN; 1, 2: the J1939 messages of that CAN port
    std::chrono::system_clock::time_point time;
};

class BoardLink {
public:
    // Opens the board of `target` (the bridge fails when it is not there at
    // the start); later openings go to the same device path.
    explicit BoardLink(Target target);
    ~BoardLink();
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // One turn of the bridge's loop: hands the frames that waited to `on`
    // and returns their number.  While the board is away it tries to open
    // it again, at most every 500 ms, and returns 0.  Never blocks on
    // the board for more than the open's firmware probe.
    int take(const std::function<void(const BusFrame&)>& on);
    // How the bridge's loop waits for the board after a turn that handed
    // `taken` frames over: poll `fd` for input (-1: nothing to poll) for
    // at most `ms` (-1: until something happens).  Re-arms the board's
    // receive descriptor when the turn found nothing.
    struct Wait {
        int fd = -1;
        int ms = 0;
    };
    Wait wait(int taken);
    // The board is open.
    bool present() const { return board_ != nullptr; }
    // Sends a raw CAN frame; false while the board is away or the write
    // failed.
    bool send(const text::CanFrame& f);
    const std::string& port() const { return target_.port; }
    const std::array<std::uint8_t, 5>& firmware() const { return firmware_; }
    // The CAN bit rate of the board's speed report (asked at each
    // opening); 0 when it gave none.
    std::uint32_t can_bit_rate() const { return can_bit_rate_; }

private:
    void opened();
    Target target_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<DropReport> drops_;  // of board_: messages lost to its full queues
    std::array<std::uint8_t, 5> firmware_{};
    std::uint32_t can_bit_rate_ = 0;
    std::chrono::steady_clock::time_point next_try_{};
};

// A bridge's notes on standard error, one line each: "vexa: <text>".
void note(const std::string& text);

}  // namespace vexa::tool
