// libvexa_vehicle on hand-built J1939 records: transport reassembly (both
// modes, several at once, every way a transfer fails, the timeouts and the
// maximum length), DM1 trouble codes, and the parameter table with worked
// byte examples.  J1939 numbers data bytes from 1: "byte 4" is data[3].
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "vexa_vehicle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// PDU format bytes of the two J1939 transport groups: 0xEC carries connection management
// (announcements, clear to send, end of message, abort) and 0xEB carries the data packets. Both
// are below 0xF0, so the byte after them in the identifier is a destination address.
constexpr std::uint8_t kCm = 0xEC, kDt = 0xEB;
constexpr std::uint8_t kGlobal = 0xFF;

// Packs a 29-bit identifier: priority from bit 26, PDU format from bit 16, PDU specific from bit
// 8, source address in the low byte. Both data page bits stay 0. Example: ident(7, 0xEC, 0xFF,
// 0x00) gives 0x1CECFF00.
std::uint32_t ident(std::uint8_t priority, std::uint8_t pf, std::uint8_t ps, std::uint8_t sa) {
    return std::uint32_t{priority} << 26 | std::uint32_t{pf} << 16 | std::uint32_t{ps} << 8 | sa;
}

// A record as the board library's read fills it (pgn as the board sends it:
// here the identifier's, PDU specific included).
vexa_can_sdk_j1939_msg record(std::uint32_t id, const Bytes& data) {
    // Fields are taken back out of the identifier, so a test states the identifier once. For
    // 0x0CF00400 that gives priority 3, source 0x00 and pgn 0x0F004.
    vexa_can_sdk_j1939_msg m{};
    m.id = id;
    m.priority = static_cast<std::uint8_t>(id >> 26 & 7);
    m.pdu_format = static_cast<std::uint8_t>(id >> 16);
    m.pdu_specific = static_cast<std::uint8_t>(id >> 8);
    m.source_address = static_cast<std::uint8_t>(id);
    // The shift binds tighter than the mask, so this keeps 18 bits: both page bits, the PDU format
    // and the PDU specific. For an addressed frame the destination is therefore still in the low
    // byte, and the library has to take it out.
    m.pgn = id >> 8 & 0x3FFFF;
    m.len = static_cast<std::uint8_t>(data.size());
    // Bytes past the given data read as 0xFF, the J1939 filler, while len still tells the real
    // size.
    std::memset(m.data, 0xFF, 8);
    // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
    // The limit of 8 keeps longer input inside the record.
    if (!data.empty()) std::memcpy(m.data, data.data(), std::min<std::size_t>(data.size(), 8));
    return m;
}

// The PGN goes low byte first, as in the last three bytes of a connection management frame: 0xFECA
// becomes CA FE 00.
Bytes pgn3(std::uint32_t pgn) {
    return {static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)};
}

// The first list is taken by value, so it can be extended in place and handed back without
// touching the caller's.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rounds up to whole packets of 7 bytes: 14 bytes give 20 / 7 = 2, 20 bytes give 26 / 7 = 3, 1785
// bytes give 255. From 1786 bytes on the count no longer fits the byte: 256 becomes 0.
std::uint8_t packets_of(std::size_t size) { return static_cast<std::uint8_t>((size + 6) / 7); }

// Broadcast announcement, control byte 32, sent to the global address. Size is low byte first,
// then the packet count, a filler and the PGN. 20 bytes of 0xFECA read 20 14 00 03 FF CA FE 00 in
// hex.
vexa_can_sdk_j1939_msg bam(std::uint8_t sa, std::uint32_t pgn, std::size_t size) {
    return record(ident(7, kCm, kGlobal, sa),
                  cat({32, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), packets_of(size), 0xFF},
                      pgn3(pgn)));
}
// Request to send, control byte 16: laid out like the broadcast announcement but addressed to one
// node, which has to answer with a clear to send before data may flow.
vexa_can_sdk_j1939_msg rts(std::uint8_t sa, std::uint8_t da, std::uint32_t pgn, std::size_t size) {
    return record(ident(7, kCm, da, sa),
                  cat({16, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), packets_of(size), 0xFF},
                      pgn3(pgn)));
}
// From the receiver `sa` back to the sender `da`.
vexa_can_sdk_j1939_msg cts(std::uint8_t sa, std::uint8_t da, std::uint32_t pgn, std::uint8_t count, std::uint8_t next) {
    // Clear to send, control byte 17: allows `count` packets starting with number `next`. A count
    // of 0 puts the sender on hold.
    return record(ident(7, kCm, da, sa), cat({17, count, next, 0xFF, 0xFF}, pgn3(pgn)));
}
// End-of-message acknowledgement, control byte 19, sent by the receiver. It repeats the size and
// packet count of the request, so `size` should be the one given to rts.
vexa_can_sdk_j1939_msg eom(std::uint8_t sa, std::uint8_t da, std::uint32_t pgn, std::size_t size) {
    return record(ident(7, kCm, da, sa),
                  cat({19, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), packets_of(size), 0xFF},
                      pgn3(pgn)));
}
// Abort, control byte 255. Either side may send it, so `sa` is the node that gives up; the PGN at
// the end tells which announcement between the two nodes is meant.
vexa_can_sdk_j1939_msg abort_cm(std::uint8_t sa, std::uint8_t da, std::uint32_t pgn) {
    return record(ident(7, kCm, da, sa), cat({255, 3, 0xFF, 0xFF, 0xFF}, pgn3(pgn)));
}
// Packet `seq` of `payload` (7 bytes from (seq - 1) * 7, padded with 0xFF).
vexa_can_sdk_j1939_msg dt(std::uint8_t sa, std::uint8_t da, std::uint8_t seq, const Bytes& payload) {
    // Braces make this a list with one element, the sequence number; parentheses would make `seq`
    // zero bytes instead.
    Bytes d{seq};
    for (std::size_t i = 0; i < 7; ++i) {
        // Sequence numbers start at 1. Packet 3 of a 20-byte payload covers offsets 14 to 20: six
        // payload bytes, then one 0xFF because offset 20 is past the end.
        const std::size_t at = (seq - 1u) * 7u + i;
        d.push_back(at < payload.size() ? payload[at] : 0xFF);
    }
    return record(ident(7, kDt, da, sa), d);
}

// Successive bytes differ by 7 modulo 256, so the same position in two packets differs by 49 per
// packet of distance. That is never 0 modulo 256 within 255 packets, so a lost, swapped or
// repeated packet shows up in a comparison of the data. Different seeds keep payloads of different
// transfers apart.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Records with the times they are fed at.
using Frames = std::vector<std::pair<vexa_can_sdk_j1939_msg, std::uint64_t>>;

// A message as handed out, copied out of the context.
struct Got {
    // Header fields are checked through this; payloads are compared through the copy in `data`,
    // since the entry outlives the feed that filled m.data.
    vexa_vehicle_message m;
    Bytes data;
};

// One reassembly context, fed at a controlled time.
class Rx : public testing::Test {
protected:
    // googletest builds a new fixture object for each test, so this pairs with the create call in
    // the member initializer below.
    void TearDown() override { vexa_vehicle_rx_destroy(rx); }

    // Feeds at `at` ms; the message the record completes, if any.
    bool feed(const vexa_can_sdk_j1939_msg& f, std::uint64_t at, std::uint8_t port = 1) {
        vexa_vehicle_message m{};
        // The return value is 1 when the record completed a message, 0 when it did not and
        // negative when the call was refused. Tests that use this helper expect no refusal; those
        // that do call the library directly.
        const int r = vexa_vehicle_rx_feed(rx, port, &f, at, &m);
        EXPECT_GE(r, 0);
        // The payload is copied right away, before another record can be fed to the context.
        if (r == 1) got.push_back({m, Bytes(m.data, m.data + m.len)});
        return r == 1;
    }
    // Feeds the packets first..last of a transfer 10 ms apart from `at` on.
    std::uint64_t packets(std::uint8_t sa, std::uint8_t da, const Bytes& payload, int first, int last,
                          std::uint64_t at, std::uint8_t port = 1) {
        // The counter is an int because `last` can be 255: a byte-wide counter would wrap to 0 and
        // the loop would not end. The time returned is 10 ms after the last packet, so packets 1
        // to 2 from 200 on return 220.
        for (int s = first; s <= last; ++s, at += 10) feed(dt(sa, da, static_cast<std::uint8_t>(s), payload), at, port);
        return at;
    }
    // Feeds `frames` to a freshly reset context.
    void replay(const Frames& frames) {
        // The checks after a replay expect exact counter values, so the reset has to clear the
        // statistics as well as the open transfers. One test can then run many cases on the same
        // context.
        vexa_vehicle_rx_reset(rx);
        got.clear();
        // The result of each feed is dropped here; completed messages are found in `got`.
        for (const auto& [frame, at] : frames) feed(frame, at);
    }
    vexa_vehicle_rx_stats stats() const {
        vexa_vehicle_rx_stats s{};
        EXPECT_EQ(vexa_vehicle_rx_stats_get(rx, &s), 0);
        return s;
    }

    // Created together with the fixture, so a test starts with no open transfers and zero
    // counters.
    vexa_vehicle_rx* rx = vexa_vehicle_rx_create();
    // Messages in the order in which they were completed, which need not be the order of their
    // announcements.
    std::vector<Got> got;
};

// ---- single frames ------------------------------------------------------------

TEST_F(Rx, SingleFramesPassThroughWithTheirAddresses) {
    // PDU 2 (EEC1 from 0x00): the group keeps its PDU specific.
    ASSERT_TRUE(feed(record(0x0CF00400, {1, 2, 3, 4, 5, 6, 7, 8}), 5, 2));
    // PDU 1 (a request from 0xF9 to 0x00): the destination leaves the group.
    vexa_can_sdk_j1939_msg req = record(0x18EA00F9, {0xEC, 0xFE, 0x00});
    req.pgn = 0xDEAD;  // not used: the identifier decides
    ASSERT_TRUE(feed(req, 6));
    // A length above 8 counts as 8; data page and extended data page count.
    vexa_can_sdk_j1939_msg long_len = record(0x1BFECA17, {9, 9, 9, 9, 9, 9, 9, 9});
    long_len.len = 12;
    ASSERT_TRUE(feed(long_len, 7));
    ASSERT_EQ(got.size(), 3u);
    // PDU format 0xF0 is the first value of the broadcast kind, so the byte after it, 0x04,
    // belongs to the group: 0xF004 = 61444.
    EXPECT_EQ(got[0].m.pgn, 61444u);
    EXPECT_EQ(got[0].m.port, 2);
    // The top byte 0x0C shifted right by 2 leaves priority 3.
    EXPECT_EQ(got[0].m.priority, 3);
    EXPECT_EQ(got[0].m.source_address, 0x00);
    EXPECT_EQ(got[0].m.destination_address, kGlobal);
    EXPECT_EQ(got[0].m.transported, 0);
    EXPECT_EQ(got[0].m.time_ms, 5u);
    EXPECT_EQ(got[0].data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // PDU format 0xEA is below 0xF0, so the next byte is the destination and reads as 0 in the
    // group number. The 0xDEAD set in the record must leave no trace.
    EXPECT_EQ(got[1].m.pgn, 0xEA00u);
    EXPECT_EQ(got[1].m.destination_address, 0x00);
    EXPECT_EQ(got[1].m.source_address, 0xF9);
    EXPECT_EQ(got[1].data, (Bytes{0xEC, 0xFE, 0x00}));
    // The top byte 0x1B is binary 110 11: priority 6, then both page bits set, which adds 0x30000
    // to 0xFECA.
    EXPECT_EQ(got[2].m.pgn, 0x3FECAu);  // extended data page and data page set
    EXPECT_EQ(got[2].m.len, 8);
    EXPECT_EQ(stats().messages, 3u);
}

// Each call has one null argument and valid ones otherwise, so a result of -1 can be traced to
// that argument.
TEST_F(Rx, NullArgumentsAreRefused) {
    vexa_can_sdk_j1939_msg f = record(0x0CF00400, {});
    vexa_vehicle_message m;
    EXPECT_EQ(vexa_vehicle_rx_feed(nullptr, 1, &f, 0, &m), -1);
    EXPECT_EQ(vexa_vehicle_rx_feed(rx, 1, nullptr, 0, &m), -1);
    EXPECT_EQ(vexa_vehicle_rx_feed(rx, 1, &f, 0, nullptr), -1);
    EXPECT_EQ(vexa_vehicle_rx_poll(nullptr, 0), -1);
    EXPECT_EQ(vexa_vehicle_rx_stats_get(rx, nullptr), -1);
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(nullptr), -1);
}

// ---- broadcast transfers ------------------------------------------------------

TEST_F(Rx, BroadcastInOrderGivesTheWholeMessageOnItsLastPacket) {
    // The 20 bytes split into 7 + 7 + 6, so the third packet ends with one filler byte that must
    // not reach the message.
    const Bytes payload = pattern(20, 1);  // 3 packets, the last with 1 byte and padding
    EXPECT_FALSE(feed(bam(0x00, 0xFECA, 20), 0));
    // The announcement alone opens the transfer, before any data has come.
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 1);
    EXPECT_FALSE(feed(dt(0x00, kGlobal, 1, payload), 50));
    EXPECT_FALSE(feed(dt(0x00, kGlobal, 2, payload), 100));
    EXPECT_TRUE(feed(dt(0x00, kGlobal, 3, payload), 150));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.pgn, 0xFECAu);
    EXPECT_EQ(got[0].m.source_address, 0x00);
    EXPECT_EQ(got[0].m.destination_address, kGlobal);
    EXPECT_EQ(got[0].m.transported, 1);
    // A transported message carries the time of the packet that completed it, not that of its
    // announcement.
    EXPECT_EQ(got[0].m.time_ms, 150u);
    EXPECT_EQ(got[0].data, payload);
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 0);
    const vexa_vehicle_rx_stats s = stats();
    // The counters measure different things: transfers counts completed reassemblies, messages
    // counts single frames passed through, and frames counts each record fed, here 1 announcement
    // + 3 packets.
    EXPECT_EQ(s.transfers, 1u);
    EXPECT_EQ(s.messages, 0u);  // transport frames are not messages themselves
    EXPECT_EQ(s.frames, 4u);
}

// Two of the transfers share source and destination and differ in the port alone; two share the
// port and differ in the source. Leaving either out of the lookup key would mix their packets.
TEST_F(Rx, InterleavedTransfersOfTwoSourcesOnTwoPortsStayApart) {
    // Source 0x00 on both ports and source 0x03 on port 1, packets taken in turn.
    const Bytes a = pattern(30, 10), b = pattern(16, 100), c = pattern(9, 200);
    feed(bam(0x00, 0xFECA, a.size()), 0, 1);
    feed(bam(0x03, 0xFEEC, b.size()), 1, 1);
    feed(bam(0x00, 0xFEE3, c.size()), 2, 2);
    std::uint64_t t = 10;
    for (std::uint8_t s = 1; s <= 5; ++s, t += 10) {
        // The guards end each transfer at its own last packet: a has 5, b has 3 and c has 2. They
        // complete at 50, 30 and 20 ms.
        if (s <= packets_of(a.size())) feed(dt(0x00, kGlobal, s, a), t, 1);
        if (s <= packets_of(b.size())) feed(dt(0x03, kGlobal, s, b), t, 1);
        if (s <= packets_of(c.size())) feed(dt(0x00, kGlobal, s, c), t, 2);
    }
    ASSERT_EQ(got.size(), 3u);
    // Completed in the order of their last packets: c (2 packets), b (3), a (5).
    EXPECT_EQ(got[0].m.port, 2);
    EXPECT_EQ(got[0].m.pgn, 0xFEE3u);
    EXPECT_EQ(got[0].data, c);
    EXPECT_EQ(got[1].m.source_address, 0x03);
    EXPECT_EQ(got[1].m.pgn, 0xFEECu);
    EXPECT_EQ(got[1].data, b);
    EXPECT_EQ(got[2].m.port, 1);
    EXPECT_EQ(got[2].m.source_address, 0x00);
    EXPECT_EQ(got[2].data, a);
    // A packet given to the wrong transfer would break that transfer's count and show up here.
    EXPECT_EQ(stats().sequence_errors, 0u);
}

// The limit is 255 packets of 7 bytes, or 1785 bytes, as the sequence number is a single byte. The
// accepted case sits exactly on it and the first refused one is a byte above.
TEST_F(Rx, LongestMessageAndAnnouncementsOutOfBounds) {
    const Bytes payload = pattern(VEXA_VEHICLE_MAX_MESSAGE, 3);
    feed(bam(0x21, 0xFEEC, payload.size()), 0);
    // The packets run from 10 to 2550 ms, so the announcements fed at 3000 ms come after the
    // transfer has completed.
    packets(0x21, kGlobal, payload, 1, 255, 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.len, VEXA_VEHICLE_MAX_MESSAGE);
    EXPECT_EQ(got[0].data, payload);

    // One byte more, a packet count that does not fit the size, size 0.
    vexa_can_sdk_j1939_msg too_long = bam(0x22, 0xFEEC, 1786);
    // packets_of(1786) would leave 0 here, as 256 does not fit. With 255 the record has the
    // highest count a byte can hold and a size one byte past what that count can carry.
    too_long.data[3] = 255;
    vexa_can_sdk_j1939_msg wrong_count = bam(0x23, 0xFEEC, 20);
    // 20 bytes need 3 packets, so a count of 4 contradicts the size.
    wrong_count.data[3] = 4;
    for (const auto& f : {too_long, wrong_count, bam(0x24, 0xFEEC, 0)}) feed(f, 3000);
    // A refused announcement is counted and opens nothing, so data following it would have no
    // transfer to join.
    EXPECT_EQ(stats().rejected, 3u);
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 0);
}

TEST_F(Rx, NoRoomBeyondTheFixedNumberOfTransfers) {
    // The loop includes its upper bound and so announces one transfer more than there is room for,
    // each from another source address.
    for (int sa = 0; sa <= VEXA_VEHICLE_MAX_TRANSFERS; ++sa) feed(bam(static_cast<std::uint8_t>(sa), 0xFECA, 9), 0);
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), VEXA_VEHICLE_MAX_TRANSFERS);
    // The newcomer is refused; an open transfer is not pushed out to make room for it.
    EXPECT_EQ(stats().rejected, 1u);
    // The ones taken still complete.
    const Bytes p = pattern(9, 0);
    // Source 0 announced first. It completes with its two packets, which shows that the refused
    // announcement did not take its place.
    packets(0, kGlobal, p, 1, 2, 10);
    EXPECT_EQ(got.size(), 1u);
}

// Each way a transfer fails: nothing partial comes out, the right counter
// moves, and the rest of the transfer's packets are strays.
struct Failure {
    const char* name;
    Frames frames;
    // A pointer to member, so the table can name the counter that each case must move; the test
    // applies it to the statistics with .* after the replay.
    std::uint32_t vexa_vehicle_rx_stats::*counter;
};

// Offsets 0 to 19 in packets of 7 + 7 + 6 bytes, shared by the failure cases.
const Bytes kP = pattern(20, 50);  // 3 packets

// In the gap case packet 2 comes at 761 ms, 751 ms after packet 1 and so 1 ms late. In the second
// announcement case the first transfer counts as aborted; the new one expects packet 1, gets
// packet 2 and ends too. The last case clears packet 1 and then asks for packet 3, although packet
// 2 was never seen: a listener can't fill that hole, so it gives up the transfer.
std::vector<Failure> failures() {
    return {
        {"lost packet", {{bam(0, 0xFECA, 20), 0}, {dt(0, kGlobal, 1, kP), 10}, {dt(0, kGlobal, 3, kP), 20}},
         &vexa_vehicle_rx_stats::sequence_errors},
        {"repeated sequence number",
         {{bam(0, 0xFECA, 20), 0}, {dt(0, kGlobal, 1, kP), 10}, {dt(0, kGlobal, 1, kP), 20}, {dt(0, kGlobal, 2, kP), 30},
          {dt(0, kGlobal, 3, kP), 40}},
         &vexa_vehicle_rx_stats::sequence_errors},
        {"broadcast gap above T1", {{bam(0, 0xFECA, 20), 0}, {dt(0, kGlobal, 1, kP), 10}, {dt(0, kGlobal, 2, kP), 761},
                                    {dt(0, kGlobal, 3, kP), 770}},
         &vexa_vehicle_rx_stats::timed_out},
        {"new broadcast announcement", {{bam(0, 0xFECA, 20), 0}, {dt(0, kGlobal, 1, kP), 10}, {bam(0, 0xFECA, 20), 20},
                                        {dt(0, kGlobal, 2, kP), 30}, {dt(0, kGlobal, 3, kP), 40}},
         &vexa_vehicle_rx_stats::aborted},
        {"abort by the receiver", {{rts(0x00, 0xF9, 0xFECA, 20), 0}, {cts(0xF9, 0x00, 0xFECA, 3, 1), 10},
                                   {dt(0x00, 0xF9, 1, kP), 20}, {abort_cm(0xF9, 0x00, 0xFECA), 30},
                                   {dt(0x00, 0xF9, 2, kP), 40}, {dt(0x00, 0xF9, 3, kP), 50}},
         &vexa_vehicle_rx_stats::aborted},
        {"abort by the sender", {{rts(0x00, 0xF9, 0xFECA, 20), 0}, {cts(0xF9, 0x00, 0xFECA, 3, 1), 10},
                                 {abort_cm(0x00, 0xF9, 0xFECA), 30}, {dt(0x00, 0xF9, 1, kP), 40}},
         &vexa_vehicle_rx_stats::aborted},
        {"end of message while a packet is missing",
         {{rts(0x00, 0xF9, 0xFECA, 20), 0}, {cts(0xF9, 0x00, 0xFECA, 3, 1), 10}, {dt(0x00, 0xF9, 1, kP), 20},
          {dt(0x00, 0xF9, 2, kP), 30}, {eom(0xF9, 0x00, 0xFECA, 20), 50}, {dt(0x00, 0xF9, 3, kP), 60}},
         &vexa_vehicle_rx_stats::sequence_errors},
        {"clear to send beyond the packets seen",
         {{rts(0x00, 0xF9, 0xFECA, 20), 0}, {cts(0xF9, 0x00, 0xFECA, 1, 1), 10}, {dt(0x00, 0xF9, 1, kP), 20},
          {cts(0xF9, 0x00, 0xFECA, 1, 3), 30}, {dt(0x00, 0xF9, 3, kP), 40}},
         &vexa_vehicle_rx_stats::sequence_errors},
    };
}

TEST_F(Rx, FailedTransfersYieldNothingAndAreCounted) {
    for (const Failure& f : failures()) {
        SCOPED_TRACE(f.name);
        replay(f.frames);
        EXPECT_TRUE(got.empty());
        // Exactly one failure is expected of the listed kind. Other counters may move as well, for
        // example by the packets that arrive after the transfer has ended.
        EXPECT_EQ(stats().*f.counter, 1u);
        EXPECT_EQ(stats().transfers, 0u);
        // A failed transfer must give its place back, or repeated failures would use up the fixed
        // number of transfers.
        EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 0);
    }
}

// ---- connection mode between other nodes --------------------------------------

TEST_F(Rx, ConnectionModeWithWindowsAndARepeatedWindow) {
    // 46 / 7 gives 6 packets, sent in three windows: 1 to 2, 2 to 4 and 5 to 6.
    const Bytes p = pattern(40, 7);  // 6 packets
    feed(rts(0x00, 0xF9, 0xFEEC, p.size()), 0);
    feed(cts(0xF9, 0x00, 0xFEEC, 2, 1), 100);
    // The packets go at 200 and 210 ms, so t is 220 when the next clear to send is fed.
    std::uint64_t t = packets(0x00, 0xF9, p, 1, 2, 200);
    // The receiver asks for packet 2 again (it missed it), then goes on.
    feed(cts(0xF9, 0x00, 0xFEEC, 3, 2), t);
    // Packet 2 arrives a second time here. It must land at its old offset and not count as a new
    // packet, or the data compared below would be shifted.
    t = packets(0x00, 0xF9, p, 2, 4, t + 100);
    feed(cts(0xF9, 0x00, 0xFEEC, 0, 5), t);  // hold
    // The hold lasts 1000 ms, within the 1050 ms allowed after it. Without the hold frame, so long
    // a pause between packets would end the transfer.
    feed(cts(0xF9, 0x00, 0xFEEC, 5, 5), t + 1000);
    packets(0x00, 0xF9, p, 5, 6, t + 1100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, p);
    EXPECT_EQ(got[0].m.source_address, 0x00);
    EXPECT_EQ(got[0].m.destination_address, 0xF9);
    EXPECT_EQ(got[0].m.pgn, 0xFEECu);
    // The end-of-message acknowledgement after it is no stray.
    feed(eom(0xF9, 0x00, 0xFEEC, p.size()), t + 1200);
    EXPECT_EQ(stats().stray_packets, 0u);
    // The same two nodes the other way round are another transfer.
    feed(rts(0xF9, 0x00, 0xFECA, 9), t + 1300);
    feed(rts(0x00, 0xF9, 0xFECA, 9), t + 1300);
    // Sender and receiver are part of what identifies a session, in that order, so both requests
    // stay open side by side.
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 2);
}

// Sessions between an originator A and a responder B as the listener sees
// them: which announcement is live, and which data packets count.
struct Sequence {
    // Shown in the failure trace, as all cases run in one test.
    const char* name;
    Frames frames;
    std::vector<std::pair<std::uint32_t, Bytes>> messages;  // (PGN, data) handed out, in order
    // Expected counters after the replay. Sequence errors have no field because each case expects
    // 0 of them.
    std::uint32_t aborted, rejected, stray;
    int open;  // transfers still open after the last frame
};

// kA sends the data and kB answers, so requests and data go from kA to kB, while clear to send and
// end of message go back.
constexpr std::uint8_t kA = 0x00, kB = 0xF9;
constexpr std::uint32_t kDm1Pgn = VEXA_VEHICLE_PGN_DM1, kViPgn = VEXA_VEHICLE_PGN_VI;
// kOther stands in packets that must not be taken: if one got through, the message would hold its
// bytes instead of the expected ones. kShort fills exactly two packets with no filler.
const Bytes kDm1 = pattern(20, 50), kVi = pattern(20, 120), kOther = pattern(20, 200), kShort = pattern(14, 9);

// An announcement whose packet count is `count`, whatever its size says.
vexa_can_sdk_j1939_msg with_count(vexa_can_sdk_j1939_msg announcement, std::uint8_t count) {
    // Byte 4 of an announcement is the packet count; the size in bytes 2 and 3 stays, so the two
    // can contradict each other.
    announcement.data[3] = count;
    return announcement;
}

// After the frames come the expected messages, then aborted, rejected, stray and open. A second
// request for another PGN waits beside the first, and the receiver's next answer decides: a clear
// to send keeps the session it names and drops the other, and an abort ends the one it names.
// Unanswered, it stays open while the first completes, hence the single open transfer in that
// case. A second request for the same PGN replaces the session at once. Data outside a cleared
// window is a stray but does not end the session.
std::vector<Sequence> sequences() {
    return {
        {"data before the clear to send is not taken",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {dt(kA, kB, 1, kOther), 10}, {dt(kA, kB, 2, kOther), 20},
          {dt(kA, kB, 3, kOther), 30}, {cts(kB, kA, kDm1Pgn, 3, 1), 40}, {dt(kA, kB, 1, kDm1), 50},
          {dt(kA, kB, 2, kDm1), 60}, {dt(kA, kB, 3, kDm1), 70}},
         {{kDm1Pgn, kDm1}}, 0, 0, 3, 0},
        {"data past the end of a window is not taken",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 2, 1), 10}, {dt(kA, kB, 1, kDm1), 20},
          {dt(kA, kB, 2, kDm1), 30}, {dt(kA, kB, 3, kOther), 40}, {cts(kB, kA, kDm1Pgn, 1, 3), 50},
          {dt(kA, kB, 3, kDm1), 60}},
         {{kDm1Pgn, kDm1}}, 0, 0, 1, 0},
        {"data during a hold is not taken",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 0, 1), 10}, {dt(kA, kB, 1, kOther), 20},
          {cts(kB, kA, kDm1Pgn, 3, 1), 30}, {dt(kA, kB, 1, kDm1), 40}, {dt(kA, kB, 2, kDm1), 50},
          {dt(kA, kB, 3, kDm1), 60}},
         {{kDm1Pgn, kDm1}}, 0, 0, 1, 0},
        {"a request for another PGN, then a clear to send for the first",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {rts(kA, kB, kViPgn, 20), 5}, {cts(kB, kA, kDm1Pgn, 3, 1), 10},
          {dt(kA, kB, 1, kDm1), 20}, {dt(kA, kB, 2, kDm1), 30}, {dt(kA, kB, 3, kDm1), 40},
          {eom(kB, kA, kDm1Pgn, 20), 50}},
         {{kDm1Pgn, kDm1}}, 1, 0, 0, 0},
        {"a request for another PGN, then a clear to send for it",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {rts(kA, kB, kViPgn, 20), 5}, {cts(kB, kA, kViPgn, 3, 1), 10},
          {dt(kA, kB, 1, kVi), 20}, {dt(kA, kB, 2, kVi), 30}, {dt(kA, kB, 3, kVi), 40}},
         {{kViPgn, kVi}}, 1, 0, 0, 0},
        {"a request for another PGN during a window, refused by the responder",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 3, 1), 10}, {dt(kA, kB, 1, kDm1), 20},
          {rts(kA, kB, kViPgn, 20), 25}, {abort_cm(kB, kA, kViPgn), 30}, {dt(kA, kB, 2, kDm1), 40},
          {dt(kA, kB, 3, kDm1), 50}},
         {{kDm1Pgn, kDm1}}, 1, 0, 0, 0},
        {"a request for another PGN during a window, unanswered",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 3, 1), 10}, {dt(kA, kB, 1, kDm1), 20},
          {rts(kA, kB, kViPgn, 20), 25}, {dt(kA, kB, 2, kDm1), 40}, {dt(kA, kB, 3, kDm1), 50}},
         {{kDm1Pgn, kDm1}}, 0, 0, 0, 1},
        {"the first announcement aborted by its sender, the second cleared",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {rts(kA, kB, kViPgn, 20), 5}, {abort_cm(kA, kB, kDm1Pgn), 10},
          {cts(kB, kA, kViPgn, 3, 1), 20}, {dt(kA, kB, 1, kVi), 30}, {dt(kA, kB, 2, kVi), 40},
          {dt(kA, kB, 3, kVi), 50}},
         {{kViPgn, kVi}}, 1, 0, 0, 0},
        {"a new request for the same PGN replaces the session",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 3, 1), 10}, {dt(kA, kB, 1, kOther), 20},
          {rts(kA, kB, kDm1Pgn, 14), 30}, {cts(kB, kA, kDm1Pgn, 2, 1), 40}, {dt(kA, kB, 1, kShort), 50},
          {dt(kA, kB, 2, kShort), 60}},
         {{kDm1Pgn, kShort}}, 1, 0, 0, 0},
        {"malformed requests leave a good session alone",
         {{rts(kA, kB, kDm1Pgn, 20), 0}, {cts(kB, kA, kDm1Pgn, 3, 1), 10}, {dt(kA, kB, 1, kDm1), 20},
          {rts(kA, kB, kViPgn, 0), 21}, {with_count(rts(kA, kB, kDm1Pgn, 20), 4), 22},
          {with_count(rts(kA, kB, kDm1Pgn, 1786), 255), 23}, {dt(kA, kB, 2, kDm1), 30}, {dt(kA, kB, 3, kDm1), 40}},
         {{kDm1Pgn, kDm1}}, 0, 3, 0, 0},
        {"malformed broadcasts leave a good broadcast alone",
         {{bam(kA, kDm1Pgn, 20), 0}, {dt(kA, kGlobal, 1, kDm1), 10}, {bam(kA, kViPgn, 0), 11},
          {with_count(bam(kA, kDm1Pgn, 20), 2), 12}, {dt(kA, kGlobal, 2, kDm1), 20}, {dt(kA, kGlobal, 3, kDm1), 30}},
         {{kDm1Pgn, kDm1}}, 0, 2, 0, 0},
    };
}

TEST_F(Rx, ConnectionModeTakesOnlyClearedDataOfTheLiveSession) {
    for (const Sequence& q : sequences()) {
        SCOPED_TRACE(q.name);
        replay(q.frames);
        // A plain expectation lets the counters below be checked even when the number of messages
        // is wrong; the shorter length then bounds the loop.
        EXPECT_EQ(got.size(), q.messages.size());
        for (std::size_t i = 0; i < std::min(got.size(), q.messages.size()); ++i) {
            EXPECT_EQ(got[i].m.pgn, q.messages[i].first);
            EXPECT_EQ(got[i].data, q.messages[i].second);
        }
        const vexa_vehicle_rx_stats s = stats();
        EXPECT_EQ(s.aborted, q.aborted);
        EXPECT_EQ(s.rejected, q.rejected);
        // Packets sent without clearance are counted here, which is how the test tells a packet
        // that was ignored from one that was taken.
        EXPECT_EQ(s.stray_packets, q.stray);
        EXPECT_EQ(s.sequence_errors, 0u);
        EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), q.open);
    }
}

// The listener's timeouts, each just kept and just missed.
struct Timing {
    // The start of the name selects the scenario in the test body and the whole name becomes the
    // test's name, so renaming a case can change what it runs.
    const char* name;
    std::uint64_t gap;  // ms before the step that must come in time
    bool completes;
};

// Joins the fixture with a parameter, so each timing case gets its own context and its own entry
// in the test report.
class RxTiming : public Rx, public testing::WithParamInterface<Timing> {};

TEST_P(RxTiming, TimeoutsOfAListener) {
    const Timing& c = GetParam();
    const std::string name = c.name;
    const Bytes p = pattern(20, 1);
    std::uint64_t t = 0;
    // rfind with position 0 tests for a prefix. A name that matches neither this nor the next
    // prefix runs the connection mode branch.
    if (name.rfind("T1 broadcast", 0) == 0) {
        feed(bam(0, 0xFECA, 20), t);
        feed(dt(0, kGlobal, 1, p), t += 50);
        // The gap lies between packets 1 and 2. The compound assignment moves t before the call,
        // so each time counts from the frame before.
        feed(dt(0, kGlobal, 2, p), t += c.gap);
        feed(dt(0, kGlobal, 3, p), t += 50);
    } else if (name.rfind("T1 first packet", 0) == 0) {
        feed(bam(0, 0xFECA, 20), t);
        // Here the gap lies between the announcement and packet 1, with the later packets 10 ms
        // apart.
        packets(0, kGlobal, p, 1, 3, t + c.gap);
    } else {
        feed(rts(0x00, 0xF9, 0xFECA, 20), t);
        // Defaults well inside each limit. A case replaces one of them, so a timeout can come from
        // that step alone. For T2 at 1250 the request is at 0, the clear to send at 10 and packet
        // 1 at 1260 ms.
        std::uint64_t cts_gap = 10, data_gap = 10, hold_gap = 0, packet_gap = 10;
        if (name.rfind("T3", 0) == 0) cts_gap = c.gap;
        if (name.rfind("T2", 0) == 0) data_gap = c.gap;
        if (name.rfind("T4", 0) == 0) hold_gap = c.gap;
        if (name.rfind("T1 connection", 0) == 0) packet_gap = c.gap;
        // A hold is itself a clear to send with count 0. T4 then runs from the hold to the clear
        // to send that really opens the window.
        if (hold_gap > 0) {
            feed(cts(0xF9, 0x00, 0xFECA, 0, 1), t += 10);
            t += hold_gap;
        } else {
            t += cts_gap;
        }
        feed(cts(0xF9, 0x00, 0xFECA, 3, 1), t);
        // T2 runs from the clear to send to the first data packet, T1 in the next line from one
        // data packet to the next.
        feed(dt(0x00, 0xF9, 1, p), t += data_gap);
        feed(dt(0x00, 0xF9, 2, p), t += packet_gap);
        feed(dt(0x00, 0xF9, 3, p), t += 10);
    }
    EXPECT_EQ(got.size(), c.completes ? 1u : 0u);
    // One timeout in all: the frames fed after the missed step find no open transfer, so they must
    // not add to this counter.
    EXPECT_EQ(stats().timed_out, c.completes ? 0u : 1u);
}

// Each limit comes as a pair: a gap equal to the limit is still in time and one more millisecond
// is too late. An implementation that compares with >= instead of > fails the first of each pair.
INSTANTIATE_TEST_SUITE_P(
    J1939_21, RxTiming,
    testing::Values(Timing{"T1 broadcast, kept", 750, true}, Timing{"T1 broadcast, missed", 751, false},
                    Timing{"T1 first packet, kept", 750, true}, Timing{"T1 first packet, missed", 751, false},
                    Timing{"T1 connection, kept", 750, true}, Timing{"T1 connection, missed", 751, false},
                    Timing{"T2 kept", 1250, true}, Timing{"T2 missed", 1251, false},
                    Timing{"T3 kept", 1250, true}, Timing{"T3 missed", 1251, false},
                    Timing{"T4 kept", 1050, true}, Timing{"T4 missed", 1051, false}),
    [](const testing::TestParamInfo<Timing>& i) {
        // googletest accepts letters, digits and underscores in a test name, so other characters
        // are replaced: "T2 kept" becomes T2_kept. Names have to stay distinct after that.
        std::string n = i.param.name;
        for (char& ch : n) {
            // isalnum is undefined for negative values, which a plain char can have.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// Frames are not needed for expiry: the poll returns how many transfers it dropped at the given
// time. The broadcast is still valid at 750 and gone at 751. The request came at 500 and may wait
// 1250 ms, so it is valid up to 1750 and gone at 1751.
TEST_F(Rx, PollDropsExpiredTransfersWithoutFrames) {
    feed(bam(0, 0xFECA, 20), 0);
    feed(rts(0x00, 0xF9, 0xFECA, 20), 500);
    EXPECT_EQ(vexa_vehicle_rx_poll(rx, 750), 0);
    EXPECT_EQ(vexa_vehicle_rx_poll(rx, 751), 1);  // the broadcast
    EXPECT_EQ(vexa_vehicle_rx_open_transfers(rx), 1);
    EXPECT_EQ(vexa_vehicle_rx_poll(rx, 1751), 1);  // the request to send, after T3
    EXPECT_EQ(stats().timed_out, 2u);
}

// ---- DM1 ----------------------------------------------------------------------

TEST(Dm1, LampsAndCodesInTheVersion4Layout) {
    // Lamps, byte 1: MIL 01 on, red stop 10 reserved, amber 00 off, protect
    // 11 not available; byte 2: MIL 00 slow flash, red stop 01 fast flash,
    // amber 10 reserved, protect 11 do not flash.
    // Code 1: SPN 100 (0x64), FMI 1, CM 0, OC 5          -> 64 00 01 05
    // Code 2: SPN 520192 (0x7F000), FMI 31, CM 0, OC 126 -> 00 F0 FF 7E
    const Bytes d{0x63, 0x1B, 0x64, 0x00, 0x01, 0x05, 0x00, 0xF0, 0xFF, 0x7E};
    vexa_vehicle_lamps lamps{};
    vexa_vehicle_dtc dtc[4]{};
    ASSERT_EQ(vexa_vehicle_decode_dm1(d.data(), d.size(), &lamps, dtc, 4), 2);
    EXPECT_EQ(lamps.malfunction, VEXA_VEHICLE_LAMP_ON);
    EXPECT_EQ(lamps.red_stop, VEXA_VEHICLE_LAMP_RESERVED);
    EXPECT_EQ(lamps.amber_warning, VEXA_VEHICLE_LAMP_OFF);
    EXPECT_EQ(lamps.protect, VEXA_VEHICLE_LAMP_NOT_AVAILABLE);
    EXPECT_EQ(lamps.malfunction_flash, VEXA_VEHICLE_FLASH_SLOW);
    EXPECT_EQ(lamps.red_stop_flash, VEXA_VEHICLE_FLASH_FAST);
    EXPECT_EQ(lamps.amber_warning_flash, VEXA_VEHICLE_FLASH_RESERVED);
    EXPECT_EQ(lamps.protect_flash, VEXA_VEHICLE_FLASH_NOT_AVAILABLE);
    EXPECT_EQ(dtc[0].spn, 100u);
    EXPECT_EQ(dtc[0].fmi, 1);
    EXPECT_EQ(dtc[0].cm, 0);
    EXPECT_EQ(dtc[0].oc, 5);
    EXPECT_EQ(dtc[1].spn, 520192u);
    EXPECT_EQ(dtc[1].fmi, 31);
    EXPECT_EQ(dtc[1].cm, 0);
    EXPECT_EQ(dtc[1].oc, 126);
    // Room for one: the count still tells how many there are.
    vexa_vehicle_dtc one[1]{};
    // The lamps may be left out with a null pointer. As the result can be larger than the array, a
    // caller must limit its loop to its own capacity.
    EXPECT_EQ(vexa_vehicle_decode_dm1(d.data(), d.size(), nullptr, one, 1), 2);
    EXPECT_EQ(one[0].spn, 100u);
}

// The top bit of a code's last byte, the conversion method, selects the layout, and the other
// seven bits are the occurrence count: 0x83 is CM 1 with OC 3. The SPN therefore can't be read
// before the last byte has been looked at.
TEST(Dm1, ConversionMethod1CodesAreReadInTheVersion1Layout) {
    // Version 1: SPN bits 12-19 in byte 1, 4-11 in byte 2, 1-3 above the FMI.
    // SPN 190 (0x000BE), FMI 2, CM 1, OC 3      -> 00 17 C2 83
    // SPN 520192 (0x7F000), FMI 31, CM 1, OC 126 -> FE 00 1F FE
    // (In the version 4 layout the first would read as SPN 399104.)
    const Bytes d{0x04, 0xFF, 0x00, 0x17, 0xC2, 0x83, 0xFE, 0x00, 0x1F, 0xFE};
    vexa_vehicle_dtc dtc[2]{};
    ASSERT_EQ(vexa_vehicle_decode_dm1(d.data(), d.size(), nullptr, dtc, 2), 2);
    EXPECT_EQ(dtc[0].spn, 190u);
    EXPECT_EQ(dtc[0].fmi, 2);
    EXPECT_EQ(dtc[0].oc, 3);
    EXPECT_EQ(dtc[0].cm, 1);  // says which layout the SPN was read in
    EXPECT_EQ(dtc[1].spn, 520192u);
    EXPECT_EQ(dtc[1].fmi, 31);
    EXPECT_EQ(dtc[1].oc, 126);
    EXPECT_EQ(dtc[1].cm, 1);
}

TEST(Dm1, NoActiveFaultReadsAsAnEmptyList) {
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"SPN 0 FMI 0", {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
        {"SPN 0 FMI 0 with an occurrence count", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF}},
        {"all padding", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"lamps only", {0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With capacity 0 the list may be null. Zero codes is a valid answer and differs from -1,
        // which reports input that can't be decoded.
        EXPECT_EQ(vexa_vehicle_decode_dm1(c.data.data(), c.data.size(), nullptr, nullptr, 0), 0);
    }
    const Bytes one_byte{0x00};
    // One byte is less than the two lamp bytes that each DM1 message starts with.
    EXPECT_EQ(vexa_vehicle_decode_dm1(one_byte.data(), 1, nullptr, nullptr, 0), -1);
    vexa_vehicle_dtc d;
    EXPECT_EQ(vexa_vehicle_decode_dm1(nullptr, 8, nullptr, &d, 1), -1);
    // A null list is refused as soon as the capacity claims there is room in it.
    EXPECT_EQ(vexa_vehicle_decode_dm1(one_byte.data(), 8, nullptr, nullptr, 1), -1);
}

TEST_F(Rx, SingleFrameAndTransportedDm1) {
    // One fault in a single frame: SPN 110 FMI 0 OC 1, then padding.
    feed(record(0x18FECA00, {0x04, 0xFF, 0x6E, 0x00, 0x00, 0x01, 0xFF, 0xFF}), 0);
    // Three faults as a broadcast from 0x03: 2 + 3 * 4 = 14 bytes.
    const Bytes many{0x44, 0xFF, 0xBE, 0x00, 0x03, 0x02, 0x64, 0x00, 0x01, 0x01, 0xA8, 0x00, 0x04, 0x07};
    feed(bam(0x03, VEXA_VEHICLE_PGN_DM1, many.size()), 10);
    packets(0x03, kGlobal, many, 1, 2, 20);
    ASSERT_EQ(got.size(), 2u);
    vexa_vehicle_dtc d[8];
    ASSERT_EQ(got[0].m.pgn, VEXA_VEHICLE_PGN_DM1);
    // After the lamps and one code, two filler bytes are left. That is less than a whole code, so
    // they add nothing to the count.
    ASSERT_EQ(vexa_vehicle_decode_dm1(got[0].data.data(), got[0].data.size(), nullptr, d, 8), 1);
    EXPECT_EQ(d[0].spn, 110u);
    EXPECT_EQ(d[0].oc, 1);
    ASSERT_EQ(got[1].m.pgn, VEXA_VEHICLE_PGN_DM1);
    ASSERT_EQ(vexa_vehicle_decode_dm1(got[1].data.data(), got[1].data.size(), nullptr, d, 8), 3);
    EXPECT_EQ(d[0].spn, 190u);
    EXPECT_EQ(d[0].fmi, 3);
    EXPECT_EQ(d[1].spn, 100u);
    EXPECT_EQ(d[2].spn, 168u);
    EXPECT_EQ(d[2].fmi, 4);
    EXPECT_EQ(d[2].oc, 7);
}

// ---- parameters ---------------------------------------------------------------

struct Worked {
    std::uint32_t spn;
    Bytes data;  // the group's 8 data bytes
    // Physical value after scale and offset, in the unit shown in `text`.
    double value;
    // The number of decimals belongs to the parameter and not to the value: 25 degC at a step of
    // 0.03125 prints as 25.0000.
    const char* text;  // as vexa_vehicle_value_format gives it
};

// One worked example per parameter; bytes named 1-based as in J1939-71.
const Worked kWorked[] = {
    // EEC1 byte 3: 0xAF = 175 -> 175 - 125 = 50 %
    {513, {0xFF, 0xFF, 0xAF, 0xF1, 0x35, 0xFF, 0xFF, 0xFF}, 50, "50 %"},
    // EEC1 bytes 4-5: 0x35F1 = 13809 -> * 0.125 = 1726.125 rpm
    {190, {0xFF, 0xFF, 0xAF, 0xF1, 0x35, 0xFF, 0xFF, 0xFF}, 1726.125, "1726.125 rpm"},
    // VDHR bytes 1-4: 0x075BCD15 = 123456789 -> * 5 = 617283945 m
    {917, {0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0}, 617283945, "617283945 m"},
    // HOURS bytes 1-4: 0x0003C480 = 246912 -> * 0.05 = 12345.6 h
    {247, {0x80, 0xC4, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 12345.6, "12345.60 h"},
    // ET1 byte 1: 0x7B = 123 -> 123 - 40 = 83 degC
    {110, {0x7B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 83, "83 degC"},
    // EFL/P1 byte 4: 0x4B = 75 -> * 4 = 300 kPa
    {100, {0xFF, 0xFF, 0xFF, 0x4B, 0xFF, 0xFF, 0xFF, 0xFF}, 300, "300 kPa"},
    // CCVS1 bytes 2-3: 0x5080 = 20608 -> / 256 = 80.5 km/h
    {84, {0xFF, 0x80, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 80.5, "80.5000 km/h"},
    // LFE1 bytes 1-2: 0x01FE = 510 -> * 0.05 = 25.5 L/h
    {183, {0xFE, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 25.5, "25.50 L/h"},
    // AMB bytes 4-5: 0x2540 = 9536 -> * 0.03125 - 273 = 25 degC
    {171, {0xFF, 0xFF, 0xFF, 0x40, 0x25, 0xFF, 0xFF, 0xFF}, 25, "25.0000 degC"},
    // VEP1 bytes 5-6: 0x0228 = 552 -> * 0.05 = 27.6 V
    {168, {0xFF, 0xFF, 0xFF, 0xFF, 0x28, 0x02, 0xFF, 0xFF}, 27.6, "27.60 V"},
    // DD1 byte 2: 0x7D = 125 -> * 0.4 = 50 %
    {96, {0xFF, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 50, "50.0 %"},
};

// The value of `spn` decoded from its group's data.
vexa_vehicle_value decoded(std::uint32_t spn, const Bytes& data) {
    // Goes from the SPN to its table entry, decodes the whole group and picks out the one value,
    // since a group can hold several parameters.
    const vexa_vehicle_param* p = vexa_vehicle_param_find(spn);
    EXPECT_NE(p, nullptr);
    // The expectation above records a failure but does not stop, so the null pointer has to be
    // caught here before it is used.
    if (p == nullptr) return {};
    vexa_vehicle_value v[8]{};
    const int n = vexa_vehicle_decode(p->pgn, data.data(), data.size(), v, 8);
    for (int i = 0; i < n && i < 8; ++i) {
        // Values point at the table entry itself, so comparing addresses is enough.
        if (v[i].param == p) return v[i];
    }
    ADD_FAILURE() << "SPN " << spn << " not decoded from its group " << p->pgn;
    return {};
}

TEST(Params, WorkedExamples) {
    for (const Worked& w : kWorked) {
        SCOPED_TRACE("SPN " + std::to_string(w.spn));
        const vexa_vehicle_value v = decoded(w.spn, w.data);
        ASSERT_EQ(v.status, VEXA_VEHICLE_VALID);
        // Steps such as 0.05 have no exact binary form, so a tolerance is needed; 246912 * 0.05
        // need not come out as exactly the literal 12345.6.
        EXPECT_NEAR(v.value, w.value, 1e-6);
        char text[64];
        // The result is the length of the text without its terminator.
        EXPECT_EQ(vexa_vehicle_value_format(&v, text, sizeof text), static_cast<int>(std::strlen(w.text)));
        EXPECT_STREQ(text, w.text);
    }
}

TEST(Params, NotAvailableErrorAndReservedNeverDecodeAsNumbers) {
    for (const Worked& w : kWorked) {
        const vexa_vehicle_param* p = vexa_vehicle_param_find(w.spn);
        ASSERT_NE(p, nullptr);
        SCOPED_TRACE(p->name);
        // Table positions count bytes from 1. For SPN 190 at bytes 4 to 5, first is 3 and bytes is
        // 2.
        const std::size_t first = p->start_byte - 1u, bytes = p->bits / 8u;
        // raw with its most significant byte set to `top` and the others to `low`.
        auto with = [&](std::uint8_t top, std::uint8_t low) {
            Bytes d = w.data;
            // Raw values are stored low byte first, so the most significant byte is the last one.
            // A one-byte parameter has just that byte, and `low` plays no part.
            for (std::size_t i = 0; i < bytes; ++i) d[first + i] = i + 1 == bytes ? top : low;
            return decoded(w.spn, d);
        };
        // The most significant byte alone decides the class, whatever the lower bytes hold: 0xFF
        // not available, 0xFE error and 0xFB reserved.
        EXPECT_EQ(with(0xFF, 0xFF).status, VEXA_VEHICLE_NOT_AVAILABLE);
        EXPECT_EQ(with(0xFF, 0x00).status, VEXA_VEHICLE_NOT_AVAILABLE);
        EXPECT_EQ(with(0xFE, 0x00).status, VEXA_VEHICLE_ERROR);
        EXPECT_EQ(with(0xFE, 0xFF).status, VEXA_VEHICLE_ERROR);
        EXPECT_EQ(with(0xFB, 0x00).status, VEXA_VEHICLE_RESERVED);
        // The highest valid raw value is 0xFA followed by 0xFF in the lower bytes, for example
        // 0xFAFF for two bytes. One more is already reserved.
        const vexa_vehicle_value top = with(0xFA, 0xFF);
        EXPECT_EQ(top.status, VEXA_VEHICLE_VALID);
        EXPECT_EQ(top.raw, p->valid_max);
        char text[32];
        vexa_vehicle_value na = with(0xFF, 0xFF);
        vexa_vehicle_value_format(&na, text, sizeof text);
        EXPECT_STREQ(text, "not available");
        // A message too short for the parameter: not available either.
        vexa_vehicle_value v[8];
        // The length stops one byte before the parameter's end: 3 + 2 - 1 = 4 for SPN 190. The
        // decoder may leave the parameter out or report it as not available; a value made from the
        // partial bytes would fail.
        const int n = vexa_vehicle_decode(p->pgn, w.data.data(), first + bytes - 1, v, 8);
        for (int i = 0; i < n; ++i) {
            if (v[i].param == p) {
                EXPECT_EQ(v[i].status, VEXA_VEHICLE_NOT_AVAILABLE);
            }
        }
    }
}

TEST(Params, TableRangesFollowTheLength) {
    // One row for each parameter length of 1, 2 and 4 bytes. The limits keep the same top byte and
    // are widened by the bytes below it.
    const struct {
        std::uint32_t spn, valid_max, error_min, error_max, na_min, na_max;
    } rows[] = {
        {110, 0xFA, 0xFE, 0xFE, 0xFF, 0xFF},
        {190, 0xFAFF, 0xFE00, 0xFEFF, 0xFF00, 0xFFFF},
        {247, 0xFAFFFFFF, 0xFE000000, 0xFEFFFFFF, 0xFF000000, 0xFFFFFFFF},
    };
    for (const auto& r : rows) {
        const vexa_vehicle_param* p = vexa_vehicle_param_find(r.spn);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->valid_max, r.valid_max);
        EXPECT_EQ(p->error_min, r.error_min);
        EXPECT_EQ(p->error_max, r.error_max);
        EXPECT_EQ(p->na_min, r.na_min);
        EXPECT_EQ(p->na_max, r.na_max);
    }
    // Every parameter the table lists, in PGN order, found by its SPN.
    const std::size_t n = vexa_vehicle_param_count();
    EXPECT_GE(n, 12u);
    for (std::size_t i = 0; i < n; ++i) {
        const vexa_vehicle_param* p = vexa_vehicle_param_at(i);
        // Getting the same entry back also proves that no SPN is listed twice, as the lookup would
        // return the same entry for both.
        EXPECT_EQ(vexa_vehicle_param_find(p->spn), p);
        if (i > 0) {
            // Equal neighbours are allowed because parameters of one group share its PGN, as SPN
            // 190 and 513 do.
            EXPECT_LE(vexa_vehicle_param_at(i - 1)->pgn, p->pgn);
        }
    }
    EXPECT_EQ(vexa_vehicle_param_at(n), nullptr);
    EXPECT_EQ(vexa_vehicle_param_find(999999), nullptr);
    // A group the table does not list gives 0 values and no error, so the null data and null
    // output are accepted.
    EXPECT_EQ(vexa_vehicle_decode(0x12345, nullptr, 0, nullptr, 0), 0);
}

TEST(Params, VinIsTheTextBeforeTheDelimiter) {
    // 17 characters and the '*' that ends the text, 18 bytes in all.
    const std::string vi = "1XKYDP9X1LJ123456*";
    const auto* d = reinterpret_cast<const std::uint8_t*>(vi.data());
    char vin[32];
    EXPECT_EQ(vexa_vehicle_decode_vin(d, vi.size(), vin, sizeof vin), 17);
    EXPECT_STREQ(vin, "1XKYDP9X1LJ123456");
    EXPECT_EQ(vexa_vehicle_decode_vin(d, 17, vin, sizeof vin), 17);  // no delimiter
    // Room for 8 can't hold 17 characters and the terminator. The call fails instead of returning
    // a shortened number that could pass for a real one.
    EXPECT_EQ(vexa_vehicle_decode_vin(d, vi.size(), vin, 8), -1);
    vexa_vehicle_value v{};
    ASSERT_EQ(vexa_vehicle_decode(VEXA_VEHICLE_PGN_VI, d, vi.size(), &v, 1), 1);
    EXPECT_EQ(v.param->spn, 237u);
    EXPECT_EQ(v.param->kind, VEXA_VEHICLE_KIND_TEXT);
    // The text is given as a pointer and a length, so it is built from both and needs no
    // terminator behind it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.text), v.text_len), "1XKYDP9X1LJ123456");
    char text[32];
    vexa_vehicle_value_format(&v, text, sizeof text);
    EXPECT_STREQ(text, "1XKYDP9X1LJ123456");
}

// A batch gives what vexa_vehicle_decode gives frame by frame: the worked
// examples, a short frame, an unknown PGN (no values) and a VI frame.
TEST(Params, BatchDecodesAsFrameByFrameAndStopsBeforeAFrameThatDoesNotFit) {
    std::vector<vexa_vehicle_frame> frames;
    for (const Worked& w : kWorked) {
        vexa_vehicle_frame f{};
        f.pgn = vexa_vehicle_param_find(w.spn)->pgn;
        f.len = 8;
        std::copy(w.data.begin(), w.data.end(), f.data);
        frames.push_back(f);
    }
    // A second EEC1 frame with the same bytes; only its length is changed next, so engine speed at
    // bytes 4 to 5 loses its high byte.
    frames.push_back(frames[0]);
    frames.back().len = 4;  // EEC1 without engine speed's second byte
    // This frame yields no values but still has to count as done, or a caller resuming from `done`
    // would be stuck on it.
    frames.push_back({0x12345, 8, {1, 2, 3, 4, 5, 6, 7, 8}});
    frames.push_back({VEXA_VEHICLE_PGN_VI, 8, {'1', 'X', 'K', '*', 0, 0, 0, 0}});
    frames.push_back({61444, 200, {0xFF, 0xFF, 0xAF, 0xF1, 0x35, 0xFF, 0xFF, 0xFF}});  // len above 8 reads as 8

    std::vector<vexa_vehicle_batch_value> out(64);
    std::vector<char> text(64 * 64);
    std::size_t done = 0;
    const int n =
        vexa_vehicle_decode_batch(frames.data(), frames.size(), out.data(), out.size(), text.data(), text.size(), &done);
    // `done` counts input frames while the return value counts output values; the two differ when
    // a frame holds no value or several.
    EXPECT_EQ(done, frames.size());
    // Runs through the batch output across all frames, while j restarts with each frame.
    int k = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        vexa_vehicle_value v[8]{};
        // The single-frame decoder takes the length as given, so the 200 is limited here to the 8
        // bytes that the frame really has.
        const int m = vexa_vehicle_decode(frames[i].pgn, frames[i].data, std::min<std::size_t>(frames[i].len, 8), v, 8);
        for (int j = 0; j < m; ++j, ++k) {
            // Stops the test before it reads an entry that the batch did not write.
            ASSERT_LT(k, n);
            const vexa_vehicle_batch_value& b = out[static_cast<std::size_t>(k)];
            EXPECT_EQ(b.frame, i);
            // The batch names a parameter by its index in the table, the single decoder by a
            // pointer, so the index is resolved before comparing.
            EXPECT_EQ(vexa_vehicle_param_at(b.param), v[j].param);
            EXPECT_EQ(b.status, v[j].status);
            EXPECT_EQ(b.raw, v[j].raw);
            EXPECT_EQ(b.value, v[j].value);
            char formatted[64];
            const int width = vexa_vehicle_value_format(&v[j], formatted, sizeof formatted);
            // All texts share one buffer and are found by offset and length, so nothing may be
            // read past text_len.
            EXPECT_EQ(std::string(text.data() + b.text_offset, b.text_len), std::string(formatted, width));
        }
    }
    // Equal totals rule out extra values at the end of the batch output.
    EXPECT_EQ(k, n);

    // Room for EEC1's first value only: nothing of EEC1 is written.
    done = 99;
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data(), frames.size(), out.data(), 1, text.data(), text.size(), &done),
              0);
    EXPECT_EQ(done, 0u);
    // VDHR, HOURS; not ET1
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data() + 2, 3, out.data(), 2, text.data(), text.size(), &done), 2);
    EXPECT_EQ(done, 2u);
    // Text room for "50 %" but not for "1726.125 rpm" after it: nothing of EEC1.
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data(), 1, out.data(), 8, text.data(), 10, &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data(), 1, out.data(), 8, text.data(), 18, &done), 2);
    // The two texts follow each other with nothing in between and use 16 of the 18 characters
    // offered.
    EXPECT_EQ(std::string(text.data(), 16), "50 %1726.125 rpm");
    EXPECT_EQ(vexa_vehicle_decode_batch(nullptr, 1, out.data(), 1, text.data(), 1, nullptr), -1);
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data(), 1, nullptr, 1, text.data(), 1, nullptr), -1);
    EXPECT_EQ(vexa_vehicle_decode_batch(frames.data(), 1, out.data(), 1, nullptr, 0, nullptr), -1);
    // With counts of zero, null pointers are accepted and the result is 0 values; the pointer for
    // `done` may be null too.
    EXPECT_EQ(vexa_vehicle_decode_batch(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), 0);
}

TEST(Request, AsksForAGroupWithPriority6) {
    vexa_can_sdk_j1939_tx_msg m;
    ASSERT_EQ(vexa_vehicle_build_request(VEXA_VEHICLE_PGN_VI, 0x00, 0xF9, &m), 0);
    // Priority 6 gives 0x18, then the request group 0xEA, the destination 0x00 and the requester
    // 0xF9.
    EXPECT_EQ(m.id, 0x18EA00F9u);
    EXPECT_EQ(m.len, 3);
    // The requested group 0xFEEC goes low byte first. The length is 3, and the five bytes after it
    // are set to 0xFF.
    EXPECT_EQ(Bytes(m.data, m.data + 8), (Bytes{0xEC, 0xFE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(vexa_vehicle_build_request(VEXA_VEHICLE_PGN_VI, VEXA_VEHICLE_GLOBAL, 0xF9, &m), 0);
    EXPECT_EQ(m.id, 0x18EAFFF9u);
    // A PGN has 18 bits, so 0x3FFFF is the highest and 0x40000 the first value out of range.
    EXPECT_EQ(vexa_vehicle_build_request(0x40000, 0, 0, &m), -1);
    EXPECT_EQ(vexa_vehicle_build_request(0xFEEC, 0, 0, nullptr), -1);
}

}  // namespace
