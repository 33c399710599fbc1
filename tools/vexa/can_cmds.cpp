// dump, send and monitor: raw CAN and the other channels, live.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

#include "commands.hpp"
#include "console.hpp"
#include "monitor_rows.hpp"
#include "vehicle.hpp"

namespace vexa::tool {

namespace {

using Clock = std::chrono::steady_clock;
// The longest sleep of a loop that has nothing timed: traffic, the board
// going away and a stop signal wake it sooner.
constexpr int kIdleWait = 60000;

using text::put_decimal;
using text::put_hex;
using text::put_hex_bytes;
using text::put_text;

// The longest line of a message below, with its stamp.
constexpr std::size_t kLineMax = 512;

// The candump log line of a CAN or J1939 message at `p`; nothing for the
// others.  Returns the end of the line.
char* put_log_line(char* p, const Event& e, text::Stamper& stamper) {
    // For the kinds without a log line `p` comes back unmoved, and committing it adds nothing to
    // the buffer.
    if (e.kind != Kind::can && e.kind != Kind::j1939) return p;
    std::int64_t sec;
    std::int32_t usec;
    stamper.log_time(micros(e.time), sec, usec);
    // The interface name keeps the sources apart in the log: raw frames are can0, and J1939
    // messages are named by their port.
    const char* ifname = e.kind == Kind::can ? "can0" : e.port == 1 ? "j1939p1" : "j1939p2";
    return p + text::format_log_line(sec, usec, ifname, e.frame, p);
}

// Writes without checking for space: the caller must provide kLineMax bytes at `p`. The result
// points past the line end, and no null byte is written.
char* put_human_line(char* p, const Event& e) {
    switch (e.kind) {
        case Kind::can:
            // As candump: 8 hex digits for a 29-bit identifier, 3 for an
            // 11-bit one, right-aligned with them.
            p = put_text(p, e.frame.extended ? "can     " : "can          ");
            // Both forms end in the same column: 8 characters and 8 digits, or 13 characters and 3
            // digits, make 16.
            p = put_hex(p, e.frame.id, e.frame.extended ? 8 : 3);
            p = put_text(p, "  [");
            p = put_decimal(p, e.frame.len);
            p = put_text(p, "]  ");
            p = put_hex_bytes(p, e.frame.data, e.frame.len);
            break;
        case Kind::j1939: {
            const vexa_can_sdk_j1939_msg& m = e.j1939;
            p = put_text(p, "j1939/");
            p = put_decimal(p, static_cast<std::uint64_t>(e.port));
            p = put_text(p, " ");
            p = put_hex(p, m.id, 8);
            p = put_text(p, "  pgn ");
            p = put_hex(p, m.pgn, 5);
            p = put_text(p, " (");
            p = put_decimal(p, m.pgn);
            p = put_text(p, ") prio ");
            p = put_decimal(p, m.priority);
            p = put_text(p, " dp ");
            p = put_decimal(p, m.data_page);
            p = put_text(p, " pf ");
            p = put_hex(p, m.pdu_format, 2);
            p = put_text(p, " ps ");
            p = put_hex(p, m.pdu_specific, 2);
            p = put_text(p, " sa ");
            p = put_hex(p, m.source_address, 2);
            p = put_text(p, "  [");
            p = put_decimal(p, e.frame.len);
            p = put_text(p, "]  ");
            // All eight data bytes are printed, whatever length stands in the brackets before
            // them.
            p = put_hex_bytes(p, m.data, 8);
            break;
        }
        case Kind::j1708:
            p = put_text(p, "j1708   long  header ");
            p = put_hex_bytes(p, e.j1708.header, 3);
            p = put_text(p, "  data ");
            p = put_hex_bytes(p, e.j1708.data, 19);
            break;
        case Kind::j1708_21:
            p = put_text(p, "j1708   ch");
            p = put_decimal(p, static_cast<std::uint64_t>(e.port));
            p = put_text(p, "   header ");
            p = put_hex_bytes(p, e.j1708_21.header, 3);
            p = put_text(p, "  data ");
            p = put_hex_bytes(p, e.j1708_21.data, 13);
            break;
        case Kind::obd:
            p = put_text(p, "obd     ");
            p = put_hex(p, e.obd.id, 8);
            p = put_text(p, "  service ");
            p = put_hex(p, e.obd.service, 2);
            p = put_text(p, " pid ");
            p = put_hex(p, e.obd.pid, 2);
            p = put_text(p, "  [");
            p = put_decimal(p, e.obd.len);
            p = put_text(p, "]  ");
            p = put_hex_bytes(p, e.obd.data, std::min<std::size_t>(e.obd.len, 8));
            // The length is printed as it came, but no more than eight data bytes are read, so a
            // larger value cannot run past them.
            break;
    }
    *p++ = '\n';
    return p;
}

// `"name":` and a number, after a comma.
char* put_field(char* p, const char* name, std::uint64_t v) {
    *p++ = ',';
    *p++ = '"';
    // The name is copied without escaping, so it must be a plain literal. A call with "pid" and 12
    // writes `,"pid":12`.
    p = put_text(p, name);
    p = put_text(p, "\":");
    return put_decimal(p, v);
}

// `"name":"` and the bytes in hexadecimal, after a comma, and `"}`.
char* put_data_end(char* p, const char* name, const std::uint8_t* b, std::size_t n) {
    *p++ = ',';
    *p++ = '"';
    p = put_text(p, name);
    p = put_text(p, "\":\"");
    p = put_hex_bytes(p, b, n, false);
    // Closes the object and ends the line, so the data has to be the last field written.
    return put_text(p, "\"}\n");
}

// One object to a line, with identifiers and PGNs as decimal numbers, since JSON has no
// hexadecimal ones. Like put_human_line it relies on the caller for kLineMax bytes of room.
char* put_json_line(char* p, const Event& e) {
    p = put_text(p, "{\"time\":");
    p = put_json_time(p, e.time);
    switch (e.kind) {
        case Kind::can:
            p = put_text(p, ",\"kind\":\"can\"");
            p = put_field(p, "id", e.frame.id);
            p = put_text(p, e.frame.extended ? ",\"extended\":true" : ",\"extended\":false");
            p = put_field(p, "len", e.frame.len);
            return put_data_end(p, "data", e.frame.data, e.frame.len);
        case Kind::j1939: {
            const vexa_can_sdk_j1939_msg& m = e.j1939;
            p = put_text(p, ",\"kind\":\"j1939\"");
            p = put_field(p, "port", static_cast<std::uint64_t>(e.port));
            p = put_field(p, "id", m.id);
            p = put_field(p, "pgn", m.pgn);
            p = put_field(p, "priority", m.priority);
            p = put_field(p, "data_page", m.data_page);
            p = put_field(p, "pdu_format", m.pdu_format);
            p = put_field(p, "pdu_specific", m.pdu_specific);
            p = put_field(p, "source_address", m.source_address);
            p = put_field(p, "len", m.len);
            return put_data_end(p, "data", m.data, 8);
        }
        case Kind::j1708:
            p = put_text(p, ",\"kind\":\"j1708\",\"family\":\"long\",\"header\":\"");
            p = put_hex_bytes(p, e.j1708.header, 3, false);
            p = put_text(p, "\"");
            return put_data_end(p, "data", e.j1708.data, 19);
        case Kind::j1708_21:
            p = put_text(p, ",\"kind\":\"j1708\",\"family\":\"short\"");
            p = put_field(p, "channel", static_cast<std::uint64_t>(e.port));
            p = put_text(p, ",\"header\":\"");
            p = put_hex_bytes(p, e.j1708_21.header, 3, false);
            p = put_text(p, "\"");
            return put_data_end(p, "data", e.j1708_21.data, 13);
        case Kind::obd:
            p = put_text(p, ",\"kind\":\"obd\"");
            p = put_field(p, "id", e.obd.id);
            p = put_field(p, "service", e.obd.service);
            p = put_field(p, "pid", e.obd.pid);
            p = put_field(p, "len", e.obd.len);
            return put_data_end(p, "data", e.obd.data, std::min<std::size_t>(e.obd.len, 8));
    }
    return p;
}

// The lines of the messages taken together, gathered in one buffer and
// written in large writes: when the caller has handed over a batch (so that
// a terminal shows its lines at once), and whenever the buffer is nearly
// full.
class LineBuffer {
public:
    // The stream is borrowed, not closed here, and it must outlive the buffer, whose destructor
    // still writes to it.
    explicit LineBuffer(std::FILE* to) : to_(to), buf_(kSize) {}
    ~LineBuffer() { flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Room for a line of up to kLineMax bytes; commit() its end.
    char* room() {
        // Writes out early rather than let a line be split or run over: with 65100 of the 65536
        // bytes used, 436 are left, too few for kLineMax. The pointer is good until the next
        // room() or put(), which may start the buffer over.
        if (kSize - used_ < kLineMax) write_out();
        return buf_.data() + used_;
    }
    // `end` must come from the pointer that room() gave. Until this call the bytes do not count,
    // and the next line would overwrite them.
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }
    void put(std::string_view s) {
        if (kSize - used_ < s.size()) write_out();
        // Text larger than the whole buffer goes straight to the stream. The test above has then
        // already written out what was waiting, so the order of the lines is kept.
        if (s.size() > kSize) {
            std::fwrite(s.data(), 1, s.size(), to_);
            return;
        }
        commit(put_text(buf_.data() + used_, s));
    }
    void flush() {
        // With nothing gathered the stream is left alone, so a quiet bus costs no flush at each
        // wake-up.
        if (used_ == 0) return;
        write_out();
        std::fflush(to_);
    }

private:
    static constexpr std::size_t kSize = 1 << 16;
    // Hands the bytes to the stream without flushing it; pushing them on to the terminal or file
    // is left to flush().
    void write_out() {
        std::fwrite(buf_.data(), 1, used_, to_);
        used_ = 0;
    }
    std::FILE* to_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

// The identifier that filters judge; false for a message without one (J1708).
bool identifier_of(const Event& e, std::uint32_t& id) {
    switch (e.kind) {
        case Kind::can:
        case Kind::j1939: id = e.frame.id; return true;
        case Kind::obd: id = e.obd.id; return true;
        default: return false;
    }
}

}  // namespace

int cmd_dump(const Target& t, const DumpOptions& o) {
    // Opened before the board, so a path that cannot be written fails early. Being declared before
    // `lines`, it is also closed after it, which lets the buffer's destructor write its last lines
    // to an open file.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    if (!o.file.empty()) {
        file.reset(std::fopen(o.file.c_str(), "w"));
        if (!file) throw Failure("cannot write " + o.file);
    }
    Board board(t);
    install_stop_signals();
    // Naming a file is enough to select the log format, also without --log.
    const bool logging = o.log || file;
    Selection sel = o.sel;
    if (logging) sel.j1708 = sel.obd = false;  // log lines carry CAN frames only
    std::optional<Messages> messages;  // --decode: reassembly of the J1939 traffic
    if (o.decode) messages.emplace();
    long seen = 0;
    const auto end = Clock::now() + span_of(o.seconds);
    std::FILE* out = Console::out();
    text::Stamper stamper(o.stamp);
    LineBuffer lines(logging && file ? file.get() : out);
    DropReport drops(board, sel);
    // Zero means no limit, for the count as for the seconds; `end` has no meaning when the seconds
    // are zero.
    while (!stop_requested() && (o.count == 0 || seen < o.count) && (o.seconds == 0 || Clock::now() < end)) {
        poll_channels(
            board, sel,
            [&](const Event& e) {
                if (o.count != 0 && seen >= o.count) return;  // taken, but past the limit
                std::uint32_t id = 0;
                // identifier_of fills `id` before passes() looks at it. Once there are filters, a
                // message without an identifier is left out.
                if (!o.filters.empty() && !(identifier_of(e, id) && text::passes(o.filters, id))) return;
                // Counts the messages that pass the filters, not the lines: with --decode and JSON
                // a counted message may print nothing.
                ++seen;
                char* p = lines.room();
                const char* stamp = p;
                std::size_t stamp_len = 0;
                if (logging) {
                    p = put_log_line(p, e, stamper);
                } else if (o.json && !messages) {
                    // With --decode the JSON output has no line for the single frames, only for
                    // the decoded messages; the text output shows both.
                    p = put_json_line(p, e);
                } else if (!o.json) {
                    // The stamp is written straight into the line. A stamper that writes nothing
                    // returns 0, and then the separating space is left out too.
                    stamp_len = stamper.next(micros(e.time), p);
                    p += stamp_len;
                    if (stamp_len > 0) *p++ = ' ';
                    p = put_human_line(p, e);
                }
                vexa_vehicle_message m;
                // Reassembly sees only what got past the limit and the filters above, so a filter
                // also decides which frames can make up a decoded message.
                if (messages && messages->feed(e, m)) {
                    // Copied because `stamp` points into the line buffer, which put() may write
                    // out and refill. The extra 1 takes the space along: a stamp of 17 characters
                    // gives a text of 18.
                    const std::string stamp_text(stamp, stamp_len + (stamp_len > 0 ? 1 : 0));
                    // Committed before the decoded text is added, so the frame that completed a
                    // message stands above it; put() also starts writing where this line ends.
                    lines.commit(p);
                    lines.put(decoded_lines(m, o.json, json_time(e.time), stamp_text));
                } else {
                    lines.commit(p);
                }
            },
            o.seconds == 0 ? kIdleWait : ms_until(end));
        // One flush for each batch: the lines show up at once, without a write for every message
        // on a busy bus.
        lines.flush();
        drops.check();
    }
    lines.flush();
    // Tested before the count, so that a dump stopped by the user is not reported as having too
    // few messages.
    if (stop_requested()) return interrupted_status();
    // Only the time limit can lead here, since without one the loop ends by the count or a stop;
    // so there are seconds to name in the message.
    if (o.count != 0 && seen < o.count) {
        throw Failure("only " + std::to_string(seen) + " of " + std::to_string(o.count) + " messages came within " +
                      plain(o.seconds) + " s");
    }
    return 0;
}

int cmd_send(const Target& t, const std::vector<std::string>& frames) {
    // Every frame is checked before the board is opened.
    std::vector<text::CanFrame> parsed;
    for (const std::string& s : frames) {
        text::CanFrame f;
        // An empty result means that the frame was parsed; otherwise it is the reason, passed on
        // in the error.
        const std::string why = text::parse_frame(s, f);
        if (!why.empty()) throw Failure("bad frame '" + s + "': " + why, 2);
        parsed.push_back(f);
    }
    Board board(t);
    // Sent in the order given, up to the first failure: if the third is refused, the first two
    // have already been handed over.
    for (const text::CanFrame& f : parsed) {
        std::uint8_t reserved = 0;
        if (vexa_can_sdk_write_raw_data(board.h(), msg_of(f), &reserved) != 0) {
            throw Failure("cannot send " + text::format_frame(f) + " on " + board.port());
        }
    }
    return 0;
}

// ---- monitor ----------------------------------------------------------------

namespace {

// The row kinds of the monitor and the event kinds must keep the same numbers; renumbering one
// alone stops the build.
static_assert(kRowCan == static_cast<int>(Kind::can) && kRowJ1939 == static_cast<int>(Kind::j1939));

// Keys without echo or line editing, while standard input is a terminal.
class RawTerminal {
public:
    // Without a terminal on standard input nothing is changed and keys() stays false, which tells
    // the monitor to leave the input alone.
    RawTerminal() {
        if (!isatty(0) || tcgetattr(0, &saved_) != 0) return;
        termios raw = saved_;
        // Signal keys stay on, as ISIG is not cleared: Ctrl-C still raises the signal that ends
        // the monitor.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both of these at zero a read returns at once, also when no key is waiting.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        // Restores the settings only if they were changed. Being a destructor it also runs when
        // the monitor leaves by an exception it passes on to a caller that catches it.
        if (active_) tcsetattr(0, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool keys() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

// Where the rows go: a terminal of some size (redrawn in place, changed
// bytes in reverse video), or plain lines.
struct Screen {
    bool terminal = false;
    int width = 0, height = 0;  // 0: unknown, no limit
};

// The size is taken once, when the monitor starts; a failed query leaves both numbers at 0, so
// nothing is cut.
Screen screen_of(std::FILE* out) {
    Screen s;
    s.terminal = isatty(fileno(out)) == 1;
    winsize ws{};
    if (s.terminal && ioctl(fileno(out), TIOCGWINSZ, &ws) == 0) {
        s.width = ws.ws_col;
        s.height = ws.ws_row;
    }
    return s;
}

// `line` cut to `width` columns (0: whole), so that a narrow terminal does
// not wrap it; escape sequences take no column.
std::string fit(const std::string& line, int width) {
    if (width <= 0) return line;
    std::string cut;
    int columns = 0;
    bool reversed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            // Relies on each escape sequence ending in "m", as the two that draw() puts into its
            // rows do.
            const std::size_t m = line.find('m', i);
            const std::string seq = line.substr(i, m - i + 1);
            reversed = seq == "\033[7m";
            // Sequences are copied past the width too, so the one that ends reverse video is not
            // lost. At width 3, an A followed by a reversed BCD keeps A, the start, BC and the
            // end.
            cut += seq;
            i = m;
        } else if (columns < width) {
            cut += line[i];
            ++columns;
        }
    }
    if (reversed) cut += "\033[0m";
    return cut;
}

void draw(std::FILE* out, const std::string& port, MonitorRows& rows, bool by_rate, double now, const Screen& sc,
          bool keys) {
    // Pointers and not copies, because the rate and the bytes shown are written back into the
    // rows. Nothing here may add or remove a row while they are in use.
    std::vector<std::pair<const MonitorKey*, MonitorRow*>> order;
    order.reserve(rows.size());
    rows.for_each([&order, now](const MonitorKey& key, MonitorRow& row) {
        // Worked out once for each row before sorting, so that the order and the printed figure
        // agree.
        row.rate = row.arrivals.rate(now);
        order.emplace_back(&key, &row);
    });
    if (by_rate) {
        // Stable, so rows of equal rate keep the order in which for_each gave them and do not
        // change places at each refresh.
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.second->rate > b.second->rate; });
    }
    const char* end = sc.terminal ? "\r\n" : "\n";
    std::vector<std::string> lines;
    char line[256];
    std::snprintf(line, sizeof line, "vexa monitor  %s  sorted by %s%s", port.c_str(), by_rate ? "rate" : "id",
                  keys ? "   q quit, i sort by id, r sort by rate" : "");
    lines.push_back(line);
    if (rows.dropped() > 0) {
        std::snprintf(line, sizeof line, "at most %zu rows: %" PRIu64 " least recently seen dropped", rows.capacity(),
                      rows.dropped());
        lines.push_back(line);
    }
    lines.push_back("channel  id/pgn         count    rate/s  data");
    // On a terminal, as many rows as it has lines (one kept for the note).
    std::size_t room = order.size();
    if (sc.terminal && sc.height > 0) {
        // With 24 lines, and the title and the heading taken, 24 - 2 - 1 leaves 21 rows; the note
        // on dropped rows costs one more. A very low terminal still gets one row.
        room = std::min(room, static_cast<std::size_t>(std::max(1, sc.height - static_cast<int>(lines.size()) - 1)));
    }
    for (std::size_t n = 0; n < room; ++n) {
        const auto& [kind, p, id] = *order[n].first;
        MonitorRow& r = *order[n].second;
        if (kind == kRowCan) {
            std::snprintf(line, sizeof line, "can      %-11" PRIX32, id);
        } else {
            // The key of a J1939 row holds the PGN above the source address in the low byte:
            // 0xF00400 prints as 0F004 and sa 00.
            std::snprintf(line, sizeof line, "j1939/%d  %05" PRIX32 " sa %02" PRIX32, p, id >> 8, id & 0xFF);
        }
        std::string text = line;
        std::snprintf(line, sizeof line, " %8ld  %8.1f  ", r.count, r.rate);
        text += line;
        for (std::uint8_t i = 0; i < r.len; ++i) {
            // Compared with what the last drawing of this row showed, not with the previous
            // message: a byte that changed and changed back in between is not marked. A row's
            // first showing marks nothing.
            const bool changed = sc.terminal && r.shown_once && r.data[i] != r.shown[i];
            std::snprintf(line, sizeof line, "%s%02X%s ", changed ? "\033[7m" : "", r.data[i], changed ? "\033[0m" : "");
            text += line;
        }
        lines.push_back(text);
        // Done just for the rows that were drawn, so one that had no room is later compared with
        // what was really on the screen. All eight bytes are kept, whatever the length.
        std::copy_n(r.data, 8, r.shown);
        r.shown_once = true;
    }
    if (room < order.size()) lines.push_back("... " + std::to_string(order.size() - room) + " more rows");
    // Moves the cursor home and clears the screen, in the same string as the rows, so that the
    // whole picture goes out in one call.
    std::string screen = sc.terminal ? "\033[H\033[2J" : "";
    for (const std::string& l : lines) screen += fit(l, sc.width) + end;
    if (!sc.terminal) screen += "\n";
    std::fputs(screen.c_str(), out);
    std::fflush(out);
}

}  // namespace

int cmd_monitor(const Target& t, const MonitorOptions& o) {
    Board board(t);
    install_stop_signals();
    Selection sel = o.sel;
    sel.j1708 = sel.obd = false;  // rows are CAN identifiers and J1939 PGNs
    MonitorRows rows;
    bool by_rate = o.sort_by_rate;
    RawTerminal raw;
    std::FILE* out = Console::out();
    const Screen sc = screen_of(out);
    const auto start = Clock::now();
    // Seconds on the steady clock; the refreshes, the time limit and the arrivals in the rows are
    // all measured from the same start.
    auto since_start = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    double last = 0;
    // Shows the heading before any traffic, so a quiet bus does not look like a command that
    // hangs.
    draw(out, board.port(), rows, by_rate, 0, sc, raw.keys());
    bool quit = false;
    // Asleep until the next refresh (or the end), unless traffic or a key
    // comes first.
    auto until_draw = [&] {
        double left = last + o.interval - since_start();
        if (o.seconds > 0) left = std::min(left, o.seconds - since_start());
        // Rounded up, so that the sleep does not end just short of the refresh and go round again:
        // 0.7496 s left becomes 750 ms. At least 1 ms keeps an overdue refresh from giving a zero
        // or negative wait.
        return static_cast<int>(std::clamp(std::ceil(left * 1000), 1.0, double{kIdleWait}));
    };
    while (!stop_requested() && !quit) {
        if (o.seconds > 0 && since_start() >= o.seconds) break;
        poll_channels(
            board, sel,
            [&](const Event& e) {
                if (!o.filters.empty() && !text::passes(o.filters, e.frame.id)) return;
                // Raw frames share a row by identifier; J1939 messages by port, PGN and source
                // address, so a change of priority starts no new row.
                const MonitorKey key =
                    e.kind == Kind::can ? can_row(e.frame.id) : j1939_row(e.port, e.j1939.pgn, e.j1939.source_address);
                rows.arrived(key, since_start(), e.frame.data, e.frame.len);
            },
            until_draw(), raw.keys() ? 0 : -1);
        pollfd in{0, POLLIN, 0};
        // The zero timeout only asks whether a key is there. One key is read in each round; others
        // wait for the next.
        if (raw.keys() && poll(&in, 1, 0) > 0) {
            char c = 0;
            if (read(0, &c, 1) == 1) {
                quit = c == 'q' || c == 'Q';
                // Takes effect at the next refresh; the key itself does not redraw.
                if (c == 'r') by_rate = true;
                if (c == 'i') by_rate = false;
            }
        }
        const double now = since_start();
        // Traffic and keys wake the loop much more often than it is to draw, so the time is
        // checked here again.
        if (now - last >= o.interval) {
            // Before drawing, so this refresh already shows the result; zero turns it off.
            if (o.fade > 0) rows.fade(now, o.fade);
            // Counted from now and not from when the refresh was due, so a late one is not
            // followed by several in quick succession.
            last = now;
            draw(out, board.port(), rows, by_rate, now, sc, raw.keys());
        }
    }
    // Leaves the last picture on the screen and puts the shell's prompt on a line below it.
    if (sc.terminal) std::fputs("\r\n", out);
    // Quitting by key or reaching the time limit is a normal end; a stop signal gives the
    // interrupted status.
    return stop_requested() ? interrupted_status() : 0;
}

}  // namespace vexa::tool
