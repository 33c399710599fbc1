// ports, info, config and stats: the board itself.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands.hpp"
#include "console.hpp"

namespace vexa::tool {

// Base 0 lets strtoul choose the base from the prefix, so "0x10" gives 16, "010" gives 8 and "10"
// gives 10. This differs from whole_number below, where "010" is 10.
unsigned long parse_number(const std::string& text, unsigned long max, const char* what) {
    char* end = nullptr;
    // strtoul never clears errno, and an overflow shows only as ERANGE beside a returned
    // ULONG_MAX, so an old error must be wiped first.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Empty text needs its own test: strtoul leaves end at the terminator, which would look like a
    // clean 0. A leading minus needs one too, because strtoul negates in unsigned arithmetic and
    // "-1" would become ULONG_MAX.
    if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || v > max) {
        throw Failure(std::string("bad ") + what + " '" + text + "'", 2);
    }
    return v;
}

// Prints six decimals, then strips trailing zeros: 2.5 goes from "2.500000" to "2.5". The decimal
// point stops the loop, so 10 shrinks to "10." and keeps the zero of its integer part.
std::string plain(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // Whole values still end in the point here: "10." becomes "10".
    if (s.back() == '.') s.pop_back();
    return s;
}

// Returns the reason for a refusal, or an empty string on success, so that callers can put their
// own context before it. `out` is written only on success. Both bounds are inclusive.
std::string whole_number(const std::string& text, long lo, long hi, long& out) {
    // Decimal, or hexadecimal after "0x" (a leading 0 is no octal here).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    // A bare "0x" is too short to count as hexadecimal, so it is read in base 10, stops at the x
    // and is refused by the end test.
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (text.empty() || text[0] == ' ' || errno != 0 || *end != '\0' || v < lo || v > hi) {
        return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + " is needed, not " + text;
    }
    // Lossless, since v has just been checked against two bounds that are themselves long.
    out = static_cast<long>(v);
    return {};
}

// Same contract as whole_number: an empty result means success, and `out` stays untouched
// otherwise. errno is not needed, because strtod turns an overflow such as "1e999" into infinity,
// which fails any finite upper bound.
std::string seconds_number(const std::string& text, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as "!(in range)" so that NaN fails too.
    if (text.empty() || *end != '\0' || !(v >= lo && v <= hi)) {
        return "a number of seconds from " + plain(lo) + " to " + plain(hi) + " is needed, not " + text;
    }
    out = v;
    return {};
}

namespace {

// What each config setting takes: its values' names and ranges.
struct ConfigValue {
    // Shown in the error message for a bad value.
    const char* name;
    // Inclusive bounds, handed to whole_number.
    long lo, hi;
};
// One row of the table below. The first `required` entries of `values` must be given, the rest may
// be left out, and the length of `values` is the most that is accepted.
struct ConfigSetting {
    const char* what;
    std::size_t required;
    std::vector<ConfigValue> values;
};

// The board numbers its two CAN ports 0 and 1 in its initialisation and 1
// and 2 for J1939; only the low byte of a port setting goes out.  The
// library refuses modes 6, 7 and above 9 (after a first exchange with the
// board), so they are refused here before anything is sent.
const ConfigSetting kConfig[] = {
    {"can-port", 2, {{"PORT", 0, 2}, {"SETTING", 0, 255}}},
    {"mode", 2, {{"TARGET", 0, 255}, {"MODE", 0, 9}}},
    {"uart", 1, {{"CODE", 0, 255}}},
    {"save", 0, {{"CODE", 0, 255}}},
    {"reset", 0, {}},
};

}  // namespace

// Checks the setting's name, then the number of values, then each value in order, and throws at
// the first problem. cmd_config indexes its vector without looking at the size, so it depends on
// the counts enforced here.
std::vector<unsigned> config_values(const std::string& what, const std::vector<std::string>& values) {
    const ConfigSetting* setting = nullptr;
    for (const ConfigSetting& c : kConfig) {
        if (what == c.what) setting = &c;
    }
    if (!setting) throw Failure("unknown config setting " + what, 2);
    const std::size_t most = setting->values.size();
    if (values.size() < setting->required || values.size() > most) {
        // The case of no values comes first because "reset" also has required equal to most, and
        // would otherwise read "takes 0". "can-port" gives "2 value(s)" and "save" gives "at most
        // 1 value(s)".
        std::string takes = most == 0                   ? "no"
                            : setting->required == most ? std::to_string(most)
                            : setting->required == 0 ? "at most " + std::to_string(most)
                                                     : std::to_string(setting->required) + " to " + std::to_string(most);
        throw Failure("config " + what + " takes " + takes + (most == 0 ? " value" : " value(s)") + ", not " +
                          std::to_string(values.size()),
                      2);
    }
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ConfigValue& v = setting->values[i];
        long n = 0;
        std::string why = whole_number(values[i], v.lo, v.hi, n);
        // The table holds one continuous range per value, so the gap at 6 and 7 is tested here.
        // The text is replaced for out-of-range input too: for 12, whole_number would offer "0 to
        // 9", which includes the refused modes.
        if (what == "mode" && i == 1 && (!why.empty() || n == 6 || n == 7)) {
            why = "0 to 5, 8 or 9 is needed, not " + values[i];
        }
        if (!why.empty()) throw Failure("config " + what + " " + v.name + ": " + why, 2);
        // No lower bound in the table is negative, so the conversion to unsigned keeps the value.
        out.push_back(static_cast<unsigned>(n));
    }
    // "save" may come without a code. Filling in 1 here guarantees the v[0] that cmd_config reads.
    if (what == "save" && out.empty()) out.push_back(1);
    return out;
}

namespace {

// `s` with a backslash before every backslash (and before `also`, unless 0)
// and every byte outside printable ASCII written as `hex` gives it.
std::string escaped(const std::string& s, char also, const char* hex) {
    std::string t;
    // The unsigned type matters: as a signed char, byte 0xE9 would be negative and would print as
    // ffffffe9 instead of e9.
    for (unsigned char c : s) {
        // Without the test for 0, a zero byte in `s` would match `also` when no extra character is
        // wanted, and would be copied raw instead of written in hex.
        if (c == '\\' || (also != 0 && c == static_cast<unsigned char>(also))) {
            t += '\\';
            t += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, hex, c);
            t += buf;
        } else {
            t += static_cast<char>(c);
        }
    }
    return t;
}

}  // namespace

// Every byte outside printable ASCII gets an escape of its own, so the result is pure ASCII, and a
// multi-byte character is read back as one character per byte.
std::string json_string(const std::string& s) {
    // Built in place: "\"" + escaped(...) trips a false -Wrestrict of GCC 12
    // at -O3.
    std::string t = escaped(s, '"', "\\u%04x");
    t.insert(t.begin(), '"');
    t += '"';
    return t;
}

// A newline comes out as \x0A. Since a real backslash is doubled, text that already contains
// "\x0A" stays distinguishable from the byte.
std::string printable(const std::string& s) { return escaped(s, 0, "\\x%02X"); }

// Finding no port prints nothing and still counts as success.
int cmd_ports() {
    for (const std::string& p : discover_ports()) std::fprintf(Console::out(), "%s\n", p.c_str());
    return 0;
}

// The SKU as text up to its first zero byte when it is printable.
std::string sku_text(const std::uint8_t* sku) {
    // One unprintable byte before the first zero discards the text gathered so far and gives all
    // eight bytes in hex. Eight printable bytes need no terminator, and a leading zero gives an
    // empty string.
    std::string s;
    for (int i = 0; i < 8 && sku[i] != 0; ++i) {
        if (sku[i] < 0x20 || sku[i] > 0x7e) return hex_bytes(sku, 8, false);
        s += static_cast<char>(sku[i]);
    }
    return s;
}

// A missing speed report or a missing SKU is tolerated and only both together are a failure.
// Nothing is printed until that is known, so a failed query leaves no partial report.
int cmd_info(const Target& t, bool json) {
    Board board(t);
    const auto& fw = board.firmware();
    // The longest version, "255.255.255.255.255", needs 20 bytes with its terminator.
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u.%u", fw[0], fw[1], fw[2], fw[3], fw[4]);
    std::uint8_t speeds[8] = {}, sku[8] = {};
    bool have_speeds, have_sku;
    {
        Progress progress("asking the board");
        // The SKU is asked for even when this query fails. The block around both ends the progress
        // display before results or a Failure are written.
        have_speeds = vexa_can_sdk_get_uart_canbaudrate(board.h(), speeds) == 0;
        have_sku = vexa_can_sdk_get_sku(board.h(), sku) == 0;
    }
    if (!have_speeds && !have_sku) throw Failure("the board on " + board.port() + " gave no speed report and no SKU");
    // The speed report as two big-endian numbers: UART, then CAN bit rate.
    std::FILE* out = Console::out();
    if (json) {
        std::fprintf(out, "{\"port\":%s,\"firmware\":\"%s\"", json_string(board.port()).c_str(), version);
        // JSON leaves out the keys of an unanswered query, where the text form says "no reply".
        if (have_speeds) {
            // For example, the bytes 00 01 C2 00 00 07 A1 20 give a UART speed of 115200 and a CAN
            // speed of 500000.
            std::fprintf(out, ",\"speed_report\":\"%s\",\"uart_speed\":%" PRIu32 ",\"can_speed\":%" PRIu32,
                         hex_bytes(speeds, 8, false).c_str(), be32(speeds), be32(speeds + 4));
        }
        if (have_sku) std::fprintf(out, ",\"sku\":%s", json_string(sku_text(sku)).c_str());
        std::fputs("}\n", out);
        return 0;
    }
    std::fprintf(out, "port      %s\nfirmware  %s\n", board.port().c_str(), version);
    if (have_speeds) {
        std::fprintf(out, "uart      %" PRIu32 " bit/s\ncan       %" PRIu32 " bit/s\nreport    %s\n", be32(speeds),
                     be32(speeds + 4), hex_bytes(speeds, 8).c_str());
    } else {
        std::fputs("speeds    no reply\n", out);
    }
    std::fprintf(out, "sku       %s\n", have_sku ? sku_text(sku).c_str() : "no reply");
    return 0;
}

// Expects `v` as config_values returns it. The board is opened before the setting is looked at, so
// input has to be checked beforehand.
int cmd_config(const Target& t, const std::string& what, const std::vector<unsigned>& v) {
    Board board(t);
    vexa_can_sdk_handle* h = board.h();
    std::FILE* out = Console::out();
    std::uint8_t ack = 0;
    if (what == "can-port") {
        const vexa_can_sdk_can_cfg cfg{static_cast<std::uint8_t>(v[0]), v[1]};
        if (vexa_can_sdk_can_config(h, cfg, &ack) != 0) throw Failure("no answer to the CAN port setting");
        std::fprintf(out, "CAN port %u: setting %u, ack code %u\n", v[0], v[1], ack);
        // An answer with a nonzero ack code is still printed but gives status 1, while no answer
        // at all throws above.
        return ack == 0 ? 0 : 1;
    }
    if (what == "mode") {
        int r;
        {
            Progress progress("setting mode " + std::to_string(v[1]));
            r = vexa_can_sdk_mode_active(h, static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), &ack);
        }
        if (r != 0)
            throw Failure("the board refused mode " + std::to_string(v[1]) + " (ack code " + std::to_string(ack) + ")");
        std::fprintf(out, "target %u: mode %u\n", v[0], v[1]);
        return 0;
    }
    if (what == "uart") {
        // Only a failed send is detected here; success prints nothing and confirms no change on
        // the board.
        if (vexa_can_sdk_uart_config(h, static_cast<std::uint8_t>(v[0])) != 0)
            throw Failure("cannot send the UART setting");
        return 0;
    }
    if (what == "save" || what == "reset") {
        int r;
        {
            Progress progress(what == "save" ? "saving the configuration" : "resetting the board");
            // v[0] may be read only for "save", because "reset" arrives with an empty vector.
            r = what == "save" ? vexa_can_sdk_save_config(h, static_cast<std::uint8_t>(v[0]))
                               : vexa_can_sdk_reset_module(h);
        }
        if (r != 0)
            throw Failure(what == "save" ? "the board did not finish saving" : "the board did not finish its reset");
        return 0;
    }
    // Every name in kConfig has a branch above, so a new row there needs one here as well.
    throw Failure("unknown config setting " + what, 2);
}

int cmd_stats(const Target& t, double seconds, bool json) {
    Board board(t);
    // Installed after the board is open, so a stop signal during the opening still ends the
    // program at once, and from here on it only ends the loop below.
    install_stop_signals();
    vexa_can_sdk_set_consume_pkt(board.h(), 1);
    {
        Progress progress("counting packets for " + plain(seconds) + " s");
        const auto end = std::chrono::steady_clock::now() + span_of(seconds);
        // The short sleep bounds how late a stop request or the end of the time is noticed, to
        // about 20 ms.
        while (!stop_requested() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Switched off before either return, so an interrupted run undoes the setting as well.
    vexa_can_sdk_set_consume_pkt(board.h(), 0);
    // Counts of a shorter time than asked for are no report of it.
    if (stop_requested()) return interrupted_status();
    if (!json) {
        Console::library_output([&] { vexa_can_sdk_dump_pkt_cnt(board.h()); });
        return 0;
    }
    // The order must follow the library's packet indexes, since the loop below pairs name i with
    // counter i. An index added to the library needs its name here: a shorter list would leave
    // null pointers for the %s.
    static const char* const kNames[cnt_pkt_idx_max] = {"firmware_version",
                                                        "ack",
                                                        "filter_configuration",
                                                        "raw_can_data",
                                                        "dropped_bytes",
                                                        "request_err_ack",
                                                        "obd2_data",
                                                        "j1939_data",
                                                        "j1939_filter_counts",
                                                        "j1939_filter_mode_configurations",
                                                        "j1708_data",
                                                        "j1708_21_data",
                                                        "j1708_filter_counts",
                                                        "j1708_filter",
                                                        "j1708_ack",
                                                        "acc_data",
                                                        "acc_int_threshold_and_duration_data",
                                                        "sensor_read_data",
                                                        "sensor_interrupt_and_trigger_data",
                                                        "acc_register_data",
                                                        "gyro_data",
                                                        "gyro_threshold_data",
                                                        "gyro_duration_data",
                                                        "gyro_register_data",
                                                        "msgq_21",
                                                        "msgq_27",
                                                        "uart_canbaudrate",
                                                        "accelerator_full_scale",
                                                        "accelerator_full_scale_get"};
    std::FILE* out = Console::out();
    std::fprintf(out, "{\"seconds\":%g", seconds);
    for (int i = 0; i < cnt_pkt_idx_max; ++i) std::fprintf(out, ",\"%s\":%d", kNames[i], board.h()->pkt_cnt[i]);
    std::fputs("}\n", out);
    return 0;
}

}  // namespace vexa::tool
