// Opening and closing the board: one place for every subcommand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console.hpp"
#include "vexa_can_sdk.h"

namespace vexa::tool {

// Where the board is: --port (empty: the first port that discovery finds)
// and --baud (the serial speed in bit/s).
struct Target {
    std::string port;
    int baud = 115200;
    int buffers = 1;  // the library's buffer multiplier: every receive queue's size
};

// The board's serial ports, as discovery finds them.
std::vector<std::string> discover_ports();
// The termios code of a speed in bit/s; throws Failure for one it lacks.
int termios_speed(int baud);

// An open connection: init, a firmware-version probe (the board must
// answer), then g_isReady.  The destructor closes it.
class Board {
public:
    explicit Board(const Target& target);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    vexa_can_sdk_handle* h() { return &handle_; }
    const std::string& port() const { return port_; }
    const std::array<std::uint8_t, 5>& firmware() const { return firmware_; }

    // True once the connection has stopped reading the board: it hung up
    // (unplugged, a simulator that ended) or its device failed.  Frames
    // received before that stay readable: take this look before the reads,
    // and end with went_away() when they then come back empty.
    bool gone();
    // "the board on DEV went away" (exit 1).
    Failure went_away() const;

private:
    vexa_can_sdk_handle handle_{};
    std::string port_;
    std::array<std::uint8_t, 5> firmware_{};
};

// Polls `ready` every `step` until it holds or `timeout` has passed.
// Throws Board::went_away() when the board that is open went away.
bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(2));

// Ctrl-C (SIGINT) or SIGTERM ends every command with the status 128 +
// the signal's number (130 for Ctrl-C), and with no report of what came
// until then.  From the start, a stop signal ends the program at once
// (clearing a progress line).
void install_exit_signals();
// For the commands that take traffic for a while: from now on a stop
// signal sets stop_requested(), their loops end, and they return
// interrupted_status() (after closing the board); a second signal ends the
// program at once.
void install_stop_signals();
bool stop_requested();
int interrupted_status();
// Readable once stop_requested() holds (-1 before install_stop_signals):
// for the loops that sleep in poll().
int stop_fd();

// A big-endian 32-bit number (the board's speed report holds two).
std::uint32_t be32(const std::uint8_t* b);

// A duration of the options (0 to kMaxSeconds) on the steady clock.
std::chrono::steady_clock::duration span_of(double seconds);

}  // namespace vexa::tool
