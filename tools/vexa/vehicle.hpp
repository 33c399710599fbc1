// Whole J1939 messages over the reading loop: transport transfers
// reassembled by libvexa_vehicle, and what they decode to as text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channels.hpp"
#include "vexa_vehicle.h"

namespace vexa::tool {

// One reassembly context for the J1939 traffic of both CAN ports.
class Messages {
public:
    Messages();
    ~Messages();
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    // Takes a J1939 event (others are ignored); true with `m` filled when it
    // completes a message (m.data valid until the next feed).
    bool feed(const Event& e, vexa_vehicle_message& m);

private:
    vexa_vehicle_rx* rx_;
};

// What dump --decode prints after a message's frame: for a transfer, a line
// of the reassembled message (after `stamp`, the frame's timestamp text);
// then a line per decoded parameter ("  SPN 190  Engine Speed: 1726.125
// rpm") and, for a DM1, per active fault.  With `json`, an object per
// decoded parameter and fault, each line with the message's `time`, instead.
// Empty when nothing decodes.
std::string decoded_lines(const vexa_vehicle_message& m, bool json, const std::string& time,
                          const std::string& stamp);

// The decoded value as JSON: the number, the text of a text parameter, or
// null when it is not valid.
std::string json_value(const vexa_vehicle_value& v);
// The value as text, as vexa_vehicle_value_format gives it ("1726.125 rpm",
// "not available").
std::string value_text(const vexa_vehicle_value& v);
// The lamps of a DM1 as a JSON object: "malfunction":"off", ...,
// "malfunction_flash":"not available", ...
std::string lamps_json(const vexa_vehicle_lamps& l);
// One active fault as the members of a JSON object (without the braces):
// source, spn, fmi, oc (null when not available), port, name, lamps.
std::string fault_json(int source, int port, const vexa_vehicle_dtc& d, const vexa_vehicle_lamps& lamps);
// The lamps and faults of a DM1 (or DM2) message; false when it does not decode.
bool dm1_of(const vexa_vehicle_message& m, vexa_vehicle_lamps& lamps, std::vector<vexa_vehicle_dtc>& dtcs);

// The tool's own source address: one of the addresses J1939 leaves to
// off-board diagnostic tools.
inline constexpr std::uint8_t kToolAddress = 0xF9;

// The steady clock in milliseconds, the time the vehicle library is fed with.
std::uint64_t steady_ms();

// The lamps and trouble codes of one sender's DM1 or DM2.
struct FaultList {
    vexa_vehicle_lamps lamps{};
    std::vector<vexa_vehicle_dtc> dtcs;
};
// The VIN of a VI message into `vin`; false when it does not decode.
bool vin_of(const vexa_vehicle_message& m, std::string& vin);
// Prints the faults of each sender, by (CAN port, source address), as j1939
// faults does: a line per fault, or one JSON list; `none` when there are none.
void print_fault_lists(const std::map<std::pair<int, int>, FaultList>& latest, bool json, const char* none);

}  // namespace vexa::tool
