#include "socketcand.hpp"

namespace vexa::text::socketcand {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next word of `s` (white space before it skipped); `s` moves past it.
std::string_view next_word(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    const std::string_view w = s.substr(i, j - i);
    s.remove_prefix(j);
    return w;
}

bool hex_word(std::string_view w, std::uint32_t& out) {
    if (w.empty() || w.size() > 8) return false;
    std::uint32_t v = 0;
    for (char c : w) {
        const int d = hex_value(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

const char* parse_send(std::string_view& rest, CanFrame& out) {
    std::uint32_t id = 0, len = 0;
    const std::string_view id_word = next_word(rest);
    if (!hex_word(id_word, id)) return "send: identifier is not hexadecimal";
    CanFrame f;
    f.extended = id_word.size() > 3;
    if (f.extended && id > 0x1FFFFFFF) return "send: 29-bit identifier above 1FFFFFFF";
    if (!f.extended && id > 0x7FF) return "send: 11-bit identifier above 7FF";
    f.id = id;
    if (!hex_word(next_word(rest), len) || len > 8) return "send: length is not 0 to 8";
    f.len = static_cast<std::uint8_t>(len);
    for (std::uint32_t i = 0; i < len; ++i) {
        std::uint32_t b = 0;
        const std::string_view w = next_word(rest);
        if (w.size() > 2 || !hex_word(w, b)) return "send: fewer data bytes than the length";
        f.data[i] = static_cast<std::uint8_t>(b);
    }
    out = f;
    return nullptr;
}

}  // namespace

Cutter::Cut Cutter::take(char c) {
    switch (state_) {
        case State::between:
        case State::skipping_stray:
            if (c == '<') {
                state_ = State::inside;
                buf_[0] = c;
                len_ = 1;
                return Cut::none;
            }
            if (space(c) || state_ == State::skipping_stray) return Cut::none;
            state_ = State::skipping_stray;
            return Cut::stray;
        case State::inside:
            if (len_ == kMessageMax) {
                state_ = c == '>' ? State::between : State::skipping_long;
                len_ = 0;
                return Cut::too_long;
            }
            buf_[len_++] = c;
            if (c != '>') return Cut::none;
            state_ = State::between;
            return Cut::message;
        case State::skipping_long:
            if (c == '>') state_ = State::between;
            return Cut::none;
    }
    return Cut::none;
}

const char* parse_message(std::string_view message, Command& out) {
    if (message.size() < 2 || message.front() != '<' || message.back() != '>') return "not a message";
    std::string_view rest = message.substr(1, message.size() - 2);
    const std::string_view word = next_word(rest);
    if (word.empty()) return "empty message";
    Command c;
    c.word = word;
    if (word == "open") {
        c.op = Op::open;
        c.bus = next_word(rest);
        if (c.bus.empty()) return "open: no bus named";
    } else if (word == "rawmode") {
        c.op = Op::rawmode;
    } else if (word == "echo") {
        c.op = Op::echo;
    } else if (word == "send") {
        c.op = Op::send;
        if (const char* why = parse_send(rest, c.frame)) return why;
    } else {
        c.op = Op::other;
        out = c;
        return nullptr;
    }
    if (!next_word(rest).empty()) return "unexpected words after the command";
    out = c;
    return nullptr;
}

std::size_t format_frame(const CanFrame& f, std::int64_t sec, std::int32_t usec, char* out) {
    char* p = put_text(out, "< frame ");
    p = put_hex(p, f.id, f.extended ? 8 : 3);
    *p++ = ' ';
    p = put_decimal(p, static_cast<std::uint64_t>(sec < 0 ? 0 : sec));
    *p++ = '.';
    p = put_decimal(p, static_cast<std::uint64_t>(usec < 0 ? 0 : usec), 6);
    *p++ = ' ';
    p = put_hex_bytes(p, f.data, f.len > 8 ? 8 : f.len, false);
    p = put_text(p, " >");
    return static_cast<std::size_t>(p - out);
}

std::size_t format_error(std::string_view text, char* out) {
    char* p = put_text(out, "< error ");
    p = put_text(p, text);
    p = put_text(p, " >");
    return static_cast<std::size_t>(p - out);
}

}  // namespace vexa::text::socketcand
