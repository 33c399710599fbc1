// Diagnostic responses (ISO 14229 negative response codes, response
// pending), OBD-II trouble codes in their J2012 text form, the DTC lists of
// services 03, 07 and 0A, and the readiness monitors of service 01 PID 01
// (SAE J1979).
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "vexa_vehicle.h"

namespace {

constexpr std::uint8_t kNegative = 0x7F;
constexpr std::uint8_t kResponsePending = 0x78;
constexpr char kLetters[] = "PCBU";
constexpr char kHex[] = "0123456789ABCDEF";

struct NrcName {
    std::uint8_t nrc;
    const char* name;
};

constexpr NrcName kNrcNames[] = {
    {0x10, "generalReject"},
    {0x11, "serviceNotSupported"},
    {0x12, "subFunctionNotSupported"},
    {0x13, "incorrectMessageLengthOrInvalidFormat"},
    {0x14, "responseTooLong"},
    {0x21, "busyRepeatRequest"},
    {0x22, "conditionsNotCorrect"},
    {0x24, "requestSequenceError"},
    {0x25, "noResponseFromSubnetComponent"},
    {0x26, "failurePreventsExecutionOfRequestedAction"},
    {0x31, "requestOutOfRange"},
    {0x33, "securityAccessDenied"},
    {0x35, "invalidKey"},
    {0x36, "exceedNumberOfAttempts"},
    {0x37, "requiredTimeDelayNotExpired"},
    {0x70, "uploadDownloadNotAccepted"},
    {0x71, "transferDataSuspended"},
    {0x72, "generalProgrammingFailure"},
    {0x73, "wrongBlockSequenceCounter"},
    {0x78, "requestCorrectlyReceivedResponsePending"},
    {0x7E, "subFunctionNotSupportedInActiveSession"},
    {0x7F, "serviceNotSupportedInActiveSession"},
    {0x81, "rpmTooHigh"},
    {0x82, "rpmTooLow"},
    {0x83, "engineIsRunning"},
    {0x84, "engineIsNotRunning"},
    {0x85, "engineRunTimeTooLow"},
    {0x86, "temperatureTooHigh"},
    {0x87, "temperatureTooLow"},
    {0x88, "vehicleSpeedTooHigh"},
    {0x89, "vehicleSpeedTooLow"},
    {0x8A, "throttleOrPedalTooHigh"},
    {0x8B, "throttleOrPedalTooLow"},
    {0x8C, "transmissionRangeNotInNeutral"},
    {0x8D, "transmissionRangeNotInGear"},
    {0x8F, "brakeSwitchOrSwitchesNotClosed"},
    {0x90, "shifterLeverNotInPark"},
    {0x91, "torqueConverterClutchLocked"},
    {0x92, "voltageTooHigh"},
    {0x93, "voltageTooLow"},
};

// The monitors of PID 01: the three that every engine has (byte B), then
// those of byte C (support) and D (incomplete) for each kind of ignition.
constexpr const char* kCommon[3] = {"misfire", "fuel system", "components"};
constexpr const char* kSpark[8] = {"catalyst",         "heated catalyst", "evaporative system",
                                   "secondary air system", "A/C refrigerant", "oxygen sensor",
                                   "oxygen sensor heater", "EGR system"};
constexpr const char* kCompression[8] = {"NMHC catalyst", "NOx/SCR monitor",     "reserved",  "boost pressure",
                                         "reserved",      "exhaust gas sensor", "PM filter", "EGR/VVT system"};

// J1979 scalings of the service 01/02 PIDs with one linear value.
constexpr vexa_obd_pid kPids[] = {
    {0x04, 1, "engine load", "%", 100.0 / 255, 0},
    {0x05, 1, "coolant temperature", "degC", 1, -40},
    {0x06, 1, "short term fuel trim bank 1", "%", 100.0 / 128, -100},
    {0x07, 1, "long term fuel trim bank 1", "%", 100.0 / 128, -100},
    {0x08, 1, "short term fuel trim bank 2", "%", 100.0 / 128, -100},
    {0x09, 1, "long term fuel trim bank 2", "%", 100.0 / 128, -100},
    {0x0A, 1, "fuel pressure", "kPa", 3, 0},
    {0x0B, 1, "intake manifold pressure", "kPa", 1, 0},
    {0x0C, 2, "engine speed", "rpm", 0.25, 0},
    {0x0D, 1, "vehicle speed", "km/h", 1, 0},
    {0x0E, 1, "timing advance", "deg", 0.5, -64},
    {0x0F, 1, "intake air temperature", "degC", 1, -40},
    {0x10, 2, "mass air flow", "g/s", 0.01, 0},
    {0x11, 1, "throttle position", "%", 100.0 / 255, 0},
    {0x1F, 2, "run time since engine start", "s", 1, 0},
    {0x21, 2, "distance with MIL on", "km", 1, 0},
    {0x2F, 1, "fuel level", "%", 100.0 / 255, 0},
    {0x31, 2, "distance since codes cleared", "km", 1, 0},
    {0x33, 1, "barometric pressure", "kPa", 1, 0},
    {0x42, 2, "control module voltage", "V", 0.001, 0},
    {0x45, 1, "relative throttle position", "%", 100.0 / 255, 0},
    {0x46, 1, "ambient air temperature", "degC", 1, -40},
    {0x5A, 1, "relative accelerator pedal position", "%", 100.0 / 255, 0},
    {0x5C, 1, "engine oil temperature", "degC", 1, -40},
    {0x5E, 2, "engine fuel rate", "L/h", 0.05, 0},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool functional(std::uint32_t id, std::uint8_t extended) {
    return extended ? id == VEXA_ISOTP_OBD_FUNCTIONAL_29 : id == VEXA_ISOTP_OBD_FUNCTIONAL_11;
}

// The OBD-II response identifier of a physical request identifier.
std::uint32_t obd_response_id(std::uint32_t id, std::uint8_t extended) {
    if (extended) return (id & 0xFFFF00FFu) == 0x18DA00F1u ? 0x18DAF100u | (id >> 8 & 0xFF) : 0;
    return id >= 0x7E0 && id <= 0x7E7 ? id + 8 : 0;
}

}  // namespace

struct vexa_diag {
    vexa_isotp* tp = nullptr;
    bool running = false;
    bool physical = false;
    bool finished = false;  // the physical request's ECU gave its final reply
    std::uint8_t extended = 0;
    std::uint8_t sid = 0;
    std::uint32_t to = 0, from = 0;
    std::uint64_t end = 0;  // replies are awaited until then
    bool end_passed = false;
    // ECUs that answered "response pending": each is awaited until its
    // time, whatever `end` says, and no longer once its final reply came.
    struct Pending {
        std::uint32_t rx_id;
        std::uint64_t until;
    };
    Pending pending[VEXA_ISOTP_MAX_CHANNELS]{};
    std::size_t pendings = 0;

    ~vexa_diag() { vexa_isotp_destroy(tp); }

    void forget(std::uint32_t rx_id, std::uint64_t now) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pendings; ++i) {
            if (pending[i].rx_id != rx_id && pending[i].until >= now) pending[kept++] = pending[i];
        }
        pendings = kept;
    }

    void wait_for(std::uint32_t rx_id, std::uint64_t now) {
        forget(rx_id, now);
        if (pendings < std::size(pending)) pending[pendings++] = {rx_id, now + VEXA_DIAG_P2_STAR_MS};
    }

    bool over(std::uint64_t now) {
        if (!running) return true;
        vexa_isotp_poll(tp, now);
        if (finished) return true;
        if (physical) {
            const int state = vexa_isotp_tx_state(tp, to, extended);
            if (state > VEXA_ISOTP_TX_BUSY) return true;  // the request never got out whole
        }
        forget(0xFFFFFFFFu, now);
        if (now > end) end_passed = true;
        return end_passed && pendings == 0 && vexa_isotp_deadline(tp) == UINT64_MAX;
    }
};

extern "C" {

VEXA_VEHICLE_API int vexa_diag_response_kind(const uint8_t* data, size_t len, uint8_t sid, uint8_t* nrc) {
    if (data == nullptr || len == 0) return VEXA_DIAG_OTHER;
    if (data[0] == static_cast<std::uint8_t>(sid + 0x40)) return VEXA_DIAG_POSITIVE;
    if (data[0] != kNegative || len < 3 || data[1] != sid) return VEXA_DIAG_OTHER;
    if (nrc != nullptr) *nrc = data[2];
    return data[2] == kResponsePending ? VEXA_DIAG_PENDING : VEXA_DIAG_NEGATIVE;
}

VEXA_VEHICLE_API const char* vexa_diag_nrc_name(uint8_t nrc) {
    for (const NrcName& n : kNrcNames) {
        if (n.nrc == nrc) return n.name;
    }
    return nrc >= 0xF0 && nrc <= 0xFE ? "vehicleManufacturerSpecific" : "ISOSAEReserved";
}

VEXA_VEHICLE_API int vexa_obd_dtc_text(uint16_t code, char* buf, size_t size) {
    if (buf == nullptr || size < 6) return -1;
    buf[0] = kLetters[code >> 14];
    buf[1] = kHex[code >> 12 & 3];
    buf[2] = kHex[code >> 8 & 0xF];
    buf[3] = kHex[code >> 4 & 0xF];
    buf[4] = kHex[code & 0xF];
    buf[5] = '\0';
    return 5;
}

VEXA_VEHICLE_API int vexa_obd_dtc_parse(const char* text, uint16_t* code) {
    if (text == nullptr || code == nullptr || std::strlen(text) != 5) return -1;
    const char* letter = std::strchr(kLetters, text[0] & ~0x20);
    if (text[0] == '\0' || letter == nullptr) return -1;
    const int first = hex_digit(text[1]);
    if (first < 0 || first > 3) return -1;
    unsigned v = static_cast<unsigned>(letter - kLetters) << 14 | static_cast<unsigned>(first) << 12;
    for (int i = 2; i < 5; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        v |= static_cast<unsigned>(d) << (4 * (4 - i));
    }
    *code = static_cast<std::uint16_t>(v);
    return 0;
}

VEXA_VEHICLE_API int vexa_obd_decode_dtcs(const uint8_t* data, size_t len, uint16_t* codes, size_t max) {
    if (data == nullptr || (codes == nullptr && max > 0) || len < 2) return -1;
    if (data[0] != 0x43 && data[0] != 0x47 && data[0] != 0x4A) return -1;
    if (len != 2 + 2u * data[1]) return -1;
    int n = 0;
    for (std::size_t at = 2; at + 1 < len; at += 2) {
        const std::uint16_t code = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
        if (code == 0) continue;
        if (static_cast<std::size_t>(n) < max) codes[n] = code;
        ++n;
    }
    return n;
}

VEXA_VEHICLE_API const vexa_obd_pid* vexa_obd_pid_find(uint8_t pid) {
    for (const vexa_obd_pid& p : kPids) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

VEXA_VEHICLE_API int vexa_obd_pid_value(const vexa_obd_pid* pid, const uint8_t* data, size_t len, double* value) {
    if (pid == nullptr || data == nullptr || value == nullptr || len < pid->bytes) return -1;
    std::uint32_t raw = 0;
    for (std::size_t i = 0; i < pid->bytes; ++i) raw = raw << 8 | data[i];
    *value = raw * pid->scale + pid->offset;
    return 0;
}

VEXA_VEHICLE_API int vexa_obd_decode_readiness(const uint8_t* data, size_t len, vexa_obd_readiness* out) {
    if (data == nullptr || out == nullptr || len < 4) return -1;
    *out = {};
    out->mil = data[0] >> 7;
    out->dtc_count = data[0] & 0x7F;
    out->compression_ignition = data[1] >> 3 & 1;
    std::size_t n = 0;
    for (unsigned bit = 0; bit < 3; ++bit, ++n) {
        out->monitors[n] = {kCommon[bit], static_cast<std::uint8_t>(data[1] >> bit & 1),
                            static_cast<std::uint8_t>(!(data[1] >> (bit + 4) & 1))};
    }
    const char* const* names = out->compression_ignition ? kCompression : kSpark;
    for (unsigned bit = 0; bit < 8; ++bit, ++n) {
        out->monitors[n] = {names[bit], static_cast<std::uint8_t>(data[2] >> bit & 1),
                            static_cast<std::uint8_t>(!(data[3] >> bit & 1))};
    }
    out->count = static_cast<std::uint8_t>(n);
    return 0;
}

VEXA_VEHICLE_API vexa_diag* vexa_diag_create(const vexa_isotp_options* options) {
    vexa_diag* d = new (std::nothrow) vexa_diag();
    if (d == nullptr) return nullptr;
    d->tp = vexa_isotp_create(options);
    if (d->tp == nullptr) {
        delete d;
        return nullptr;
    }
    vexa_isotp_listen_obd(d->tp, 1);
    return d;
}

VEXA_VEHICLE_API void vexa_diag_destroy(vexa_diag* d) { delete d; }

VEXA_VEHICLE_API int vexa_diag_request(vexa_diag* d, uint32_t to, uint32_t from, uint8_t extended,
                                       const uint8_t* request, size_t len, uint32_t wait_ms, uint64_t now_ms) {
    if (d == nullptr || request == nullptr || len == 0 || len > VEXA_ISOTP_MAX_MESSAGE) return -1;
    extended = extended ? 1 : 0;
    const bool physical = !functional(to, extended);
    if (physical && from == 0) from = obd_response_id(to, extended);
    if (physical && from == 0) return -1;
    if (!physical && len > 7) return -1;
    // A new request starts from a clean context: what the last one left
    // unfinished is no answer to this one.
    vexa_isotp_reset(d->tp);
    vexa_isotp_listen_obd(d->tp, 1);
    if (physical && vexa_isotp_open(d->tp, to, from, extended) != 0) return -1;
    if (vexa_isotp_send(d->tp, to, extended, request, len, now_ms) != 0) return -1;
    d->running = true;
    d->physical = physical;
    d->finished = false;
    d->extended = extended;
    d->sid = request[0];
    d->to = to;
    d->from = from;
    d->end = now_ms + wait_ms;
    d->pendings = 0;
    d->end_passed = false;
    return 0;
}

VEXA_VEHICLE_API int vexa_diag_feed(vexa_diag* d, const vexa_isotp_frame* frame, uint64_t now_ms,
                                    vexa_diag_reply* out) {
    if (d == nullptr || frame == nullptr || out == nullptr) return -1;
    vexa_isotp_message m;
    if (!d->running || vexa_isotp_feed(d->tp, frame, now_ms, &m) != 1) return 0;
    if (d->physical && m.rx_id != d->from) return 0;
    std::uint8_t nrc = 0;
    const int kind = vexa_diag_response_kind(m.data, m.len, d->sid, &nrc);
    if (kind == VEXA_DIAG_OTHER) return 0;
    if (kind == VEXA_DIAG_PENDING) {
        d->wait_for(m.rx_id, now_ms);
        return 0;
    }
    d->forget(m.rx_id, now_ms);
    out->rx_id = m.rx_id;
    out->extended = m.extended;
    out->kind = static_cast<std::uint8_t>(kind);
    out->nrc = kind == VEXA_DIAG_NEGATIVE ? nrc : 0;
    out->len = m.len;
    out->data = m.data;
    if (d->physical) d->finished = true;
    return 1;
}

VEXA_VEHICLE_API int vexa_diag_take(vexa_diag* d, uint64_t now_ms, vexa_isotp_frame* out) {
    if (d == nullptr || out == nullptr) return -1;
    return vexa_isotp_take(d->tp, now_ms, out);
}

VEXA_VEHICLE_API int vexa_diag_done(vexa_diag* d, uint64_t now_ms) {
    if (d == nullptr) return -1;
    if (d->running && d->over(now_ms)) d->running = false;
    return d->running ? 0 : 1;
}

VEXA_VEHICLE_API uint64_t vexa_diag_deadline(const vexa_diag* d) {
    if (d == nullptr || !d->running) return UINT64_MAX;
    std::uint64_t t = std::min(vexa_isotp_deadline(d->tp), d->end_passed ? UINT64_MAX : d->end + 1);
    for (std::size_t i = 0; i < d->pendings; ++i) t = std::min(t, d->pending[i].until + 1);
    return t;
}

}  // extern "C"
