#include "can_text.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::text {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool CanFrame::operator==(const CanFrame& o) const {
    return id == o.id && extended == o.extended && len == o.len && std::equal(data, data + len, o.data);
}

std::string parse_frame(std::string_view text, CanFrame& out) {
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return "no '#' between identifier and data";
    const std::string_view id = text.substr(0, hash);
    std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data[0] == '#') return "CAN FD frames are not carried";
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) return "remote frames are not carried";
    if (id.size() != 3 && id.size() != 8) return "identifier must have 3 or 8 hex digits";
    CanFrame f;
    for (char c : id) {
        const int v = hex_value(c);
        if (v < 0) return "identifier is not hexadecimal";
        f.id = f.id << 4 | static_cast<std::uint32_t>(v);
    }
    f.extended = id.size() == 8;
    if (!f.extended && f.id > 0x7FF) return "11-bit identifier above 7FF";
    if (f.extended && f.id > 0x1FFFFFFF) return "29-bit identifier above 1FFFFFFF";
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] == '.') {
            ++i;
            continue;
        }
        if (f.len == 8) return "more than 8 data bytes";
        if (i + 1 >= data.size()) return "odd number of hex digits in the data";
        const int hi = hex_value(data[i]), lo = hex_value(data[i + 1]);
        if (hi < 0 || lo < 0) return "data is not hexadecimal";
        f.data[f.len++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    out = f;
    return {};
}

char* put_hex(char* out, std::uint32_t v, int digits) {
    int n = 1;
    while (n < 8 && (v >> (4 * n)) != 0) ++n;
    n = std::max(n, digits);
    for (int d = n - 1; d >= 0; --d) *out++ = d < 8 ? kHex[(v >> (4 * d)) & 0xF] : '0';
    return out;
}

char* put_decimal(char* out, std::uint64_t v, int digits) {
    char rev[20];
    int n = 0;
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int pad = digits - n; pad > 0; --pad) *out++ = '0';
    while (n > 0) *out++ = rev[--n];
    return out;
}

char* put_hex_bytes(char* out, const std::uint8_t* b, std::size_t n, bool spaced) {
    for (std::size_t i = 0; i < n; ++i) {
        if (spaced && i > 0) *out++ = ' ';
        *out++ = kHex[b[i] >> 4];
        *out++ = kHex[b[i] & 0xF];
    }
    return out;
}

char* put_text(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

std::size_t format_frame(const CanFrame& f, char* out) {
    char* p = put_hex(out, f.id, f.extended ? 8 : 3);
    *p++ = '#';
    p = put_hex_bytes(p, f.data, std::min<std::uint8_t>(f.len, 8), false);
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

std::string format_frame(const CanFrame& f) {
    char buf[kFrameTextMax];
    return std::string(buf, format_frame(f, buf));
}

std::string parse_log_line(std::string_view line, LogLine& out) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    if (line.size() < 2 || line[0] != '(') return "no '(' timestamp";
    const std::size_t close = line.find(')');
    const std::size_t dot = line.find('.');
    if (close == std::string_view::npos || dot == std::string_view::npos || dot > close) {
        return "timestamp is not (seconds.microseconds)";
    }
    LogLine l;
    const std::string_view sec = line.substr(1, dot - 1), usec = line.substr(dot + 1, close - dot - 1);
    if (sec.empty() || sec.size() > 18 || usec.size() != 6) return "timestamp is not (seconds.microseconds)";
    for (char c : sec) {
        if (c < '0' || c > '9') return "timestamp is not (seconds.microseconds)";
        l.sec = l.sec * 10 + (c - '0');
    }
    for (char c : usec) {
        if (c < '0' || c > '9') return "timestamp is not (seconds.microseconds)";
        l.usec = l.usec * 10 + (c - '0');
    }
    std::string_view rest = line.substr(close + 1);
    if (rest.empty() || rest[0] != ' ') return "no interface name";
    rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return "no interface name";
    l.ifname = std::string(rest.substr(0, space));
    std::string_view frame = rest.substr(space + 1);
    // candump -l may add " T" / " R" (direction) after the frame.
    const std::size_t end = frame.find(' ');
    if (end != std::string_view::npos) frame = frame.substr(0, end);
    std::string why = parse_frame(frame, l.frame);
    if (!why.empty()) return why;
    out = std::move(l);
    return {};
}

std::size_t format_log_line(std::int64_t sec, std::int32_t usec, std::string_view ifname, const CanFrame& f,
                            char* out) {
    char* p = out;
    *p++ = '(';
    // Times before the epoch (or before the first message) are not written.
    p = put_decimal(p, static_cast<std::uint64_t>(std::max<std::int64_t>(sec, 0)));
    *p++ = '.';
    p = put_decimal(p, static_cast<std::uint64_t>(std::clamp<std::int32_t>(usec, 0, 999999)), 6);
    *p++ = ')';
    *p++ = ' ';
    p = put_text(p, ifname);
    *p++ = ' ';
    p += format_frame(f, p);
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

std::string format_log_line(std::int64_t sec, std::int32_t usec, std::string_view ifname, const CanFrame& f) {
    std::string line(log_line_max(ifname.size()), '\0');
    line.resize(format_log_line(sec, usec, ifname, f, line.data()));
    return line;
}

void to_link_payload(const CanFrame& f, std::uint8_t payload[16]) {
    std::fill_n(payload, 16, 0);
    payload[1] = static_cast<std::uint8_t>(f.id >> 24);
    payload[2] = static_cast<std::uint8_t>(f.id >> 16);
    payload[3] = static_cast<std::uint8_t>(f.id >> 8);
    payload[4] = static_cast<std::uint8_t>(f.id);
    payload[5] = f.extended ? 1 : 0;
    payload[7] = f.len;
    std::copy_n(f.data, std::min<std::uint8_t>(f.len, 8), payload + 8);
}

}  // namespace vexa::text
