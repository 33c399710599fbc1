// Fuzz target: the bridges' protocol texts from any bytes a client sends.
//
// Input: a client's byte stream, taken twice.
//  * As slcan: cut at carriage returns (and line feeds) into command
//    lines.  Checked: no read or write outside the line or the frame; a
//    data frame parsed is 11-bit up to 7FF or 29-bit up to 1FFFFFFF with at
//    most 8 bytes, and its received-frame line, with and without
//    timestamp, fits kFrameLineMax and parses back to the same frame; the
//    open filter passes it.
//  * As socketcand: byte by byte through the cutter.  Checked: every whole
//    message starts with '<', ends with '>' and is at most kMessageMax
//    long; a send parsed has an identifier and length in range; its frame
//    line fits kFrameMax at any time; an error line fits error_max.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "slcan.hpp"
#include "socketcand.hpp"

namespace {

namespace slcan = vexa::text::slcan;
namespace sc = vexa::text::socketcand;
using vexa::text::CanFrame;

bool in_range(const CanFrame& f) { return f.len <= 8 && f.id <= (f.extended ? 0x1FFFFFFFu : 0x7FFu); }

bool same(const CanFrame& a, const CanFrame& b) {
    return a.id == b.id && a.extended == b.extended && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

void slcan_line(std::string_view line) {
    // A heap copy of exactly the line, so that a read past it is caught.
    std::vector<char> copy(line.begin(), line.end());
    slcan::Command c;
    if (slcan::parse_command(std::string_view(copy.data(), copy.size()), c) != nullptr) return;
    if (c.op != slcan::Op::data_frame) return;
    FUZZ_CHECK(in_range(c.frame));
    FUZZ_CHECK(slcan::accepts(0, 0xFFFFFFFF, c.frame));
    for (bool stamp : {false, true}) {
        std::vector<char> out(slcan::kFrameLineMax);
        const std::size_t n = slcan::format_frame(c.frame, stamp, 59999, out.data());
        FUZZ_CHECK(n >= 2 && n <= out.size() && out[n - 1] == slcan::kOk);
        slcan::Command back;
        FUZZ_CHECK(slcan::parse_command(std::string_view(out.data(), n - 1), back) == nullptr);
        FUZZ_CHECK(back.op == slcan::Op::data_frame && same(back.frame, c.frame));
    }
}

void socketcand_message(std::string_view m) {
    FUZZ_CHECK(m.size() >= 2 && m.size() <= sc::kMessageMax && m.front() == '<' && m.back() == '>');
    std::vector<char> copy(m.begin(), m.end());
    sc::Command c;
    const char* why = sc::parse_message(std::string_view(copy.data(), copy.size()), c);
    if (why != nullptr) {
        const std::string_view text(why);
        std::vector<char> out(sc::error_max(text.size()));
        FUZZ_CHECK(sc::format_error(text, out.data()) <= out.size());
        return;
    }
    if (c.op != sc::Op::send) return;
    FUZZ_CHECK(in_range(c.frame));
    std::vector<char> out(sc::kFrameMax);
    FUZZ_CHECK(sc::format_frame(c.frame, INT64_MAX, 999999, out.data()) <= out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size() || in[i] == '\r' || in[i] == '\n') {
            slcan_line(in.substr(start, i - start));
            start = i + 1;
        }
    }

    sc::Cutter cutter;
    for (char ch : in) {
        if (cutter.take(ch) == sc::Cutter::Cut::message) socketcand_message(cutter.message());
    }
    return 0;
}
