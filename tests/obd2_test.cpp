// OBD-II through the public API, against the simulated board and its ECU:
// requests, the waiting read, and decoding.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::sim::make_frame;
using vexa::sim::make_obd2_frame;

using vexa::test::eventually;
using vexa::test::seconds_since;
using vexa::test::StdoutCapture;

// A service 1 request as a diagnostic tester sends it.
vexa_can_sdk_can_msg request(std::uint32_t id, std::uint8_t service, std::uint8_t pid) {
    vexa_can_sdk_can_msg m{};
    m.id = id;
    m.info[1] = 8;
    m.data[0] = 2;
    m.data[1] = service;
    m.data[2] = pid;
    return m;
}

class Obd2 : public vexa::test::BoardTest {
protected:
    void SetUp() override {
        vexa::test::set_ready(1);
        vexa::test::set_quiet(0);
        ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), B115200, 1), 0);
    }

    // Sends a request and waits until `replies` more replies are queued.
    void ask(std::uint32_t id, std::uint8_t service, std::uint8_t pid, int replies = 1) {
        const int before = vexa_can_sdk_obd2_read_amount(&h);
        ASSERT_EQ(vexa_can_sdk_obd2_write(&h, request(id, service, pid)), 0);
        ASSERT_TRUE(eventually([&] { return vexa_can_sdk_obd2_read_amount(&h) >= before + replies; }));
    }

    int dummy = 0;  // the decoders' reserved argument
};

TEST_F(Obd2, RequestGoesOutAndTheEcuReplyIsRead) {
    vexa_can_sdk_can_msg m = request(0x7DF, 1, 0x0C);
    m.prefix = 0x3c;
    m.info[0] = 0xAA;  // not sent
    m.info[1] = 0xBB;
    m.info[2] = 0xCC;
    ASSERT_EQ(vexa_can_sdk_obd2_write(&h, m), 0);
    ASSERT_TRUE(board.wait_received(1, 2000ms));
    EXPECT_EQ(board.received()[0],
              make_frame(0x01, {0x3c, 0x00, 0x00, 0x07, 0xDF, 0xBB, 0x00, 0xCC, 2, 1, 0x0C}));

    vexa_can_sdk_obd2_msg r{};
    int len = 0;
    ASSERT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(r.prefix, 0x3c);
    EXPECT_EQ(r.id, 0x7E8u);
    EXPECT_EQ(r.service, 1);
    EXPECT_EQ(r.pid, 0x0C);
    EXPECT_EQ(r.id_type, 0);
    EXPECT_EQ(r.len, 2);
    EXPECT_EQ(r.data[0], 0x1A);
    EXPECT_EQ(r.data[1], 0xF8);
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(&h), 0);
}

TEST_F(Obd2, ExtendedIdentifiersAndLengths) {
    ask(0x18DB33F1, 1, 0x0D);  // 29-bit request and reply
    // A service 1 reply whose PID lies beyond the length table, and a
    // service 9 reply: both report the board's length, at most 8.
    board.send(make_obd2_frame(0x0007E8, 1, 0x65, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}));
    board.send(make_obd2_frame(0x0007E8, 9, 0x04, 0, 5, {0x49, 0x04, 1, 'A', 'B'}));
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_obd2_read_amount(&h) == 3; }));

    vexa_can_sdk_obd2_msg r{};
    int len = 0;
    ASSERT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), 0);
    EXPECT_EQ(r.id, 0x18DAF110u);
    EXPECT_EQ(r.id_type, 1);
    EXPECT_EQ(r.len, 1);
    EXPECT_EQ(r.data[0], 0x3C);
    ASSERT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), 0);
    EXPECT_EQ(r.pid, 0x65);
    EXPECT_EQ(r.len, 8);
    EXPECT_EQ(r.data[7], 8);
    ASSERT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), 0);
    EXPECT_EQ(r.service, 9);
    EXPECT_EQ(r.len, 5);
}

TEST_F(Obd2, ReadWaitsAbout100MsForAReply) {
    vexa_can_sdk_obd2_msg r{};
    int len = 77;
    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), -1);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 0.09);
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(len, 77);

    // A reply that comes during the wait is taken.
    board.set_reply_delay(30ms);
    ASSERT_EQ(vexa_can_sdk_obd2_write(&h, request(0x7E0, 1, 0x05)), 0);
    ASSERT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), 0);
    EXPECT_EQ(r.pid, 0x05);
    EXPECT_EQ(vexa_can_sdk_obd2_read(&h, nullptr, &len), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read(&h, &r, nullptr), -1);
}

TEST_F(Obd2, DecodesKnownValuesWithTheirConsoleOutput) {
    struct Case {
        std::uint8_t pid;
        std::vector<std::uint8_t> bytes;
        std::int32_t value;
        int ext;  // -1: left as it was
        const char* printed;
    };
    const Case cases[] = {
        {0x0C, {0x1A, 0xF8}, 1726, -1, "\n"}, {0x10, {0x01, 0x2C}, 3, -1, "012C"},
        {0x05, {0x00}, -40, -1, ""},          {0x2F, {0xFF}, 100, 55, ""},
        {0x42, {0x30, 0xD4}, 12, 1, ""},      {0x5E, {0x01, 0x90}, 20, 215, ""},
        {0x0D, {0x58}, 88, -1, ""},           {0x04, {0xCC}, 80, -1, ""},
    };
    for (const Case& c : cases) {
        board.set_obd_value(c.pid, c.bytes);
        ask(0x7DF, 1, c.pid);
        vexa_can_sdk_obd2_decoded out;
        std::memset(&out, 0, sizeof out);
        out.value_ext = 0xee;
        StdoutCapture printed;
        vexa::test::set_quiet(1);  // the two outputs are not gated
        const int r = vexa_can_sdk_obd2_read_decode(&h, &out, c.pid, &dummy);
        vexa::test::set_quiet(0);
        EXPECT_EQ(printed.take(), c.printed) << int(c.pid);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out.pid, c.pid);
        EXPECT_EQ(out.value, c.value) << int(c.pid);
        EXPECT_EQ(out.value_ext, c.ext < 0 ? 0xee : c.ext) << int(c.pid);
    }
}

TEST_F(Obd2, VinFromThreeFrames) {
    board.set_vin("WVWZZZ1JZXW000001");
    ask(0x7DF, 9, 0x02, 3);
    vexa_can_sdk_obd2_decoded out;
    std::memset(&out, '.', sizeof out);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x02, &dummy), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x02, &dummy), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x02, &dummy), 0);
    EXPECT_EQ(std::string(out.vin, 17), "WVWZZZ1JZXW000001");
    EXPECT_EQ(out.pid, 0x02);

    board.set_vin("1HGCM82633A004352");
    ask(0x18DB33F1, 9, 0x02, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vexa_can_sdk_obd2_read_decode_All(&h, &out, &dummy), 0) << i;
    EXPECT_EQ(std::string(out.vin, 17), "1HGCM82633A004352");
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(&h), 0);
}

TEST_F(Obd2, DecodersTakeOneReplyAndNeverWait) {
    ask(0x7DF, 1, 0x05);
    ask(0x7DF, 1, 0x0D);
    vexa_can_sdk_obd2_decoded out{};
    // A reply for another PID is taken and lost.
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x0D, &dummy), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(&h), 1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x0D, nullptr), -1);  // reserved must be given
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(&h), 1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode_All(&h, &out, &dummy), 0);
    EXPECT_EQ(out.pid, 0x0D);
    EXPECT_EQ(out.value, 60);

    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode(&h, &out, 0x0D, &dummy), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode_All(&h, &out, &dummy), -1);
    EXPECT_LT(seconds_since(start), 0.05);
    EXPECT_EQ(out.pid, 0x0D);
}

TEST_F(Obd2, RecordNotOpenReadsAsEmptyAndSendsNothing) {
    ask(0x7DF, 1, 0x05);
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    board.clear_received();
    vexa_can_sdk_obd2_msg r{};
    vexa_can_sdk_obd2_decoded out{};
    int len = 0;
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(&h), 0);
    EXPECT_EQ(vexa_can_sdk_obd2_read(&h, &r, &len), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_decode_All(&h, &out, &dummy), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_write(&h, request(0x7DF, 1, 0x05)), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_write(nullptr, request(0x7DF, 1, 0x05)), -1);
    EXPECT_EQ(vexa_can_sdk_obd2_read_amount(nullptr), -1);
    EXPECT_FALSE(board.wait_received(1, 100ms));
}

TEST_F(Obd2, WriteFailureIsReportedOnStandardErrorEvenWhenQuiet) {
    board.hang_up();
    // The reader meets the hang-up first and ends (on Windows saying so on
    // standard error, "read_size = -1"): only the write's own line is
    // looked for below.
    ASSERT_TRUE(eventually([&] { return vexa_can_sdk_reader_state(&h, nullptr) != VEXA_CAN_SDK_READER_RUNNING; }));
    vexa::test::set_quiet(1);
    testing::internal::CaptureStderr();
    const int r = vexa_can_sdk_obd2_write(&h, request(0x7DF, 1, 0x05));
    const std::string err = testing::internal::GetCapturedStderr();
    vexa::test::set_quiet(0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "calling vexa_can_sdk_serial_write fail\n");
}

}  // namespace
