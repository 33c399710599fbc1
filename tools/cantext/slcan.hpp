// The slcan (Lawicel) ASCII protocol of serial CAN adapters, as Linux's
// slcand and python-can's slcan interface speak it: commands ended by a
// carriage return, answered by a carriage return (done) or a BELL (error).
// Pure functions over fixed buffers: the commands a host sends, the lines
// of received frames, and the adapter's acceptance filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "can_text.hpp"

namespace vexa::text::slcan {

inline constexpr char kOk = '\r';
inline constexpr char kError = '\a';

// The longest command line an adapter takes, without its carriage return:
// "T", 8 identifier digits, the length, 16 data digits and a 4-digit
// timestamp.  Longer lines are errors.
inline constexpr std::size_t kLineMax = 30;

// The bit rates of S0 to S8, in bit/s.
inline constexpr std::uint32_t kBitRates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};

enum class Op {
    open,        // O
    listen,      // L: open, listening only
    close,       // C
    bit_rate,    // Sn (value: the rate in bit/s)
    btr,         // sxxyy: the bus timing registers
    data_frame,  // tiiil... / Tiiiiiiiil...
    remote,      // riiil / Riiiiiiiil
    timestamps,  // Zn (value: 0 off, 1 on)
    version,     // V
    serial,      // N
    flags,       // F
    code,        // Mxxxxxxxx: acceptance code
    mask,        // mxxxxxxxx: acceptance mask
};

struct Command {
    Op op = Op::open;
    std::uint32_t value = 0;  // bit_rate, timestamps, code, mask
    CanFrame frame;           // data_frame
};

// Parses one command line (without its carriage return).  Returns nullptr
// on success, else the reason, a constant text: the adapter answers BELL.
const char* parse_command(std::string_view line, Command& out);

// The line of a received frame: "t1238DEADBEEF..." or "T123456788...",
// with the 4-digit timestamp (milliseconds 0 to 59999) when `stamp`, and
// the carriage return.  `out` needs kFrameLineMax bytes; returns the
// length written.
inline constexpr std::size_t kFrameLineMax = 1 + 8 + 1 + 16 + 4 + 1;
std::size_t format_frame(const CanFrame& f, bool stamp, std::uint16_t ms, char* out);

// The acceptance filter of an SJA1000 in single-filter mode on the
// identifier bits: code and mask as M and m give them (mask bit 1: any
// value).  An 11-bit identifier sits in bits 31..21, a 29-bit one in bits
// 31..3; the other bits (remote bit, data bytes) are not judged.  The
// adapter starts with code 0 and mask FFFFFFFF: every frame passes.
bool accepts(std::uint32_t code, std::uint32_t mask, const CanFrame& f);

}  // namespace vexa::text::slcan
