/*
 * Collects decoded vehicle values, trouble codes and bus traffic in bounded maps and turns them
 * into JSON text for a web client. Incoming data passes through a lookup that creates or refreshes
 * a series, then into a ring of points; the two JSON events share one builder, which drops stale
 * entries before it writes anything. The times passed in must come from one clock, because ageing,
 * point spacing and rates compare them. The functions at the end keep no state: they parse the
 * listening address and decide whether a request may send or names an accepted host.
 */
#include "web_state.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "commands.hpp"
#include "diag_link.hpp"
#include "vehicle.hpp"

namespace vexa::tool {

namespace {

// First element of a series key. It selects the key format in series_json and, as the map is
// ordered, puts J1939 series before OBD-II ones.
constexpr int kJ1939 = 0, kObd = 1;

const char* status_name(std::uint8_t s) {
    static const char* const kNames[] = {"valid", "error", "not available", "reserved"};
    // The mask keeps the index inside the four names whatever byte comes in.
    return kNames[s & 3];
}

std::string number(double v) {
    // JSON has no NaN or infinity, so both become null; this is how an invalid history point
    // reaches the client.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.12g", v);
    return buf;
}

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

// The acronym of a J1939 group for the traffic table: the parameter
// table's, or that of the groups every node uses.
const char* group_of(std::uint32_t pgn) {
    switch (pgn) {
        case VEXA_VEHICLE_PGN_REQUEST: return "Request";
        case VEXA_VEHICLE_PGN_TP_CM: return "TP.CM";
        case VEXA_VEHICLE_PGN_TP_DT: return "TP.DT";
        case VEXA_VEHICLE_PGN_DM1: return "DM1";
        case 0xE800: return "ACK";
        case 0xEE00: return "Address Claimed";
        default: break;
    }
    // A linear search where the first parameter with this PGN gives the name; a PGN not in the
    // table gets an empty string.
    for (std::size_t i = 0; i < vexa_vehicle_param_count(); ++i) {
        const vexa_vehicle_param* p = vexa_vehicle_param_at(i);
        if (p->pgn == pgn) return p->group;
    }
    return "";
}

}  // namespace

void WebState::connected(const Identity& id, double now) {
    identity_ = id;
    state_ = "connected";
    why_.clear();
    since_ = now;
}

void WebState::disconnected(const std::string& why, double now) {
    // Must run before the assignments below, since it compares with the old state. Repeated
    // failures with the same reason keep the time of the first one; a new reason restarts it.
    if (state_ != "gone" || why_ != why) since_ = now;
    state_ = "gone";
    why_ = why;
}

void WebState::set_access(bool writable, bool needs_token) {
    writable_ = writable;
    needs_token_ = needs_token;
}

// Finds or creates the series and marks it as fresh. When the map is full only new keys are
// refused: known ones still update, and each refused call adds one to the dropped count. Callers
// must handle the null result. The pointer stays good until fade erases the entry, as map nodes do
// not move.
WebState::Series* WebState::series(const Key& key, double now) {
    auto found = series_.find(key);
    if (found == series_.end()) {
        if (series_.size() >= kMaxSeries) {
            ++series_dropped_;
            return nullptr;
        }
        found = series_.emplace(key, Series{}).first;
    }
    found->second.updated = now;
    return &found->second;
}

void WebState::add_point(Series& s, double t, double v) {
    if (s.size > 0) {
        Point& last = s.history[(s.first + s.size - 1) % kHistory];
        // Thins the history only; the caller has already stored the current value. With points
        // offered at 10.0, 10.4 and 11.0, the one at 10.4 is left out.
        if (t - last.t < kHistoryStep) return;
    }
    if (s.size == kHistory) {
        // The ring is full, so the oldest slot takes the new point and first moves on. With first
        // at 0, slot 0 is overwritten, first becomes 1, and the newest is found at (1 + 299) % 300
        // = 0.
        s.history[s.first] = Point{t, v};
        s.first = (s.first + 1) % kHistory;
    } else {
        s.history[(s.first + s.size) % kHistory] = Point{t, v};
        ++s.size;
    }
}

void WebState::j1939_message(const vexa_vehicle_message& m, double now) {
    vexa_vehicle_value values[16];
    // Caps the count at the size of the array, so the loop cannot read past it if the decoder
    // reports more.
    const int n = std::min(vexa_vehicle_decode(m.pgn, m.data, m.len, values, 16), 16);
    for (int i = 0; i < n; ++i) {
        const vexa_vehicle_value& v = values[i];
        Series* s = series(Key{kJ1939, m.port, m.source_address, v.param->spn}, now);
        // Goes on to the next parameter rather than returning, because others in the same message
        // may already have a series.
        if (!s) continue;
        s->name = v.param->name;
        s->unit = v.param->unit;
        s->group = v.param->group;
        s->status = v.status;
        s->is_text = v.param->kind == VEXA_VEHICLE_KIND_TEXT;
        s->text = value_text(v);
        s->value = v.value;
        // An invalid reading is stored as NaN, so the history shows a gap instead of a stale
        // number. Text parameters keep no history.
        if (!s->is_text) add_point(*s, now, v.status == VEXA_VEHICLE_VALID ? v.value : NAN);
    }
    Dm1 d;
    if (m.pgn == VEXA_VEHICLE_PGN_DM1 && dm1_of(m, d.lamps, d.dtcs)) {
        d.updated = now;
        // Replaces the sender's entry whole, so codes missing from the newest DM1 disappear at
        // once.
        dm1_[{m.port, m.source_address}] = std::move(d);
    }
}

void WebState::traffic(const MonitorKey& key, const std::uint8_t* data, std::uint8_t len, double now) {
    rows_.arrived(key, now, data, len);
}

void WebState::obd_value(std::uint32_t ecu, std::uint8_t pid, const char* name, const char* unit, double value,
                         double now) {
    Series* s = series(Key{kObd, ecu, 0, pid}, now);
    if (!s) return;
    s->name = name;
    s->unit = unit;
    s->group = "OBD-II";
    s->status = VEXA_VEHICLE_VALID;
    s->value = value;
    s->text = number(value) + " " + unit;
    add_point(*s, now, value);
}

void WebState::obd_faults(std::vector<ObdEcu> ecus, double now) {
    // Even a round in which no ECU answered makes the map exist, which changes the JSON from null
    // to an empty list.
    if (!obd_) obd_.emplace();
    // Every known ECU is first marked silent; the loop below sets the flag again for those in this
    // round.
    for (auto& [key, r] : *obd_) r.answering = false;
    for (ObdEcu& e : ecus) {
        const auto key = std::make_pair(e.extended, e.ecu);
        auto at = obd_->find(key);
        if (at == obd_->end()) {
            // Only an ECU not seen before is skipped when the map is full; the others are still
            // updated.
            if (obd_->size() >= kMaxObdEcus) continue;
            at = obd_->emplace(key, ObdRead{}).first;
        }
        ObdRead& r = at->second;
        // Counted before the resize, which would lose the number: 70 codes give 6 dropped and 64
        // kept.
        r.dropped = e.faults.size() > kMaxObdCodes ? e.faults.size() - kMaxObdCodes : 0;
        if (r.dropped > 0) e.faults.resize(kMaxObdCodes);
        r.ecu = std::move(e);
        r.answering = true;
        r.answered = now;
    }
}

// Runs only when JSON is built. Rows and DM1s go after 10 seconds, series and OBD-II ECUs after
// 60: at now = 100 a series updated at 39.9 is erased and one at 40 stays. Erasing also frees
// places under the limits. The OBD-II map may end up empty but still exists, so it is not reported
// as never read.
void WebState::fade(double now) {
    rows_.fade(now, kFade);
    std::erase_if(series_, [&](const auto& e) { return e.second.updated < now - kFade * 6; });
    std::erase_if(dm1_, [&](const auto& e) { return e.second.updated < now - kFade; });
    if (obd_) std::erase_if(*obd_, [&](const auto& e) { return e.second.answered < now - kFade * 6; });
}

std::string WebState::series_json(const Key& key, const Series& s, bool history) const {
    const auto& [kind, where, source, id] = key;
    char buf[96];
    std::string origin;
    if (kind == kJ1939) {
        // Port 0, source 0x0B and SPN 84 give "j1939/0/0B/84". Snapshots and updates use the same
        // key for a series.
        std::snprintf(buf, sizeof buf, "j1939/%" PRIu32 "/%02X/%" PRIu32, where, source, id);
        origin = "J1939 port " + std::to_string(where);
        char sa[8];
        std::snprintf(sa, sizeof sa, "%02X", source);
        origin += std::string(" sa ") + sa + " " + s.group + " SPN " + std::to_string(id);
    } else {
        std::snprintf(buf, sizeof buf, "obd/%" PRIX32 "/%02" PRIX32, where, id);
        char ecu[48];
        // An unknown ECU is left out of the readable origin, though the key still carries its 0.
        if (where == 0) {
            std::snprintf(ecu, sizeof ecu, "OBD-II PID %02" PRIX32, id);
        } else {
            std::snprintf(ecu, sizeof ecu, "OBD-II ECU %" PRIX32 " PID %02" PRIX32, where, id);
        }
        origin = ecu;
    }
    std::string j = "{\"key\":\"" + std::string(buf) + "\",\"name\":" + json_string(s.name) +
                    ",\"unit\":" + json_string(s.unit) + ",\"origin\":" + json_string(origin) +
                    ",\"status\":\"" + status_name(s.status) + "\",\"text\":" + json_string(s.text) +
                    ",\"numeric\":" + (s.is_text ? "false" : "true") + ",\"value\":";
    if (s.status != VEXA_VEHICLE_VALID) {
        j += "null";
    } else {
        j += s.is_text ? json_string(s.text) : number(s.value);
    }
    j += ",\"updated\":" + seconds(s.updated);
    // Index 0 is the oldest point and size - 1 the newest, wherever the ring starts.
    auto point = [&](std::size_t i) {
        const Point& p = s.history[(s.first + i) % kHistory];
        // Appended piece by piece: "[" + a temporary trips a false
        // -Wrestrict of GCC 12 at -O3.
        std::string text = "[";
        text += seconds(p.t);
        text += ',';
        text += number(p.v);
        text += ']';
        return text;
    };
    if (history) {
        j += ",\"history\":[";
        for (std::size_t i = 0; i < s.size; ++i) {
            if (i > 0) j += ',';
            j += point(i);
        }
        j += "]";
    } else if (s.size > 0) {
        j += ",\"point\":" + point(s.size - 1);
    }
    return j + "}";
}

std::string WebState::common_json(double now) {
    // Must come first, and state_json must call this before it walks the series, so that neither
    // writes expired entries. The result is a run of members without outer braces.
    fade(now);
    std::string j = "\"now\":" + seconds(now);
    j += ",\"connection\":{\"state\":\"" + state_ + "\",\"why\":" + json_string(why_) + ",\"since\":" + seconds(since_) +
         "}";
    j += ",\"identity\":{\"port\":" + json_string(identity_.port) + ",\"firmware\":" + json_string(identity_.firmware) +
         ",\"sku\":" + json_string(identity_.sku) + ",\"uart_speed\":" + std::to_string(identity_.uart_speed) +
         ",\"can_speed\":" + std::to_string(identity_.can_speed) + "}";
    j += std::string(",\"access\":{\"writable\":") + (writable_ ? "true" : "false") +
         ",\"token\":" + (needs_token_ ? "true" : "false") + "}";
    j += ",\"faults\":[";
    bool first = true;
    for (const auto& [key, d] : dm1_) {
        j += std::string(first ? "" : ",") + "{\"port\":" + std::to_string(key.first) +
             ",\"source\":" + std::to_string(key.second) + ",\"lamps\":" + lamps_json(d.lamps) + ",\"codes\":[";
        for (std::size_t i = 0; i < d.dtcs.size(); ++i) {
            j += std::string(i ? "," : "") + "{" + fault_json(key.second, key.first, d.dtcs[i], d.lamps) + "}";
        }
        j += "]}";
        first = false;
    }
    j += "],\"obd_faults\":";
    // null means that no round has been read yet; an empty list means that no ECU is held.
    if (!obd_) {
        j += "null";
    } else {
        j += "[";
        first = true;
        for (const auto& [key, r] : *obd_) {
            const ObdEcu& e = r.ecu;
            j += std::string(first ? "" : ",") + "{\"ecu\":\"" + ecu_name(e.ecu, e.extended) +
                 "\",\"answering\":" + (r.answering ? "true" : "false") + ",\"answered\":" + seconds(r.answered) +
                 ",\"mil\":" + (e.mil < 0 ? "null" : e.mil ? "true" : "false") +
                 ",\"dtc_count\":" + (e.dtc_count < 0 ? "null" : std::to_string(e.dtc_count)) + ",\"codes\":[";
            for (std::size_t i = 0; i < e.faults.size(); ++i) {
                j += std::string(i ? "," : "") + "{\"code\":" + json_string(e.faults[i].code) +
                     ",\"kind\":" + json_string(e.faults[i].kind) + "}";
            }
            j += "],\"codes_dropped\":" + std::to_string(r.dropped) + "}";
            first = false;
        }
        j += "]";
    }
    j += ",\"rows\":[";
    first = true;
    rows_.for_each([&](const MonitorKey& key, MonitorRow& r) {
        const auto& [kind, port, id] = key;
        char buf[160];
        if (kind == kRowCan) {
            std::snprintf(buf, sizeof buf, "{\"channel\":\"can\",\"id\":\"%" PRIX32 "\",\"sa\":null,\"group\":\"\"", id);
        } else {
            // The identifier packs the PGN above the source byte: 0xFEF117 is shown as "0FEF1"
            // with source "17".
            std::snprintf(buf, sizeof buf, "{\"channel\":\"j1939/%d\",\"id\":\"%05" PRIX32 "\",\"sa\":\"%02" PRIX32
                          "\",\"group\":\"%s\"", port, id >> 8, id & 0xFF, group_of(id >> 8));
        }
        j += std::string(first ? "" : ",") + buf;
        r.rate = r.arrivals.rate(now);
        // Reuses buf, which is possible because its earlier content has already been appended to
        // j.
        std::snprintf(buf, sizeof buf, ",\"count\":%ld,\"rate\":%.1f,\"data\":\"", r.count, r.rate);
        j += buf + hex_bytes(r.data, r.len) + "\"}";
        first = false;
    });
    j += "],\"rows_dropped\":" + std::to_string(rows_.dropped()) +
         ",\"series_dropped\":" + std::to_string(series_dropped_);
    return j;
}

std::string WebState::state_json(double now, bool snapshot) {
    std::string j = std::string("{\"type\":\"") + (snapshot ? "snapshot" : "update") + "\"," + common_json(now) +
                    ",\"series\":[";
    bool first = true;
    for (const auto& [key, s] : series_) {
        if (!first) j += ',';
        j += series_json(key, s, snapshot);
        first = false;
    }
    return j + "]}";
}

std::string WebState::snapshot_json(double now) { return state_json(now, true); }

std::string WebState::update_json(double now) { return state_json(now, false); }

std::string parse_listen(const std::string& text, std::string& host, int& port) {
    // The last colon separates the port, so those inside an IPv6 address do no harm: "[::1]:8080"
    // gives host "::1" and port 8080. On failure host may already be changed, while port is set
    // only on success.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return "HOST:PORT is needed, not " + text;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return "HOST:PORT is needed, not " + text;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return "an IPv6 address goes in brackets ([::1]:8080), not " + text;
    }
    long p = 0;
    const std::string why = whole_number(text.substr(colon + 1), 0, 65535, p);
    if (!why.empty()) return "port: " + why;
    port = static_cast<int>(p);
    return {};
}

bool is_loopback(const std::string& host) {
    // Compares text without resolving names, and expects IPv6 without brackets, as parse_listen
    // returns it.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

SendAccess send_access(bool loopback, const std::string& token, const std::string* presented, bool send_header) {
    if (!loopback && token.empty()) return SendAccess::read_only;
    if (!send_header) return SendAccess::no_header;
    // Only a loopback server gets here without a token, as the first check has returned for the
    // others.
    if (token.empty()) return SendAccess::allowed;
    // Equal lengths are also what keeps the index into both strings in range below.
    if (presented == nullptr || presented->size() != token.size()) return SendAccess::refused;
    // Compared in a time that does not tell how much of it matched.
    unsigned char differ = 0;
    // Differing bits are gathered with OR and the loop never stops early, so one mismatch anywhere
    // leaves differ nonzero.
    for (std::size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>((*presented)[i] ^ token[i]);
    if (differ != 0) return SendAccess::refused;
    return SendAccess::allowed;
}

bool host_allowed(const std::string& host_header, const std::string& listen_host, int port) {
    std::string p = ":";
    p += std::to_string(port);
    // Puts back the brackets that parse_listen removed, so "::1" with port 8080 is compared as
    // "[::1]:8080". The port must be the one really in use: a 0 here would match only names ending
    // in ":0".
    const std::string listened = listen_host.find(':') != std::string::npos ? "[" + listen_host + "]" : listen_host;
    for (const std::string& name : {listened, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")}) {
        if (host_header == name + p) return true;
    }
    return false;
}

}  // namespace vexa::tool
