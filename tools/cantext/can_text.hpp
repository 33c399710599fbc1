// CAN frames as text, in the forms of the Linux can-utils: the cansend
// argument "123#DEADBEEF" and the candump log line
// "(1436509052.249713) can0 123#DEADBEEF".  Pure functions over fixed
// buffers, shared by the vexa tool (send, dump) and vexa-sim (--replay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::text {

// A classic CAN data frame.
struct CanFrame {
    std::uint32_t id = 0;   // 11 or 29 identifier bits
    bool extended = false;  // 29-bit identifier
    std::uint8_t len = 0;   // 0..8
    std::uint8_t data[8] = {};
    bool operator==(const CanFrame& o) const;
};

// Parses "123#DEADBEEF" (3 hex digits: 11-bit identifier, at most 0x7FF;
// 8 hex digits: 29-bit identifier), data as up to 8 bytes of two hex digits
// each, optionally separated by '.'.  Returns an empty string on success,
// otherwise the reason ("remote frames are not carried", ...).
std::string parse_frame(std::string_view text, CanFrame& out);

// "123#DEADBEEF" / "12345678#DEADBEEF": the form parse_frame reads.
// `out` must hold kFrameTextMax bytes; returns the length written.
inline constexpr std::size_t kFrameTextMax = 8 + 1 + 16 + 1;
std::size_t format_frame(const CanFrame& f, char* out);
std::string format_frame(const CanFrame& f);

// One candump log line, without its line end.
struct LogLine {
    std::int64_t sec = 0;
    std::int32_t usec = 0;  // 0..999999
    std::string ifname;     // "can0"
    CanFrame frame;
};

// Parses "(1436509052.249713) can0 123#DEADBEEF" (a line end or trailing
// spaces are allowed).  Returns an empty string on success, else the reason.
std::string parse_log_line(std::string_view line, LogLine& out);
// The line as candump -l writes it, with a "\n".  The form into `out`
// needs log_line_max(ifname.size()) bytes and returns the length written
// (no terminating zero).
constexpr std::size_t log_line_max(std::size_t ifname) { return 32 + ifname + kFrameTextMax; }
std::size_t format_log_line(std::int64_t sec, std::int32_t usec, std::string_view ifname, const CanFrame& f,
                            char* out);
std::string format_log_line(std::int64_t sec, std::int32_t usec, std::string_view ifname, const CanFrame& f);

// Pieces of lines built in a fixed buffer, as printf would write them but
// without parsing a format: each writes at `out` and returns the end of
// what it wrote (no terminating zero).
// `v` in upper-case hexadecimal, at least `digits` digits ("%0*X").
char* put_hex(char* out, std::uint32_t v, int digits);
// `v` in decimal, at least `digits` digits, zero-padded ("%0*llu").
char* put_decimal(char* out, std::uint64_t v, int digits = 1);
// "DE AD BE EF" (spaced) or "DEADBEEF": two digits per byte.
char* put_hex_bytes(char* out, const std::uint8_t* b, std::size_t n, bool spaced = true);
// The bytes of `s`.
char* put_text(char* out, std::string_view s);
// The value of a hexadecimal digit (either case), -1 for another character.
int hex_value(char c);

// The 16 payload bytes of a CAN frame on the board's serial link (short
// frame 0x01 to the bus, 0x81 from it): prefix, identifier big-endian,
// identifier type (1: 29 bits), 0, length, eight data bytes.
void to_link_payload(const CanFrame& f, std::uint8_t payload[16]);

}  // namespace vexa::text
