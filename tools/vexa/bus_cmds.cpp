// obd, j1939 filter, j1708 filter and sensor.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands.hpp"
#include "console.hpp"

namespace vexa::tool {

namespace {

using PidRow = ObdPid;

// The service 1 PIDs that the library decodes, with the unit of its value.
constexpr PidRow kPids[] = {
    {0x04, "engine load", "%"},
    {0x05, "coolant temperature", "degC"},
    {0x0A, "fuel pressure", "kPa"},
    {0x0C, "engine speed", "rpm"},
    {0x0D, "vehicle speed", "km/h"},
    {0x0F, "intake air temperature", "degC"},
    {0x10, "mass air flow", "g/s"},
    {0x2F, "fuel level", "%"},
    {0x33, "barometric pressure", "kPa"},
    {0x42, "control module voltage", "V"},
    {0x45, "throttle position", "%"},
    {0x46, "ambient air temperature", "degC"},
    {0x5A, "accelerator pedal position", "%"},
    {0x5C, "engine oil temperature", "degC"},
    {0x5E, "engine fuel rate", "L/h"},
};

// Sent with service 9, not 1, so it stays out of kPids; a complete reply to it fills the `vin`
// field of the decoded result.
constexpr std::uint8_t kVinPid = 0x02;

// Scans kPids from the start and returns null for a PID that is not there. The pointer leads into
// the constant table, so it stays valid for the whole run.
const PidRow* find_pid(std::uint8_t pid) {
    for (const PidRow& r : kPids) {
        if (r.pid == pid) return &r;
    }
    return nullptr;
}

// A service 1 or 9 request to the functional address 0x7DF.
void obd_request(Board& b, std::uint8_t service, std::uint8_t pid) {
    text::CanFrame f;
    f.id = 0x7DF;
    f.len = 8;
    // The first data byte counts the bytes that follow and matter: the service and the PID. Asking
    // for the engine speed thus sends 02 01 0C.
    f.data[0] = 2;
    f.data[1] = service;
    f.data[2] = pid;
    if (vexa_can_sdk_obd2_write(b.h(), msg_of(f)) != 0) throw Failure("cannot send an OBD-II request on " + b.port());
}

// Takes replies until one for `pid` decodes completely (the VIN: its
// third frame), or the time is up.
bool obd_decode(Board& b, std::uint8_t pid, vexa_can_sdk_obd2_decoded& out, int timeout_ms) {
    int reserved = 0;
    // Set just where a decode succeeds, so the caller can tell an answer from a wait that ran out;
    // `out` is to be used only after true.
    bool done = false;
    poll_until(
        [&] {
            // One poll may find several replies queued. A decode that fails does not end the wait:
            // the loop goes on to the next reply, and with none left the next poll tries again.
            while (vexa_can_sdk_obd2_read_amount(b.h()) > 0) {
                if (vexa_can_sdk_obd2_read_decode(b.h(), &out, pid, &reserved) == 0) {
                    done = true;
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(timeout_ms));
    return done;
}

// Gives the PGN back unchanged when the library's table has it and throws otherwise;
// cmd_j1939_filter calls it for the throw alone.
std::uint32_t pgn_at(std::uint32_t pgn) {
    // One past the last of the table's 1664 entries, which std::find returns for a PGN that is not
    // there. The filter list in cmd_j1939_filter is bounded by the same number.
    const auto* end = vexa_can_sdk_util_j1939_pgn_table + 1664;
    if (std::find(vexa_can_sdk_util_j1939_pgn_table, end, pgn) == end) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "PGN 0x%05" PRIX32 " is not in the board's PGN table", pgn);
        throw Failure(buf, 2);
    }
    return pgn;
}

// With `ok` false no frame came in time, and the zeros in the other fields are not a reading.
struct Sample {
    bool ok = false;
    int x = 0, y = 0, z = 0;
    std::uint8_t raw[16] = {};
};

// Sensor frames of every kind come in arrival order: takes them until one
// of `type` comes.
Sample take_sensor(Board& b, std::uint8_t type) {
    Sample s;
    // Gives up after two seconds and leaves `ok` false; the callers decide whether that is a
    // failure or a stop.
    poll_until(
        [&] {
            vexa_can_sdk_sensor_packet pkt;
            std::int32_t len = 0;
            while (vexa_can_sdk_sensor_read(b.h(), &pkt, &len) == 0) {
                // Frames of another type are taken from the queue and lost. That is why cmd_sensor
                // asks for one kind of sample and waits for it before asking for the next.
                if (pkt.type != type) continue;
                std::memcpy(s.raw, pkt.payload, 16);
                auto axis = [&](int i) {
                    // Each axis is two bytes, high byte first, and the 16-bit cast restores the
                    // sign: FF 38 gives 0xFF38, which is -200. The axes start at payload bytes 0,
                    // 2 and 4.
                    return static_cast<int>(static_cast<std::int16_t>(pkt.payload[i] << 8 | pkt.payload[i + 1]));
                };
                s.x = axis(0);
                s.y = axis(2);
                s.z = axis(4);
                s.ok = true;
                return true;
            }
            return false;
        },
        std::chrono::milliseconds(2000));
    return s;
}

}  // namespace

const ObdPid* find_obd_pid(std::uint8_t pid) { return find_pid(pid); }

// Lends out the constant table itself; `count` is taken from the array, so a new row needs no
// other change here.
const ObdPid* obd_pids(std::size_t& count) {
    count = std::size(kPids);
    return kPids;
}

void send_obd_request(Board& b, std::uint8_t service, std::uint8_t pid) { obd_request(b, service, pid); }

int cmd_obd(const Target& t, const std::vector<std::string>& pids, bool vin, double wait, bool json) {
    // Adding 0.5 rounds to the nearest millisecond instead of cutting off: 1.2346 s becomes 1235
    // ms.
    const int timeout_ms = static_cast<int>(wait * 1000 + 0.5);
    std::vector<const PidRow*> wanted;
    for (const std::string& p : pids) {
        // The PIDs are looked up before the board is opened, so a bad one fails without a request
        // being sent. A PID named twice is asked for twice.
        const PidRow* row = find_pid(static_cast<std::uint8_t>(parse_number(p, 0xFF, "PID")));
        if (!row) throw Failure("PID " + p + " is not one the library decodes", 2);
        wanted.push_back(row);
    }
    // No PIDs named means the whole table. The test looks at `pids` alone, so it holds with `vin`
    // set too.
    if (pids.empty()) {
        for (const PidRow& r : kPids) wanted.push_back(&r);
    }
    Board board(t);
    // Replies left in the queue from earlier are read and dropped first; otherwise an old reply
    // with the same PID could pass for the answer to a new request.
    vexa_can_sdk_obd2_msg stale;
    int len = 0;
    while (vexa_can_sdk_obd2_read_amount(board.h()) > 0) vexa_can_sdk_obd2_read(board.h(), &stale, &len);

    std::FILE* out = Console::out();
    int answered = 0;
    std::string json_pids;
    for (const PidRow* row : wanted) {
        vexa_can_sdk_obd2_decoded d{};
        // One request at a time, each with its own wait: with 1 s per PID, a vehicle that answers
        // nothing can hold up the 15 rows of the full table for about 15 s.
        obd_request(board, 1, row->pid);
        const bool ok = obd_decode(board, row->pid, d, timeout_ms);
        answered += ok;
        char buf[200];
        if (json) {
            std::snprintf(buf, sizeof buf, "%s{\"pid\":%u,\"name\":\"%s\",\"value\":", json_pids.empty() ? "" : ",",
                          row->pid, row->name);
            json_pids += buf;
            // A PID without a reply keeps its entry, with null for the value, so the array has one
            // element for each PID asked.
            json_pids += ok ? std::to_string(d.value) : "null";
            json_pids += ",\"unit\":" + json_string(row->unit) + "}";
        } else if (ok) {
            std::fprintf(out, "%02X %-28s %6d %s\n", row->pid, row->name, static_cast<int>(d.value), row->unit);
        } else {
            std::fprintf(out, "%02X %-28s no reply\n", row->pid, row->name);
        }
    }
    std::string vin_text;
    if (vin) {
        vexa_can_sdk_obd2_decoded d{};
        obd_request(board, 9, kVinPid);
        if (obd_decode(board, kVinPid, d, timeout_ms)) {
            // The length is given, so the field need not end in a null byte; a VIN has 17
            // characters.
            vin_text.assign(d.vin, 17);
            ++answered;
        }
        if (!json) std::fprintf(out, "VIN %s\n", vin_text.empty() ? "no reply" : printable(vin_text).c_str());
    }
    if (json) {
        std::fprintf(out, "{\"port\":%s,\"vin\":%s,\"pids\":[%s]}\n", json_string(board.port()).c_str(),
                     vin_text.empty() ? "null" : json_string(vin_text).c_str(), json_pids.c_str());
    }
    std::fflush(out);
    // Some silent PIDs are no failure: one answer, the VIN included, is enough for status 0. The
    // flush comes first, so the "no reply" rows are out before the error.
    if (answered == 0) throw Failure("no OBD-II reply from the vehicle on " + board.port());
    return 0;
}

int cmd_j1939_filter(const Target& t, const std::string& action, std::uint8_t can_port, std::uint32_t pgn, bool json) {
    // Checked before the board is opened. The other actions do not use the PGN, so it is not
    // looked up for them.
    if (action == "add" || action == "remove") pgn_at(pgn);
    Board board(t);
    vexa_can_sdk_handle* h = board.h();
    std::FILE* out = Console::out();
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%05" PRIX32, pgn);
    if (action == "add") {
        // Here operation 0 adds and 2, further down, removes. The J1708 commands number theirs
        // differently, so the values cannot be shared.
        if (vexa_can_sdk_j1939_filter_config(h, 0, can_port, pgn) != 0) {
            throw Failure(std::string("the board did not take the filter for PGN ") + hex);
        }
        return 0;
    }
    if (action == "reset") {
        if (vexa_can_sdk_j1939_filter_reset_all(h, can_port, 0) != 0) {
            throw Failure("cannot reset the J1939 filters of CAN port " + std::to_string(can_port));
        }
        return 0;
    }
    // list and remove both start with the list: count, fetch, count.
    std::uint16_t count = 0;
    // The library gets no buffer size, only the pointer, so there is room for as many entries as
    // the PGN table has.
    std::vector<std::int32_t> pgns(1664);
    {
        Progress progress("listing the J1939 filters");
        if (vexa_can_sdk_j1939_get_filter_count(h, can_port, &count) != 0 ||
            vexa_can_sdk_j1939_filter_get(h, can_port, pgns.data()) != 0) {
            throw Failure("no filter list from the board for CAN port " + std::to_string(can_port));
        }
        // Cuts the buffer to the entries that the board counted. The upper bound keeps a larger
        // count from adding zeros that the board never listed.
        pgns.resize(std::min<std::size_t>(count, 1664));
    }
    if (action == "list") {
        if (json) {
            std::fprintf(out, "{\"port\":%u,\"count\":%zu,\"pgns\":[", can_port, pgns.size());
            for (std::size_t i = 0; i < pgns.size(); ++i) std::fprintf(out, "%s%d", i ? "," : "", pgns[i]);
            std::fputs("]}\n", out);
        } else {
            // The same PGN in both notations, as in "0x0F004 61444".
            for (std::int32_t p : pgns) std::fprintf(out, "0x%05X %d\n", p, p);
        }
        return 0;
    }
    // What is neither add, reset nor list arrives here and is treated as a removal. A PGN that is
    // not in the list fails before any removal is sent.
    if (std::find(pgns.begin(), pgns.end(), static_cast<std::int32_t>(pgn)) == pgns.end()) {
        throw Failure(std::string("PGN ") + hex + " is not filtered on CAN port " + std::to_string(can_port));
    }
    // Receives the second count of the sequence. Its value is not read, but if the call fails the
    // removal after it is not sent.
    std::uint16_t again = 0;
    Progress progress("removing the filter");
    if (vexa_can_sdk_j1939_get_filter_count(h, can_port, &again) != 0 ||
        vexa_can_sdk_j1939_filter_config(h, 2, can_port, pgn) != 0) {
        throw Failure(std::string("the board did not take the removal of PGN ") + hex);
    }
    return 0;
}

int cmd_j1708_filter(const Target& t, const std::string& action, bool short_family, std::uint8_t id, bool json) {
    Board board(t);
    vexa_can_sdk_handle* h = board.h();
    // Both families have functions of the same shape, so choosing the three pointers here lets the
    // rest of the command serve either one.
    auto config = short_family ? vexa_can_sdk_j1708_21byte_filter_config : vexa_can_sdk_j1708_filter_config;
    auto count_of = short_family ? vexa_can_sdk_j1708_21byte_get_filter_count : vexa_can_sdk_j1708_get_filter_count;
    auto list_of = short_family ? vexa_can_sdk_j1708_21byte_filter_get : vexa_can_sdk_j1708_filter_get;
    const char* family = short_family ? "short" : "long";
    // The board's operations: 1 adds, 0 removes; the clear is 0xff for the
    // long family and 3 for the short one.
    if (action == "add" || action == "remove" || action == "clear") {
        const std::uint8_t op = action == "add" ? 1 : action == "remove" ? 0 : short_family ? 3 : 0xff;
        if (config(h, op, id) != 0)
            throw Failure(std::string("no answer to the J1708 filter command (") + family + ")");
        return 0;
    }
    std::uint16_t count = 0;
    // The library is told no size here either; the cap on `count` below keeps the printing loops
    // inside the array, so a count of 300 would print 255 entries.
    std::int32_t ids[256] = {};
    {
        Progress progress("listing the J1708 filters");
        if (count_of(h, &count) != 0 || list_of(h, ids) != 0) {
            throw Failure(std::string("no J1708 filter list from the board (") + family + ")");
        }
    }
    std::FILE* out = Console::out();
    count = std::min<std::uint16_t>(count, 255);
    if (json) {
        std::fprintf(out, "{\"family\":\"%s\",\"count\":%u,\"ids\":[", family, count);
        for (int i = 0; i < count; ++i) std::fprintf(out, "%s%d", i ? "," : "", ids[i]);
        std::fputs("]}\n", out);
    } else {
        for (int i = 0; i < count; ++i) std::fprintf(out, "%d\n", ids[i]);
    }
    return 0;
}

// Each round asks for an accelerometer sample and then a gyroscope sample, and prints them
// together. A round that is stopped half-way prints nothing.
int cmd_sensor(const Target& t, long count, double interval, bool json) {
    Board board(t);
    install_stop_signals();
    std::FILE* out = Console::out();
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(span_of(interval));
    for (long i = 0; i < count && !stop_requested(); ++i) {
        // The pause between readings ends early at Ctrl-C.
        if (i > 0 && poll_until([] { return stop_requested(); }, pause, std::chrono::milliseconds(20))) break;
        if (vexa_can_sdk_sensor_get_acc_data(board.h()) != 0) throw Failure("cannot ask for an accelerometer sample");
        const Sample acc = take_sensor(board, 0x91);
        // The stop is tested before the missing sample is reported, so Ctrl-C during the wait ends
        // with the interrupted status and not with a board error.
        if (!acc.ok && stop_requested()) break;
        if (!acc.ok) throw Failure("no accelerometer sample from the board on " + board.port());
        if (vexa_can_sdk_sensor_get_gyro_data(board.h()) != 0)
            throw Failure("no gyroscope sample from the board on " + board.port());
        const Sample gyro = take_sensor(board, 0x8a);
        if (!gyro.ok && stop_requested()) break;
        if (!gyro.ok) throw Failure("no gyroscope sample from the board on " + board.port());
        if (json) {
            std::fprintf(out,
                         "{\"accelerometer\":{\"x\":%d,\"y\":%d,\"z\":%d,\"raw\":\"%s\"},"
                         "\"gyroscope\":{\"x\":%d,\"y\":%d,\"z\":%d,\"raw\":\"%s\"}}\n",
                         acc.x, acc.y, acc.z, hex_bytes(acc.raw, 16, false).c_str(), gyro.x, gyro.y, gyro.z,
                         hex_bytes(gyro.raw, 16, false).c_str());
        } else {
            std::fprintf(out, "accelerometer x %6d y %6d z %6d\ngyroscope     x %6d y %6d z %6d\n", acc.x, acc.y, acc.z,
                         gyro.x, gyro.y, gyro.z);
        }
        // Flushed at each reading, so that a program reading a pipe gets it now and not when the
        // buffer fills.
        std::fflush(out);
    }
    return stop_requested() ? interrupted_status() : 0;
}

}  // namespace vexa::tool
