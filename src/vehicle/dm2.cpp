// Answers to requests and diagnostic readiness: the acknowledgement (PGN
// 59392, J1939-21) and DM5 (J1939-73).  DM2 has the layout of DM1 and is
// decoded by vexa_vehicle_decode_dm1; DM3 and DM11 are requests for their
// PGN, answered by an acknowledgement.
#include <cstring>

#include "vehicle/node.hpp"

extern "C" {

VEXA_VEHICLE_API int vexa_vehicle_decode_ack(const uint8_t* data, size_t len, vexa_vehicle_ack* out) {
    if (data == nullptr || out == nullptr || len < 8) return -1;
    out->control = data[0];
    out->group_function = data[1];
    out->address = data[4];
    out->pgn = vexa::vehicle::pgn_at(data);
    return 0;
}

VEXA_VEHICLE_API int vexa_vehicle_decode_dm5(const uint8_t* data, size_t len, vexa_vehicle_dm5* out) {
    if (data == nullptr || out == nullptr || len < 8) return -1;
    out->active_codes = data[0];
    out->previous_codes = data[1];
    out->obd_compliance = data[2];
    std::memcpy(out->monitors, data + 3, sizeof out->monitors);
    return 0;
}

}  // extern "C"
