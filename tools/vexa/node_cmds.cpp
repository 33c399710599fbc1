// The j1939 commands that take part on the bus as a node of their own
// (libvexa_vehicle's node: address claim, transfers sent and answered):
// nodes, request, send, clear, faults --previous and vin.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "vehicle.hpp"

namespace vexa::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCanPort = 1;
// The tool's further addresses when another node holds 0xF9: the rest of
// those J1939 leaves to off-board tools.
constexpr std::uint8_t kToolFirst = 0xFA, kToolLast = 0xFD;

// The tool's NAME: an off-board diagnostic-service tool (function 129) of
// the global industry group, free to take another address.
std::uint64_t tool_name() {
    vexa_vehicle_name_fields f{};
    f.identity_number = 0x1F939;
    f.manufacturer_code = 0x7FF;
    f.function = 129;
    f.arbitrary_address_capable = 1;
    return vexa_vehicle_name_make(&f);
}

const char* ack_name(std::uint8_t control) {
    switch (control) {
        case VEXA_VEHICLE_ACK: return "acknowledged";
        case VEXA_VEHICLE_NACK: return "negative acknowledgement";
        case VEXA_VEHICLE_ACCESS_DENIED: return "access denied";
        case VEXA_VEHICLE_CANNOT_RESPOND: return "cannot respond";
        default: return "unknown acknowledgement";
    }
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

std::string name_hex(std::uint64_t name) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016" PRIX64, name);
    return buf;
}

// The tool as a node on CAN port 1: it claims its address at once, and
// run() feeds it every J1939 record of both ports and sends what it hands
// out, until `done` holds.
class Node {
public:
    explicit Node(Board& board) : board_(board) {
        const vexa_vehicle_node_config c{tool_name(), kCanPort, kToolAddress, kToolFirst, kToolLast};
        node_ = vexa_vehicle_node_create(&c);
        if (!node_) throw Failure("out of memory for the J1939 node");
        vexa_vehicle_node_start(node_, steady_ms());
    }
    ~Node() { vexa_vehicle_node_destroy(node_); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    vexa_vehicle_node* get() { return node_; }

    // Runs until `done` returns true for a message (then true), or, called
    // with nullptr after every round, for the node's state; false when the
    // deadline passes or a stop signal comes.
    bool run(Clock::time_point deadline, const std::function<bool(const vexa_vehicle_message*)>& done) {
        bool finished = false;
        while (!finished && !stop_requested() && Clock::now() < deadline) {
            const std::uint64_t now = steady_ms();
            const std::uint64_t next = vexa_vehicle_node_deadline(node_);
            const int wait = next <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(10, next - now));
            poll_channels(
                board_, Selection{false, true, false, false},
                [&](const Event& e) {
                    if (e.kind != Kind::j1939) return;
                    vexa_vehicle_message m;
                    if (vexa_vehicle_node_feed(node_, static_cast<std::uint8_t>(e.port), &e.j1939, steady_ms(), &m) == 1 &&
                        !finished) {
                        finished = done(&m);
                    }
                },
                wait);
            vexa_vehicle_node_poll(node_, steady_ms());
            flush();
            if (!finished) finished = done(nullptr);
        }
        return finished;
    }

    // Waits for the address claim to settle; throws when no address is left.
    std::uint8_t claim() {
        std::uint8_t address = 0;
        run(Clock::now() + std::chrono::seconds(1), [&](const vexa_vehicle_message*) {
            return vexa_vehicle_node_state(node_, &address) >= VEXA_VEHICLE_CLAIM_CLAIMED;
        });
        if (stop_requested()) return address;
        if (vexa_vehicle_node_state(node_, &address) != VEXA_VEHICLE_CLAIM_CLAIMED) {
            throw Failure("cannot claim a J1939 source address (0xF9..0xFD are taken) on " + board_.port());
        }
        return address;
    }

private:
    void flush() {
        vexa_can_sdk_j1939_tx_msg tx;
        while (vexa_vehicle_node_take(node_, steady_ms(), &tx) == 1) {
            if (vexa_can_sdk_j1939_write(board_.h(), tx) != 0) throw Failure("cannot send a J1939 frame on " + board_.port());
        }
    }

    Board& board_;
    vexa_vehicle_node* node_ = nullptr;
};

// An answer to a request for `pgn` to `to`: the group itself from it, or
// an acknowledgement from it naming that PGN.
struct Answer {
    bool ack = false;
    vexa_vehicle_ack a{};
};

bool answers(const vexa_vehicle_message& m, std::uint32_t pgn, std::uint8_t to, std::uint8_t us, Answer& out) {
    if (to != VEXA_VEHICLE_GLOBAL && m.source_address != to) return false;
    if (m.pgn == VEXA_VEHICLE_PGN_ACKNOWLEDGEMENT && vexa_vehicle_decode_ack(m.data, m.len, &out.a) == 0) {
        out.ack = out.a.pgn == pgn && (out.a.address == us || out.a.address == VEXA_VEHICLE_GLOBAL);
        return out.ack;
    }
    return m.pgn == pgn;
}

// Asks `to` for `pgn` and hands each answer to `take` until it returns true
// or `seconds` pass; false when nothing answered.
bool ask(Node& node, std::uint32_t pgn, std::uint8_t to, double seconds,
         const std::function<bool(const vexa_vehicle_message&, const Answer&)>& take) {
    const std::uint8_t us = node.claim();
    if (stop_requested()) return false;
    if (vexa_vehicle_node_request(node.get(), pgn, to, steady_ms()) != 0) throw Failure("cannot build the request");
    bool any = false;
    node.run(Clock::now() + span_of(seconds), [&](const vexa_vehicle_message* m) {
        Answer a;
        if (m == nullptr || !answers(*m, pgn, to, us, a)) return false;
        any = true;
        return take(*m, a);
    });
    return any;
}

std::string to_text(std::uint8_t to) { return to == VEXA_VEHICLE_GLOBAL ? "all nodes" : "sa " + hex2(to); }

}  // namespace

// "0102AB" (or with spaces) into bytes; the reason when it is not hex.
std::string parse_hex_data(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            v = (c | 0x20) - 'a' + 10;
        } else {
            return "not a hexadecimal digit: '" + std::string(1, c) + "'";
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return "an odd number of hexadecimal digits";
    if (out.size() > VEXA_VEHICLE_MAX_MESSAGE) return "more than 1785 bytes";
    return {};
}

int cmd_j1939_nodes(const Target& t, double seconds, bool json) {
    Board board(t);
    install_stop_signals();
    Node node(board);
    {
        Progress progress("asking every node for its address claim");
        node.claim();
        if (!stop_requested()) {
            vexa_vehicle_node_request(node.get(), VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, VEXA_VEHICLE_GLOBAL, steady_ms());
            node.run(Clock::now() + span_of(seconds), [](const vexa_vehicle_message*) { return false; });
        }
    }
    if (stop_requested()) return interrupted_status();
    std::vector<vexa_vehicle_peer> peers(VEXA_VEHICLE_MAX_PEERS);
    const int n = vexa_vehicle_node_peers(node.get(), peers.data(), peers.size());
    peers.resize(static_cast<std::size_t>(std::max(n, 0)));
    std::FILE* out = Console::out();
    std::string list;
    for (const vexa_vehicle_peer& p : peers) {
        vexa_vehicle_name_fields f{};
        vexa_vehicle_name_split(p.name, &f);
        char buf[256];
        if (json) {
            std::snprintf(buf, sizeof buf,
                          "%s{\"port\":%u,\"address\":%u,\"name\":\"%s\",\"identity\":%" PRIu32
                          ",\"manufacturer\":%u,\"function\":%u,\"function_instance\":%u,\"ecu_instance\":%u,"
                          "\"vehicle_system\":%u,\"vehicle_system_instance\":%u,\"industry_group\":%u,"
                          "\"arbitrary_address_capable\":%s}",
                          list.empty() ? "" : ",", p.port, p.address, name_hex(p.name).c_str(), f.identity_number,
                          f.manufacturer_code, f.function, f.function_instance, f.ecu_instance, f.vehicle_system,
                          f.vehicle_system_instance, f.industry_group, f.arbitrary_address_capable ? "true" : "false");
            list += buf;
        } else {
            std::snprintf(buf, sizeof buf,
                          "j1939/%u sa %02X  NAME %s  function %u  manufacturer %u  identity %" PRIu32
                          "  industry group %u%s\n",
                          p.port, p.address, name_hex(p.name).c_str(), f.function, f.manufacturer_code,
                          f.identity_number, f.industry_group, f.arbitrary_address_capable ? "  arbitrary address" : "");
            std::fputs(buf, out);
        }
    }
    if (json) {
        std::fprintf(out, "[%s]\n", list.c_str());
    } else if (peers.empty()) {
        std::fputs("no node claimed an address\n", out);
    }
    return 0;
}

int cmd_j1939_request(const Target& t, std::uint32_t pgn, std::uint8_t to, double seconds, bool decode, bool json) {
    Board board(t);
    install_stop_signals();
    Node node(board);
    std::string text;
    Answer got;
    bool answered;
    {
        Progress progress("asking " + to_text(to) + " for PGN " + std::to_string(pgn));
        answered = ask(node, pgn, to, seconds, [&](const vexa_vehicle_message& m, const Answer& a) {
            got = a;
            char buf[160];
            if (a.ack) {
                if (json) {
                    std::snprintf(buf, sizeof buf,
                                  "{\"kind\":\"acknowledgement\",\"source\":%u,\"pgn\":%" PRIu32 ",\"control\":%u,"
                                  "\"text\":\"%s\"}\n",
                                  m.source_address, pgn, a.a.control, ack_name(a.a.control));
                } else {
                    std::snprintf(buf, sizeof buf, "sa %02X  %s  pgn %" PRIu32 "\n", m.source_address,
                                  ack_name(a.a.control), pgn);
                }
                text += buf;
                return true;
            }
            if (json) {
                std::snprintf(buf, sizeof buf,
                              "{\"kind\":\"message\",\"source\":%u,\"destination\":%u,\"pgn\":%" PRIu32
                              ",\"transported\":%s,\"len\":%u,\"data\":\"",
                              m.source_address, m.destination_address, m.pgn, m.transported ? "true" : "false", m.len);
                text += buf + hex_bytes(m.data, m.len, false) + "\"}\n";
            } else {
                std::snprintf(buf, sizeof buf, "j1939/%u pgn %05" PRIX32 " (%" PRIu32 ") sa %02X da %02X%s  [%u]  ",
                              m.port, m.pgn, m.pgn, m.source_address, m.destination_address,
                              m.transported ? " transfer" : "", m.len);
                text += buf + hex_bytes(m.data, m.len) + "\n";
            }
            if (decode) {
                // Its parameters only: the message's own line is above.
                vexa_vehicle_message whole = m;
                whole.transported = 0;
                text += decoded_lines(whole, json, json_time(std::chrono::system_clock::now()), "");
            }
            // A global request may have many answers: all that come in time.
            return to != VEXA_VEHICLE_GLOBAL;
        });
    }
    if (stop_requested()) return interrupted_status();
    if (!answered) {
        throw Failure("no answer to the request for PGN " + std::to_string(pgn) + " from " + to_text(to) + " within " +
                      plain(seconds) + " s on " + board.port());
    }
    std::fputs(text.c_str(), Console::out());
    if (got.ack && got.a.control != VEXA_VEHICLE_ACK) {
        throw Failure("sa " + hex2(to) + " refused PGN " + std::to_string(pgn) + ": " + ack_name(got.a.control));
    }
    return 0;
}

// The VIN of one node, or the first that answers a request to all.
int cmd_j1939_vin(const Target& t, std::uint8_t to, double seconds) {
    Board board(t);
    install_stop_signals();
    Node node(board);
    const std::string from = to == VEXA_VEHICLE_GLOBAL ? "" : " from sa " + hex2(to);
    std::string vin;
    Answer got;
    bool answered = false;
    {
        Progress progress("waiting for the VIN" + from);
        ask(node, VEXA_VEHICLE_PGN_VI, to, seconds, [&](const vexa_vehicle_message& m, const Answer& a) {
            got = a;
            answered = a.ack || vin_of(m, vin);
            return answered;
        });
    }
    if (stop_requested()) return interrupted_status();
    if (got.ack) throw Failure("sa " + hex2(to) + " refused the VIN request: " + ack_name(got.a.control));
    if (!answered) {
        throw Failure("no answer to the VIN request (PGN 65260)" + from + " within " + plain(seconds) + " s on " +
                      board.port());
    }
    std::fprintf(Console::out(), "%s\n", printable(vin).c_str());
    return 0;
}

int cmd_j1939_previous_faults(const Target& t, std::uint8_t to, double seconds, bool json) {
    Board board(t);
    install_stop_signals();
    Node node(board);
    std::map<std::pair<int, int>, FaultList> latest;
    Answer refused;
    {
        Progress progress("asking " + to_text(to) + " for previously active faults (DM2)");
        ask(node, VEXA_VEHICLE_PGN_DM2, to, seconds, [&](const vexa_vehicle_message& m, const Answer& a) {
            if (a.ack) {
                refused = a;
                return true;
            }
            FaultList d;
            if (dm1_of(m, d.lamps, d.dtcs)) latest[{m.port, m.source_address}] = std::move(d);
            return to != VEXA_VEHICLE_GLOBAL;
        });
    }
    if (stop_requested()) return interrupted_status();
    if (refused.ack) throw Failure("sa " + hex2(to) + " refused the DM2 request: " + ack_name(refused.a.control));
    if (latest.empty()) {
        throw Failure("no DM2 message came from " + to_text(to) + " within " + plain(seconds) + " s on " + board.port());
    }
    print_fault_lists(latest, json, "no previously active faults");
    return 0;
}

int cmd_j1939_clear(const Target& t, bool previous, std::uint8_t to, bool yes, double seconds) {
    const char* what = previous ? "previously active" : "active";
    if (!yes) {
        throw Failure(std::string("clearing the ") + what + " faults erases their diagnostic data: give --yes to do it",
                      2);
    }
    const std::uint32_t pgn = previous ? VEXA_VEHICLE_PGN_DM3 : VEXA_VEHICLE_PGN_DM11;
    const char* dm = previous ? "DM3" : "DM11";
    Board board(t);
    install_stop_signals();
    Node node(board);
    std::FILE* out = Console::out();
    if (to == VEXA_VEHICLE_GLOBAL) {
        // A global request is not acknowledged (J1939-21).
        node.claim();
        if (stop_requested()) return interrupted_status();
        vexa_vehicle_node_request(node.get(), pgn, to, steady_ms());
        node.run(Clock::now() + std::chrono::milliseconds(100), [](const vexa_vehicle_message*) { return true; });
        std::fprintf(out, "%s sent to all nodes: %s faults cleared where held (no acknowledgement to a global request)\n",
                     dm, what);
        return 0;
    }
    Answer got;
    bool answered;
    {
        Progress progress(std::string("asking sa ") + hex2(to) + " to clear its " + what + " faults (" + dm + ")");
        answered = ask(node, pgn, to, seconds, [&](const vexa_vehicle_message&, const Answer& a) {
            got = a;
            return a.ack;
        });
    }
    if (stop_requested()) return interrupted_status();
    if (!answered || !got.ack) {
        throw Failure(std::string("no acknowledgement of ") + dm + " from sa " + hex2(to) + " within " + plain(seconds) +
                      " s on " + board.port());
    }
    if (got.a.control != VEXA_VEHICLE_ACK) {
        throw Failure("sa " + hex2(to) + " refused " + dm + ": " + ack_name(got.a.control));
    }
    std::fprintf(out, "sa %02X acknowledged %s: %s faults cleared\n", to, dm, what);
    return 0;
}

int cmd_j1939_send(const Target& t, std::uint32_t pgn, const std::string& data, std::uint8_t to, unsigned priority,
                   double seconds) {
    std::vector<std::uint8_t> bytes;
    const std::string why = parse_hex_data(data, bytes);
    if (!why.empty()) throw Failure("bad data '" + data + "': " + why, 2);
    Board board(t);
    install_stop_signals();
    Node node(board);
    node.claim();
    if (stop_requested()) return interrupted_status();
    const int r = vexa_vehicle_node_send(node.get(), pgn, static_cast<std::uint8_t>(priority), to, bytes.data(),
                                         bytes.size(), steady_ms());
    if (r != 0) throw Failure("cannot send PGN " + std::to_string(pgn) + " (" + std::to_string(r) + ")");
    vexa_vehicle_tx_status s{};
    {
        Progress progress("sending " + std::to_string(bytes.size()) + " bytes to " + to_text(to));
        node.run(Clock::now() + span_of(seconds), [&](const vexa_vehicle_message*) {
            vexa_vehicle_node_tx_status(node.get(), &s);
            return s.state != VEXA_VEHICLE_TX_RUNNING;
        });
    }
    if (stop_requested()) return interrupted_status();
    vexa_vehicle_node_tx_status(node.get(), &s);
    const std::string how = bytes.size() <= 8                ? "one frame"
                            : to == VEXA_VEHICLE_GLOBAL       ? "broadcast transfer"
                                                              : "connection-mode transfer";
    switch (s.state) {
        case VEXA_VEHICLE_TX_DONE:
            std::fprintf(Console::out(), "sent %zu bytes of PGN %" PRIu32 " to %s by %s\n", bytes.size(), pgn,
                         to_text(to).c_str(), how.c_str());
            return 0;
        case VEXA_VEHICLE_TX_ABORTED:
            throw Failure("sa " + hex2(to) + " aborted the transfer (reason " + std::to_string(s.abort_reason) + ")");
        case VEXA_VEHICLE_TX_TIMED_OUT:
            throw Failure("sa " + hex2(to) + " stopped answering the transfer; aborted it (reason 3)");
        default: throw Failure("the transfer did not end within " + plain(seconds) + " s on " + board.port());
    }
}

}  // namespace vexa::tool
