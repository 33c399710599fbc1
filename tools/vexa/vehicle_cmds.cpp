// j1939 faults, and the decoding behind j1939 dump --decode:
// whole J1939 messages through libvexa_vehicle.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "vehicle.hpp"

namespace vexa::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The most codes a DM1 of the longest transfer holds: 2 lamp bytes, then 4 per code.
constexpr std::size_t kMaxDtcs = (VEXA_VEHICLE_MAX_MESSAGE - 2) / 4;
constexpr std::uint8_t kOcNotAvailable = 127;

// Hands every whole J1939 message of both ports to `done` until it returns
// true (then true), the deadline passes or a stop signal comes.
bool take_messages(Board& board, Clock::time_point deadline,
                   const std::function<bool(const vexa_vehicle_message&)>& done) {
    Messages messages;
    bool finished = false;
    while (!finished && !stop_requested() && Clock::now() < deadline) {
        poll_channels(
            board, Selection{false, true, false, false},
            [&](const Event& e) {
                vexa_vehicle_message m;
                if (!finished && messages.feed(e, m)) finished = done(m);
            },
            20);
    }
    return finished;
}

}  // namespace

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

// "SPN 110 FMI 0 OC 3  Engine Coolant Temperature" (the name when the
// parameter table has the SPN).
std::string fault_text(const vexa_vehicle_dtc& d) {
    char buf[160];
    const vexa_vehicle_param* p = vexa_vehicle_param_find(d.spn);
    if (d.oc == kOcNotAvailable) {
        std::snprintf(buf, sizeof buf, "SPN %" PRIu32 " FMI %u OC n/a", d.spn, d.fmi);
    } else {
        std::snprintf(buf, sizeof buf, "SPN %" PRIu32 " FMI %u OC %u", d.spn, d.fmi, d.oc);
    }
    std::string s = buf;
    if (p) s += std::string("  ") + p->name;
    return s;
}

}  // namespace

// The decoded value as JSON: the number, the text of a text parameter, or
// null.  Twelve significant digits hold every value of the table's
// resolutions exactly (the widest, 32 bits at 0.05, needs 11) and drop the
// binary rounding of raw * resolution (27.6, not 27.600000000000001).
std::string json_value(const vexa_vehicle_value& v) {
    if (v.status != VEXA_VEHICLE_VALID) return "null";
    if (v.param->kind == VEXA_VEHICLE_KIND_TEXT) {
        return json_string(std::string(reinterpret_cast<const char*>(v.text), v.text_len));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.12g", v.value);
    return buf;
}

// The value as vexa_vehicle_value_format gives it, whole: a text parameter
// may be far longer than a number.
std::string value_text(const vexa_vehicle_value& v) {
    char small[64];
    const int n = vexa_vehicle_value_format(&v, small, sizeof small);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    vexa_vehicle_value_format(&v, text.data(), text.size());
    text.resize(static_cast<std::size_t>(n));
    return text;
}

namespace {

const char* lamp_name(std::uint8_t v) {
    static const char* const kNames[] = {"off", "on", "reserved", "not available"};
    return kNames[v & 3];
}

const char* flash_name(std::uint8_t v) {
    static const char* const kNames[] = {"slow", "fast", "reserved", "not available"};
    return kNames[v & 3];
}

}  // namespace

// The lamps of a DM1 as a JSON object: "malfunction":"off", ...,
// "malfunction_flash":"not available", ...
std::string lamps_json(const vexa_vehicle_lamps& l) {
    std::string s = "{";
    const std::pair<const char*, std::uint8_t> lamps[] = {
        {"malfunction", l.malfunction}, {"red_stop", l.red_stop}, {"amber_warning", l.amber_warning},
        {"protect", l.protect}};
    const std::pair<const char*, std::uint8_t> flashes[] = {{"malfunction_flash", l.malfunction_flash},
                                                            {"red_stop_flash", l.red_stop_flash},
                                                            {"amber_warning_flash", l.amber_warning_flash},
                                                            {"protect_flash", l.protect_flash}};
    for (const auto& [name, v] : lamps) s += std::string(s.size() > 1 ? "," : "") + "\"" + name + "\":\"" + lamp_name(v) + "\"";
    for (const auto& [name, v] : flashes) s += std::string(",\"") + name + "\":\"" + flash_name(v) + "\"";
    return s + "}";
}

// One active fault as the members of a JSON object (without the braces):
// source, spn, fmi, oc (null when not available), port, name (null when
// the parameter table lacks the SPN), lamps.
std::string fault_json(int source, int port, const vexa_vehicle_dtc& d, const vexa_vehicle_lamps& lamps) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "\"source\":%d,\"spn\":%" PRIu32 ",\"fmi\":%u,\"oc\":", source, d.spn, d.fmi);
    std::string s = buf;
    s += d.oc == kOcNotAvailable ? "null" : std::to_string(d.oc);
    s += ",\"port\":" + std::to_string(port) + ",\"name\":";
    const vexa_vehicle_param* p = vexa_vehicle_param_find(d.spn);
    s += p ? json_string(p->name) : "null";
    return s + ",\"lamps\":" + lamps_json(lamps);
}

// The lamps and faults of a DM1 (or DM2) message; false when it does not decode.
bool dm1_of(const vexa_vehicle_message& m, vexa_vehicle_lamps& lamps, std::vector<vexa_vehicle_dtc>& dtcs) {
    dtcs.resize(kMaxDtcs);
    const int n = vexa_vehicle_decode_dm1(m.data, m.len, &lamps, dtcs.data(), dtcs.size());
    dtcs.resize(static_cast<std::size_t>(std::clamp<int>(n, 0, static_cast<int>(kMaxDtcs))));
    return n >= 0;
}

bool vin_of(const vexa_vehicle_message& m, std::string& vin) {
    char text[VEXA_VEHICLE_VIN_SIZE];
    const int n = vexa_vehicle_decode_vin(m.data, m.len, text, sizeof text);
    if (n < 0) return false;
    vin.assign(text, static_cast<std::size_t>(n));
    return true;
}

void print_fault_lists(const std::map<std::pair<int, int>, FaultList>& latest, bool json, const char* none) {
    std::FILE* out = Console::out();
    std::string list;
    bool any = false;
    for (const auto& [key, dm1] : latest) {
        for (const vexa_vehicle_dtc& d : dm1.dtcs) {
            char buf[160];
            if (json) {
                list += std::string(any ? "," : "") + "{" + fault_json(key.second, key.first, d, dm1.lamps) + "}";
            } else {
                std::snprintf(buf, sizeof buf, "j1939/%d sa %02X  ", key.first, key.second);
                std::fprintf(out, "%s%s\n", buf, fault_text(d).c_str());
            }
            any = true;
        }
    }
    if (json) {
        std::fprintf(out, "[%s]\n", list.c_str());
    } else if (!any) {
        std::fprintf(out, "%s\n", none);
    }
}

Messages::Messages() : rx_(vexa_vehicle_rx_create()) {
    if (!rx_) throw Failure("out of memory for J1939 reassembly");
}

Messages::~Messages() { vexa_vehicle_rx_destroy(rx_); }

bool Messages::feed(const Event& e, vexa_vehicle_message& m) {
    if (e.kind != Kind::j1939) return false;
    return vexa_vehicle_rx_feed(rx_, static_cast<std::uint8_t>(e.port), &e.j1939, steady_ms(), &m) == 1;
}

std::string decoded_lines(const vexa_vehicle_message& m, bool json, const std::string& time,
                          const std::string& stamp) {
    std::string lines;
    char buf[256];
    if (m.transported && !json) {
        std::snprintf(buf, sizeof buf, "j1939/%u transfer  pgn %05" PRIX32 " (%" PRIu32 ") sa %02X da %02X  [%u]  ",
                      m.port, m.pgn, m.pgn, m.source_address, m.destination_address, m.len);
        lines += stamp + buf + hex_bytes(m.data, m.len) + "\n";
    }
    vexa_vehicle_value values[16];
    const int n = std::min(vexa_vehicle_decode(m.pgn, m.data, m.len, values, 16), 16);
    for (int i = 0; i < n; ++i) {
        const vexa_vehicle_value& v = values[i];
        if (json) {
            std::snprintf(buf, sizeof buf, "{\"time\":%s,\"kind\":\"parameter\",\"pgn\":%" PRIu32 ",\"spn\":%" PRIu32
                          ",\"name\":", time.c_str(), m.pgn, v.param->spn);
            lines += buf + json_string(v.param->name) + ",\"value\":" + json_value(v) +
                     ",\"unit\":" + json_string(v.param->unit);
            std::snprintf(buf, sizeof buf, ",\"source\":%u,\"port\":%u}\n", m.source_address, m.port);
            lines += buf;
        } else {
            std::snprintf(buf, sizeof buf, "  SPN %" PRIu32 "  %s: ", v.param->spn, v.param->name);
            lines += buf + printable(value_text(v)) + "\n";
        }
    }
    vexa_vehicle_lamps lamps{};
    std::vector<vexa_vehicle_dtc> dtcs;
    if ((m.pgn == VEXA_VEHICLE_PGN_DM1 || m.pgn == VEXA_VEHICLE_PGN_DM2) && dm1_of(m, lamps, dtcs)) {
        for (const vexa_vehicle_dtc& d : dtcs) {
            if (json) {
                std::snprintf(buf, sizeof buf, "{\"time\":%s,\"kind\":\"fault\",\"pgn\":%" PRIu32 ",", time.c_str(),
                              m.pgn);
                lines += buf + fault_json(m.source_address, m.port, d, lamps) + "}\n";
            } else {
                lines += (m.pgn == VEXA_VEHICLE_PGN_DM2 ? "  previously active fault " : "  fault ") + fault_text(d) + "\n";
            }
        }
    }
    vexa_vehicle_dm5 dm5{};
    if (m.pgn == VEXA_VEHICLE_PGN_DM5 && vexa_vehicle_decode_dm5(m.data, m.len, &dm5) == 0) {
        if (json) {
            std::snprintf(buf, sizeof buf,
                          "{\"time\":%s,\"kind\":\"readiness\",\"pgn\":%" PRIu32 ",\"source\":%u,\"active\":%u,"
                          "\"previous\":%u,\"obd_compliance\":%u,\"port\":%u}\n",
                          time.c_str(), m.pgn, m.source_address, dm5.active_codes, dm5.previous_codes,
                          dm5.obd_compliance, m.port);
        } else {
            std::snprintf(buf, sizeof buf, "  readiness: %u active, %u previously active, OBD compliance %u\n",
                          dm5.active_codes, dm5.previous_codes, dm5.obd_compliance);
        }
        lines += buf;
    }
    return lines;
}

int cmd_j1939_faults(const Target& t, double seconds, bool json) {
    Board board(t);
    install_stop_signals();
    // The latest DM1 of each sender, by (CAN port, source address).
    std::map<std::pair<int, int>, FaultList> latest;
    {
        Progress progress("listening for DM1 messages for " + plain(seconds) + " s");
        take_messages(board, Clock::now() + span_of(seconds), [&](const vexa_vehicle_message& m) {
            FaultList d;
            if (m.pgn == VEXA_VEHICLE_PGN_DM1 && dm1_of(m, d.lamps, d.dtcs)) {
                latest[{m.port, m.source_address}] = std::move(d);
            }
            return false;
        });
    }
    // Ended by Ctrl-C: the lists heard so far may lack senders, so none is
    // given (nor a claim that there are no faults).
    if (stop_requested()) return interrupted_status();
    if (latest.empty()) throw Failure("no DM1 message came within " + plain(seconds) + " s on " + board.port());
    print_fault_lists(latest, json, "no active faults");
    return 0;
}

}  // namespace vexa::tool
