// The parameter table (J1939-71 positions and scalings of common engine and
// vehicle parameters) and its decoder.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "vexa_vehicle.h"

namespace {

// The raw ranges follow from the length (J1939-71): the top values of the
// most significant byte mean "not available" (0xFF..) and "error" (0xFE..),
// 0xFB..0xFD are reserved.  A field of less than a byte ends with "not
// available" (all ones) and "error" (all ones less one).
constexpr vexa_vehicle_param number(const char* group, std::uint32_t pgn, const char* name, std::uint32_t spn,
                                    std::uint8_t start_byte, std::uint8_t start_bit, std::uint8_t bits,
                                    double resolution, double offset, const char* unit) {
    vexa_vehicle_param p{};
    p.name = name;
    p.unit = unit;
    p.spn = spn;
    p.pgn = pgn;
    p.group = group;
    p.kind = VEXA_VEHICLE_KIND_NUMBER;
    p.start_byte = start_byte;
    p.start_bit = start_bit;
    p.bits = bits;
    p.resolution = resolution;
    p.offset = offset;
    // For 16 bits `low` is 8 and `below` is 0xFF, so valid values end at 0xFAFF, errors are
    // 0xFE00..0xFEFF and "not available" is 0xFF00..0xFFFF. The gap from 0xFB00 to 0xFDFF belongs
    // to no range here, and decode_one() reports it as reserved.
    if (bits >= 8) {
        const unsigned low = bits - 8;  // bits below the most significant byte
        const std::uint32_t below = bits == 8 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << low) - 1);
        p.valid_max = std::uint32_t{0xFA} << low | below;
        p.error_min = std::uint32_t{0xFE} << low;
        p.error_max = std::uint32_t{0xFE} << low | below;
        p.na_min = std::uint32_t{0xFF} << low;
        p.na_max = std::uint32_t{0xFF} << low | below;
    } else {
        // Two bits give `ones` = 3: 0 and 1 are valid, 2 is the error and 3 is "not available". No
        // reserved values remain in between.
        const std::uint32_t ones = (1u << bits) - 1;
        p.valid_max = ones - 2;
        p.error_min = p.error_max = ones - 1;
        p.na_min = p.na_max = ones;
    }
    return p;
}

// A text has no width, scaling or raw ranges, so these stay zero. decode_one() takes its length
// from the message and must branch on the kind before it uses any of them.
constexpr vexa_vehicle_param text(const char* group, std::uint32_t pgn, const char* name, std::uint32_t spn) {
    vexa_vehicle_param p{};
    p.name = name;
    p.unit = "";
    p.spn = spn;
    p.pgn = pgn;
    p.group = group;
    p.kind = VEXA_VEHICLE_KIND_TEXT;
    p.start_byte = 1;
    p.start_bit = 1;
    return p;
}

// Sorted by PGN, then by position.
constexpr vexa_vehicle_param kTable[] = {
    number("EEC1", 61444, "Actual Engine - Percent Torque", 513, 3, 1, 8, 1, -125, "%"),
    number("EEC1", 61444, "Engine Speed", 190, 4, 1, 16, 0.125, 0, "rpm"),
    number("VDHR", 65217, "High Resolution Total Vehicle Distance", 917, 1, 1, 32, 5, 0, "m"),
    number("HOURS", 65253, "Engine Total Hours of Operation", 247, 1, 1, 32, 0.05, 0, "h"),
    text("VI", 65260, "Vehicle Identification Number", 237),
    number("ET1", 65262, "Engine Coolant Temperature", 110, 1, 1, 8, 1, -40, "degC"),
    number("EFL/P1", 65263, "Engine Oil Pressure", 100, 4, 1, 8, 4, 0, "kPa"),
    number("CCVS1", 65265, "Wheel-Based Vehicle Speed", 84, 2, 1, 16, 1.0 / 256, 0, "km/h"),
    number("LFE1", 65266, "Engine Fuel Rate", 183, 1, 1, 16, 0.05, 0, "L/h"),
    number("AMB", 65269, "Ambient Air Temperature", 171, 4, 1, 16, 0.03125, -273, "degC"),
    number("VEP1", 65271, "Battery Potential / Power Input 1", 168, 5, 1, 16, 0.05, 0, "V"),
    number("DD1", 65276, "Fuel Level 1", 96, 2, 1, 8, 0.4, 0, "%"),
};
// params_of() does a binary search, so a row out of PGN order would be missed; this stops the
// build instead. Equal neighbours pass, as several parameters may share a PGN (61444 has two
// rows).
static_assert([] {
    for (std::size_t i = 1; i < std::size(kTable); ++i) {
        if (kTable[i - 1].pgn > kTable[i].pgn) return false;
    }
    return true;
}());

vexa_vehicle_value decode_one(const vexa_vehicle_param& p, const std::uint8_t* data, std::size_t len) {
    vexa_vehicle_value v{};
    v.param = &p;
    if (p.kind == VEXA_VEHICLE_KIND_TEXT) {
        // The text ends before the first '*', or with the data if there is none. `text` points
        // into the caller's buffer and is valid only as long as that buffer is.
        const std::uint8_t* end = std::find(data, data + len, '*');
        v.status = VEXA_VEHICLE_VALID;
        v.text = data;
        v.text_len = static_cast<std::uint16_t>(std::min<std::size_t>(end - data, UINT16_MAX));
        return v;
    }
    const std::size_t first = p.start_byte - 1u;
    // The bytes the field touches, rounded up: 4 bits from start bit 7 give (6 + 4 + 7) / 8 = 2. A
    // message too short for all of them counts as "not available" rather than yielding a partial
    // value.
    const std::size_t bytes = (p.start_bit - 1u + p.bits + 7u) / 8u;
    if (first + bytes > len) {
        v.status = VEXA_VEHICLE_NOT_AVAILABLE;
        return v;
    }
    std::uint64_t raw = 0;
    // Least significant byte first: engine speed bytes 0x68 0x13 give 0x1368 = 4968, and 4968 *
    // 0.125 is 621 rpm. The 64-bit type keeps the mask shift below defined for a 32-bit field.
    for (std::size_t i = 0; i < bytes; ++i) raw |= std::uint64_t{data[first + i]} << (8 * i);
    raw = raw >> (p.start_bit - 1u) & ((std::uint64_t{1} << p.bits) - 1);
    v.raw = static_cast<std::uint32_t>(raw);
    // Both special ranges lie above valid_max, so they must be tested before the reserved case,
    // which would otherwise swallow them. Outside the valid case `value` stays 0 and only `raw`
    // tells what was received.
    if (v.raw >= p.na_min && v.raw <= p.na_max) {
        v.status = VEXA_VEHICLE_NOT_AVAILABLE;
    } else if (v.raw >= p.error_min && v.raw <= p.error_max) {
        v.status = VEXA_VEHICLE_ERROR;
    } else if (v.raw > p.valid_max) {
        v.status = VEXA_VEHICLE_RESERVED;
    } else {
        v.status = VEXA_VEHICLE_VALID;
        v.value = v.raw * p.resolution + p.offset;
    }
    return v;
}

// The table entries of a PGN.
std::pair<const vexa_vehicle_param*, const vexa_vehicle_param*> params_of(std::uint32_t pgn) {
    const vexa_vehicle_param* lo = std::lower_bound(
        std::begin(kTable), std::end(kTable), pgn, [](const vexa_vehicle_param& p, std::uint32_t v) { return p.pgn < v; });
    // An unknown PGN leaves both ends equal, an empty range that callers loop over without a
    // special case.
    const vexa_vehicle_param* hi = lo;
    while (hi != std::end(kTable) && hi->pgn == pgn) ++hi;
    return {lo, hi};
}

// Decimals that show every step of the resolution (at most 4).
int decimals(double resolution) {
    // 0.05 becomes whole at two decimals and 0.125 at three; 0.03125 would need five and gets the
    // cap of 4. The tolerance absorbs the binary rounding of such fractions.
    for (int d = 0; d < 4; ++d) {
        const double scaled = resolution * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9) return d;
    }
    return 4;
}

}  // namespace

extern "C" {

VEXA_VEHICLE_API size_t vexa_vehicle_param_count(void) { return std::size(kTable); }

VEXA_VEHICLE_API const vexa_vehicle_param* vexa_vehicle_param_at(size_t i) {
    return i < std::size(kTable) ? &kTable[i] : nullptr;
}

VEXA_VEHICLE_API const vexa_vehicle_param* vexa_vehicle_param_find(uint32_t spn) {
    const auto it = std::find_if(std::begin(kTable), std::end(kTable),
                                 [spn](const vexa_vehicle_param& p) { return p.spn == spn; });
    return it == std::end(kTable) ? nullptr : it;
}

VEXA_VEHICLE_API int vexa_vehicle_decode(uint32_t pgn, const uint8_t* data, size_t len, vexa_vehicle_value* out,
                                         size_t max) {
    if ((data == nullptr && len > 0) || (out == nullptr && max > 0)) return -1;
    static constexpr std::uint8_t kNothing[1] = {0};
    // An empty message may come with a null pointer. The static byte gives decode_one() a real
    // address to search and to store as the start of an empty text.
    if (data == nullptr) data = kNothing;
    const auto [lo, hi] = params_of(pgn);
    std::size_t n = 0;
    for (const vexa_vehicle_param* p = lo; p != hi; ++p, ++n) {
        // Counting goes on past `max`, so the result is the number of parameters the PGN has, and
        // a call with `max` 0 asks for the size needed.
        if (n < max) out[n] = decode_one(*p, data, len);
    }
    return static_cast<int>(n);
}

VEXA_VEHICLE_API int vexa_vehicle_decode_batch(const vexa_vehicle_frame* frames, size_t count,
                                               vexa_vehicle_batch_value* out, size_t max, char* text,
                                               size_t text_size, size_t* frames_done) {
    if ((frames == nullptr && count > 0) || (out == nullptr && max > 0) || (text == nullptr && max > 0))
        return -1;
    std::size_t n = 0, done = 0, used = 0;
    for (; done < count; ++done) {
        const vexa_vehicle_frame& f = frames[done];
        const auto [lo, hi] = params_of(f.pgn);
        // A frame is taken whole or not at all. `n` never exceeds `max`, so the subtraction cannot
        // wrap.
        if (static_cast<std::size_t>(hi - lo) > max - n) break;
        const std::size_t len = std::min<std::size_t>(f.len, sizeof f.data);
        const std::size_t frame_n = n, frame_used = used;
        bool fits = true;
        for (const vexa_vehicle_param* p = lo; p != hi && fits; ++p, ++n) {
            const vexa_vehicle_value v = decode_one(*p, f.data, len);
            // Room for the terminating NUL that the formatter writes, which
            // the next text overwrites.
            const int width = vexa_vehicle_value_format(&v, text + used, text_size - used);
            // The width is what the full text needs, even if it was cut, and the NUL needs one
            // more: "621.000 rpm" is 11 characters and takes 12 free bytes. The last test keeps
            // the length within the 8-bit text_len.
            fits = width >= 0 && static_cast<std::size_t>(width) < text_size - used && width <= UINT8_MAX;
            vexa_vehicle_batch_value& b = out[n];
            b.frame = static_cast<std::uint32_t>(done);
            // The index into the table, as vexa_vehicle_param_at() takes it.
            b.param = static_cast<std::uint16_t>(p - std::begin(kTable));
            b.status = v.status;
            b.text_len = static_cast<std::uint8_t>(width);
            b.raw = v.raw;
            b.text_offset = static_cast<std::uint32_t>(used);
            b.value = v.value;
            // Advances by the text without its NUL, so texts lie back to back and are told apart
            // by offset and length.
            if (fits) used += static_cast<std::size_t>(width);
        }
        if (!fits) {
            // Takes back the values and text this frame already added, so the results end at a
            // frame boundary.
            n = frame_n;
            used = frame_used;
            break;
        }
    }
    // `done` is also the index of the first frame not taken, from which the caller can go on with
    // fresh buffers.
    if (frames_done != nullptr) *frames_done = done;
    return static_cast<int>(n);
}

VEXA_VEHICLE_API int vexa_vehicle_value_format(const vexa_vehicle_value* value, char* buf, size_t size) {
    if (value == nullptr || value->param == nullptr) return -1;
    const vexa_vehicle_param& p = *value->param;
    switch (value->status) {
        case VEXA_VEHICLE_ERROR: return std::snprintf(buf, size, "error");
        case VEXA_VEHICLE_NOT_AVAILABLE: return std::snprintf(buf, size, "not available");
        case VEXA_VEHICLE_RESERVED: return std::snprintf(buf, size, "reserved");
        default: break;
    }
    if (p.kind == VEXA_VEHICLE_KIND_TEXT) {
        // Every byte of the text, a NUL among them too, as snprintf would
        // count and cut it.
        if (size > 0) {
            // One byte is kept for the NUL. The full length is returned even when the text was
            // cut, so a result of `size` or more tells the caller so.
            const std::size_t n = std::min<std::size_t>(value->text_len, size - 1);
            if (n > 0) std::memcpy(buf, value->text, n);
            buf[n] = '\0';
        }
        return value->text_len;
    }
    // The number is written without the C library's locale, so that an
    // application that set one still gets a decimal point.
    char number[64];
    // One byte of the array is held back because to_chars() writes no NUL. If the conversion
    // fails, the number becomes an empty string.
    const auto r = std::to_chars(number, number + sizeof number - 1, value->value, std::chars_format::fixed,
                                 decimals(p.resolution));
    *(r.ec == std::errc() ? r.ptr : number) = '\0';
    return std::snprintf(buf, size, "%s %s", number, p.unit);
}

VEXA_VEHICLE_API int vexa_vehicle_decode_vin(const uint8_t* data, size_t len, char* vin, size_t size) {
    if (data == nullptr || vin == nullptr) return -1;
    const std::size_t n = static_cast<std::size_t>(std::find(data, data + len, '*') - data);
    // Unlike the formatter, this never hands out a shortened text: 17 characters need a `size` of
    // at least 18. On failure the buffer holds an empty string if it has room for one, while data
    // that starts with '*' succeeds with length 0.
    if (n >= size || n > INT_MAX) {
        if (size > 0) vin[0] = '\0';
        return -1;
    }
    std::memcpy(vin, data, n);
    vin[n] = '\0';
    return static_cast<int>(n);
}

}  // extern "C"
