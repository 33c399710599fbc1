// The truck scenario: see vexa_sim_truck.hpp.  Its frames wait in one
// queue ordered by due time; one thread sends what is due and sleeps until
// the next, and the board's serving thread adds the answers to requests.
#include "vexa_sim_truck.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vexa_sim_channels.hpp"
#include "vexa_sim_timed.hpp"

namespace vexa::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kEngine = 0x00, kCluster = 0x17, kBody = 0x21;
constexpr std::uint8_t kGlobal = 0xFF;
constexpr std::uint32_t kRequest = 0xEA00, kAcknowledgement = 0xE800, kTpCm = 0xEC00, kTpDt = 0xEB00;
constexpr std::uint32_t kDm1 = 0xFECA, kDm2 = 0xFECB, kDm3 = 0xFECC, kDm5 = 0xFECE, kDm11 = 0xFED3, kVi = 0xFEEC;
constexpr std::uint32_t kAddressClaimed = 0xEE00;
constexpr std::uint8_t kNullAddress = 0xFE;  // the source of "cannot claim"
constexpr milliseconds kPacketGap{50};   // between the packets of a broadcast transfer (J1939-21: 50..200 ms)
constexpr milliseconds kSessionGap{10};  // between the packets of a clear-to-send window
// The originator's timeouts of a connection-mode transfer (J1939-21): T3
// for a clear to send or the end-of-message acknowledgement after the
// request to send or the last packet of a window, T4 for the next clear to
// send after a hold.
constexpr milliseconds kT3{1250}, kT4{1050};
// The responder's: T2 for the first packet after a clear to send, T1
// between packets.
constexpr milliseconds kT1{750}, kT2{1250};

// TP.CM control bytes.
constexpr std::uint8_t kRequestToSend = 16, kClearToSend = 17, kEndOfMessage = 19, kBroadcast = 32, kAbort = 255;
constexpr std::uint8_t kAbortTimeout = 3;     // connection abort reasons (J1939-21)
constexpr std::uint8_t kAbortCtsInWindow = 4; // a clear to send while a window is being sent
// Acknowledgement control bytes.
constexpr std::uint8_t kAck = 0, kNack = 1, kCannotRespond = 3;
constexpr std::uint8_t kWindow = 8;  // packets an ECU takes per clear to send
constexpr std::size_t kReceivedMax = 64;  // messages kept for received()

std::uint32_t ident(std::uint8_t priority, std::uint32_t pgn, std::uint8_t destination, std::uint8_t source) {
    const bool pdu1 = (pgn >> 8 & 0xFF) < 240;
    return std::uint32_t{priority} << 26 | (pdu1 ? (pgn & 0x3FF00) | destination : pgn) << 8 | source;
}

// A J1939 frame of `len` data bytes (8 unless told) as the board hands it
// over; the PGN as the identifier gives it (PDU specific cleared for PDU 1
// groups).
Frame j1939(int port, std::uint8_t priority, std::uint32_t pgn, std::uint8_t destination, std::uint8_t source,
            const std::array<std::uint8_t, 8>& d, std::uint8_t len = 8) {
    const std::uint32_t id = ident(priority, pgn, destination, source);
    const bool pdu1 = (pgn >> 8 & 0xFF) < 240;
    const std::uint32_t board_pgn = pdu1 ? pgn & 0x3FF00 : pgn;
    return make_j1939_frame(port, id, board_pgn, len, {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]});
}

// Eight data bytes: `control`, then `b1..b4`, then the PGN least significant
// first (the layout of TP.CM and of the acknowledgement).
std::array<std::uint8_t, 8> with_pgn(std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                                     std::uint8_t b4, std::uint32_t pgn) {
    return {control, b1, b2, b3, b4, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}

std::uint32_t pgn_at(const std::uint8_t* d) {
    return (std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16) & 0x3FFFF;
}

// raw = (value - offset) / resolution, little-endian into n bytes at d[at].
void put(std::array<std::uint8_t, 8>& d, std::size_t at, std::size_t n, double value, double resolution,
         double offset = 0) {
    const auto raw = static_cast<std::uint32_t>(std::llround((value - offset) / resolution));
    for (std::size_t i = 0; i < n; ++i) d[at + i] = static_cast<std::uint8_t>(raw >> (8 * i));
}

std::array<std::uint8_t, 8> unused() {
    std::array<std::uint8_t, 8> d;
    d.fill(0xFF);
    return d;
}

struct Group {
    int port;
    std::uint8_t source;
    std::uint32_t pgn;
    std::uint8_t priority;
    milliseconds period;
};

constexpr Group kGroups[] = {
    {1, kEngine, 61444, 3, milliseconds{20}},   // EEC1
    {1, kEngine, 65266, 6, milliseconds{100}},  // LFE1
    {1, kEngine, 65263, 6, milliseconds{500}},  // EFL/P1
    {1, kEngine, 65262, 6, milliseconds{1000}}, // ET1
    {1, kEngine, 65271, 6, milliseconds{1000}}, // VEP1
    {1, kEngine, 65253, 6, milliseconds{1000}}, // HOURS
    {2, kCluster, 65265, 6, milliseconds{100}}, // CCVS1
    {2, kCluster, 65217, 6, milliseconds{1000}},// VDHR
    {2, kCluster, 65276, 6, milliseconds{1000}},// DD1
    {2, kBody, 65269, 6, milliseconds{1000}},   // AMB
};

// The truck's electronic control units, with the NAMEs they claim their
// addresses with (J1939-81; none may take another address).
struct Ecu {
    int port;
    std::uint8_t address;
    std::uint64_t name;
};
constexpr Ecu kEcus[] = {{1, kEngine, kTruckEngineName}, {2, kCluster, kTruckClusterName}, {2, kBody, kTruckBodyName}};

std::array<std::uint8_t, 8> name_bytes(std::uint64_t name) {
    std::array<std::uint8_t, 8> d;
    for (std::size_t i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(name >> (8 * i));
    return d;
}

// A transfer from the requester to one of the truck's ECUs: the ECU is the
// responder and paces it with clear-to-send messages.
struct Inbound {
    int port;
    std::uint8_t ecu;
    std::uint8_t peer;
    std::uint32_t pgn;
    std::uint16_t size;
    std::uint8_t packets;
    std::uint8_t max_window;
    std::uint8_t next = 1;        // the next packet expected
    std::uint8_t window_end = 0;
    std::vector<std::uint8_t> data;
    Clock::time_point deadline;   // T2 after a clear to send, T1 between packets
};

// A connection-mode transfer (J1939-21) from one of the truck's ECUs to the
// node that asked for it: the truck is the originator, the peer the
// responder that paces it with clear-to-send messages.
struct Session {
    enum class Wait { clear_to_send, hold, sending, end_of_message };
    int port;
    std::uint8_t source;  // the truck's ECU
    std::uint8_t peer;    // the requester
    std::uint32_t pgn;
    std::vector<std::uint8_t> payload;
    std::uint8_t packets;
    Wait wait = Wait::clear_to_send;
    std::uint8_t next = 1;        // the next packet to send
    std::uint8_t window_end = 0;  // the last packet of the current window
    Clock::time_point due;        // the next packet (sending), else the deadline
};

}  // namespace

struct Truck::State : TimedFrames {
    std::string vin;
    Clock::time_point start = Clock::now();
    std::array<Clock::time_point, std::size(kGroups)> next{};
    Clock::time_point next_dm1{};
    Clock::time_point transfer_free{};  // the engine's next broadcast transfer starts no earlier
    std::vector<Session> sessions;      // open connection-mode transfers
    std::vector<Inbound> inbound;       // transfers to the ECUs
    std::vector<TruckMessage> received; // what the ECUs took whole
    std::vector<TruckFault> active{std::begin(kTruckFaults), std::end(kTruckFaults)};
    std::vector<TruckFault> previous{std::begin(kTruckPreviousFaults), std::end(kTruckPreviousFaults)};
    std::array<bool, std::size(kEcus)> lost{};  // gave up its address to a node of a lower NAME
    double distance_m = 123456789.0 * 5;  // VDHR from 617283945 m on
    Clock::time_point distance_at = start;
    ObdEcu obd;  // answers the OBD-II requests the truck takes from the board

    double seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - start).count(); }

    // The data of one group at time t (called with mu held).
    std::array<std::uint8_t, 8> data_of(std::uint32_t pgn, Clock::time_point t) {
        const double s = seconds(t);
        const double rpm = 1400 + 500 * std::sin(s / 7);
        const double kmh = 60 + 20 * std::sin(s / 23);
        std::array<std::uint8_t, 8> d = unused();
        switch (pgn) {
            case 61444:
                d[0] = 0xF0 | 0x03;  // torque mode
                put(d, 2, 1, 35 + 25 * std::sin(s / 5), 1, -125);
                put(d, 3, 2, rpm, 0.125);
                break;
            case 65266:
                put(d, 0, 2, 18 + 8 * std::sin(s / 5), 0.05);
                break;
            case 65263:
                put(d, 3, 1, 200 + rpm / 10, 4);
                break;
            case 65262:
                put(d, 0, 1, 88 + 4 * std::sin(s / 60), 1, -40);
                break;
            case 65271:
                put(d, 4, 2, 27.6 + 0.3 * std::sin(s / 3), 0.05);
                break;
            case 65253:
                put(d, 0, 4, 12345.6 + s / 3600, 0.05);
                put(d, 4, 4, 300000000 + s * rpm / 60 / 1000, 1);  // total revolutions, 1000 r/bit
                break;
            case 65265:
                d[0] = 0x00;
                put(d, 1, 2, kmh, 1.0 / 256);
                break;
            case 65217:
                distance_m += kmh / 3.6 * std::chrono::duration<double>(t - distance_at).count();
                distance_at = t;
                put(d, 0, 4, distance_m, 5);
                put(d, 4, 4, 0, 5);
                break;
            case 65276:
                put(d, 1, 1, std::max(5.0, 75 - s / 120), 0.4);
                break;
            case 65269:
                put(d, 3, 2, 18.5 + 1.5 * std::sin(s / 90), 0.03125, -273);
                break;
            default: break;
        }
        return d;
    }

    // A broadcast transfer of `payload` from `source` on `port` from t on,
    // or once the engine's transfer before it has ended: a node sends one
    // broadcast transfer at a time.
    void broadcast(int port, std::uint8_t source, std::uint32_t pgn, const std::vector<std::uint8_t>& payload,
                   Clock::time_point t) {
        t = std::max(t, transfer_free);
        const auto size = static_cast<std::uint16_t>(payload.size());
        const auto packets = static_cast<std::uint8_t>((size + 6) / 7);
        queue.emplace(t, j1939(port, 7, kTpCm, kGlobal, source,
                               with_pgn(kBroadcast, static_cast<std::uint8_t>(size),
                                        static_cast<std::uint8_t>(size >> 8), packets, 0xFF, pgn)));
        for (std::uint8_t seq = 1; seq <= packets; ++seq) {
            queue.emplace(t + seq * kPacketGap, packet(port, source, kGlobal, payload, seq));
        }
        transfer_free = t + (packets + 1) * kPacketGap;
    }

    // Data packet `seq` (1..) of a transfer of `payload`, padded with 0xFF.
    static Frame packet(int port, std::uint8_t source, std::uint8_t destination,
                        const std::vector<std::uint8_t>& payload, std::uint8_t seq) {
        std::array<std::uint8_t, 8> d = unused();
        d[0] = seq;
        for (std::size_t i = 0; i < 7; ++i) {
            const std::size_t at = (seq - 1u) * 7u + i;
            if (at < payload.size()) d[1 + i] = payload[at];
        }
        return j1939(port, 7, kTpDt, destination, source, d);
    }

    // The DM1 layout (J1939-73): lamps, then the codes; with none, the
    // code of SPN 0 FMI 0 and the frame padded to 8 bytes.
    static std::vector<std::uint8_t> codes(std::uint8_t lamps, const std::vector<TruckFault>& faults) {
        std::vector<std::uint8_t> p{lamps, 0xFF};  // no flashing
        for (const TruckFault& f : faults) {
            p.push_back(static_cast<std::uint8_t>(f.spn));
            p.push_back(static_cast<std::uint8_t>(f.spn >> 8));
            p.push_back(static_cast<std::uint8_t>((f.spn >> 16 & 7) << 5 | (f.fmi & 0x1F)));
            p.push_back(f.oc & 0x7F);  // conversion method 0
        }
        if (faults.empty()) p.insert(p.end(), {0, 0, 0, 0, 0xFF, 0xFF});
        return p;
    }
    std::vector<std::uint8_t> dm1() const { return codes(active.empty() ? 0x00 : 0x04, active); }  // amber lamp
    std::vector<std::uint8_t> dm2() const { return codes(0x00, previous); }
    // DM5: the counts of active and previously active codes, OBD
    // compliance 5 (not intended to comply), no monitors supported.
    std::vector<std::uint8_t> dm5() const {
        return {static_cast<std::uint8_t>(active.size()), static_cast<std::uint8_t>(previous.size()), 5, 0, 0, 0,
                0, 0};
    }

    std::vector<std::uint8_t> vi() const {
        std::vector<std::uint8_t> p(vin.begin(), vin.end());
        p.push_back('*');
        return p;
    }

    // What `ecu` answers to a request for `pgn` at time t: its data, or
    // false when the ECU does not send that group (called with mu held).
    bool answer_of(const Ecu& ecu, std::uint32_t pgn, Clock::time_point t, std::vector<std::uint8_t>& data,
                   std::uint8_t& priority) {
        priority = 6;
        if (ecu.address == kEngine && pgn == kVi) {
            data = vi();
            return true;
        }
        if (ecu.address == kEngine && (pgn == kDm1 || pgn == kDm2 || pgn == kDm5)) {
            data = pgn == kDm1 ? dm1() : pgn == kDm2 ? dm2() : dm5();
            return true;
        }
        const auto g = std::find_if(std::begin(kGroups), std::end(kGroups), [&](const Group& x) {
            return x.pgn == pgn && x.port == ecu.port && x.source == ecu.address;
        });
        if (g == std::end(kGroups)) return false;
        const std::array<std::uint8_t, 8> d = data_of(pgn, t);
        data.assign(d.begin(), d.end());
        priority = g->priority;
        return true;
    }

    Session* session(int port, std::uint8_t source, std::uint8_t peer) {
        const auto s = std::find_if(sessions.begin(), sessions.end(), [&](const Session& x) {
            return x.port == port && x.source == source && x.peer == peer;
        });
        return s == sessions.end() ? nullptr : &*s;
    }

    void close(const Session& s) {
        sessions.erase(sessions.begin() + (&s - sessions.data()));
    }

    void abort(const Session& s, std::uint8_t reason, Clock::time_point t) {
        queue.emplace(t, j1939(s.port, 7, kTpCm, s.peer, s.source, with_pgn(kAbort, reason, 0xFF, 0xFF, 0xFF, s.pgn)));
        close(s);
    }

    // A request (PGN 59904) from `requester` to `destination` on `port`, as
    // J1939-21 has it answered: every ECU addressed that sends the group
    // answers with one frame for up to 8 bytes, else with a broadcast
    // transfer to a global request and a connection-mode transfer to the
    // requester otherwise; an ECU asked by its address for a group it does
    // not send answers with a negative acknowledgement (to all, the
    // requester's address in byte 5), and stays silent to a global request.
    //
    // Every ECU answers a request for Address Claimed, to all or to it, with
    // its claim (J1939-81); one that lost its address answers a global one
    // with "cannot claim".  The engine clears its previously active codes on
    // DM3 and its active ones on DM11, and acknowledges a request to it.
    void on_request(int port, std::uint8_t destination, std::uint8_t requester, std::uint32_t pgn,
                    Clock::time_point now) {
        for (std::size_t i = 0; i < std::size(kEcus); ++i) {
            const Ecu& ecu = kEcus[i];
            if (ecu.port != port || (destination != kGlobal && destination != ecu.address)) continue;
            if (lost[i]) {
                if (destination == kGlobal && pgn == kAddressClaimed) claim(ecu, kNullAddress, now);
                continue;
            }
            std::vector<std::uint8_t> data;
            std::uint8_t priority = 6;
            const auto acknowledge = [&](std::uint8_t control) {
                queue.emplace(now, j1939(port, 6, kAcknowledgement, kGlobal, ecu.address,
                                         with_pgn(control, 0xFF, 0xFF, 0xFF, requester, pgn)));
            };
            if (pgn == kAddressClaimed) {
                claim(ecu, ecu.address, now);
                continue;
            }
            if (ecu.address == kEngine && (pgn == kDm3 || pgn == kDm11)) {
                (pgn == kDm3 ? previous : active).clear();
                if (destination != kGlobal) acknowledge(kAck);
                continue;
            }
            if (!answer_of(ecu, pgn, now, data, priority)) {
                if (destination != kGlobal) acknowledge(kNack);
                continue;
            }
            const std::uint8_t to = destination == kGlobal ? kGlobal : requester;
            if (data.size() <= 8) {
                std::array<std::uint8_t, 8> d = unused();
                std::copy(data.begin(), data.end(), d.begin());
                queue.emplace(now, j1939(port, priority, pgn, to, ecu.address, d,
                                         static_cast<std::uint8_t>(data.size())));
            } else if (to == kGlobal) {
                broadcast(port, ecu.address, pgn, data, now);
            } else if (session(port, ecu.address, requester) != nullptr) {
                // One connection-mode transfer between two nodes at a time.
                acknowledge(kCannotRespond);
            } else {
                const auto size = static_cast<std::uint16_t>(data.size());
                const auto packets = static_cast<std::uint8_t>((size + 6) / 7);
                queue.emplace(now, j1939(port, 7, kTpCm, requester, ecu.address,
                                         with_pgn(kRequestToSend, static_cast<std::uint8_t>(size),
                                                  static_cast<std::uint8_t>(size >> 8), packets, 0xFF, pgn)));
                sessions.push_back({port, ecu.address, requester, pgn, std::move(data), packets,
                                    Session::Wait::clear_to_send, 1, 0, now + kT3});
            }
        }
    }

    // The claim of `ecu`'s NAME from `from` (its address, or the null
    // address for "cannot claim").
    void claim(const Ecu& ecu, std::uint8_t from, Clock::time_point now) {
        queue.emplace(now, j1939(ecu.port, 6, kAddressClaimed, kGlobal, from, name_bytes(ecu.name)));
    }

    // Another node's claim: an ECU of that address keeps it when its NAME is
    // lower (and says so with its own claim), else gives it up with "cannot
    // claim" and falls silent.
    void on_claim(int port, std::uint8_t source, std::uint64_t name, Clock::time_point now) {
        for (std::size_t i = 0; i < std::size(kEcus); ++i) {
            const Ecu& ecu = kEcus[i];
            if (ecu.port != port || ecu.address != source || lost[i] || ecu.name == name) continue;
            if (ecu.name < name) {
                claim(ecu, ecu.address, now);
            } else {
                lost[i] = true;
                claim(ecu, kNullAddress, now);
            }
        }
    }

    bool silent(int port, std::uint8_t address) const {
        for (std::size_t i = 0; i < std::size(kEcus); ++i) {
            if (kEcus[i].port == port && kEcus[i].address == address) return lost[i];
        }
        return true;
    }

    void control_to(int port, std::uint8_t from, std::uint8_t to, const std::array<std::uint8_t, 8>& d,
                    Clock::time_point t) {
        queue.emplace(t, j1939(port, 7, kTpCm, to, from, d));
    }

    Inbound* inbound_of(int port, std::uint8_t ecu, std::uint8_t peer) {
        const auto x = std::find_if(inbound.begin(), inbound.end(), [&](const Inbound& i) {
            return i.port == port && i.ecu == ecu && i.peer == peer;
        });
        return x == inbound.end() ? nullptr : &*x;
    }

    void close(const Inbound& x) { inbound.erase(inbound.begin() + (&x - inbound.data())); }

    void give_up(const Inbound& x, std::uint8_t reason, Clock::time_point t) {
        control_to(x.port, x.ecu, x.peer, with_pgn(kAbort, reason, 0xFF, 0xFF, 0xFF, x.pgn), t);
        close(x);
    }

    // A clear to send for the window from x.next on, and T2 for its first packet.
    void clear_window(Inbound& x, Clock::time_point now) {
        const auto count = static_cast<std::uint8_t>(
            std::min<unsigned>({kWindow, x.max_window, static_cast<unsigned>(x.packets - x.next + 1)}));
        x.window_end = static_cast<std::uint8_t>(x.next + count - 1);
        x.deadline = now + kT2;
        control_to(x.port, x.ecu, x.peer, with_pgn(kClearToSend, count, x.next, 0xFF, 0xFF, x.pgn), now);
    }

    // A request to send to one of the ECUs (J1939-21): taken with clear to
    // send windows of up to 8 packets; aborted for a size above 1785 bytes
    // (reason 9), one that does not match its packet count (250), or while
    // another transfer from that node runs (reason 1).
    void on_request_to_send(int port, std::uint8_t ecu, std::uint8_t peer, const std::uint8_t* d,
                            Clock::time_point now) {
        const std::uint16_t size = static_cast<std::uint16_t>(d[1] | d[2] << 8);
        const std::uint32_t pgn = pgn_at(d + 5);
        const auto refuse = [&](std::uint8_t reason) {
            control_to(port, ecu, peer, with_pgn(kAbort, reason, 0xFF, 0xFF, 0xFF, pgn), now);
        };
        if (size > 1785) return refuse(9);
        if (size < 9 || d[3] != (size + 6) / 7) return refuse(250);
        if (Inbound* old = inbound_of(port, ecu, peer)) {
            if (old->pgn != pgn) return refuse(1);
            close(*old);  // the sender starts that transfer again
        }
        inbound.push_back({port, ecu, peer, pgn, size, d[3], d[4] == 0 ? std::uint8_t{0xFF} : d[4], 1, 0, {}, now});
        clear_window(inbound.back(), now);
    }

    // A data packet to one of the ECUs.
    void on_data(int port, std::uint8_t ecu, std::uint8_t peer, const std::uint8_t* d, Clock::time_point now) {
        Inbound* x = inbound_of(port, ecu, peer);
        if (x == nullptr || x->window_end == 0 || x->next > x->window_end) return;  // outside a window
        if (d[0] != x->next) return give_up(*x, 7, now);
        for (std::size_t i = 1; i < 8 && x->data.size() < x->size; ++i) x->data.push_back(d[i]);
        if (x->next == x->packets) {
            control_to(port, ecu, peer,
                       with_pgn(kEndOfMessage, static_cast<std::uint8_t>(x->size),
                                static_cast<std::uint8_t>(x->size >> 8), x->packets, 0xFF, x->pgn),
                       now);
            if (received.size() == kReceivedMax) received.erase(received.begin());  // the newest are kept
            received.push_back({port, peer, ecu, x->pgn, std::move(x->data)});
            return close(*x);
        }
        ++x->next;
        if (x->next > x->window_end) return clear_window(*x, now);
        x->deadline = now + kT1;
    }

    // A TP.CM from the peer of one of the truck's sessions.
    void on_control(int port, std::uint8_t destination, std::uint8_t from, const std::uint8_t* d,
                    Clock::time_point now) {
        if (!silent(port, destination)) {
            if (d[0] == kRequestToSend) return on_request_to_send(port, destination, from, d, now);
            Inbound* x = inbound_of(port, destination, from);
            if (d[0] == kAbort && x != nullptr && pgn_at(d + 5) == x->pgn) return close(*x);
        }
        Session* s = session(port, destination, from);
        if (s == nullptr || pgn_at(d + 5) != s->pgn) return;
        switch (d[0]) {
            case kClearToSend:
                if (s->wait == Session::Wait::sending) return abort(*s, kAbortCtsInWindow, now);
                if (d[1] == 0) {
                    s->wait = Session::Wait::hold;
                    s->due = now + kT4;
                } else if (d[2] >= 1 && d[2] <= s->packets) {
                    // The peer may ask again for packets it had.
                    s->next = d[2];
                    s->window_end = static_cast<std::uint8_t>(std::min<unsigned>(d[2] + d[1] - 1u, s->packets));
                    s->wait = Session::Wait::sending;
                    s->due = now;
                }
                return;  // a clear to send naming no packet of the message is not taken
            case kEndOfMessage:
            case kAbort: return close(*s);
            default: return;
        }
    }

    // Moves the periodic groups and the session frames that are due by
    // `now` into the queue, and gives up the sessions whose peer stayed
    // silent past its timeout.
    void schedule(Clock::time_point now) {
        for (std::size_t i = 0; i < std::size(kGroups); ++i) {
            const Group& g = kGroups[i];
            while (next[i] <= now) {
                if (!silent(g.port, g.source)) {
                    queue.emplace(next[i], j1939(g.port, g.priority, g.pgn, kGlobal, g.source, data_of(g.pgn, next[i])));
                }
                next[i] += g.period;
            }
        }
        while (next_dm1 <= now) {
            const std::vector<std::uint8_t> d = dm1();
            if (!silent(1, kEngine) && d.size() <= 8) {
                std::array<std::uint8_t, 8> f = unused();
                std::copy(d.begin(), d.end(), f.begin());
                queue.emplace(next_dm1, j1939(1, 6, kDm1, kGlobal, kEngine, f));
            } else if (!silent(1, kEngine)) {
                broadcast(1, kEngine, kDm1, d, next_dm1);
            }
            next_dm1 += milliseconds{1000};
        }
        for (std::size_t i = 0; i < inbound.size();) {
            if (inbound[i].deadline < now) {
                give_up(inbound[i], kAbortTimeout, inbound[i].deadline);
            } else {
                ++i;
            }
        }
        for (std::size_t i = 0; i < sessions.size();) {
            Session& s = sessions[i];
            if (s.due > now) {
                ++i;
            } else if (s.wait != Session::Wait::sending) {
                abort(s, kAbortTimeout, s.due);
            } else {
                while (s.wait == Session::Wait::sending && s.due <= now) {
                    queue.emplace(s.due, packet(s.port, s.source, s.peer, s.payload, s.next));
                    if (s.next == s.window_end) {
                        s.wait = s.next == s.packets ? Session::Wait::end_of_message : Session::Wait::clear_to_send;
                        s.due += kT3;
                    } else {
                        ++s.next;
                        s.due += kSessionGap;
                    }
                }
                ++i;
            }
        }
    }

    Clock::time_point next_due() const {
        Clock::time_point t = std::min(*std::min_element(next.begin(), next.end()), next_dm1);
        for (const Session& s : sessions) t = std::min(t, s.due);
        for (const Inbound& x : inbound) t = std::min(t, x.deadline + milliseconds{1});
        if (!queue.empty()) t = std::min(t, queue.begin()->first);
        return t;
    }

    // The board's answer to a host CAN frame (on the serving thread): the
    // J1939 frames for the truck's ECUs are theirs, the rest goes to the
    // OBD-II ECU.
    std::vector<Frame> on_can_out(const Frame& f) {
        std::vector<Frame> out;
        if (f.size != kShort) return out;
        const std::uint32_t id = std::uint32_t{f.bytes[4]} << 24 | std::uint32_t{f.bytes[5]} << 16 |
                                 std::uint32_t{f.bytes[6]} << 8 | f.bytes[7];
        const std::uint8_t* d = f.bytes.data() + 11;
        const int port = f.bytes[3] == 2 ? 2 : 1;
        const std::uint32_t pdu1 = id >> 16 & 0x3FF;  // data page and PDU format
        const auto destination = static_cast<std::uint8_t>(id >> 8);
        const auto source = static_cast<std::uint8_t>(id);
        if (pdu1 == kRequest >> 8) {
            if (f.bytes[10] < 3) return out;
            std::lock_guard l(mu);
            on_request(port, destination, source, pgn_at(d), Clock::now());
        } else if (pdu1 == kTpCm >> 8) {
            std::lock_guard l(mu);
            on_control(port, destination, source, d, Clock::now());
        } else if (pdu1 == kTpDt >> 8) {
            std::lock_guard l(mu);
            if (!silent(port, destination)) on_data(port, destination, source, d, Clock::now());
        } else if (pdu1 == kAddressClaimed >> 8) {
            std::uint64_t name = 0;
            for (int i = 7; i >= 0; --i) name = name << 8 | d[i];
            std::lock_guard l(mu);
            on_claim(port, source, name, Clock::now());
        } else {
            obd.answer(f, out);
            return out;
        }
        cv.notify_all();
        return out;
    }

    void run(Board& board) {
        send_due(board, [this](Clock::time_point now) { schedule(now); },
                 [this]() -> std::optional<Clock::time_point> { return next_due(); });
    }
};

Truck::Truck(Board& board, std::string vin) : board_(board), state_(std::make_shared<State>()) {
    state_->vin = std::move(vin);
    state_->obd.set_vin(state_->vin);  // one vehicle: the same VIN over OBD-II
    state_->next.fill(state_->start);
    state_->next_dm1 = state_->start;
    for (const Ecu& ecu : kEcus) state_->claim(ecu, ecu.address, state_->start);
    attach(board_, state_);
}

std::vector<TruckMessage> Truck::received() const {
    std::lock_guard l(state_->mu);
    return state_->received;
}

Truck::~Truck() { detach(board_, *state_); }

}  // namespace vexa::sim
