#include "slcan.hpp"

namespace vexa::text::slcan {

namespace {

// `n` hexadecimal digits at `s`; false when one is not.
bool hex_field(std::string_view s, std::size_t n, std::uint32_t& out) {
    if (s.size() < n) return false;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_value(s[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

const char* parse_frame_command(std::string_view line, bool extended, Command& out) {
    const std::size_t digits = extended ? 8 : 3;
    std::uint32_t id = 0, len = 0;
    if (!hex_field(line.substr(1), digits, id)) return "identifier is not hexadecimal";
    if (!extended && id > 0x7FF) return "11-bit identifier above 7FF";
    if (extended && id > 0x1FFFFFFF) return "29-bit identifier above 1FFFFFFF";
    if (line.size() < 1 + digits + 1 || line[1 + digits] < '0' || line[1 + digits] > '8') return "length is not 0 to 8";
    len = static_cast<std::uint32_t>(line[1 + digits] - '0');
    std::string_view data = line.substr(2 + digits);
    // A data frame carries exactly its bytes; a timestamp may follow.
    if (data.size() != 2 * len && data.size() != 2 * len + 4) return "data does not match the length";
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.len = static_cast<std::uint8_t>(len);
    for (std::uint32_t i = 0; i < len; ++i) {
        std::uint32_t b = 0;
        if (!hex_field(data.substr(2 * i), 2, b)) return "data is not hexadecimal";
        f.data[i] = static_cast<std::uint8_t>(b);
    }
    out.op = Op::data_frame;
    out.frame = f;
    return nullptr;
}

}  // namespace

const char* parse_command(std::string_view line, Command& out) {
    if (line.empty()) return "empty command";
    if (line.size() > kLineMax) return "command too long";
    const char c = line[0];
    const std::string_view rest = line.substr(1);
    auto bare = [&](Op op) -> const char* {
        if (!rest.empty()) return "unexpected characters after the command";
        out.op = op;
        return nullptr;
    };
    std::uint32_t v = 0;
    switch (c) {
        case 'O': return bare(Op::open);
        case 'L': return bare(Op::listen);
        case 'C': return bare(Op::close);
        case 'V': return bare(Op::version);
        case 'N': return bare(Op::serial);
        case 'F': return bare(Op::flags);
        case 'S':
            if (rest.size() != 1 || rest[0] < '0' || rest[0] > '8') return "bit rate is not S0 to S8";
            out.op = Op::bit_rate;
            out.value = kBitRates[rest[0] - '0'];
            return nullptr;
        case 's':
            if (rest.size() != 4 || !hex_field(rest, 4, v)) return "bus timing is not 4 hex digits";
            out.op = Op::btr;
            out.value = v;
            return nullptr;
        case 'Z':
            if (rest != "0" && rest != "1") return "timestamps are Z0 or Z1";
            out.op = Op::timestamps;
            out.value = rest[0] == '1' ? 1 : 0;
            return nullptr;
        case 'M':
        case 'm':
            if (rest.size() != 8 || !hex_field(rest, 8, v)) return "acceptance value is not 8 hex digits";
            out.op = c == 'M' ? Op::code : Op::mask;
            out.value = v;
            return nullptr;
        case 't': return parse_frame_command(line, false, out);
        case 'T': return parse_frame_command(line, true, out);
        case 'r':
        case 'R': out.op = Op::remote; return nullptr;
        default: return "unknown command";
    }
}

std::size_t format_frame(const CanFrame& f, bool stamp, std::uint16_t ms, char* out) {
    char* p = out;
    *p++ = f.extended ? 'T' : 't';
    p = put_hex(p, f.id, f.extended ? 8 : 3);
    const std::uint8_t len = f.len > 8 ? 8 : f.len;
    *p++ = static_cast<char>('0' + len);
    p = put_hex_bytes(p, f.data, len, false);
    if (stamp) p = put_hex(p, ms % 60000u, 4);
    *p++ = kOk;
    return static_cast<std::size_t>(p - out);
}

bool accepts(std::uint32_t code, std::uint32_t mask, const CanFrame& f) {
    const std::uint32_t bits = f.extended ? f.id << 3 : f.id << 21;
    const std::uint32_t judged = f.extended ? 0xFFFFFFF8u : 0xFFE00000u;
    return ((bits ^ code) & ~mask & judged) == 0;
}

}  // namespace vexa::text::slcan
