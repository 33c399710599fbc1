// The board simulator: plays the vehicle-interface board on the master side
// of a pseudo-terminal pair.  The library under test opens the slave path
// exactly as it would open /dev/ttyUSB0.
//
// It is written independently of the library's own framing code so that each
// checks the other; it shares nothing with the library but the wire format.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vexa::sim {

inline constexpr std::size_t kShort = 21;  // short frame: 0x10 0x02 type 16 payload 0x10 0x03
inline constexpr std::size_t kLong = 27;   // long frame:  0x10 0x02 type 22 payload 0x10 0x03

// One frame on the wire, either direction.
struct Frame {
    std::array<std::uint8_t, kLong> bytes{};
    std::uint8_t size = 0;  // 21 or 27

    std::uint8_t type() const { return bytes[2]; }
    // Payload byte i (frame byte 3 + i).
    std::uint8_t payload(std::size_t i) const { return bytes[3 + i]; }
    const std::uint8_t* data() const { return bytes.data(); }
    bool operator==(const Frame& o) const;
};

// Builds a frame of `size` (21 or 27) bytes: delimiters, type and the given
// payload bytes from payload byte 0 on; the rest of the payload is 0.
Frame make_frame(std::uint8_t type, std::initializer_list<std::uint8_t> payload = {},
                 std::size_t size = kShort);
Frame make_frame(std::uint8_t type, const std::uint8_t* payload, std::size_t n,
                 std::size_t size = kShort);

// What happens to the board's answers.
enum class Fault {
    none,     // answers go out as built
    drop,     // answers are not sent
    corrupt,  // answers go out with a damaged closing delimiter (byte size-1 = 0x00)
};

// Computes the answers to one host frame.  Return no frames for silence.
using Responder = std::function<std::vector<Frame>(const Frame& command)>;

class Board {
public:
    // Creates the pseudo-terminal pair in raw mode and starts serving.
    Board();
    // Stops serving and closes the master side.
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Path of the slave device, e.g. "/dev/pts/7".
    const std::string& path() const;

    // ---- behaviour of the answers ----
    // Every answer goes out this long after the command was received.
    void set_reply_delay(std::chrono::microseconds delay);
    // Applies `fault` to the next `count` answer frames (-1: to all of them
    // until changed).  Fault::none with any count clears it.
    void set_fault(Fault fault, int count = -1);
    // Values the default answers carry.
    void set_firmware_version(const std::array<std::uint8_t, 5>& version);  // 0xa1 payload 0..4
    void set_uart_canbaudrate(const std::array<std::uint8_t, 8>& report);   // 0xb1 payload 0..7
    void set_sku(const std::array<std::uint8_t, 8>& sku);                   // 0xb6 payload 0..7
    void set_ack_code(std::uint8_t code);  // payload byte 0 of every 0xa0 acknowledgement
    // Replaces the answer to every host frame of type `command_type` (both
    // sizes).  An empty responder restores the default answer.
    void set_responder(std::uint8_t command_type, Responder responder);
    // The board stays silent to this command type (true) or answers again.
    void set_silent(std::uint8_t command_type, bool silent);

    // ---- device and CAN configuration ----
    // Acknowledgement code for one command type only, in place of the
    // common one of set_ack_code; a negative code restores the common one.
    void set_ack_code_for(std::uint8_t command_type, int code);
    // CAN filter store: short frames 0x03 and 0x04 store payload byte 2
    // (setting) and bytes 3..10 (value1, value2) under the key in payload
    // bytes 0 and 1; the filter read 0x07 answers with that entry (key,
    // setting, values; zeros for a key never stored).  This preloads one.
    void set_can_filter(std::uint8_t key0, std::uint8_t key1, std::uint8_t setting,
                        std::uint32_t value1, std::uint32_t value2);
    // Refuses the short-form operating-mode command for modes 4 and 5: after
    // its acknowledgement the board sends an ADR error frame (short 0xb7,
    // payload byte 0 = the mode), `after` later than the acknowledgement.
    void set_adr_error(bool on, std::chrono::milliseconds after = std::chrono::milliseconds{0});

    // ---- traffic to the host ----
    // Sends one frame now (blocking until the pseudo-terminal takes it).
    bool send(const Frame& frame);
    // Sends raw bytes now: garbage, partial frames, several frames at once.
    bool send_bytes(const std::uint8_t* data, std::size_t n);
    // Sends `count` frames of `type` and `size` whose payload bytes 0..3
    // hold a big-endian sequence number starting at `first`, the rest 0.
    // per_second 0 writes as fast as the pseudo-terminal takes them (in large
    // writes).  Blocks until all are written; returns the number written.
    std::uint64_t stream(std::uint8_t type, std::uint64_t count, double per_second = 0,
                         std::size_t size = kShort, std::uint32_t first = 0);
    // Sends `frame` repeatedly at `per_second` from a background thread
    // until stop_unsolicited() (or destruction).
    void start_unsolicited(const Frame& frame, double per_second);
    void stop_unsolicited();

    // ---- what the host sent ----
    // Every complete frame received from the host, in order.
    std::vector<Frame> received() const;
    std::size_t received_count() const;
    // Waits (up to `timeout`) until at least `n` frames have been received.
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_received();
    // Host bytes that did not belong to any frame.
    std::size_t stray_bytes() const;

    // ---- device faults ----
    // Closes the master side as if the device was unplugged: the host's
    // reads and writes fail from now on.
    void hang_up();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::sim
