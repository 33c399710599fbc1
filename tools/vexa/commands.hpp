// The subcommands of vexa.  Each returns the exit status or throws Failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.hpp"
#include "candump_forms.hpp"
#include "channels.hpp"

namespace vexa::tool {

int cmd_ports();
int cmd_info(const Target& t, bool json);

struct DumpOptions {
    Selection sel;
    bool log = false;  // -L: candump log lines
    std::string file;  // -l FILE: log lines into FILE
    bool json = false;
    long count = 0;      // -n: stop after this many messages (0: no limit)
    double seconds = 0;  // --seconds: stop after this long (0: no limit)
    bool decode = false; // J1939: whole messages decoded after their frames
    text::Stamp stamp = text::Stamp::none;   // -t: timestamps of text and log lines
    std::vector<text::IdFilter> filters;     // only these identifiers (CAN, J1939, OBD-II)
};
int cmd_dump(const Target& t, const DumpOptions& o);
int cmd_send(const Target& t, const std::vector<std::string>& frames);

struct MonitorOptions {
    Selection sel;
    double interval = 0.5;  // refresh period in seconds
    bool sort_by_rate = false;
    double seconds = 0;  // end after this long (0: at q)
    double fade = 10;    // rows that did not come for this long go (0: never)
    std::vector<text::IdFilter> filters;
};
int cmd_monitor(const Target& t, const MonitorOptions& o);

// `wait`: seconds per reply.
int cmd_obd(const Target& t, const std::vector<std::string>& pids, bool vin, double wait, bool json);

int cmd_j1939_filter(const Target& t, const std::string& action, std::uint8_t can_port, std::uint32_t pgn, bool json);
// Active faults of the DM1 messages that came within `seconds`.
int cmd_j1939_faults(const Target& t, double seconds, bool json);
// The j1939 commands that run the tool as a J1939 node (address 0xF9 on
// CAN port 1, claimed first): the other nodes' claims, a request to one
// node (or all), previously active faults (DM2), clearing faults (DM3 or
// DM11, only with `yes`), the VIN of one node, and sending a message of
// any length.
int cmd_j1939_nodes(const Target& t, double seconds, bool json);
int cmd_j1939_request(const Target& t, std::uint32_t pgn, std::uint8_t to, double seconds, bool decode, bool json);
int cmd_j1939_previous_faults(const Target& t, std::uint8_t to, double seconds, bool json);
int cmd_j1939_clear(const Target& t, bool previous, std::uint8_t to, bool yes, double seconds);
int cmd_j1939_vin(const Target& t, std::uint8_t to, double seconds);
int cmd_j1939_send(const Target& t, std::uint32_t pgn, const std::string& data, std::uint8_t to, unsigned priority,
                   double seconds);
// "0102AB" (spaces allowed) into bytes, at most 1785; the reason when it is
// not such a text, else "".
std::string parse_hex_data(const std::string& text, std::vector<std::uint8_t>& out);
int cmd_j1708_filter(const Target& t, const std::string& action, bool short_family, std::uint8_t id, bool json);

struct WebOptions {
    std::string listen = "127.0.0.1:8080";  // HOST:PORT (port 0: any free one)
    std::string token;       // needed to send from a page served on another address
    bool obd = false;        // ask the OBD-II ECU for its decoded PIDs, one after the other, and the ECUs for their trouble codes
    std::string access_log;  // a line per request into this file
    std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";
};
// Serves the live dashboard until a stop signal; opens the board again
// whenever it went away.
int cmd_web(const Target& t, const WebOptions& o);

// `interval`: seconds between readings.
int cmd_sensor(const Target& t, long count, double interval, bool json);

// `values` have been checked against the setting's ranges (config_values).
int cmd_config(const Target& t, const std::string& what, const std::vector<unsigned>& values);
// The numbers of a config setting, each checked against its range; throws
// Failure (status 2) naming the value and its range.
std::vector<unsigned> config_values(const std::string& what, const std::vector<std::string>& values);
int cmd_stats(const Target& t, double seconds, bool json);

struct SlcanOptions {
    std::string link;  // --link: a symlink to the pseudo-terminal
    int can_port = 1;  // the J1939 messages of this CAN port (1 or 2)
};
int cmd_bridge_slcan(const Target& t, const SlcanOptions& o);
struct SocketcandOptions {
    std::string listen = "127.0.0.1:29536";
    bool beacon = false;  // the discovery beacon (UDP broadcast)
};
int cmd_bridge_socketcand(const Target& t, const SocketcandOptions& o);

// A number as the user wrote it: decimal, or hexadecimal after "0x".
unsigned long parse_number(const std::string& text, unsigned long max, const char* what);

// The one range check of counts and durations.  Each gives an empty string
// and stores the number when `text` is one from lo to hi, else the reason
// with the range in plain numbers ("a whole number from 1 to 1000000 is
// needed, not 0").
std::string whole_number(const std::string& text, long lo, long hi, long& out);
// Seconds, fractions allowed.
std::string seconds_number(const std::string& text, double lo, double hi, double& out);
// The longest duration any option takes: a year.
inline constexpr double kMaxSeconds = 31536000;
// "0.5", "2", "31536000": a number as the messages show it.
std::string plain(double v);

// The board's identity replies: a big-endian 32-bit number of the speed
// report, and the SKU as text up to its first zero byte (hexadecimal when
// it is not printable).
std::string sku_text(const std::uint8_t* sku);

// The OBD-II service 1 PIDs that the library decodes, with the unit of
// their value; nullptr for another PID.
struct ObdPid {
    std::uint8_t pid;
    const char* name;
    const char* unit;
};
const ObdPid* find_obd_pid(std::uint8_t pid);
// All of them, in PID order.
const ObdPid* obd_pids(std::size_t& count);
// Sends a service 1 or 9 request for `pid` to the functional address 0x7DF.
void send_obd_request(Board& b, std::uint8_t service, std::uint8_t pid);

// JSON helpers.
std::string json_string(const std::string& s);
// Text as a terminal line shows it: printable ASCII as it is, a backslash
// doubled, every other byte (control bytes, DEL, bytes above 0x7f) as \xNN.
std::string printable(const std::string& s);

}  // namespace vexa::tool
