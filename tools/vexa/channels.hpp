// Received traffic of every channel, taken as it comes: the one reading
// loop behind dump and monitor.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "board.hpp"
#include "can_text.hpp"

namespace vexa::tool {

enum class Kind { can, j1939, j1708, j1708_21, obd };

struct Selection {
    bool can = true, j1939 = true, j1708 = true, obd = true;
};

struct Event {
    Kind kind = Kind::can;
    std::chrono::system_clock::time_point time;
    // can: the frame; j1939: its identifier (29 bits), length and data.
    text::CanFrame frame;
    int port = 0;  // j1939: CAN port 1 or 2; j1708_21: channel 1 or 2
    vexa_can_sdk_j1939_msg j1939{};
    vexa_can_sdk_j1708_msg j1708{};
    vexa_can_sdk_j1708_21_msg j1708_21{};
    vexa_can_sdk_obd2_msg obd{};
};

// The CAN frame of a received record: info[0] 1 (or an identifier above
// 11 bits) marks a 29-bit identifier, info[2] is the length.
text::CanFrame frame_of(const vexa_can_sdk_can_msg& msg);
// The record that sends `f`.
vexa_can_sdk_can_msg msg_of(const text::CanFrame& f);

// Hands the messages waiting on the selected channels to `on` (at most
// 1024 per channel, so that a call ends under a flood), oldest first per
// channel; when none was waiting, waits up to `wait_ms` for a message of
// a selected channel, a stop signal, or input on `also_fd` (the caller's
// own descriptor, -1: none), and hands over what came.  Returns the number
// handed over; throws Board::went_away() when none was left of a board
// that went away.
//
// The wait sleeps in poll() on the channels' receive descriptor; with raw
// CAN selected and no `also_fd` it waits in the library's raw CAN wait
// instead (at most 50 ms), which takes a frame without the reader's
// hand-off: far cheaper under traffic, but a message of another channel
// then waits until that wait ends.  Without a descriptor (Windows) it
// waits up to 50 ms for raw CAN, or sleeps.
//
// An event's time is when it was taken from the library, read once per
// batch: the messages taken together (one array read of raw CAN frames, or
// what waited on the other channels) arrived together and share one time,
// so that a timestamp costs no clock read per message.
int poll_channels(Board& board, const Selection& sel, const std::function<void(const Event&)>& on, int wait_ms,
                  int also_fd = -1);

// The receive descriptor of the selected channels' slots: readable while
// one of them holds messages, or for good once the board went away; -1
// where the platform has none (then wait in the library's calls).
int rx_fd(Board& board, const Selection& sel);
// Re-arms the descriptor once the reads came back empty: true when it
// waits for the next message, false when messages came meanwhile (read
// again before waiting) or there is no descriptor.
bool rx_rearm(Board& board);

// Messages that the library dropped from the selected channels' full
// queues (the oldest go when a queue is full), told on standard error as
// they happen, at most once a second, and at the end.
class DropReport {
public:
    DropReport(Board& board, const Selection& sel);
    ~DropReport() { tell(); }
    DropReport(const DropReport&) = delete;
    DropReport& operator=(const DropReport&) = delete;
    // After a batch: a look at the counts (cheap), and a line when drops
    // are new and the last line is a second old.
    void check();

private:
    std::uint64_t count() const;
    void tell();
    Board& board_;
    std::uint64_t slots_;
    std::uint64_t told_ = 0, seen_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// The sooner of two poll() timeouts in ms (-1: none).
inline int sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }
// A poll() timeout in ms that ends at `t` (0 once it passed; rounded up,
// so that the wake-up comes no earlier).
int ms_until(std::chrono::steady_clock::time_point t);

// Microseconds since the epoch.
std::int64_t micros(std::chrono::system_clock::time_point t);
// The time of a JSON line: seconds since the epoch with 6 decimals; the
// form at `out` (kJsonTimeMax bytes) returns the end of what it wrote.
inline constexpr std::size_t kJsonTimeMax = 28;
char* put_json_time(char* out, std::chrono::system_clock::time_point t);
std::string json_time(std::chrono::system_clock::time_point t);

// "DE AD BE EF" (with spaces) or "DEADBEEF" (without).
std::string hex_bytes(const std::uint8_t* b, std::size_t n, bool spaced = true);

}  // namespace vexa::tool
