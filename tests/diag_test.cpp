// libvexa_vehicle's ISO-TP engine against tables of frame sequences (both
// directions, flow control, lost and repeated frames, each timeout just in
// time and just late, STmin), and the diagnostic helpers above it: trouble
// codes in their text form, the DTC lists, readiness, negative responses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexa_vehicle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kTester = 0x7E0, kEcu = 0x7E8;

// One step of a sequence, at time t (ms).
struct Step {
    enum Op {
        in,       // the ECU's frame `bytes` is fed
        out,      // the context hands out `bytes` (padded to 8 with 0xCC)
        nothing,  // no frame is due
        message,  // the last feed completed the message `bytes`
        no_message,
        tx,       // the sending side's state is `value`
        send,     // the tester starts sending `bytes`
    };
    std::uint64_t t;
    Op op;
    Bytes bytes;
    int value = 0;
};

// n bytes 0, 1, 2, ...
Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

Bytes padded(Bytes b) {
    b.resize(8, 0xCC);
    return b;
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    vexa_isotp_options options{};
    bool custom = false;
};

vexa_isotp_options options(std::uint8_t block_size, std::uint8_t st_min, std::uint8_t max_wait = 10) {
    vexa_isotp_options o;
    vexa_isotp_options_default(&o);
    o.block_size = block_size;
    o.st_min = st_min;
    o.max_wait = max_wait;
    return o;
}

void run(const Sequence& s) {
    SCOPED_TRACE(s.name);
    vexa_isotp_options o = s.custom ? s.options : options(0, 0);
    vexa_isotp* tp = vexa_isotp_create(&o);
    ASSERT_NE(tp, nullptr);
    ASSERT_EQ(vexa_isotp_open(tp, kTester, kEcu, 0), 0);
    int fed = 0;
    vexa_isotp_message m{};
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(st.t) + " ms");
        vexa_isotp_frame f{};
        switch (st.op) {
            case Step::in:
                f.id = kEcu;
                f.len = static_cast<std::uint8_t>(st.bytes.size());
                std::memcpy(f.data, st.bytes.data(), st.bytes.size());
                fed = vexa_isotp_feed(tp, &f, st.t, &m);
                ASSERT_GE(fed, 0);
                break;
            case Step::out:
                ASSERT_EQ(vexa_isotp_take(tp, st.t, &f), 1);
                EXPECT_EQ(f.id, kTester);
                EXPECT_EQ(Bytes(f.data, f.data + f.len), padded(st.bytes));
                break;
            case Step::nothing: EXPECT_EQ(vexa_isotp_take(tp, st.t, &f), 0); break;
            case Step::message:
                ASSERT_EQ(fed, 1);
                EXPECT_EQ(m.rx_id, kEcu);
                EXPECT_EQ(m.tx_id, kTester);
                EXPECT_EQ(Bytes(m.data, m.data + m.len), st.bytes);
                break;
            case Step::no_message: EXPECT_EQ(fed, 0); break;
            case Step::tx:
                vexa_isotp_poll(tp, st.t);
                EXPECT_EQ(vexa_isotp_tx_state(tp, kTester, 0), st.value);
                break;
            case Step::send:
                ASSERT_EQ(vexa_isotp_send(tp, kTester, 0, st.bytes.data(), st.bytes.size(), st.t), 0);
                break;
        }
    }
    vexa_isotp_destroy(tp);
}

// A first frame of 20 bytes (0..19) from the ECU and its three consecutive frames.
const Bytes kFirst20 = {0x10, 20, 0, 1, 2, 3, 4, 5};
const Bytes kCf1 = {0x21, 6, 7, 8, 9, 10, 11, 12};
const Bytes kCf2 = {0x22, 13, 14, 15, 16, 17, 18, 19};
const Bytes kCts = {0x30, 0, 0};

TEST(IsoTpReceive, Sequences) {
    const Sequence table[] = {
        {"single frame",
         {{0, Step::in, {0x03, 0x41, 0x0D, 0x3C, 0xCC, 0xCC, 0xCC, 0xCC}},
          {0, Step::message, {0x41, 0x0D, 0x3C}},
          {0, Step::nothing, {}}}},
        {"first and consecutive frames, clear to send",
         {{0, Step::in, kFirst20},
          {0, Step::no_message, {}},
          {0, Step::out, kCts},
          {5, Step::in, kCf1},
          {5, Step::no_message, {}},
          {9, Step::in, {0x22, 13, 14, 15, 16, 17, 18, 19}},
          {9, Step::message, counting(20)}}},
        {"lost consecutive frame",
         {{0, Step::in, kFirst20}, {0, Step::out, kCts}, {1, Step::in, kCf2}, {1, Step::no_message, {}},
          {2, Step::in, kCf1}, {2, Step::no_message, {}}}},
        {"repeated consecutive frame",
         {{0, Step::in, kFirst20}, {0, Step::out, kCts}, {1, Step::in, kCf1}, {2, Step::in, kCf1},
          {3, Step::in, kCf2}, {3, Step::no_message, {}}}},
        {"consecutive frame before the flow control went out",
         {{0, Step::in, kFirst20}, {1, Step::in, kCf1}, {1, Step::out, kCts}, {2, Step::in, kCf1},
          {3, Step::in, kCf2}, {3, Step::message, counting(20)}}},
        {"N_Cr just in time",
         {{0, Step::in, kFirst20}, {10, Step::out, kCts}, {1010, Step::in, kCf1}, {2010, Step::in, kCf2},
          {2010, Step::message, counting(20)}}},
        {"N_Cr just late after the flow control",
         {{0, Step::in, kFirst20}, {10, Step::out, kCts}, {1011, Step::in, kCf1}, {1012, Step::in, kCf2},
          {1012, Step::no_message, {}}}},
        {"N_Cr just late between consecutive frames",
         {{0, Step::in, kFirst20}, {0, Step::out, kCts}, {5, Step::in, kCf1}, {1006, Step::in, kCf2},
          {1006, Step::no_message, {}}}},
        {"flow control not taken within N_Ar",
         {{0, Step::in, kFirst20}, {1001, Step::nothing, {}}, {1001, Step::in, kCf1}, {1001, Step::no_message, {}}}},
        {"flow control taken at the last moment",
         {{0, Step::in, kFirst20}, {1000, Step::out, kCts}, {1000, Step::in, kCf1}, {1000, Step::in, kCf2},
          {1000, Step::message, counting(20)}}},
        {"a single frame ends an unfinished reception",
         {{0, Step::in, kFirst20}, {0, Step::out, kCts}, {1, Step::in, kCf1},
          {2, Step::in, {0x02, 0x7F, 0x03}}, {2, Step::message, {0x7F, 0x03}},
          {3, Step::in, kCf2}, {3, Step::no_message, {}}}},
        {"first frame too long for the buffer: overflow",
         {{0, Step::in, {0x10, 0x00, 0x00, 0x00, 0x13, 0x88, 0, 1}}, {0, Step::out, {0x32, 0, 0}},
          {1, Step::in, kCf1}, {1, Step::no_message, {}}}},
        {"first frame of 7 bytes or a short frame is no first frame",
         {{0, Step::in, {0x10, 7, 0, 1, 2, 3, 4, 5}}, {0, Step::nothing, {}}, {0, Step::in, {0x10, 20, 0, 1}},
          {0, Step::nothing, {}}}},
        {"single frame length beyond its frame",
         {{0, Step::in, {0x05, 1, 2}}, {0, Step::no_message, {}}, {0, Step::in, {0x00}}, {0, Step::no_message, {}}}},
        {"block size 2 and STmin 5: a flow control after each block",
         {{0, Step::in, {0x10, 30, 0, 1, 2, 3, 4, 5}},
          {0, Step::out, {0x30, 2, 5}},
          {1, Step::in, {0x21, 6, 7, 8, 9, 10, 11, 12}},
          {1, Step::nothing, {}},
          {2, Step::in, {0x22, 13, 14, 15, 16, 17, 18, 19}},
          {2, Step::out, {0x30, 2, 5}},
          {3, Step::in, {0x23, 20, 21, 22, 23, 24, 25, 26}},
          {4, Step::in, {0x24, 27, 28, 29}},
          {4, Step::message, counting(30)}},
         options(2, 5),
         true},
    };
    for (const Sequence& s : table) run(s);
}

// The tester sends 20 bytes (0..19): a first frame, then consecutive frames
// as the ECU's flow control allows.
const Bytes kOut20 = counting(20);
const Bytes kOutFirst = {0x10, 20, 0, 1, 2, 3, 4, 5};
const Bytes kOutCf1 = {0x21, 6, 7, 8, 9, 10, 11, 12};
const Bytes kOutCf2 = {0x22, 13, 14, 15, 16, 17, 18, 19};

TEST(IsoTpSend, Sequences) {
    const Sequence table[] = {
        {"single frame",
         {{0, Step::send, {0x22, 0xF1, 0x90}}, {0, Step::tx, {}, VEXA_ISOTP_TX_BUSY},
          {0, Step::out, {0x03, 0x22, 0xF1, 0x90}}, {0, Step::tx, {}, VEXA_ISOTP_TX_IDLE}}},
        {"STmin 10 between consecutive frames",
         {{0, Step::send, kOut20},
          {0, Step::out, kOutFirst},
          {0, Step::nothing, {}},
          {3, Step::in, {0x30, 0, 10}},
          {3, Step::out, kOutCf1},
          {12, Step::nothing, {}},
          {13, Step::out, kOutCf2},
          {13, Step::tx, {}, VEXA_ISOTP_TX_IDLE}}},
        {"STmin of 500 us waits 1 ms",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {0, Step::in, {0x30, 0, 0xF5}}, {0, Step::out, kOutCf1},
          {0, Step::nothing, {}}, {1, Step::out, kOutCf2}}},
        {"block size 1: a flow control before each frame",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {1, Step::in, {0x30, 1, 0}}, {1, Step::out, kOutCf1},
          {1, Step::nothing, {}}, {2, Step::nothing, {}}, {3, Step::in, {0x30, 1, 0}}, {3, Step::out, kOutCf2},
          {3, Step::tx, {}, VEXA_ISOTP_TX_IDLE}}},
        {"wait frames, then clear to send",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {900, Step::in, {0x31, 0, 0}}, {1800, Step::in, {0x31, 0, 0}},
          {1800, Step::nothing, {}}, {2800, Step::in, {0x30, 0, 0}}, {2800, Step::out, kOutCf1},
          {2800, Step::out, kOutCf2}, {2800, Step::tx, {}, VEXA_ISOTP_TX_IDLE}}},
        {"more wait frames than allowed",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {1, Step::in, {0x31, 0, 0}}, {2, Step::in, {0x31, 0, 0}},
          {2, Step::tx, {}, VEXA_ISOTP_TX_BUSY}, {3, Step::in, {0x31, 0, 0}}, {3, Step::tx, {}, VEXA_ISOTP_TX_WAITS},
          {4, Step::in, {0x30, 0, 0}}, {4, Step::nothing, {}}},
         options(0, 0, 2),
         true},
        {"overflow",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {1, Step::in, {0x32, 0, 0}},
          {1, Step::tx, {}, VEXA_ISOTP_TX_OVERFLOW}, {1, Step::nothing, {}}}},
        {"unknown flow status",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {1, Step::in, {0x37, 0, 0}},
          {1, Step::tx, {}, VEXA_ISOTP_TX_INVALID}}},
        {"N_Bs just in time",
         {{0, Step::send, kOut20}, {5, Step::out, kOutFirst}, {1005, Step::in, {0x30, 0, 0}}, {1005, Step::out, kOutCf1}}},
        {"N_Bs just late",
         {{0, Step::send, kOut20}, {5, Step::out, kOutFirst}, {1006, Step::tx, {}, VEXA_ISOTP_TX_TIMEOUT},
          {1006, Step::in, {0x30, 0, 0}}, {1006, Step::nothing, {}}}},
        {"N_Bs after a wait frame",
         {{0, Step::send, kOut20}, {0, Step::out, kOutFirst}, {500, Step::in, {0x31, 0, 0}},
          {1500, Step::tx, {}, VEXA_ISOTP_TX_BUSY}, {1501, Step::tx, {}, VEXA_ISOTP_TX_TIMEOUT}}},
        {"N_As: a frame nobody took",
         {{0, Step::send, kOut20}, {1000, Step::tx, {}, VEXA_ISOTP_TX_BUSY}, {1001, Step::tx, {}, VEXA_ISOTP_TX_TIMEOUT},
          {1001, Step::nothing, {}}}},
        {"a flow control while none is awaited is ignored",
         {{0, Step::in, {0x30, 0, 0}}, {0, Step::nothing, {}}, {0, Step::send, kOut20}, {0, Step::in, {0x30, 0, 0}},
          {0, Step::out, kOutFirst}, {0, Step::nothing, {}}}},
    };
    for (const Sequence& s : table) run(s);
}

TEST(IsoTpSend, LongestMessageBothWays) {
    vexa_isotp* a = vexa_isotp_create(nullptr);
    vexa_isotp_options o = options(8, 0);
    vexa_isotp* b = vexa_isotp_create(&o);
    ASSERT_EQ(vexa_isotp_open(a, kTester, kEcu, 0), 0);
    ASSERT_EQ(vexa_isotp_open(b, kEcu, kTester, 0), 0);
    Bytes payload = counting(VEXA_ISOTP_MAX_MESSAGE, 7);
    ASSERT_EQ(vexa_isotp_send(a, kTester, 0, payload.data(), payload.size(), 0), 0);
    EXPECT_EQ(vexa_isotp_send(a, kTester, 0, payload.data(), payload.size(), 0), -1);  // busy
    Bytes got;
    vexa_isotp_frame f;
    vexa_isotp_message m;
    for (int step = 0; step < 2000 && got.empty(); ++step) {
        while (vexa_isotp_take(a, 0, &f) == 1) {
            if (vexa_isotp_feed(b, &f, 0, &m) == 1) got.assign(m.data, m.data + m.len);
        }
        while (vexa_isotp_take(b, 0, &f) == 1) vexa_isotp_feed(a, &f, 0, &m);
    }
    EXPECT_EQ(got, payload);
    EXPECT_EQ(vexa_isotp_tx_state(a, kTester, 0), VEXA_ISOTP_TX_IDLE);
    EXPECT_EQ(vexa_isotp_send(a, kTester, 0, payload.data(), VEXA_ISOTP_MAX_MESSAGE + 1, 0), -1);
    vexa_isotp_destroy(a);
    vexa_isotp_destroy(b);
}

// Functional OBD-II request, answers from two ECUs at once on their own
// identifiers (11 and 29 bits), each with a flow control to its physical
// request identifier.
TEST(IsoTpObd, SeveralEcusAtOnce) {
    vexa_isotp* tp = vexa_isotp_create(nullptr);
    ASSERT_EQ(vexa_isotp_listen_obd(tp, 1), 0);
    const std::uint8_t req[2] = {0x09, 0x02};
    ASSERT_EQ(vexa_isotp_send(tp, VEXA_ISOTP_OBD_FUNCTIONAL_11, 0, req, 2, 0), 0);
    vexa_isotp_frame f;
    ASSERT_EQ(vexa_isotp_take(tp, 0, &f), 1);
    EXPECT_EQ(f.id, 0x7DFu);
    EXPECT_EQ(Bytes(f.data, f.data + f.len), padded({0x02, 0x09, 0x02}));

    auto frame = [](std::uint32_t id, std::uint8_t ext, Bytes b) {
        vexa_isotp_frame x{};
        x.id = id;
        x.extended = ext;
        x.len = static_cast<std::uint8_t>(b.size());
        std::memcpy(x.data, b.data(), b.size());
        return x;
    };
    vexa_isotp_message m;
    vexa_isotp_frame e1 = frame(0x7E8, 0, {0x10, 10, 0x49, 0x02, 1, 'A', 'B', 'C'});
    vexa_isotp_frame e2 = frame(0x18DAF11A, 1, {0x10, 10, 0x49, 0x02, 1, 'X', 'Y', 'Z'});
    vexa_isotp_frame stray = frame(0x7D0, 0, {0x10, 10, 0x49, 0x02, 1, 'Q', 'Q', 'Q'});
    EXPECT_EQ(vexa_isotp_feed(tp, &e1, 1, &m), 0);
    EXPECT_EQ(vexa_isotp_feed(tp, &e2, 1, &m), 0);
    EXPECT_EQ(vexa_isotp_feed(tp, &stray, 1, &m), 0);
    ASSERT_EQ(vexa_isotp_take(tp, 1, &f), 1);
    EXPECT_EQ(f.id, 0x7E0u);
    EXPECT_EQ(f.data[0], 0x30);
    ASSERT_EQ(vexa_isotp_take(tp, 1, &f), 1);
    EXPECT_EQ(f.id, 0x18DA1AF1u);
    EXPECT_EQ(f.extended, 1);
    EXPECT_EQ(vexa_isotp_take(tp, 1, &f), 0);
    vexa_isotp_frame c2 = frame(0x18DAF11A, 1, {0x21, 'U', 'V', 'W', 'x', 0xCC, 0xCC, 0xCC});
    vexa_isotp_frame c1 = frame(0x7E8, 0, {0x21, 'D', 'E', 'F', 'G', 0xCC, 0xCC, 0xCC});
    ASSERT_EQ(vexa_isotp_feed(tp, &c2, 2, &m), 1);
    EXPECT_EQ(m.rx_id, 0x18DAF11Au);
    EXPECT_EQ(m.tx_id, 0x18DA1AF1u);
    EXPECT_EQ(std::string(m.data + 3, m.data + m.len), "XYZUVWx");
    ASSERT_EQ(vexa_isotp_feed(tp, &c1, 2, &m), 1);
    EXPECT_EQ(m.rx_id, 0x7E8u);
    EXPECT_EQ(std::string(m.data + 3, m.data + m.len), "ABCDEFG");
    vexa_isotp_stats s{};
    vexa_isotp_stats_get(tp, &s);
    EXPECT_EQ(s.messages, 2u);
    EXPECT_EQ(s.ignored, 1u);
    vexa_isotp_destroy(tp);

    EXPECT_EQ(vexa_isotp_obd_request_id(0x7EF, 0), 0x7E7u);
    EXPECT_EQ(vexa_isotp_obd_request_id(0x18DAF110, 1), 0x18DA10F1u);
    EXPECT_EQ(vexa_isotp_obd_request_id(0x7E8, 1), 0u);
    EXPECT_EQ(vexa_isotp_obd_request_id(0x7F0, 0), 0u);
}

TEST(IsoTpOptions, PaddingOffSendsOnlyWhatFramesCarry) {
    vexa_isotp_options o = options(0, 0);
    o.padding = 0;
    vexa_isotp* tp = vexa_isotp_create(&o);
    const std::uint8_t req[2] = {0x01, 0x0C};
    ASSERT_EQ(vexa_isotp_send(tp, 0x7DF, 0, req, 2, 0), 0);
    vexa_isotp_frame f;
    ASSERT_EQ(vexa_isotp_take(tp, 0, &f), 1);
    EXPECT_EQ(Bytes(f.data, f.data + f.len), (Bytes{0x02, 0x01, 0x0C}));
    EXPECT_EQ(vexa_isotp_deadline(tp), UINT64_MAX);
    vexa_isotp_destroy(tp);
}

TEST(IsoTpOptions, DeadlineNamesTheNextThingToDo) {
    vexa_isotp* tp = vexa_isotp_create(nullptr);
    vexa_isotp_open(tp, kTester, kEcu, 0);
    Bytes payload = counting(20);
    vexa_isotp_send(tp, kTester, 0, payload.data(), payload.size(), 100);
    EXPECT_EQ(vexa_isotp_deadline(tp), 100u);  // the first frame is due
    vexa_isotp_frame f;
    vexa_isotp_take(tp, 100, &f);
    EXPECT_EQ(vexa_isotp_deadline(tp), 1101u);  // N_Bs passes after 1100
    vexa_isotp_message m;
    vexa_isotp_frame fc{kEcu, 0, 3, {0x30, 0, 20}};
    vexa_isotp_feed(tp, &fc, 200, &m);
    vexa_isotp_take(tp, 200, &f);
    EXPECT_EQ(vexa_isotp_deadline(tp), 220u);  // STmin
    vexa_isotp_destroy(tp);
}

TEST(IsoTpFrames, BoardRecordsBothWays) {
    vexa_can_sdk_can_msg msg{};
    msg.id = 0x18DAF110;
    msg.info[0] = 1;
    msg.info[2] = 8;
    msg.data[0] = 0x10;
    vexa_isotp_frame f;
    ASSERT_EQ(vexa_isotp_frame_from_can(&msg, &f), 0);
    EXPECT_EQ(f.id, 0x18DAF110u);
    EXPECT_EQ(f.extended, 1);
    EXPECT_EQ(f.len, 8);
    vexa_can_sdk_can_msg back;
    ASSERT_EQ(vexa_isotp_frame_to_can(&f, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &msg, sizeof msg), 0);
}

// ---- trouble codes, DTC lists, readiness, negative responses ----------------

TEST(ObdDtc, TextOfEveryLetter) {
    const struct {
        std::uint16_t code;
        const char* text;
    } table[] = {
        {0x0301, "P0301"}, {0x0420, "P0420"}, {0x1234, "P1234"}, {0x3FFF, "P3FFF"}, {0x4123, "C0123"},
        {0x5ABC, "C1ABC"}, {0x8001, "B0001"}, {0xA100, "B2100"}, {0xC100, "U0100"}, {0xF00D, "U300D"},
    };
    for (const auto& row : table) {
        char buf[6];
        EXPECT_EQ(vexa_obd_dtc_text(row.code, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, row.text);
        std::uint16_t back = 0;
        EXPECT_EQ(vexa_obd_dtc_parse(row.text, &back), 0) << row.text;
        EXPECT_EQ(back, row.code) << row.text;
    }
    char small[5];
    EXPECT_EQ(vexa_obd_dtc_text(0x0301, small, sizeof small), -1);
    std::uint16_t c = 0;
    std::string lower = "u0100";
    EXPECT_EQ(vexa_obd_dtc_parse(lower.c_str(), &c), 0);
    EXPECT_EQ(c, 0xC100);
    for (const char* bad : {"P4000", "X0301", "P030", "P03011", "P03G1", ""}) {
        EXPECT_EQ(vexa_obd_dtc_parse(bad, &c), -1) << bad;
    }
}

TEST(ObdDtc, ListsOfTheThreeServices) {
    std::uint16_t codes[4];
    const std::uint8_t stored[] = {0x43, 3, 0x03, 0x01, 0x04, 0x20, 0xC1, 0x00};
    ASSERT_EQ(vexa_obd_decode_dtcs(stored, sizeof stored, codes, 4), 3);
    EXPECT_EQ(codes[0], 0x0301);
    EXPECT_EQ(codes[2], 0xC100);
    const std::uint8_t none[] = {0x47, 0};
    EXPECT_EQ(vexa_obd_decode_dtcs(none, sizeof none, codes, 4), 0);
    const std::uint8_t cut[] = {0x4A, 2, 0x03, 0x01};
    EXPECT_EQ(vexa_obd_decode_dtcs(cut, sizeof cut, codes, 4), -1);
    EXPECT_EQ(vexa_obd_decode_dtcs(stored, sizeof stored, codes, 1), 3);  // more than room
    const std::uint8_t other[] = {0x41, 0};
    EXPECT_EQ(vexa_obd_decode_dtcs(other, sizeof other, codes, 4), -1);
}

TEST(ObdReadiness, SparkAndCompression) {
    // MIL on, 2 codes; misfire and components supported, components not
    // ready; catalyst and EGR supported, EGR not ready.
    const std::uint8_t spark[4] = {0x82, 0x45, 0x81, 0x80};
    vexa_obd_readiness r;
    ASSERT_EQ(vexa_obd_decode_readiness(spark, 4, &r), 0);
    EXPECT_EQ(r.mil, 1);
    EXPECT_EQ(r.dtc_count, 2);
    EXPECT_EQ(r.compression_ignition, 0);
    ASSERT_EQ(r.count, VEXA_OBD_MONITORS);
    EXPECT_STREQ(r.monitors[0].name, "misfire");
    EXPECT_EQ(r.monitors[0].supported, 1);
    EXPECT_EQ(r.monitors[0].complete, 1);
    EXPECT_EQ(r.monitors[1].supported, 0);
    EXPECT_EQ(r.monitors[2].supported, 1);
    EXPECT_EQ(r.monitors[2].complete, 0);
    EXPECT_STREQ(r.monitors[3].name, "catalyst");
    EXPECT_EQ(r.monitors[3].complete, 1);
    EXPECT_STREQ(r.monitors[10].name, "EGR system");
    EXPECT_EQ(r.monitors[10].complete, 0);

    const std::uint8_t diesel[4] = {0x00, 0x08, 0x40, 0x00};
    ASSERT_EQ(vexa_obd_decode_readiness(diesel, 4, &r), 0);
    EXPECT_EQ(r.compression_ignition, 1);
    EXPECT_STREQ(r.monitors[9].name, "PM filter");
    EXPECT_EQ(r.monitors[9].supported, 1);
    EXPECT_EQ(vexa_obd_decode_readiness(diesel, 3, &r), -1);
}

TEST(ObdPid, WorkedValues) {
    const struct {
        std::uint8_t pid;
        Bytes data;
        double value;
    } table[] = {
        {0x0C, {0x1A, 0xF8}, 1726}, {0x05, {0x00}, -40},        {0x06, {0x80}, 0},      {0x0E, {0x00}, -64},
        {0x42, {0x30, 0xD4}, 12.5}, {0x5E, {0x01, 0x90}, 20},   {0x04, {0xFF}, 100},
    };
    for (const auto& row : table) {
        const vexa_obd_pid* p = vexa_obd_pid_find(row.pid);
        ASSERT_NE(p, nullptr);
        double v = 0;
        ASSERT_EQ(vexa_obd_pid_value(p, row.data.data(), row.data.size(), &v), 0);
        EXPECT_NEAR(v, row.value, 1e-9) << int{row.pid};
    }
    double v = 0;
    EXPECT_EQ(vexa_obd_pid_value(vexa_obd_pid_find(0x0C), table[0].data.data(), 1, &v), -1);
    EXPECT_EQ(vexa_obd_pid_find(0x01), nullptr);
}

TEST(DiagResponse, KindsAndNames) {
    std::uint8_t nrc = 0;
    const std::uint8_t positive[] = {0x62, 0xF1, 0x90};
    const std::uint8_t pending[] = {0x7F, 0x22, 0x78};
    const std::uint8_t negative[] = {0x7F, 0x22, 0x31};
    EXPECT_EQ(vexa_diag_response_kind(positive, 3, 0x22, &nrc), VEXA_DIAG_POSITIVE);
    EXPECT_EQ(vexa_diag_response_kind(pending, 3, 0x22, &nrc), VEXA_DIAG_PENDING);
    EXPECT_EQ(nrc, 0x78);
    EXPECT_EQ(vexa_diag_response_kind(negative, 3, 0x22, &nrc), VEXA_DIAG_NEGATIVE);
    EXPECT_EQ(nrc, 0x31);
    EXPECT_EQ(vexa_diag_response_kind(negative, 3, 0x19, &nrc), VEXA_DIAG_OTHER);
    EXPECT_EQ(vexa_diag_response_kind(negative, 2, 0x22, &nrc), VEXA_DIAG_OTHER);
    EXPECT_STREQ(vexa_diag_nrc_name(0x11), "serviceNotSupported");
    EXPECT_STREQ(vexa_diag_nrc_name(0x31), "requestOutOfRange");
    EXPECT_STREQ(vexa_diag_nrc_name(0x78), "requestCorrectlyReceivedResponsePending");
    EXPECT_STREQ(vexa_diag_nrc_name(0xF3), "vehicleManufacturerSpecific");
    EXPECT_STREQ(vexa_diag_nrc_name(0x01), "ISOSAEReserved");
}

}  // namespace
