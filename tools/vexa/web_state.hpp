// What vexa web shows: the decoded parameters of J1939 and OBD-II with a
// few minutes of history, the active faults per sender, the traffic by
// identifier (the rows of vexa monitor), the board's identity and the
// connection state.  Pure logic over times in seconds on a steady clock;
// the server feeds it from its reading loop and sends its JSON.
//
// Memory is bounded whatever the bus carries: at most kMaxSeries parameter
// series (later ones are counted, not kept), kHistory points each, the
// traffic rows of a MonitorRows of kMaxRows, and one DM1 per CAN port and
// source address.  Series, senders and rows that stop coming fade out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "monitor_rows.hpp"
#include "vexa_vehicle.h"

namespace vexa::tool {

class WebState {
public:
    static constexpr std::size_t kMaxSeries = 256;
    static constexpr std::size_t kHistory = 300;         // points per series
    static constexpr double kHistoryStep = 1.0;          // seconds between points: 5 minutes
    static constexpr std::size_t kMaxRows = 1024;        // traffic rows
    static constexpr double kFade = 10;                  // seconds after which a silent row, series or DM1 goes
    static constexpr std::size_t kMaxObdEcus = 16;       // OBD-II ECUs with their codes
    static constexpr std::size_t kMaxObdCodes = 64;      // codes shown per ECU (more are counted)

    // The connection: "connecting" (no board yet), "connected", "gone".
    struct Identity {
        std::string port;
        std::string firmware;   // "1.2.3.4.5"
        std::string sku;        // empty: no reply
        std::uint32_t uart_speed = 0, can_speed = 0;  // 0: no speed report
    };
    void connected(const Identity& id, double now);
    // The board went away or cannot be opened: `why` as the tool says it.
    void disconnected(const std::string& why, double now);

    // A whole J1939 message (a frame, or a reassembled transfer): its
    // decoded parameters and, for a DM1, the sender's lamps and faults.
    void j1939_message(const vexa_vehicle_message& m, double now);
    // A J1939 frame or a raw CAN frame for the traffic table (as vexa
    // monitor's rows: kRowCan with the identifier, kRowJ1939 with the PGN
    // and source of its port).
    void traffic(const MonitorKey& key, const std::uint8_t* data, std::uint8_t len, double now);
    // A decoded OBD-II value (service 1) of `pid` from the ECU at `ecu`
    // (its CAN identifier, 0 when not known), with its name and unit.
    void obd_value(std::uint32_t ecu, std::uint8_t pid, const char* name, const char* unit, double value,
                   double now);
    // OBD-II trouble codes as one round of reading found them, per ECU
    // that answered (its response identifier): each code ("P0217") with
    // its kind ("stored", "pending", "permanent"), and the MIL and the
    // count of confirmed codes when it answered service 01 PID 01.  An ECU
    // read before that is missing from a round is shown as not answering,
    // with what it said last, until it has been silent for kFade * 6.
    // Until the first call the page shows that none are read.
    struct ObdFault {
        std::string code;
        std::string kind;
    };
    struct ObdEcu {
        std::uint32_t ecu = 0;
        bool extended = false;
        int mil = -1;        // 1 on, 0 off, -1 not known
        int dtc_count = -1;  // -1: not known
        std::vector<ObdFault> faults;
    };
    void obd_faults(std::vector<ObdEcu> ecus, double now);

    // Whether the page may send to the bus (shown on it), and the
    // addresses it was given.
    void set_access(bool writable, bool needs_token);

    // Everything, histories included: the first event of a client.
    std::string snapshot_json(double now);
    // The current values (each series with its latest point), faults,
    // traffic rows and connection: the events after it.  Also fades what
    // stopped coming.
    std::string update_json(double now);

    // Inspection for tests.
    std::size_t series_count() const { return series_.size(); }
    std::uint64_t series_dropped() const { return series_dropped_; }
    std::size_t senders() const { return dm1_.size(); }
    std::size_t obd_ecus() const { return obd_ ? obd_->size() : 0; }
    MonitorRows& rows() { return rows_; }

private:
    // (kind, port or ECU, source, SPN or PID): kind 0 J1939, 1 OBD-II.
    using Key = std::tuple<int, std::uint32_t, int, std::uint32_t>;
    struct Point {
        double t;
        double v;  // NaN: not valid at that time
    };
    struct Series {
        std::string name, unit, group;
        std::uint8_t status = VEXA_VEHICLE_NOT_AVAILABLE;
        double value = 0;
        std::string text;  // a text parameter's value
        bool is_text = false;
        double updated = 0;
        std::array<Point, kHistory> history{};
        std::size_t first = 0, size = 0;  // ring of points
    };
    struct Dm1 {
        vexa_vehicle_lamps lamps{};
        std::vector<vexa_vehicle_dtc> dtcs;
        double updated = 0;
    };

    Series* series(const Key& key, double now);
    static void add_point(Series& s, double t, double v);
    void fade(double now);
    std::string series_json(const Key& key, const Series& s, bool history) const;
    std::string common_json(double now);
    std::string state_json(double now, bool snapshot);

    std::map<Key, Series> series_;
    std::uint64_t series_dropped_ = 0;
    std::map<std::pair<int, int>, Dm1> dm1_;  // by (port, source address)
    struct ObdRead {
        ObdEcu ecu;
        std::size_t dropped = 0;  // codes beyond kMaxObdCodes
        bool answering = true;    // in the last round
        double answered = 0;
    };
    // By (extended, identifier); none until the first round.
    std::optional<std::map<std::pair<bool, std::uint32_t>, ObdRead>> obd_;
    MonitorRows rows_{kMaxRows};
    std::string state_ = "connecting";
    std::string why_;
    double since_ = 0;
    Identity identity_;
    bool writable_ = false, needs_token_ = false;
};

// The address of --listen: "HOST:PORT" ("[::1]:8080" for IPv6), port 0
// for any free one.  Empty when it is one, else the reason.
std::string parse_listen(const std::string& text, std::string& host, int& port);
// A loopback address: only this machine reaches it.
bool is_loopback(const std::string& host);
// Whether a request may send to the bus.  Only where the server listens
// on a loopback address or was given a token; with a token, only when the
// request presents it (X-Vexa-Token); and always only with the header
// X-Vexa-Send, which no cross-site form or image can set, so that another
// site in the user's browser cannot send through the page.
enum class SendAccess { allowed, read_only, no_header, refused };
SendAccess send_access(bool loopback, const std::string& token, const std::string* presented, bool send_header);
// On a loopback address, the Host header must name it (the address
// listened on, 127.0.0.1, [::1] or localhost, with the port): another name
// is a site that rebound its DNS name to this machine.
bool host_allowed(const std::string& host_header, const std::string& listen_host, int port);

}  // namespace vexa::tool
