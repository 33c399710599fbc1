// The J1939 node of libvexa_vehicle on hand-built records at controlled
// times: the NAME's fields, the address-claim contest, the transfer it
// sends (broadcast and connection mode, every timeout just in time and just
// late) and the transfers to it that it answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexa_vehicle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kUs = 0xF9, kPeer = 0x00, kGlobal = 0xFF;
constexpr std::uint32_t kVi = VEXA_VEHICLE_PGN_VI;

// Below 240 the PGN's middle byte marks a message with a destination, which takes the place of the
// low byte: priority 6, 0xEA00, to 0x00, from 0xF9 is 0x18EA00F9. From 240 on the low byte belongs
// to the PGN and da is ignored: 0xFECA gives 0x18FECAF9 whatever da is.
std::uint32_t id_of(std::uint8_t priority, std::uint32_t pgn, std::uint8_t da, std::uint8_t sa) {
    const bool pdu1 = (pgn >> 8 & 0xFF) < 240;
    return std::uint32_t{priority} << 26 | (pdu1 ? (pgn & 0x3FF00) | da : pgn) << 8 | sa;
}

// pgn is cut straight from the identifier, so for a message with a destination its low byte is
// that destination. len is data's size as it stands, so data has at most 8 bytes; those not given
// are 0xFF.
vexa_can_sdk_j1939_msg frame(std::uint32_t id, const Bytes& data) {
    vexa_can_sdk_j1939_msg m{};
    m.id = id;
    m.source_address = static_cast<std::uint8_t>(id);
    m.pgn = id >> 8 & 0x3FFFF;
    m.len = static_cast<std::uint8_t>(data.size());
    std::memset(m.data, 0xFF, 8);
    std::memcpy(m.data, data.data(), std::min<std::size_t>(data.size(), 8));
    return m;
}

// A TP.CM from `sa` to `da`: control, b1..b4, the PGN.
Bytes cm_bytes(std::uint8_t control, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
               std::uint32_t pgn) {
    // The PGN goes low byte first: 0xFEEC ends the frame as EC FE 00.
    return {control, b1, b2, b3, b4, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}
vexa_can_sdk_j1939_msg cm(std::uint8_t sa, std::uint8_t da, const Bytes& d) {
    return frame(id_of(7, VEXA_VEHICLE_PGN_TP_CM, da, sa), d);
}
std::uint8_t lo(std::size_t v) { return static_cast<std::uint8_t>(v); }
std::uint8_t hi(std::size_t v) { return static_cast<std::uint8_t>(v >> 8); }
// Rounds up to whole packets of 7 bytes: 20 gives 26 / 7 = 3 and 200 gives 206 / 7 = 29. The
// one-byte count holds sizes up to 1785; 1786 gives 256, which is cut to 0.
std::uint8_t packets_of(std::size_t size) { return static_cast<std::uint8_t>((size + 6) / 7); }

Bytes payload(std::size_t n) {
    Bytes b(n);
    // Steps of 3 give 256 different values before they repeat, so a packet swapped, lost or put in
    // the wrong place changes the bytes compared.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return b;
}
// seq counts from 1. Packet 3 of 20 bytes is the number 3, bytes 14 to 19 and one 0xFF where the
// data has run out.
Bytes packet_bytes(const Bytes& p, std::uint8_t seq) {
    Bytes d{seq};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t at = (seq - 1u) * 7u + i;
        d.push_back(at < p.size() ? p[at] : 0xFF);
    }
    return d;
}
vexa_can_sdk_j1939_msg dt(std::uint8_t sa, std::uint8_t da, const Bytes& p, std::uint8_t seq) {
    return frame(id_of(7, VEXA_VEHICLE_PGN_TP_DT, da, sa), packet_bytes(p, seq));
}

// A NAME is sent low byte first, so bit 63 is the top bit of the last byte.
Bytes name_bytes(std::uint64_t name) {
    Bytes d;
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return d;
}
// A claim goes to all nodes. Sent from the null address, it says that its NAME could not claim
// one.
vexa_can_sdk_j1939_msg claim_of(std::uint8_t sa, std::uint64_t name) {
    return frame(id_of(6, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, kGlobal, sa), name_bytes(name));
}
// A request is three bytes long, just the PGN, not a full frame of eight.
vexa_can_sdk_j1939_msg request_of(std::uint8_t sa, std::uint8_t da, std::uint32_t pgn) {
    return frame(id_of(6, VEXA_VEHICLE_PGN_REQUEST, da, sa),
                 {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)});
}

// A frame the node handed out: identifier and data bytes.
struct Out {
    std::uint32_t id;
    Bytes data;
    // Lets whole lists of frames be compared in one EXPECT_EQ, order and number included.
    bool operator==(const Out&) const = default;
};
// gtest finds this by the argument's type and prints a mismatch in hex, such as 18EA00F9 [ EC FE
// 00 ].
void PrintTo(const Out& o, std::ostream* os) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", o.id);
    *os << buf << " [";
    for (std::uint8_t b : o.data) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        *os << buf;
    }
    *os << " ]";
}
Out out_cm(std::uint8_t sa, std::uint8_t da, const Bytes& d) { return {id_of(7, VEXA_VEHICLE_PGN_TP_CM, da, sa), d}; }
Out out_dt(std::uint8_t sa, std::uint8_t da, const Bytes& p, std::uint8_t seq) {
    return {id_of(7, VEXA_VEHICLE_PGN_TP_DT, da, sa), packet_bytes(p, seq)};
}
Out out_claim(std::uint8_t sa, std::uint64_t name) {
    return {id_of(6, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED, kGlobal, sa), name_bytes(name)};
}
using Outs = std::vector<Out>;

// An arbitrary-address-capable service tool, and NAMEs below and above it.
const std::uint64_t kName = [] {
    vexa_vehicle_name_fields f{};
    f.identity_number = 1000;
    f.manufacturer_code = 0x155;
    f.function = 129;  // off-board diagnostic-service tool
    f.arbitrary_address_capable = 1;
    return vexa_vehicle_name_make(&f);
}();
// The low 21 bits are the identity number, 1000, so these differ from kName in that field alone:
// 999 and 1001. A NAME is compared as one number and the lower has priority. The initialisers run
// in file order, so kName has to stand above them.
const std::uint64_t kLower = kName - 1, kHigher = kName + 1;

// One node on port 1, driven by the times each call is given; there is no clock. feed() and poll()
// both end by taking out whatever the node wants to send, so a result is the whole answer at that
// time and nothing is left over for the next step.
class Node : public testing::Test {
protected:
    void TearDown() override { vexa_vehicle_node_destroy(node); }

    void make(std::uint64_t name = kName, std::uint8_t preferred = kUs, std::uint8_t first = 0xF9,
              std::uint8_t last = 0xFB) {
        // A test may call this again, also through claimed(), for a fresh node. On the first call
        // the pointer is still null.
        vexa_vehicle_node_destroy(node);
        const vexa_vehicle_node_config c{name, 1, preferred, first, last};
        node = vexa_vehicle_node_create(&c);
        ASSERT_NE(node, nullptr);
    }
    Outs take(std::uint64_t at) {
        Outs o;
        vexa_can_sdk_j1939_tx_msg m;
        // Takes until the node has nothing more for this time, so a window of packets that need no
        // gap comes out in one call.
        while (vexa_vehicle_node_take(node, at, &m) == 1) {
            EXPECT_EQ(m.prefix, 1);
            o.push_back({m.id, Bytes(m.data, m.data + m.len)});
        }
        return o;
    }
    Outs feed(const vexa_can_sdk_j1939_msg& f, std::uint64_t at) {
        vexa_vehicle_message m{};
        const int r = vexa_vehicle_node_feed(node, 1, &f, at, &m);
        EXPECT_GE(r, 0);
        // The bytes are copied before take() calls the node again, as m.data is only a pointer.
        if (r == 1) got.push_back(Bytes(m.data, m.data + m.len));
        return take(at);
    }
    // Moves time on without a frame, which is how a wait or a timeout comes to its end when the
    // bus is silent.
    Outs poll(std::uint64_t at) {
        EXPECT_EQ(vexa_vehicle_node_poll(node, at), 0);
        return take(at);
    }
    int state(std::uint8_t* address = nullptr) { return vexa_vehicle_node_state(node, address); }
    vexa_vehicle_tx_status status() {
        vexa_vehicle_tx_status s{};
        EXPECT_EQ(vexa_vehicle_node_tx_status(node, &s), 0);
        return s;
    }
    // A node that owns kUs from `at` on.
    void claimed(std::uint64_t at = 0) {
        make();
        ASSERT_EQ(vexa_vehicle_node_start(node, at), 0);
        // The claim has to be taken out here, or it would turn up in the first answer a test looks
        // at. The wait is 250 ms, so tests that start from 0 go on at 300 or later.
        ASSERT_EQ(take(at), Outs{out_claim(kUs, kName)});
        poll(at + VEXA_VEHICLE_CLAIM_MS);
        ASSERT_EQ(state(), VEXA_VEHICLE_CLAIM_CLAIMED);
    }

    vexa_vehicle_node* node = nullptr;
    // The messages completed at the node, in order. make() does not clear them.
    std::vector<Bytes> got;
};

TEST(Name, EachFieldHasItsBits) {
    struct Case {
        vexa_vehicle_name_fields f;
        std::uint64_t name;
    };
    // One field at a time is all ones, so a wrong shift or an overlap shows. The first two fill
    // the low 32 bits: 21 for the identity number and 11 for the manufacturer code, 0x7FF << 21 =
    // 0xFFE00000.
    const Case cases[] = {
        {{0x1FFFFF, 0, 0, 0, 0, 0, 0, 0, 0}, 0x1FFFFFull},
        {{0, 0x7FF, 0, 0, 0, 0, 0, 0, 0}, 0xFFE00000ull},
        {{0, 0, 7, 0, 0, 0, 0, 0, 0}, 0x7ull << 32},
        {{0, 0, 0, 31, 0, 0, 0, 0, 0}, 0x1Full << 35},
        {{0, 0, 0, 0, 0xFF, 0, 0, 0, 0}, 0xFFull << 40},
        {{0, 0, 0, 0, 0, 0x7F, 0, 0, 0}, 0x7Full << 49},
        {{0, 0, 0, 0, 0, 0, 15, 0, 0}, 0xFull << 56},
        {{0, 0, 0, 0, 0, 0, 0, 7, 0}, 0x7ull << 60},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1}, 1ull << 63},
        // Too wide a value is cut to its field; bit 48 stays 0.
        {{0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0}, 0x1FFFFFull},
        {{0, 0, 0, 0, 0, 0xFF, 0, 0, 0}, 0x7Full << 49},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vexa_vehicle_name_make(&c.f), c.name);
        vexa_vehicle_name_fields back{};
        ASSERT_EQ(vexa_vehicle_name_split(c.name, &back), 0);
        // The NAME is compared and not the fields, since a field given too wide comes back cut.
        EXPECT_EQ(vexa_vehicle_name_make(&back), c.name);
    }
    EXPECT_EQ(vexa_vehicle_name_make(nullptr), 0u);
    EXPECT_EQ(vexa_vehicle_name_split(0, nullptr), -1);
}

// ---- address claim -----------------------------------------------------------

// Another node claims an address while ours is pending or held; what ours
// sends and where it ends.
struct Contest {
    const char* name;
    std::uint64_t our_name;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> heard;  // claims heard before the contest
    std::uint64_t their_name;  // claims kUs
    Outs sent;
    int state;
    std::uint8_t address;
};
void PrintTo(const Contest& c, std::ostream* os) { *os << c.name; }

// Clearing the top bit also makes this NAME lower than kName, so its contest needs a rival of its
// own, kFixed - 1.
const std::uint64_t kFixed = kName & ~(1ull << 63);  // the same tool, not arbitrary-address capable

class AddressClaim : public Node, public testing::WithParamInterface<Contest> {};

TEST_P(AddressClaim, TheLowerNameKeepsTheAddress) {
    const Contest& c = GetParam();
    make(c.our_name);
    vexa_vehicle_node_start(node, 0);
    take(0);
    // These claims are for other addresses, so ours has no reason to answer; it only has to
    // remember who holds what.
    for (const auto& [sa, name] : c.heard) EXPECT_EQ(feed(claim_of(sa, name), 10), Outs{});
    EXPECT_EQ(feed(claim_of(kUs, c.their_name), 100), c.sent);
    // A node that moved at 100 waits again for its new address, so the wait is counted from the
    // contest and not from the start at 0.
    poll(100 + VEXA_VEHICLE_CLAIM_MS);
    std::uint8_t address = 0;
    EXPECT_EQ(state(&address), c.state);
    EXPECT_EQ(address, c.address);
    // The table holds the winner at kUs, when it is the other node.
    const bool they_won = address != kUs;
    EXPECT_EQ(vexa_vehicle_node_peers(node, nullptr, 0), static_cast<int>(c.heard.size()) + (they_won ? 1 : 0));
}

// The range is 0xF9 to 0xFB. Losing 0xF9 leads to 0xFA; with 0xFA held, to 0xFB; with both held,
// to a claim from the null address, which says that none could be had. The holders 0x1234 and
// 0x5678 are lower NAMEs than ours, so their addresses could not be won either. When ours is the
// lower, it repeats its claim and stays.
INSTANTIATE_TEST_SUITE_P(
    Contests, AddressClaim,
    testing::Values(Contest{"OursIsLowerAndAnswersWithItsClaim", kName, {}, kHigher, {out_claim(kUs, kName)},
                            VEXA_VEHICLE_CLAIM_CLAIMED, kUs},
                    Contest{"TheirsIsLowerSoOursMovesToTheNextAddress", kName, {}, kLower,
                            {out_claim(0xFA, kName)}, VEXA_VEHICLE_CLAIM_CLAIMED, 0xFA},
                    Contest{"AddressesHeldByOthersAreSkipped", kName, {{0xFA, 0x1234}}, kLower,
                            {out_claim(0xFB, kName)}, VEXA_VEHICLE_CLAIM_CLAIMED, 0xFB},
                    Contest{"NoAddressLeftMeansCannotClaim", kName, {{0xFA, 0x1234}, {0xFB, 0x5678}}, kLower,
                            {out_claim(VEXA_VEHICLE_NULL_ADDRESS, kName)}, VEXA_VEHICLE_CLAIM_CANNOT,
                            VEXA_VEHICLE_NULL_ADDRESS},
                    Contest{"AFixedAddressNodeCannotMove", kFixed, {}, kFixed - 1,
                            {out_claim(VEXA_VEHICLE_NULL_ADDRESS, kFixed)}, VEXA_VEHICLE_CLAIM_CANNOT,
                            VEXA_VEHICLE_NULL_ADDRESS}),
    [](const testing::TestParamInfo<Contest>& i) { return std::string(i.param.name); });

TEST_F(Node, TheAddressIsOwnedOnlyAfterTheClaimsWait) {
    make();
    // -3 is the answer while no address is owned: before the start, as here, and during the wait
    // below.
    EXPECT_EQ(vexa_vehicle_node_send(node, 0xFEF1, 6, kGlobal, Bytes(8).data(), 8, 0), -3);
    vexa_vehicle_node_start(node, 1000);
    EXPECT_EQ(take(1000), Outs{out_claim(kUs, kName)});
    EXPECT_EQ(vexa_vehicle_node_deadline(node), 1000u + VEXA_VEHICLE_CLAIM_MS);
    // One millisecond short of the wait, at 1249, the address is still pending; at 1250 it is
    // owned.
    poll(1000 + VEXA_VEHICLE_CLAIM_MS - 1);
    EXPECT_EQ(state(), VEXA_VEHICLE_CLAIM_PENDING);
    EXPECT_EQ(vexa_vehicle_node_request(node, kVi, kPeer, 1249), -3) << "a request before the address is owned";
    poll(1000 + VEXA_VEHICLE_CLAIM_MS);
    EXPECT_EQ(state(), VEXA_VEHICLE_CLAIM_CLAIMED);
    EXPECT_EQ(vexa_vehicle_node_request(node, kVi, kPeer, 1250), 0);
    EXPECT_EQ(take(1250), (Outs{{id_of(6, VEXA_VEHICLE_PGN_REQUEST, kPeer, kUs), {0xEC, 0xFE, 0x00}}}));
}

TEST_F(Node, ARequestForAddressClaimedIsAnsweredWhenItIsForUs) {
    claimed();
    // The answer goes to all nodes whether the request came to all or to this node alone.
    EXPECT_EQ(feed(request_of(kPeer, kGlobal, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED), 300), Outs{out_claim(kUs, kName)});
    EXPECT_EQ(feed(request_of(kPeer, kUs, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED), 310), Outs{out_claim(kUs, kName)});
    EXPECT_EQ(feed(request_of(kPeer, 0x17, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED), 320), Outs{});
    EXPECT_EQ(feed(request_of(kPeer, kUs, kVi), 330), Outs{}) << "other requests are the application's";
    // A node that could not claim answers from the null address.
    make(kFixed);
    vexa_vehicle_node_start(node, 0);
    take(0);
    // The lower NAME takes the one address this node may use. Its cannot-claim frame is taken out
    // here, so the one expected next is the answer to the request.
    feed(claim_of(kUs, kFixed - 1), 10);
    EXPECT_EQ(feed(request_of(kPeer, kGlobal, VEXA_VEHICLE_PGN_ADDRESS_CLAIMED), 20),
              Outs{out_claim(VEXA_VEHICLE_NULL_ADDRESS, kFixed)});
}

TEST_F(Node, ThePeerTableFollowsClaimsByName) {
    claimed();
    feed(claim_of(0x00, 0x100), 300);
    feed(claim_of(0x17, 0x200), 310);
    // An entry belongs to a NAME: 0x100 at a second address replaces its first entry, and 0x200 at
    // the null address loses its entry. That leaves one of four claims.
    feed(claim_of(0x21, 0x100), 320);  // the first node moved
    feed(claim_of(VEXA_VEHICLE_NULL_ADDRESS, 0x200), 330);  // and the second cannot claim
    vexa_vehicle_peer peers[4];
    ASSERT_EQ(vexa_vehicle_node_peers(node, peers, 4), 1);
    EXPECT_EQ(peers[0].address, 0x21);
    EXPECT_EQ(peers[0].name, 0x100u);
    EXPECT_EQ(peers[0].time_ms, 320u);
    // With no array the call just counts.
    EXPECT_EQ(vexa_vehicle_node_peers(node, nullptr, 0), 1);
}

// ---- the transfer the node sends -----------------------------------------------

TEST_F(Node, ABroadcastTransferSpacesItsPackets) {
    claimed();
    const Bytes p = payload(20);
    ASSERT_EQ(vexa_vehicle_node_send(node, 0xFECA, 6, kGlobal, p.data(), p.size(), 1000), 0);
    // The announcement has control byte 32, the size 20 low byte first, 3 packets, 0xFF and the
    // PGN.
    EXPECT_EQ(take(1000), Outs{out_cm(kUs, kGlobal, {32, 20, 0, 3, 0xFF, 0xCA, 0xFE, 0x00})});
    // -2 is the answer while a transfer is still being sent.
    EXPECT_EQ(vexa_vehicle_node_send(node, 0xFECA, 6, kGlobal, p.data(), p.size(), 1000), -2);
    for (std::uint8_t seq = 1; seq <= 3; ++seq) {
        // The first packet waits a gap after the announcement too. take() alone brings out what is
        // due; no poll is needed.
        const std::uint64_t due = 1000 + seq * VEXA_VEHICLE_BAM_GAP_MS;
        EXPECT_EQ(vexa_vehicle_node_deadline(node), due);
        EXPECT_EQ(take(due - 1), Outs{}) << "packet " << int{seq} << " early";
        EXPECT_EQ(take(due), Outs{out_dt(kUs, kGlobal, p, seq)});
    }
    EXPECT_EQ(status().state, VEXA_VEHICLE_TX_DONE);
    // With nothing left to wait for, the deadline is the largest time there is.
    EXPECT_EQ(vexa_vehicle_node_deadline(node), UINT64_MAX);
}

TEST_F(Node, ShortMessagesAreOneFrame) {
    claimed();
    const Bytes p = payload(5);
    ASSERT_EQ(vexa_vehicle_node_send(node, 0xEF00, 3, 0x21, p.data(), p.size(), 300), 0);
    // 0xFEF1 has no room for a destination, so this goes to all although 0x21 is given; 0xEF00
    // above does go to 0x21. Both are accepted in a row, since single frames do not keep the node
    // busy as a transfer does. They carry 5 bytes, without padding.
    ASSERT_EQ(vexa_vehicle_node_send(node, 0xFEF1, 6, 0x21, p.data(), p.size(), 300), 0);
    EXPECT_EQ(take(300), (Outs{{id_of(3, 0xEF00, 0x21, kUs), p}, {id_of(6, 0xFEF1, kGlobal, kUs), p}}));
    EXPECT_EQ(status().state, VEXA_VEHICLE_TX_DONE);
    EXPECT_EQ(vexa_vehicle_node_send(node, 0xFEF1, 8, 0x21, p.data(), p.size(), 300), -1);
    // 255 packets of 7 bytes make 1785 the longest message. p has 5 bytes, so the length has to be
    // refused before any data is read. The line above fails on priority 8, as 7 is the highest.
    EXPECT_EQ(vexa_vehicle_node_send(node, 0xFEF1, 6, 0x21, p.data(), 1786, 300), -1);
}

// A connection-mode transfer of 20 bytes (3 packets) to kPeer from t = 1000:
// what the receiver sends when, what the node answers, where it ends.
struct Step {
    std::uint64_t at;
    Bytes from_peer;  // a TP.CM from the receiver; empty: a poll
    Outs expect;      // frames the node hands out then ('P' packets stand for themselves)
};
struct SendCase {
    const char* name;
    std::vector<Step> steps;
    int state;
    std::uint8_t reason;
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

const Bytes kP = payload(20);
// Clear to send: control 17, how many packets, and the first one wanted. A count of 0 is a hold:
// wait, but keep the connection.
Bytes cts(std::uint8_t count, std::uint8_t next) { return cm_bytes(17, count, next, 0xFF, 0xFF, kVi); }
// The acknowledgement repeats the request's size and packet count, 20 and 3, under control 19.
const Bytes kEom = cm_bytes(19, 20, 0, 3, 0xFF, kVi);
Out ours_cm(const Bytes& d) { return out_cm(kUs, kPeer, d); }
Out packet(std::uint8_t seq) { return out_dt(kUs, kPeer, kP, seq); }
// Control 255 is an abort, and reason 3 a timeout.
const Out kTimeoutAbort = ours_cm(cm_bytes(255, 3, 0xFF, 0xFF, 0xFF, kVi));
constexpr std::uint64_t T3 = VEXA_VEHICLE_T3_MS, T4 = VEXA_VEHICLE_T4_MS;

class Sending : public Node, public testing::WithParamInterface<SendCase> {};

TEST_P(Sending, ConnectionModeFollowsTheReceiver) {
    const SendCase& c = GetParam();
    claimed();
    ASSERT_EQ(vexa_vehicle_node_send(node, kVi, 6, kPeer, kP.data(), kP.size(), 1000), 0);
    ASSERT_EQ(take(1000), Outs{ours_cm(cm_bytes(16, 20, 0, 3, 0xFF, kVi))});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        // A step without bytes is a poll, which shows what the node does when the receiver stays
        // silent.
        const Outs sent = s.from_peer.empty() ? poll(s.at) : feed(cm(kPeer, kUs, s.from_peer), s.at);
        EXPECT_EQ(sent, s.expect) << "step " << i << " at " << s.at;
    }
    EXPECT_EQ(status().state, c.state);
    EXPECT_EQ(status().abort_reason, c.reason);
}

// A limit reached exactly is in time and one millisecond more is late: a clear to send at 1000 +
// T3 gets packets, while at 1001 + T3 it gets the timeout abort. The wait starts afresh with each
// window sent, and after a hold it is T4. A window may ask for a packet again, so 2 is sent twice
// in the second case. An abort from the receiver gets no answer, then or later. Packet 4 of 3 does
// not exist, so asking for it sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Sending,
    testing::Values(
        SendCase{"WindowsHoldAndEndOfMessageJustInTime",
                 {{1000 + T3, cts(2, 1), {packet(1), packet(2)}},
                  {1000 + 2 * T3, cts(0, 0xFF), {}},
                  {1000 + 2 * T3 + T4, cts(1, 3), {packet(3)}},
                  {1000 + 3 * T3 + T4, kEom, {}}},
                 VEXA_VEHICLE_TX_DONE, 0},
        SendCase{"ARepeatedWindow", {{1100, cts(3, 1), {packet(1), packet(2), packet(3)}},
                                     {1200, cts(1, 2), {packet(2)}},
                                     {1300, kEom, {}}}, VEXA_VEHICLE_TX_DONE, 0},
        SendCase{"NoClearToSendAfterTheRequest", {{1000 + T3, {}, {}}, {1001 + T3, {}, {kTimeoutAbort}}},
                 VEXA_VEHICLE_TX_TIMED_OUT, 3},
        SendCase{"NoClearToSendAfterAWindow",
                 {{1100, cts(1, 1), {packet(1)}}, {1100 + T3, {}, {}}, {1101 + T3, {}, {kTimeoutAbort}}},
                 VEXA_VEHICLE_TX_TIMED_OUT, 3},
        SendCase{"AHoldNotFollowedWithinT4",
                 {{1100, cts(0, 0xFF), {}}, {1100 + T4, {}, {}}, {1101 + T4, {}, {kTimeoutAbort}}},
                 VEXA_VEHICLE_TX_TIMED_OUT, 3},
        SendCase{"NoEndOfMessage",
                 {{1100, cts(3, 1), {packet(1), packet(2), packet(3)}}, {1100 + T3, {}, {}},
                  {1101 + T3, {}, {kTimeoutAbort}}},
                 VEXA_VEHICLE_TX_TIMED_OUT, 3},
        SendCase{"ALateClearToSendFindsTheTransferOver",
                 {{1001 + T3, cts(3, 1), {kTimeoutAbort}}}, VEXA_VEHICLE_TX_TIMED_OUT, 3},
        SendCase{"TheReceiverAborts", {{1100, cts(1, 1), {packet(1)}}, {1200, cm_bytes(255, 2, 0xFF, 0xFF, 0xFF, kVi), {}},
                                       {1300 + T3, {}, {}}},
                 VEXA_VEHICLE_TX_ABORTED, 2},
        SendCase{"AClearToSendForNoPacketIsNotTaken",
                 {{1100, cts(2, 4), {}}, {1101 + T3, {}, {kTimeoutAbort}}}, VEXA_VEHICLE_TX_TIMED_OUT, 3}),
    [](const testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

TEST_F(Node, AClearToSendWhileAWindowIsHandedOutAborts) {
    claimed();
    ASSERT_EQ(vexa_vehicle_node_send(node, kVi, 6, kPeer, kP.data(), kP.size(), 1000), 0);
    take(1000);
    vexa_vehicle_message m;
    const auto c = cm(kPeer, kUs, cts(3, 1));
    // Fed directly, because feed() would take out all three packets and end the window at once.
    vexa_vehicle_node_feed(node, 1, &c, 1100, &m);
    vexa_can_sdk_j1939_tx_msg t;
    ASSERT_EQ(vexa_vehicle_node_take(node, 1100, &t), 1);  // packet 1 only
    // Packets 2 and 3 are still waiting when the second clear to send comes. They are dropped, and
    // the abort with reason 4 is all that goes out.
    EXPECT_EQ(feed(cm(kPeer, kUs, cts(3, 1)), 1101), Outs{ours_cm(cm_bytes(255, 4, 0xFF, 0xFF, 0xFF, kVi))});
    EXPECT_EQ(status().state, VEXA_VEHICLE_TX_ABORTED);
    EXPECT_EQ(status().abort_reason, 4);
}

// A node that loses its address in a contest sends nothing more of its
// transfer: not from the address it moved to, nor from the null address.
TEST_F(Node, ALostAddressEndsTheTransferBeingSent) {
    struct Case {
        const char* name;
        std::uint64_t our_name;
        std::uint8_t to;
        std::uint8_t moved_to;
    };
    // The three cases differ in where the node ends up and in what could still go out: the rest of
    // a window, which needs no gap, or the next packet of a broadcast.
    const Case cases[] = {{"connection mode, moved", kName, kPeer, 0xFA},
                          {"connection mode, cannot claim", kFixed, kPeer, VEXA_VEHICLE_NULL_ADDRESS},
                          {"broadcast, moved", kName, kGlobal, 0xFA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.our_name);
        vexa_vehicle_node_start(node, 0);
        take(0);
        poll(VEXA_VEHICLE_CLAIM_MS);
        ASSERT_EQ(vexa_vehicle_node_send(node, kVi, 6, c.to, kP.data(), kP.size(), 1000), 0);
        take(1000);
        if (c.to == kPeer) {
            // Packet 1 of a window of 3 goes out; the rest would follow at once.
            const auto f = cm(kPeer, kUs, cts(3, 1));
            vexa_vehicle_message m;
            vexa_vehicle_node_feed(node, 1, &f, 1100, &m);
            vexa_can_sdk_j1939_tx_msg t;
            ASSERT_EQ(vexa_vehicle_node_take(node, 1100, &t), 1);
        } else {
            EXPECT_EQ(take(1000 + VEXA_VEHICLE_BAM_GAP_MS).size(), 1u);
        }
        // One below our own NAME wins for either kind of node, and the new claim is the one frame
        // sent: no abort goes out for the transfer.
        EXPECT_EQ(feed(claim_of(kUs, c.our_name - 1), 1110), Outs{out_claim(c.moved_to, c.our_name)});
        // Ten gaps on, each remaining packet would long have been due.
        EXPECT_EQ(take(1110 + 10 * VEXA_VEHICLE_BAM_GAP_MS), Outs{});
        EXPECT_EQ(status().state, VEXA_VEHICLE_TX_ABORTED);
        EXPECT_EQ(status().abort_reason, VEXA_VEHICLE_ABORT_RESOURCES);
        // The node that moved is still in the wait for its new address, begun at 1110, and the
        // other has none; both answer -3.
        EXPECT_EQ(vexa_vehicle_node_send(node, kVi, 6, kPeer, kP.data(), kP.size(), 1120), -3);
    }
}

// ---- transfers to the node ----------------------------------------------------

Bytes rts(std::size_t size, std::uint8_t max, std::uint32_t pgn = kVi) {
    return cm_bytes(16, lo(size), hi(size), packets_of(size), max, pgn);
}

TEST_F(Node, ARequestToSendIsAnsweredWindowByWindowAndAcknowledged) {
    claimed();
    const Bytes p = payload(200);  // 29 packets: a window of 16, then 13
    // All 29 packets are offered without a limit, and the node asks for 16 from packet 1. The last
    // packet of a window brings the next request, for the 29 - 16 = 13 from packet 17; those
    // before it get no answer.
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(200, 0xFF)), 1000), Outs{out_cm(kUs, kPeer, cts(16, 1))});
    for (std::uint8_t seq = 1; seq <= 15; ++seq) EXPECT_EQ(feed(dt(kPeer, kUs, p, seq), 1000 + seq), Outs{});
    EXPECT_EQ(feed(dt(kPeer, kUs, p, 16), 1016), Outs{out_cm(kUs, kPeer, cts(13, 17))});
    for (std::uint8_t seq = 17; seq <= 28; ++seq) EXPECT_EQ(feed(dt(kPeer, kUs, p, seq), 1000 + seq), Outs{});
    EXPECT_TRUE(got.empty());
    // The last packet completes the message and brings the acknowledgement in the same call: 200
    // bytes, 29 packets.
    EXPECT_EQ(feed(dt(kPeer, kUs, p, 29), 1029), Outs{out_cm(kUs, kPeer, cm_bytes(19, 200, 0, 29, 0xFF, kVi))});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], p);
}

TEST_F(Node, TheSendersLimitPerClearToSendIsKept) {
    claimed();
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(20, 2)), 1000), Outs{out_cm(kUs, kPeer, cts(2, 1))});
    // 0 names no limit, as 0xFF does: never a hold.
    claimed();
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(20, 0)), 1000), Outs{out_cm(kUs, kPeer, cts(3, 1))});
}

TEST_F(Node, ARequestToSendIsNotAnsweredBeforeTheClaimsWait) {
    make();
    vexa_vehicle_node_start(node, 0);
    take(0);
    // The request comes in the last millisecond of the wait, when the node must not yet speak from
    // this address.
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(20, 0xFF)), VEXA_VEHICLE_CLAIM_MS - 1), Outs{});
    poll(VEXA_VEHICLE_CLAIM_MS + T3 + 1);  // the unanswered transfer times out
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(20, 0xFF)), VEXA_VEHICLE_CLAIM_MS + T3 + 2), Outs{out_cm(kUs, kPeer, cts(3, 1))});
}

TEST_F(Node, ALostAddressAnswersNothingForIt) {
    // A transfer to the node times out in the feed of the claim that takes
    // its address: the abort belonged to the lost address and is not sent
    // from the new one.
    claimed();
    const Bytes p = payload(20);
    EXPECT_EQ(feed(cm(kPeer, kUs, rts(20, 0xFF)), 1000), Outs{out_cm(kUs, kPeer, cts(3, 1))});
    EXPECT_EQ(feed(dt(kPeer, kUs, p, 1), 1010), Outs{});
    // The time is one millisecond past T1 from the packet at 1010, so the timeout and the lost
    // address fall into one call. The claim from 0xFA is all that may come out.
    EXPECT_EQ(feed(claim_of(kUs, kLower), 1011 + VEXA_VEHICLE_T1_MS), Outs{out_claim(0xFA, kName)});
}

TEST_F(Node, TransfersToOtherNodesAreOnlyListenedTo) {
    claimed();
    EXPECT_EQ(feed(cm(kPeer, 0x17, rts(20, 0xFF)), 1000), Outs{});
    // A size this node would refuse with an abort if the transfer were its own. Here it stays
    // silent, and again when the listened-to transfers time out.
    EXPECT_EQ(feed(cm(kPeer, 0x17, rts(1786, 0xFF)), 1000), Outs{});
    EXPECT_EQ(poll(1000 + T3 + 1), Outs{});
}

// What the node aborts, with the reason.
struct Refusal {
    const char* name;
    std::vector<std::pair<std::uint64_t, vexa_can_sdk_j1939_msg>> frames;  // after the RTS of 20 bytes at 1000
    std::uint64_t poll_at;  // 0: none
    Outs last;              // what the last frame or the poll gets
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

Out our_abort(std::uint8_t reason, std::uint32_t pgn = kVi) {
    return out_cm(kUs, kPeer, cm_bytes(255, reason, 0xFF, 0xFF, 0xFF, pgn));
}
constexpr std::uint64_t T1 = VEXA_VEHICLE_T1_MS, T2 = VEXA_VEHICLE_T2_MS;

class Responding : public Node, public testing::WithParamInterface<Refusal> {};

// The node has asked for all 3 packets at 1000, which starts its wait for the first.
TEST_P(Responding, WhatTheNodeCannotTakeIsAborted) {
    const Refusal& c = GetParam();
    claimed();
    ASSERT_EQ(feed(cm(kPeer, kUs, rts(20, 0xFF)), 1000), Outs{out_cm(kUs, kPeer, cts(3, 1))});
    Outs last;
    // Each answer overwrites the one before, and a poll overwrites them all, so just the last is
    // compared.
    for (const auto& [at, f] : c.frames) last = feed(f, at);
    if (c.poll_at != 0) last = poll(c.poll_at);
    EXPECT_EQ(last, c.last);
    EXPECT_TRUE(got.empty());
}

// The first packet has T2 from the clear to send, and each later one T1 from the packet before;
// exactly on the limit is in time. Packet 3 after packet 1 is a break in the sequence, reason 7.
// The last three send a second request while the first transfer is open, and the abort names the
// new PGN. A size over 1785 gives 9 and 4 packets for 20 bytes give 250, even with that transfer
// open; a well-formed request gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Responding,
    testing::Values(
        Refusal{"DataJustWithinT2", {{1000 + T2, dt(kPeer, kUs, kP, 1)}}, 1000 + T2 + T1, {}},
        Refusal{"NoDataWithinT2", {}, 1001 + T2, {our_abort(3)}},
        Refusal{"PacketsJustWithinT1", {{1010, dt(kPeer, kUs, kP, 1)}, {1010 + T1, dt(kPeer, kUs, kP, 2)}},
                1010 + 2 * T1, {}},
        Refusal{"NoPacketWithinT1", {{1010, dt(kPeer, kUs, kP, 1)}}, 1011 + T1, {our_abort(3)}},
        Refusal{"APacketSkipped", {{1010, dt(kPeer, kUs, kP, 1)}, {1020, dt(kPeer, kUs, kP, 3)}}, 0, {our_abort(7)}},
        Refusal{"TooLong", {{1010, cm(kPeer, kUs, rts(1786, 0xFF, 0xFECA))}}, 0, {our_abort(9, 0xFECA)}},
        Refusal{"APacketCountThatDoesNotFit",
                {{1010, cm(kPeer, kUs, cm_bytes(16, 20, 0, 4, 0xFF, 0xFECA))}}, 0, {our_abort(250, 0xFECA)}},
        Refusal{"ASecondSessionWithTheSameSender", {{1010, cm(kPeer, kUs, rts(30, 0xFF, 0xFECA))}}, 0,
                {our_abort(1, 0xFECA)}}),
    [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Diagnostics, AcknowledgementAndReadiness) {
    // Byte 0 is the control, byte 4 the address, and bytes 5 to 7 the PGN low byte first: CC FE 00
    // is 0xFECC. One byte short is refused, as the PGN would be cut.
    const std::uint8_t nack[8] = {1, 0xFF, 0xFF, 0xFF, 0xF9, 0xCC, 0xFE, 0x00};
    vexa_vehicle_ack a{};
    ASSERT_EQ(vexa_vehicle_decode_ack(nack, 8, &a), 0);
    EXPECT_EQ(a.control, VEXA_VEHICLE_NACK);
    EXPECT_EQ(a.address, 0xF9);
    EXPECT_EQ(a.pgn, VEXA_VEHICLE_PGN_DM3);
    EXPECT_EQ(vexa_vehicle_decode_ack(nack, 7, &a), -1);
    // Two code counts, the compliance byte, then five bytes of monitors, so monitors[4] is the
    // last byte of the frame.
    const std::uint8_t dm5[8] = {3, 2, 0x13, 0x01, 0x02, 0x03, 0x04, 0x05};
    vexa_vehicle_dm5 r{};
    ASSERT_EQ(vexa_vehicle_decode_dm5(dm5, 8, &r), 0);
    EXPECT_EQ(r.active_codes, 3);
    EXPECT_EQ(r.previous_codes, 2);
    EXPECT_EQ(r.obd_compliance, 0x13);
    EXPECT_EQ(r.monitors[4], 5);
}

}  // namespace
