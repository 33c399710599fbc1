// Diagnostic responses (ISO 14229 negative response codes, response
// pending), OBD-II trouble codes in their J2012 text form, the DTC lists of
// services 03, 07 and 0A, and the readiness monitors of service 01 PID 01
// (SAE J1979).
#include <cstring>
#include <iterator>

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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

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

}  // extern "C"
