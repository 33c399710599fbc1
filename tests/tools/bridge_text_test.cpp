// The bridges' wire formats: slcan commands and frame lines, the slcan
// acceptance filter, socketcand's messages and the cutting of a client's
// byte stream into them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "can_frames.hpp"
#include "slcan.hpp"
#include "socketcand.hpp"

using vexa::test::frame;
using vexa::text::CanFrame;
namespace slcan = vexa::text::slcan;
namespace sc = vexa::text::socketcand;

TEST(SlcanText, ParsesCommands) {
    struct Case {
        const char* line;
        slcan::Op op;
        std::uint32_t value;
    } cases[] = {
        {"O", slcan::Op::open, 0},          {"C", slcan::Op::close, 0},
        {"S0", slcan::Op::bit_rate, 10000}, {"S6", slcan::Op::bit_rate, 500000},
        {"S8", slcan::Op::bit_rate, 1000000}, {"Z1", slcan::Op::timestamps, 1},
        {"Z0", slcan::Op::timestamps, 0},   {"V", slcan::Op::version, 0},
        {"N", slcan::Op::serial, 0},        {"F", slcan::Op::flags, 0},
        {"M12345678", slcan::Op::code, 0x12345678}, {"mFFFFFFFF", slcan::Op::mask, 0xFFFFFFFF},
        {"r1230", slcan::Op::remote, 0},    {"R123456780", slcan::Op::remote, 0},
        {"s031C", slcan::Op::btr, 0x031C},
    };
    for (const Case& c : cases) {
        slcan::Command got;
        ASSERT_EQ(slcan::parse_command(c.line, got), nullptr) << c.line;
        EXPECT_EQ(got.op, c.op) << c.line;
        EXPECT_EQ(got.value, c.value) << c.line;
    }
}

TEST(SlcanText, ParsesDataFramesOfBothWidths) {
    struct Case {
        const char* line;
        CanFrame want;
    } cases[] = {
        {"t1234DEADBEEF", frame(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"t7ff0", frame(0x7FF, false, {})},
        {"T1ABCDE012a1b2", frame(0x1ABCDE01, true, {0xA1, 0xB2})},
        {"T0000000081122334455667788", frame(0, true, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"t123111EA5F", frame(0x123, false, {0x11})},  // a timestamp after the data is taken
    };
    for (const Case& c : cases) {
        slcan::Command got;
        ASSERT_EQ(slcan::parse_command(c.line, got), nullptr) << c.line;
        EXPECT_EQ(got.op, slcan::Op::data_frame);
        EXPECT_EQ(got.frame, c.want) << c.line;
        EXPECT_EQ(got.frame.extended, c.want.extended) << c.line;
    }
}

TEST(SlcanText, RefusesBadCommandsWithTheirReason) {
    struct Case {
        const char* line;
        const char* why;
    } cases[] = {
        {"", "empty command"},
        {"X", "unknown command"},
        {"S9", "bit rate is not S0 to S8"},
        {"S", "bit rate is not S0 to S8"},
        {"O1", "unexpected characters after the command"},
        {"Z2", "timestamps are Z0 or Z1"},
        {"M1234", "acceptance value is not 8 hex digits"},
        {"t12", "identifier is not hexadecimal"},
        {"t800", "11-bit identifier above 7FF"},
        {"T200000000", "29-bit identifier above 1FFFFFFF"},
        {"t1239", "length is not 0 to 8"},
        {"t1232AA", "data does not match the length"},
        {"t1231AAB", "data does not match the length"},
        {"t1231GG", "data is not hexadecimal"},
        {"T1234567881122334455667788112233", "command too long"},
    };
    for (const Case& c : cases) {
        slcan::Command got;
        const char* why = slcan::parse_command(c.line, got);
        ASSERT_NE(why, nullptr) << c.line;
        EXPECT_STREQ(why, c.why) << c.line;
    }
}

TEST(SlcanText, PrintsFrameLinesWithAndWithoutTimestamps) {
    char out[slcan::kFrameLineMax];
    struct Case {
        CanFrame f;
        bool stamp;
        std::uint16_t ms;
        const char* want;
    } cases[] = {
        {frame(0x123, false, {0xDE, 0xAD}), false, 0, "t1232DEAD\r"},
        {frame(0x18FEF100, true, {1, 2, 3, 4, 5, 6, 7, 8}), false, 0, "T18FEF10080102030405060708\r"},
        {frame(0x7, false, {}), true, 59999, "t0070EA5F\r"},
        {frame(0x7, true, {0xFF}), true, 1, "T000000071FF0001\r"},
    };
    for (const Case& c : cases) {
        const std::size_t n = slcan::format_frame(c.f, c.stamp, c.ms, out);
        EXPECT_EQ(std::string(out, n), c.want);
        // and the adapter's own parser takes it back
        slcan::Command back;
        ASSERT_EQ(slcan::parse_command(std::string_view(out, n - 1), back), nullptr) << c.want;
        EXPECT_EQ(back.frame, c.f);
    }
}

TEST(SlcanText, AcceptanceFilterJudgesTheIdentifierBits) {
    struct Case {
        std::uint32_t code, mask;
        CanFrame f;
        bool passes;
    } cases[] = {
        {0, 0xFFFFFFFF, frame(0x123, false, {}), true},  // the adapter's start: all pass
        {0, 0xFFFFFFFF, frame(0x1FFFFFFF, true, {}), true},
        {0x123u << 21, 0x001FFFFF, frame(0x123, false, {1}), true},
        {0x123u << 21, 0x001FFFFF, frame(0x124, false, {1}), false},
        {0x120u << 21, 0x00FFFFFF, frame(0x127, false, {}), true},  // low 3 bits any
        {0x18FEF100u << 3, 0x000007FF, frame(0x18FEF1AA, true, {}), true},  // source address any
        {0x18FEF100u << 3, 0x000007FF, frame(0x18FEF2AA, true, {}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slcan::accepts(c.code, c.mask, c.f), c.passes) << std::hex << c.f.id;
    }
}

TEST(SocketcandText, ParsesClientMessages) {
    sc::Command c;
    ASSERT_EQ(sc::parse_message("< open can0 >", c), nullptr);
    EXPECT_EQ(c.op, sc::Op::open);
    EXPECT_EQ(c.bus, "can0");
    ASSERT_EQ(sc::parse_message("<rawmode>", c), nullptr);
    EXPECT_EQ(c.op, sc::Op::rawmode);
    ASSERT_EQ(sc::parse_message("< echo >", c), nullptr);
    EXPECT_EQ(c.op, sc::Op::echo);
    ASSERT_EQ(sc::parse_message("< bcmmode >", c), nullptr);
    EXPECT_EQ(c.op, sc::Op::other);
    EXPECT_EQ(c.word, "bcmmode");

    struct Case {
        const char* text;
        CanFrame want;
    } sends[] = {
        {"< send 123 4 de ad be ef >", frame(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"< send 7FF 0 >", frame(0x7FF, false, {})},
        {"< send 1ABCDE01 3 1 a ff >", frame(0x1ABCDE01, true, {0x01, 0x0A, 0xFF})},
        {"< send 0042 1 0 >", frame(0x42, true, {0})},  // more than 3 digits: 29 bits
    };
    for (const Case& s : sends) {
        ASSERT_EQ(sc::parse_message(s.text, c), nullptr) << s.text;
        EXPECT_EQ(c.op, sc::Op::send);
        EXPECT_EQ(c.frame, s.want) << s.text;
        EXPECT_EQ(c.frame.extended, s.want.extended) << s.text;
    }
}

TEST(SocketcandText, RefusesBadMessagesWithTheirReason) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"< >", "empty message"},
        {"open can0", "not a message"},
        {"< open >", "open: no bus named"},
        {"< echo now >", "unexpected words after the command"},
        {"< send xyz 1 00 >", "send: identifier is not hexadecimal"},
        {"< send 800 0 >", "send: 11-bit identifier above 7FF"},
        {"< send 20000000 0 >", "send: 29-bit identifier above 1FFFFFFF"},
        {"< send 123 9 >", "send: length is not 0 to 8"},
        {"< send 123 2 11 >", "send: fewer data bytes than the length"},
        {"< send 123 1 123 >", "send: fewer data bytes than the length"},
        {"< send 123 1 11 22 >", "unexpected words after the command"},
    };
    for (const Case& c : cases) {
        sc::Command got;
        const char* why = sc::parse_message(c.text, got);
        ASSERT_NE(why, nullptr) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
}

TEST(SocketcandText, PrintsFramesAndErrors) {
    char out[sc::kFrameMax];
    std::size_t n = sc::format_frame(frame(0x123, false, {0xDE, 0xAD}), 1436509052, 249713, out);
    EXPECT_EQ(std::string(out, n), "< frame 123 1436509052.249713 DEAD >");
    n = sc::format_frame(frame(0x18FEF100, true, {}), 5, 7, out);
    EXPECT_EQ(std::string(out, n), "< frame 18FEF100 5.000007  >");
    char err[sc::error_max(16)];
    n = sc::format_error("unknown command", err);
    EXPECT_EQ(std::string(err, n), "< error unknown command >");
}

TEST(SocketcandText, CutterSplitsAStreamAndBoundsEachMessage) {
    sc::Cutter cutter;
    std::vector<std::string> got;
    const std::string stream = " < hi >\n<open can0>xx yy< echo >" + std::string("<") + std::string(200, 'a') +
                               "> < rawmode >";
    for (char c : stream) {
        switch (cutter.take(c)) {
            case sc::Cutter::Cut::none: break;
            case sc::Cutter::Cut::message: got.emplace_back(cutter.message()); break;
            case sc::Cutter::Cut::too_long: got.emplace_back("TOO LONG"); break;
            case sc::Cutter::Cut::stray: got.emplace_back("STRAY"); break;
        }
    }
    const std::vector<std::string> want{"< hi >", "<open can0>", "STRAY", "< echo >", "TOO LONG", "< rawmode >"};
    EXPECT_EQ(got, want);
}
