// socketcand's text protocol over TCP, as python-can's socketcand
// interface speaks it: every message "< word ... >", the server's
// greeting "< hi >", the client's "< open can0 >", "< rawmode >",
// "< send 123 2 de ad >" and "< echo >", the server's "< ok >",
// "< frame 123 1436509052.249713 DEAD >" and "< error ... >".  Pure
// functions over fixed buffers, and the cutting of a byte stream into
// messages with a bound on their length, kept per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "can_text.hpp"

namespace vexa::text::socketcand {

// The longest message taken, "<" and ">" included; "< send 1FFFFFFF 8
// ff ff ff ff ff ff ff ff >" is 42 bytes.
inline constexpr std::size_t kMessageMax = 128;

// Cuts a client's byte stream into messages.  Between messages only
// white space is expected.
class Cutter {
public:
    enum class Cut {
        none,      // nothing complete yet
        message,   // a whole message, in message()
        too_long,  // a message grew past kMessageMax: dropped up to its '>'
        stray,     // text outside a message: dropped up to the next '<'
    };
    // Takes one byte.  too_long and stray are reported once per dropped run.
    Cut take(char c);
    // The last whole message, "<" and ">" included.
    std::string_view message() const { return {buf_, len_}; }

private:
    enum class State { between, inside, skipping_long, skipping_stray };
    State state_ = State::between;
    char buf_[kMessageMax] = {};
    std::size_t len_ = 0;
};

enum class Op {
    open,     // < open BUS >
    rawmode,  // < rawmode >
    send,     // < send ID LEN BYTE... >
    echo,     // < echo >
    other,    // a command of socketcand's that this server does not carry
};

struct Command {
    Op op = Op::open;
    std::string_view word;  // the command's word ("open", "bcmmode", ...)
    std::string_view bus;   // open: the bus name
    CanFrame frame;         // send
};

// Parses a whole message "< ... >".  Returns nullptr on success (unknown
// commands give Op::other), else the reason, a constant text.  An
// identifier of more than 3 digits is a 29-bit one, as socketcand takes it.
// The views of `out` point into `message`.
const char* parse_message(std::string_view message, Command& out);

// "< frame 123 1436509052.249713 DEADBEEF >": the identifier in 3 or 8
// digits, the time, the data bytes without spaces.  `out` needs
// kFrameMax bytes; returns the length written.
inline constexpr std::size_t kFrameMax = 9 + 8 + 1 + 20 + 1 + 6 + 1 + 16 + 2;
std::size_t format_frame(const CanFrame& f, std::int64_t sec, std::int32_t usec, char* out);

// "< error TEXT >": `out` needs error_max(text.size()) bytes; returns the
// length written.
constexpr std::size_t error_max(std::size_t text) { return 10 + text; }
std::size_t format_error(std::string_view text, char* out);

}  // namespace vexa::text::socketcand
