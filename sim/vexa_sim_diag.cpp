// The diagnostic ECUs: see vexa_sim_diag.hpp.  Their frames wait in one
// queue ordered by due time; one thread sends what is due and sleeps until
// the next, and the board's serving thread takes the tester's frames.
#include "vexa_sim_diag.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vexa_sim_channels.hpp"
#include "vexa_sim_timed.hpp"

namespace vexa::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint8_t kPad = 0xAA;
constexpr milliseconds kNBs{1000};
constexpr milliseconds kNCr{1000};  // the receiver's wait for the next consecutive frame
constexpr std::uint8_t kNegative = 0x7F;
constexpr std::uint8_t kNotSupported = 0x11, kSubFunction = 0x12, kLength = 0x13, kOutOfRange = 0x31,
                       kPending = 0x78;

Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
void append_text(Bytes& to, const std::string& s) { to.insert(to.end(), s.begin(), s.end()); }

// Bit of `n` (1..32) in a J1979 "supported" bitmap of 4 bytes from `base` + 1.
void mark(Bytes& bitmap, std::size_t at, unsigned n) {
    bitmap[at + (n - 1) / 8] |= static_cast<std::uint8_t>(0x80u >> ((n - 1) % 8));
}

std::chrono::microseconds st_min(std::uint8_t code) {
    if (code <= 0x7F) return milliseconds(code);
    if (code >= 0xF1 && code <= 0xF9) return std::chrono::microseconds(100 * (code - 0xF0));
    return milliseconds(0x7F);
}

DiagEcu engine(bool extended) {
    DiagEcu e;
    e.request_id = extended ? 0x18DA10F1 : 0x7E0;
    e.response_id = extended ? 0x18DAF110 : 0x7E8;
    e.stored = {0x0301, 0x0420};   // P0301 cylinder 1 misfire, P0420 catalyst efficiency
    e.pending = {0x0171};          // P0171 system too lean
    e.permanent = {0x0301};
    e.freeze_dtc = 0x0301;
    e.freeze = {{0x05, {0x7B}}, {0x0C, {0x0F, 0xA0}}, {0x0D, {0x32}}};  // 83 degC, 1000 rpm, 50 km/h
    e.pids = {{0x05, {0x7D}}, {0x0C, {0x1A, 0xF8}}, {0x0D, {0x3C}}};
    e.common = 0x07 | 0x10;       // misfire, fuel system, components; misfire incomplete
    e.monitors_supported = 0xE5;  // catalyst, evaporative, O2 sensor, O2 heater, EGR
    e.monitors_incomplete = 0x21; // catalyst and O2 sensor not ready
    e.vin = "1HGCM82633A004352";
    e.calibration_ids = {"ENG-CAL-00012345", "ENG-OBD-00000042"};
    e.cvns = {0x1234ABCD, 0x00C0FFEE};
    e.ecu_name = "ECM-EngineControl";
    e.ecu_name.resize(20, '\0');
    e.dids = {{0xF190, e.vin}, {0xF187, "37820-5A2-A01"}, {0xF18C, "SN0012345678"}};
    return e;
}

DiagEcu transmission(bool extended) {
    DiagEcu e;
    e.request_id = extended ? 0x18DA18F1 : 0x7E1;
    e.response_id = extended ? 0x18DAF118 : 0x7E9;
    e.stored = {0x0700, 0xC100};  // P0700 transmission control, U0100 lost communication with the ECM
    e.pids = {{0x0D, {0x3C}}};
    e.common = 0x04;              // components
    e.vin = "1HGCM82633A004352";
    e.calibration_ids = {"TCM-CAL-00000777"};
    e.cvns = {0x0BADF00D};
    e.ecu_name = "TCM-TransmissionCtl";
    e.ecu_name.resize(20, '\0');
    e.dids = {{0xF190, e.vin}, {0xF187, "28100-RCL-A11"}, {0xF18C, "TC0000098765"}};
    return e;
}

// A message going out from one ECU.
struct Out {
    Bytes data;
    std::size_t sent = 0;
    std::uint8_t sn = 1;
    bool waiting = false;  // for a flow control
    Clock::time_point deadline{};
};

// A request coming in to one ECU in several frames.
struct In {
    Bytes data;
    std::size_t size = 0;
    std::uint8_t sn = 1;
    bool active = false;
    Clock::time_point deadline{};  // N_Cr: the next consecutive frame is due
};

}  // namespace

struct DiagVehicle::State : TimedFrames {
    bool extended = false;
    milliseconds slow{300};
    DiagEcu ecus[2];
    Out out[2];
    In in[2];
    ObdEcu obd;  // the board's own OBD-II channel (short 0x82) of the same vehicle

    std::uint32_t functional() const { return extended ? 0x18DB33F1 : 0x7DF; }

    void put(const DiagEcu& e, Clock::time_point at, Bytes frame) {
        frame.resize(8, kPad);
        queue.emplace(at, make_can_frame(e.response_id, extended, frame.data(), 8));
    }

    // Sends `message` from ECU `i` from `at` on: a single frame, or a first
    // frame and then what the flow control allows.
    void transmit(int i, const Bytes& message, Clock::time_point at) {
        const DiagEcu& e = ecus[i];
        if (message.size() <= 7) {
            Bytes f{static_cast<std::uint8_t>(message.size())};
            append(f, message);
            out[i].waiting = false;  // a new answer ends an unfinished one
            return put(e, at, f);
        }
        Bytes f{static_cast<std::uint8_t>(0x10 | message.size() >> 8), static_cast<std::uint8_t>(message.size())};
        f.insert(f.end(), message.begin(), message.begin() + 6);
        put(e, at, f);
        out[i] = Out{message, 6, 1, true, at + kNBs};
    }

    void flow_control(int i, const std::uint8_t* d, Clock::time_point now) {
        Out& o = out[i];
        if (!o.waiting) return;
        if (now > o.deadline) {
            o.waiting = false;  // N_Bs passed: the ECU gave up
            return;
        }
        switch (d[0] & 0x0F) {
            case 0: {
                const std::uint8_t block = d[1];
                const auto gap = st_min(d[2]);
                Clock::time_point at = now;
                for (unsigned k = 0; o.sent < o.data.size() && (block == 0 || k < block); ++k, at += gap) {
                    const std::size_t n = std::min<std::size_t>(7, o.data.size() - o.sent);
                    Bytes f{static_cast<std::uint8_t>(0x20 | o.sn)};
                    f.insert(f.end(), o.data.begin() + static_cast<std::ptrdiff_t>(o.sent),
                             o.data.begin() + static_cast<std::ptrdiff_t>(o.sent + n));
                    put(ecus[i], at, f);
                    o.sent += n;
                    o.sn = (o.sn + 1) & 0x0F;
                }
                o.waiting = o.sent < o.data.size();
                o.deadline = at + kNBs;
                return;
            }
            case 1: o.deadline = now + kNBs; return;
            default: o.waiting = false; return;  // overflow or unknown: the transfer ends
        }
    }

    void clear(DiagEcu& e) {
        e.stored.clear();
        e.pending.clear();
        e.freeze_dtc = 0;
        e.freeze.clear();
        e.monitors_incomplete = e.monitors_supported;
        e.common = static_cast<std::uint8_t>((e.common & 0x07) | (e.common & 0x07) << 4);
    }

    Bytes pid01(const DiagEcu& e) const {
        const std::size_t n = std::min<std::size_t>(e.stored.size(), 127);
        return {static_cast<std::uint8_t>((n ? 0x80 : 0) | n), e.common, e.monitors_supported,
                e.monitors_incomplete};
    }

    // The answer of ECU `i` to `r`; empty for none.  `pending` is set when
    // a response pending goes first and the answer after `slow`.
    Bytes answer(int i, const Bytes& r, bool functional, bool& pending) {
        DiagEcu& e = ecus[i];
        const std::uint8_t sid = r[0];
        auto refuse = [&](std::uint8_t nrc) { return functional ? Bytes{} : Bytes{kNegative, sid, nrc}; };
        Bytes a{static_cast<std::uint8_t>(sid + 0x40)};
        switch (sid) {
            case 0x01: {
                for (std::size_t k = 1; k < r.size() && k <= 6; ++k) {
                    const std::uint8_t pid = r[k];
                    if (pid == 0x00) {
                        Bytes bitmap(4);
                        mark(bitmap, 0, 1);
                        for (const auto& [p, v] : e.pids) {
                            if (p >= 1 && p <= 0x20) mark(bitmap, 0, p);
                        }
                        a.push_back(pid);
                        append(a, bitmap);
                    } else if (pid == 0x01) {
                        a.push_back(pid);
                        append(a, pid01(e));
                    } else if (auto v = e.pids.find(pid); v != e.pids.end()) {
                        a.push_back(pid);
                        append(a, v->second);
                    }
                }
                return a.size() > 1 ? a : Bytes{};
            }
            case 0x02: {
                for (std::size_t k = 1; k + 1 < r.size(); k += 2) {
                    const std::uint8_t pid = r[k], frame = r[k + 1];
                    if (frame != 0 || e.freeze_dtc == 0) continue;
                    if (pid == 0x00) {
                        Bytes bitmap(4);
                        mark(bitmap, 0, 0x02);
                        for (const auto& [p, v] : e.freeze) {
                            if (p >= 1 && p <= 0x20) mark(bitmap, 0, p);
                        }
                        append(a, {pid, frame});
                        append(a, bitmap);
                    } else if (pid == 0x02) {
                        append(a, {pid, frame});
                        append(a, be16(e.freeze_dtc));
                    } else if (auto v = e.freeze.find(pid); v != e.freeze.end()) {
                        append(a, {pid, frame});
                        append(a, v->second);
                    }
                }
                return a.size() > 1 ? a : Bytes{};
            }
            case 0x03:
            case 0x07:
            case 0x0A: {
                const auto& list = sid == 0x03 ? e.stored : sid == 0x07 ? e.pending : e.permanent;
                a.push_back(static_cast<std::uint8_t>(list.size()));
                for (std::uint16_t c : list) append(a, be16(c));
                return a;
            }
            case 0x04:
            case 0x14:
                if (sid == 0x14 && r.size() != 4) return refuse(kLength);
                if (sid == 0x14 && !(r[1] == 0xFF && r[2] == 0xFF && r[3] == 0xFF)) return refuse(kOutOfRange);
                clear(e);
                pending = true;
                return a;
            case 0x09: {
                if (r.size() != 2) return Bytes{};
                const std::uint8_t type = r[1];
                a.push_back(type);
                switch (type) {
                    case 0x00: {
                        Bytes bitmap(4);
                        for (unsigned t : {0x02u, 0x04u, 0x06u, 0x0Au}) mark(bitmap, 0, t);
                        append(a, bitmap);
                        return a;
                    }
                    case 0x02:
                        if (e.vin.empty()) return Bytes{};
                        a.push_back(1);
                        append_text(a, e.vin);
                        return a;
                    case 0x04:
                        if (e.calibration_ids.empty()) return Bytes{};
                        a.push_back(static_cast<std::uint8_t>(e.calibration_ids.size()));
                        for (std::string id : e.calibration_ids) {
                            id.resize(16, '\0');
                            append_text(a, id);
                        }
                        return a;
                    case 0x06:
                        if (e.cvns.empty()) return Bytes{};
                        a.push_back(static_cast<std::uint8_t>(e.cvns.size()));
                        for (std::uint32_t c : e.cvns) {
                            append(a, be16(static_cast<std::uint16_t>(c >> 16)));
                            append(a, be16(static_cast<std::uint16_t>(c)));
                        }
                        return a;
                    case 0x0A:
                        if (e.ecu_name.empty()) return Bytes{};
                        a.push_back(1);
                        append_text(a, e.ecu_name);
                        return a;
                    default: return Bytes{};
                }
            }
            case 0x10: {
                if (r.size() != 2) return refuse(kLength);
                const std::uint8_t session = r[1] & 0x7F;
                if (session < 1 || session > 3) return refuse(kSubFunction);
                e.session = session;
                if (r[1] & 0x80) return Bytes{};
                append(a, {session, 0x00, 0x32, 0x01, 0xF4});  // P2 50 ms, P2* 5000 ms
                return a;
            }
            case 0x3E:
                if (r.size() != 2) return refuse(kLength);
                if ((r[1] & 0x7F) != 0) return refuse(kSubFunction);
                if (r[1] & 0x80) return Bytes{};
                a.push_back(0x00);
                return a;
            case 0x22: {
                if (r.size() < 3 || r.size() % 2 == 0) return refuse(kLength);
                for (std::size_t k = 1; k + 1 < r.size(); k += 2) {
                    const std::uint16_t did = static_cast<std::uint16_t>(r[k] << 8 | r[k + 1]);
                    if (auto v = e.dids.find(did); v != e.dids.end()) {
                        append(a, be16(did));
                        append_text(a, v->second);
                    }
                }
                return a.size() > 1 ? a : refuse(kOutOfRange);
            }
            case 0x19: {
                if (r.size() < 2) return refuse(kLength);
                if (r[1] != 0x02) return refuse(kSubFunction);
                if (r.size() != 3) return refuse(kLength);
                constexpr std::uint8_t kConfirmed = 0x09, kPendingStatus = 0x04;
                append(a, {0x02, 0x0D});  // availability: test failed, pending, confirmed
                auto list = [&](const std::vector<std::uint16_t>& codes, std::uint8_t status) {
                    if ((status & r[2]) == 0) return;
                    for (std::uint16_t c : codes) {
                        append(a, be16(c));
                        append(a, {0x00, status});
                    }
                };
                list(e.stored, kConfirmed);
                list(e.pending, kPendingStatus);
                return a;
            }
            default: return refuse(kNotSupported);
        }
    }

    void request(int i, const Bytes& r, bool functional, Clock::time_point now) {
        if (r.empty()) return;
        bool pending = false;
        const Bytes a = answer(i, r, functional, pending);
        if (a.empty()) return;
        if (pending) {
            transmit(i, {kNegative, r[0], kPending}, now);
            return transmit(i, a, now + slow);
        }
        transmit(i, a, now);
    }

    // A frame to ECU `i`'s physical identifier.
    void physical(int i, const std::uint8_t* d, std::uint8_t len, Clock::time_point now) {
        In& rx = in[i];
        switch (d[0] >> 4) {
            case 0: {
                // A single frame ends a reception in progress and is taken
                // on its own.
                rx.active = false;
                const std::uint8_t n = d[0] & 0x0F;
                if (n >= 1 && n <= 7) request(i, Bytes(d + 1, d + 1 + n), false, now);
                return;
            }
            case 1:
                rx.size = std::size_t{d[0] & 0x0Fu} << 8 | d[1];
                rx.active = false;
                if (rx.size < 8) return;
                rx.data.assign(d + 2, d + 8);
                rx.sn = 1;
                rx.active = true;
                rx.deadline = now + kNCr;
                return put(ecus[i], now, {0x30, 0x00, 0x00});
            case 2: {
                if (!rx.active) return;
                if (now > rx.deadline || (d[0] & 0x0F) != rx.sn) {
                    rx.active = false;  // N_Cr passed, or a frame missing: the reception ends unanswered
                    return;
                }
                rx.deadline = now + kNCr;
                const std::size_t n = std::min<std::size_t>(7, rx.size - rx.data.size());
                rx.data.insert(rx.data.end(), d + 1, d + 1 + std::min<std::size_t>(n, len - 1u));
                rx.sn = (rx.sn + 1) & 0x0F;
                if (rx.data.size() >= rx.size) {
                    rx.active = false;
                    request(i, rx.data, false, now);
                }
                return;
            }
            case 3: flow_control(i, d, now); return;
            default: return;
        }
    }

    std::vector<Frame> on_can_out(const Frame& f) {
        if (f.size != kShort) return {};
        const std::uint32_t id = std::uint32_t{f.bytes[4]} << 24 | std::uint32_t{f.bytes[5]} << 16 |
                                 std::uint32_t{f.bytes[6]} << 8 | f.bytes[7];
        const bool ext = id > 0x7FF || f.bytes[8] == 1;
        const std::uint8_t* d = f.bytes.data() + 11;
        const std::uint8_t len = std::min<std::uint8_t>(f.bytes[10], 8);
        std::vector<Frame> board_channel;
        obd.answer(f, board_channel);
        // ISO 15765-4: every diagnostic frame is 8 bytes long; an ECU
        // takes no shorter one.
        if (ext != extended || len != 8) return board_channel;
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard l(mu);
            if (id == functional()) {
                const std::uint8_t n = d[0] & 0x0F;
                if (d[0] >> 4 != 0 || n == 0 || n > 7) return board_channel;
                for (int i = 0; i < 2; ++i) request(i, Bytes(d + 1, d + 1 + n), true, now);
            } else {
                for (int i = 0; i < 2; ++i) {
                    if (id == ecus[i].request_id) physical(i, d, len, now);
                }
            }
        }
        cv.notify_all();
        return board_channel;
    }

    void run(Board& board) {
        send_due(board, [](Clock::time_point) {}, [this]() -> std::optional<Clock::time_point> {
            if (queue.empty()) return std::nullopt;
            return queue.begin()->first;
        });
    }
};

DiagVehicle::DiagVehicle(Board& board, bool extended) : board_(board), state_(std::make_shared<State>()) {
    state_->extended = extended;
    state_->ecus[0] = engine(extended);
    state_->ecus[1] = transmission(extended);
    state_->obd.set_vin(state_->ecus[0].vin);
    attach(board_, state_);
}

DiagVehicle::~DiagVehicle() { detach(board_, *state_); }

DiagEcu DiagVehicle::ecu(int which) const {
    std::lock_guard l(state_->mu);
    return state_->ecus[which & 1];
}

void DiagVehicle::set_ecu(int which, const DiagEcu& ecu) {
    std::lock_guard l(state_->mu);
    state_->ecus[which & 1] = ecu;
}

void DiagVehicle::set_slow(std::chrono::milliseconds slow) {
    std::lock_guard l(state_->mu);
    state_->slow = slow;
}

}  // namespace vexa::sim
