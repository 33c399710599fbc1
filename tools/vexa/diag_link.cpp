#include "diag_link.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "console.hpp"

namespace vexa::tool {

DiagExchange::DiagExchange() : diag_(vexa_diag_create(nullptr)) {
    if (diag_ == nullptr) throw Failure("out of memory");
}

DiagExchange::~DiagExchange() { vexa_diag_destroy(diag_); }

std::uint64_t DiagExchange::now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool DiagExchange::start(std::uint32_t to, std::uint32_t from, bool extended, const Bytes& request, double wait) {
    replies_.clear();
    const auto wait_ms = static_cast<std::uint32_t>(wait * 1000 + 0.5);
    running_ = vexa_diag_request(diag_, to, from, extended, request.data(), request.size(), wait_ms, now_ms()) == 0;
    return running_;
}

bool DiagExchange::send_due(vexa_can_sdk_handle* h) {
    vexa_isotp_frame f;
    vexa_can_sdk_can_msg msg;
    while (vexa_diag_take(diag_, now_ms(), &f) == 1) {
        vexa_isotp_frame_to_can(&f, &msg);
        std::uint8_t reserved = 0;
        if (vexa_can_sdk_write_raw_data(h, msg, &reserved) != 0) return false;
    }
    return true;
}

void DiagExchange::feed(const vexa_can_sdk_can_msg& msg) {
    vexa_isotp_frame f;
    vexa_diag_reply r;
    vexa_isotp_frame_from_can(&msg, &f);
    if (vexa_diag_feed(diag_, &f, now_ms(), &r) == 1) {
        replies_.push_back({r.rx_id, r.extended != 0, r.kind, r.nrc, Bytes(r.data, r.data + r.len)});
    }
}

bool DiagExchange::done() {
    if (vexa_diag_done(diag_, now_ms()) == 0) return false;
    if (running_) {
        std::sort(replies_.begin(), replies_.end(), [](const Reply& a, const Reply& b) { return a.id < b.id; });
    }
    running_ = false;
    return true;
}

std::uint16_t DiagExchange::pause(std::uint16_t most) const {
    const std::uint64_t t = now_ms(), due = vexa_diag_deadline(diag_);
    return static_cast<std::uint16_t>(due <= t ? 0 : std::min<std::uint64_t>(due - t, most));
}

std::string ecu_name(std::uint32_t id, bool extended) {
    char buf[16];
    std::snprintf(buf, sizeof buf, extended ? "%08" PRIX32 : "%03" PRIX32, id);
    return buf;
}

std::string refusal(const Reply& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s (0x%02X)", vexa_diag_nrc_name(r.nrc), r.nrc);
    return buf;
}

std::string dtc_text(std::uint16_t code) {
    char buf[8];
    vexa_obd_dtc_text(code, buf, sizeof buf);
    return buf;
}

std::string dtc_codes(const Reply& r, std::vector<std::string>& texts) {
    if (r.kind != VEXA_DIAG_POSITIVE) return refusal(r);
    const int n = vexa_obd_decode_dtcs(r.data.data(), r.data.size(), nullptr, 0);
    std::vector<std::uint16_t> c(static_cast<std::size_t>(std::max(n, 0)));
    if (n < 0 || vexa_obd_decode_dtcs(r.data.data(), r.data.size(), c.data(), c.size()) != n) {
        return "a malformed list";
    }
    for (std::uint16_t code : c) texts.push_back(dtc_text(code));
    return {};
}

bool readiness_of(const Reply& r, vexa_obd_readiness& rd) {
    return r.kind == VEXA_DIAG_POSITIVE && r.data.size() >= 6 && r.data[1] == 0x01 &&
           vexa_obd_decode_readiness(r.data.data() + 2, r.data.size() - 2, &rd) == 0;
}

}  // namespace vexa::tool
