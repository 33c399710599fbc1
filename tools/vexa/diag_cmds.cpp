// obd dtc | readiness | clear | freeze-frame | info and uds read-did | dtc
// | clear: OBD-II and UDS requests over ISO-TP on the board's raw CAN
// channel, driven by libvexa_vehicle's diagnostic engine.
#include "diag_cmds.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "commands.hpp"
#include "console.hpp"
#include "diag_link.hpp"
#include "vexa_vehicle.h"

namespace vexa::tool {

namespace {

// Requests and their replies over the board's raw CAN channel.
class Link {
public:
    explicit Link(const DiagOptions& o) : o_(o), board_(o.target) {}

    Board& board() { return board_; }

    std::uint32_t functional() const {
        return o_.extended ? VEXA_ISOTP_OBD_FUNCTIONAL_29 : VEXA_ISOTP_OBD_FUNCTIONAL_11;
    }

    // Sends `request` to `to` (the functional identifier: every ECU) and
    // collects the final replies.
    std::vector<Reply> ask(std::uint32_t to, std::uint32_t from, const Bytes& request) {
        vexa_can_sdk_handle* h = board_.h();
        if (!x_.start(to, from, o_.extended, request, o_.wait)) {
            throw Failure("cannot send a request to " + ecu_name(to, o_.extended), 2);
        }
        vexa_can_sdk_can_msg msg;
        while (!x_.done()) {
            if (stop_requested()) return x_.replies();
            if (!x_.send_due(h)) throw Failure("cannot send a CAN frame on " + board_.port());
            const bool gone = board_.gone();
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(h, &msg, &len, x_.pause(20)) != 0) {
                if (gone) throw board_.went_away();
                continue;
            }
            do {
                x_.feed(msg);
            } while (vexa_can_sdk_read_raw_data(h, &msg, &len) == 0);
        }
        return x_.replies();
    }

    std::vector<Reply> ask_all(const Bytes& request) {
        std::vector<Reply> r = ask(functional(), 0, request);
        if (r.empty() && !stop_requested()) throw Failure("no OBD-II ECU answered on " + board_.port());
        return r;
    }

    // One physical request to `o.to` (default the engine's identifier);
    // its positive reply, or a failure naming the refusal.
    Bytes ask_one(const Bytes& request) {
        const std::uint32_t to = o_.to != 0 ? o_.to : o_.extended ? 0x18DA10F1u : 0x7E0u;
        const std::vector<Reply> r = ask(to, o_.from, request);
        if (r.empty()) throw Failure("no answer from " + ecu_name(to, o_.extended) + " on " + board_.port());
        if (r.front().kind != VEXA_DIAG_POSITIVE) {
            throw Failure(ecu_name(r.front().id, o_.extended) + " refused: " + refusal(r.front()));
        }
        return r.front().data;
    }

private:
    DiagOptions o_;
    Board board_;
    DiagExchange x_;
};

// Text of bytes that should be text: printable as it is, escaped otherwise.
std::string text_of(const std::uint8_t* b, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(b), n);
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

int cmd_obd_dtc(const DiagOptions& o, bool pending, bool permanent) {
    bool lists[3] = {!pending && !permanent, pending, permanent};
    Link link(o);
    // ECU -> list -> codes
    std::map<std::uint32_t, std::map<int, std::vector<std::string>>> codes;
    std::map<std::uint32_t, std::string> refused;
    for (int l = 0; l < 3; ++l) {
        if (!lists[l]) continue;
        for (const Reply& r : link.ask_all({kDtcListServices[l]})) {
            std::vector<std::string> texts;
            const std::string why = dtc_codes(r, texts);
            if (!why.empty()) {
                refused[r.id] = why;
                continue;
            }
            codes[r.id][l] = std::move(texts);
        }
    }
    std::FILE* out = Console::out();
    std::string json;
    for (const auto& [id, per_list] : codes) {
        const std::string name = ecu_name(id, o.extended);
        std::string ecu = "{\"ecu\":\"" + name + "\"";
        for (const auto& [l, texts] : per_list) {
            std::string line, list;
            for (const std::string& t : texts) {
                line += " " + t;
                list += (list.empty() ? "\"" : ",\"") + t + "\"";
            }
            if (!o.json) std::fprintf(out, "%s %s:%s\n", name.c_str(), kDtcListNames[l], texts.empty() ? " none" : line.c_str());
            ecu += std::string(",\"") + kDtcListNames[l] + "\":[" + list + "]";
        }
        json += (json.empty() ? "" : ",") + ecu + "}";
    }
    for (const auto& [id, why] : refused) {
        if (!o.json) std::fprintf(out, "%s refused: %s\n", ecu_name(id, o.extended).c_str(), why.c_str());
    }
    if (o.json) std::fprintf(out, "{\"port\":%s,\"ecus\":[%s]}\n", json_string(link.board().port()).c_str(), json.c_str());
    std::fflush(out);
    return 0;
}

int cmd_obd_readiness(const DiagOptions& o) {
    Link link(o);
    std::FILE* out = Console::out();
    std::string json;
    for (const Reply& r : link.ask_all({0x01, 0x01})) {
        const std::string name = ecu_name(r.id, o.extended);
        vexa_obd_readiness rd;
        if (!readiness_of(r, rd)) {
            if (!o.json) std::fprintf(out, "%s refused: %s\n", name.c_str(), refusal(r).c_str());
            continue;
        }
        std::string monitors;
        if (!o.json) {
            std::fprintf(out, "%s MIL %s, %u confirmed code%s, %s ignition\n", name.c_str(), rd.mil ? "on" : "off",
                         rd.dtc_count, rd.dtc_count == 1 ? "" : "s", rd.compression_ignition ? "compression" : "spark");
        }
        for (int i = 0; i < rd.count; ++i) {
            const vexa_obd_monitor& m = rd.monitors[i];
            if (!m.supported) continue;
            if (!o.json) std::fprintf(out, "  %-22s %s\n", m.name, m.complete ? "complete" : "incomplete");
            monitors += std::string(monitors.empty() ? "" : ",") + "{\"name\":" + json_string(m.name) +
                        ",\"complete\":" + (m.complete ? "true" : "false") + "}";
        }
        char head[160];
        std::snprintf(head, sizeof head, "{\"ecu\":\"%s\",\"mil\":%s,\"dtc_count\":%u,\"ignition\":\"%s\",\"monitors\":[",
                      name.c_str(), rd.mil ? "true" : "false", rd.dtc_count,
                      rd.compression_ignition ? "compression" : "spark");
        json += (json.empty() ? "" : ",") + std::string(head) + monitors + "]}";
    }
    if (o.json) std::fprintf(out, "{\"port\":%s,\"ecus\":[%s]}\n", json_string(link.board().port()).c_str(), json.c_str());
    std::fflush(out);
    return 0;
}

int cmd_obd_clear(const DiagOptions& o, bool yes) {
    if (!yes) {
        throw Failure("obd clear erases the trouble codes, freeze frames and readiness of every ECU: give --yes to do it",
                      2);
    }
    Link link(o);
    std::FILE* out = Console::out();
    bool any = false;
    for (const Reply& r : link.ask_all({0x04})) {
        const bool ok = r.kind == VEXA_DIAG_POSITIVE;
        any = any || ok;
        std::fprintf(out, "%s %s\n", ecu_name(r.id, o.extended).c_str(), ok ? "cleared" : ("refused: " + refusal(r)).c_str());
    }
    std::fflush(out);
    if (!any) throw Failure("no ECU cleared its trouble codes");
    return 0;
}

int cmd_obd_freeze_frame(const DiagOptions& o) {
    Link link(o);
    std::FILE* out = Console::out();
    std::string json;
    // Which ECU stored a freeze frame, and for which code; then the PIDs it
    // says it holds, three to a request.
    for (const Reply& r : link.ask(link.functional(), 0, {0x02, 0x02, 0x00})) {
        if (r.kind != VEXA_DIAG_POSITIVE || r.data.size() < 5 || r.data[1] != 0x02) continue;
        const std::uint16_t code = static_cast<std::uint16_t>(r.data[3] << 8 | r.data[4]);
        if (code == 0) continue;
        const std::string name = ecu_name(r.id, o.extended);
        const std::uint32_t to = vexa_isotp_obd_request_id(r.id, o.extended);
        std::vector<std::uint8_t> pids;
        for (const Reply& s : link.ask(to, r.id, {0x02, 0x00, 0x00})) {
            if (s.kind != VEXA_DIAG_POSITIVE || s.data.size() < 7) continue;
            for (unsigned n = 1; n <= 32; ++n) {
                if (s.data[3 + (n - 1) / 8] & (0x80u >> ((n - 1) % 8)) && vexa_obd_pid_find(static_cast<std::uint8_t>(n))) {
                    pids.push_back(static_cast<std::uint8_t>(n));
                }
            }
        }
        if (!o.json) std::fprintf(out, "%s freeze frame of %s\n", name.c_str(), dtc_text(code).c_str());
        std::string values;
        for (std::size_t at = 0; at < pids.size(); at += 3) {
            Bytes request{0x02};
            for (std::size_t k = at; k < std::min(pids.size(), at + 3); ++k) request.insert(request.end(), {pids[k], 0x00});
            for (const Reply& s : link.ask(to, r.id, request)) {
                if (s.kind != VEXA_DIAG_POSITIVE) continue;
                // [0x42 (PID frame data)...]
                std::size_t i = 1;
                while (i + 2 <= s.data.size()) {
                    const vexa_obd_pid* p = vexa_obd_pid_find(s.data[i]);
                    double v = 0;
                    if (p == nullptr || vexa_obd_pid_value(p, s.data.data() + i + 2, s.data.size() - i - 2, &v) != 0) break;
                    char buf[160];
                    if (!o.json) std::fprintf(out, "  %02X %-28s %8.2f %s\n", p->pid, p->name, v, p->unit);
                    std::snprintf(buf, sizeof buf, "%s{\"pid\":%u,\"name\":\"%s\",\"value\":%.4g,\"unit\":\"%s\"}",
                                  values.empty() ? "" : ",", p->pid, p->name, v, p->unit);
                    values += buf;
                    i += 2u + p->bytes;
                }
            }
        }
        json += (json.empty() ? "" : ",") + std::string("{\"ecu\":\"") + name + "\",\"dtc\":\"" + dtc_text(code) +
                "\",\"values\":[" + values + "]}";
    }
    if (o.json) {
        std::fprintf(out, "{\"port\":%s,\"freeze_frames\":[%s]}\n", json_string(link.board().port()).c_str(),
                     json.c_str());
    } else if (json.empty()) {
        std::fprintf(out, "no ECU reported a freeze frame\n");
    }
    std::fflush(out);
    return 0;
}

int cmd_obd_info(const DiagOptions& o) {
    Link link(o);
    struct Info {
        std::string vin, name;
        std::vector<std::string> calibrations, cvns;
    };
    std::map<std::uint32_t, Info> ecus;
    for (std::uint8_t type : {0x02, 0x04, 0x06, 0x0A}) {
        for (const Reply& r : link.ask(link.functional(), 0, {0x09, type})) {
            // [0x49 infotype count data...]
            if (r.kind != VEXA_DIAG_POSITIVE || r.data.size() < 3 || r.data[1] != type) continue;
            Info& info = ecus[r.id];
            const std::uint8_t* d = r.data.data() + 3;
            const std::size_t n = r.data.size() - 3;
            if (type == 0x02) info.vin = text_of(d, n);
            if (type == 0x0A) info.name = text_of(d, n);
            for (std::size_t at = 0; type == 0x04 && at + 16 <= n; at += 16) info.calibrations.push_back(text_of(d + at, 16));
            for (std::size_t at = 0; type == 0x06 && at + 4 <= n; at += 4) info.cvns.push_back(hex_bytes(d + at, 4, false));
        }
    }
    if (ecus.empty()) throw Failure("no OBD-II ECU answered on " + link.board().port());
    std::FILE* out = Console::out();
    std::string json;
    auto list = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : ",") + json_string(x);
        return "[" + s + "]";
    };
    for (const auto& [id, info] : ecus) {
        const std::string name = ecu_name(id, o.extended);
        if (!o.json) {
            if (!info.vin.empty()) std::fprintf(out, "%s VIN %s\n", name.c_str(), printable(info.vin).c_str());
            for (const std::string& c : info.calibrations) std::fprintf(out, "%s calibration %s\n", name.c_str(), printable(c).c_str());
            for (const std::string& c : info.cvns) std::fprintf(out, "%s CVN %s\n", name.c_str(), c.c_str());
            if (!info.name.empty()) std::fprintf(out, "%s ECU name %s\n", name.c_str(), printable(info.name).c_str());
        }
        json += (json.empty() ? "" : ",") + std::string("{\"ecu\":\"") + name + "\",\"vin\":" + json_string(info.vin) +
                ",\"calibration_ids\":" + list(info.calibrations) + ",\"cvns\":" + list(info.cvns) +
                ",\"ecu_name\":" + json_string(info.name) + "}";
    }
    if (o.json) std::fprintf(out, "{\"port\":%s,\"ecus\":[%s]}\n", json_string(link.board().port()).c_str(), json.c_str());
    std::fflush(out);
    return 0;
}

int cmd_uds_read_did(const DiagOptions& o, std::uint16_t did) {
    Link link(o);
    const Bytes a = link.ask_one({0x22, static_cast<std::uint8_t>(did >> 8), static_cast<std::uint8_t>(did)});
    if (a.size() < 3 || (a[1] << 8 | a[2]) != did) throw Failure("the answer names another identifier");
    const std::string value = text_of(a.data() + 3, a.size() - 3);
    std::FILE* out = Console::out();
    if (o.json) {
        std::fprintf(out, "{\"did\":%u,\"text\":%s,\"hex\":\"%s\"}\n", did, json_string(value).c_str(),
                     hex_bytes(a.data() + 3, a.size() - 3, false).c_str());
    } else {
        std::fprintf(out, "%04X %s\n", did, printable(value).c_str());
    }
    std::fflush(out);
    return 0;
}

int cmd_uds_dtc(const DiagOptions& o) {
    Link link(o);
    const Bytes a = link.ask_one({0x19, 0x02, 0xFF});
    std::FILE* out = Console::out();
    std::string json;
    for (std::size_t at = 3; at + 3 < a.size(); at += 4) {
        const std::uint16_t code = static_cast<std::uint16_t>(a[at] << 8 | a[at + 1]);
        const std::uint8_t status = a[at + 3];
        const char* what = status & 0x08 ? "confirmed" : status & 0x04 ? "pending" : "other";
        if (!o.json) std::fprintf(out, "%s-%02X status %02X %s\n", dtc_text(code).c_str(), a[at + 2], status, what);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s{\"dtc\":\"%s\",\"failure_type\":%u,\"status\":%u}", json.empty() ? "" : ",",
                      dtc_text(code).c_str(), a[at + 2], status);
        json += buf;
    }
    if (o.json) std::fprintf(out, "[%s]\n", json.c_str());
    std::fflush(out);
    return 0;
}

int cmd_uds_clear(const DiagOptions& o, bool yes) {
    if (!yes) throw Failure("uds clear erases the ECU's trouble codes: give --yes to do it", 2);
    Link link(o);
    link.ask_one({0x14, 0xFF, 0xFF, 0xFF});
    std::fprintf(Console::out(), "cleared\n");
    std::fflush(Console::out());
    return 0;
}

}  // namespace vexa::tool

// ---- the command line ---------------------------------------------------------

#include <CLI/CLI.hpp>

namespace vexa::tool {

namespace {

DiagOptions g_diag;
std::string g_did, g_to, g_from;
bool g_pending = false, g_permanent = false, g_yes = false;

void add_diag_options(CLI::App* sub) {
    sub->add_option("--port", g_diag.target.port, "serial device of the board (default: first discovered port)");
    sub->add_option("--baud", g_diag.target.baud, "serial speed in bit/s (default 115200)");
    sub->add_flag("--29bit", g_diag.extended,
                  "29-bit identifiers (functional 0x18DB33F1, ECUs 0x18DAxxF1 -> 0x18DAF1xx)\n"
                  "instead of 11-bit ones (0x7DF, 0x7E0-0x7E7 -> 0x7E8-0x7EF)");
    sub->add_option("--wait", g_diag.wait,
                    "seconds to wait for the replies of each request (default 0.5; an ECU's\n"
                    "\"response pending\" extends it by 5 s)")
        ->check(CLI::Validator(
            [](std::string& text) {
                double v = 0;
                return seconds_number(text, 0, 60, v);
            },
            "SECONDS"));
    sub->add_flag("--json", g_diag.json, "one JSON object");
}

void add_ecu_options(CLI::App* sub) {
    sub->add_option("--to", g_to, "the ECU's request identifier (default 0x7E0, with --29bit 0x18DA10F1)");
    sub->add_option("--from", g_from, "its response identifier (default: the OBD-II one, 0x7E8 for 0x7E0)");
}

void take_ecu_options() {
    if (!g_to.empty()) g_diag.to = static_cast<std::uint32_t>(parse_number(g_to, 0x1FFFFFFF, "identifier"));
    if (!g_from.empty()) g_diag.from = static_cast<std::uint32_t>(parse_number(g_from, 0x1FFFFFFF, "identifier"));
}

}  // namespace

void add_diag_commands(CLI::App& app, CLI::App* obd, std::function<int()>& run) {
    obd->require_subcommand(0, 1);
    auto* dtc = obd->add_subcommand(
        "dtc",
        "the trouble codes of every ECU (service 03 stored, 07 pending, 0A permanent) over\n"
        "ISO-TP on raw CAN, as P0301-style codes per ECU");
    add_diag_options(dtc);
    dtc->add_flag("--pending", g_pending, "the pending codes (service 07)");
    dtc->add_flag("--permanent", g_permanent, "the permanent codes (service 0A); with neither flag: the stored ones");
    dtc->callback([&run] { run = [] { return cmd_obd_dtc(g_diag, g_pending, g_permanent); }; });

    auto* readiness = obd->add_subcommand(
        "readiness", "MIL, confirmed code count and readiness monitors of every ECU (service 01 PID 01)");
    add_diag_options(readiness);
    readiness->callback([&run] { run = [] { return cmd_obd_readiness(g_diag); }; });

    auto* clear = obd->add_subcommand(
        "clear", "clear the trouble codes, freeze frames and readiness of every ECU (service 04); needs --yes");
    add_diag_options(clear);
    clear->add_flag("--yes", g_yes, "yes, clear them");
    clear->callback([&run] { run = [] { return cmd_obd_clear(g_diag, g_yes); }; });

    auto* freeze = obd->add_subcommand(
        "freeze-frame", "the freeze frame of every ECU that stored one (service 02): its trouble code and values");
    add_diag_options(freeze);
    freeze->callback([&run] { run = [] { return cmd_obd_freeze_frame(g_diag); }; });

    auto* info = obd->add_subcommand(
        "info", "vehicle information of every ECU (service 09): VIN, calibration IDs, CVNs, ECU name");
    add_diag_options(info);
    info->callback([&run] { run = [] { return cmd_obd_info(g_diag); }; });

    auto* uds = app.add_subcommand("uds", "UDS (ISO 14229) requests to one ECU over ISO-TP on raw CAN");
    uds->require_subcommand(1, 1);
    auto* read_did = uds->add_subcommand(
        "read-did", "ReadDataByIdentifier (0x22): ID such as 0xF190 (VIN), 0xF187 (part number), 0xF18C (serial)");
    add_diag_options(read_did);
    add_ecu_options(read_did);
    read_did->add_option("id", g_did, "data identifier (0xF190 or 61840)")->required();
    read_did->callback([&run] {
        run = [] {
            take_ecu_options();
            return cmd_uds_read_did(g_diag, static_cast<std::uint16_t>(parse_number(g_did, 0xFFFF, "identifier")));
        };
    });
    auto* udtc = uds->add_subcommand("dtc", "ReadDTCInformation (0x19 0x02, status mask 0xFF): codes with their status");
    add_diag_options(udtc);
    add_ecu_options(udtc);
    udtc->callback([&run] {
        run = [] {
            take_ecu_options();
            return cmd_uds_dtc(g_diag);
        };
    });
    auto* uclear = uds->add_subcommand("clear", "ClearDiagnosticInformation (0x14, all groups); needs --yes");
    add_diag_options(uclear);
    add_ecu_options(uclear);
    uclear->add_flag("--yes", g_yes, "yes, clear them");
    uclear->callback([&run] {
        run = [] {
            take_ecu_options();
            return cmd_uds_clear(g_diag, g_yes);
        };
    });
}

}  // namespace vexa::tool
