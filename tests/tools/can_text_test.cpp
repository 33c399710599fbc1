// CAN frame text: the cansend and candump forms.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "can_frames.hpp"
#include "can_text.hpp"

using vexa::test::frame;
using vexa::text::CanFrame;

TEST(CanText, ParsesCansendFormsAndPrintsThemBack) {
    struct Case {
        const char* text;
        CanFrame want;
        const char* printed;
    } cases[] = {
        {"123#DEADBEEF", frame(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {"7ff#", frame(0x7FF, false, {}), "7FF#"},
        {"12345678#01.02.03", frame(0x12345678, true, {1, 2, 3}), "12345678#010203"},
        {"00000123#1122334455667788", frame(0x123, true, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
         "00000123#1122334455667788"},
    };
    for (const Case& c : cases) {
        CanFrame got;
        EXPECT_EQ(vexa::text::parse_frame(c.text, got), "") << c.text;
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(vexa::text::format_frame(got), c.printed);
    }
}

TEST(CanText, RejectsBadFrameTextWithItsReason) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"123DEADBEEF", "no '#' between identifier and data"},
        {"12#00", "identifier must have 3 or 8 hex digits"},
        {"800#00", "11-bit identifier above 7FF"},
        {"20000000#00", "29-bit identifier above 1FFFFFFF"},
        {"12G#00", "identifier is not hexadecimal"},
        {"123#001122334455667788", "more than 8 data bytes"},
        {"123#ABC", "odd number of hex digits in the data"},
        {"123#ZZ", "data is not hexadecimal"},
        {"123#R", "remote frames are not carried"},
        {"123##1DEAD", "CAN FD frames are not carried"},
    };
    for (const Case& c : cases) {
        CanFrame got = frame(1, false, {9});
        EXPECT_EQ(vexa::text::parse_frame(c.text, got), c.why) << c.text;
        EXPECT_EQ(got, frame(1, false, {9})) << "untouched on failure: " << c.text;
    }
}

TEST(CanText, LogLinesRoundTripAndBadOnesAreNamed) {
    const CanFrame f = frame(0x18FEF100, true, {0xFF, 0x00, 0x3D});
    const std::string line = vexa::text::format_log_line(1436509052, 9713, "can0", f);
    EXPECT_EQ(line, "(1436509052.009713) can0 18FEF100#FF003D\n");
    vexa::text::LogLine l;
    ASSERT_EQ(vexa::text::parse_log_line(line, l), "");
    EXPECT_EQ(l.sec, 1436509052);
    EXPECT_EQ(l.usec, 9713);
    EXPECT_EQ(l.ifname, "can0");
    EXPECT_EQ(l.frame, f);
    // candump -l's direction mark after the frame is allowed.
    ASSERT_EQ(vexa::text::parse_log_line("(1.000001) vcan0 123#01 R\r\n", l), "");
    EXPECT_EQ(l.frame, frame(0x123, false, {1}));

    EXPECT_EQ(vexa::text::parse_log_line("1436509052.249713 can0 123#00", l), "no '(' timestamp");
    EXPECT_EQ(vexa::text::parse_log_line("(1436509052.2497) can0 123#00", l),
              "timestamp is not (seconds.microseconds)");
    EXPECT_EQ(vexa::text::parse_log_line("(1436509052.249713) 123#00", l), "no interface name");
    EXPECT_EQ(vexa::text::parse_log_line("(1436509052.249713) can0 123#0", l), "odd number of hex digits in the data");
}

// The pieces of the tool's lines write what printf writes for the same
// values, widths included, and nothing past their end.
TEST(CanText, LinePiecesWriteWhatPrintfWrites) {
    char got[64], want[64];
    auto text = [&got](const char* end) { return std::string(static_cast<const char*>(got), end); };
    const std::uint32_t values[] = {0, 1, 0xF, 0x10, 0x7FF, 0x800, 0x3FFFF, 0x1FFFFFFF, 0xFFFFFFFF};
    for (std::uint32_t v : values) {
        for (int digits : {1, 2, 3, 5, 8, 10}) {
            std::snprintf(want, sizeof want, "%0*X", digits, v);
            EXPECT_EQ(text(vexa::text::put_hex(got, v, digits)), want) << v << " " << digits;
            std::snprintf(want, sizeof want, "%0*u", digits, v);
            EXPECT_EQ(text(vexa::text::put_decimal(got, v, digits)), want) << v << " " << digits;
        }
    }
    EXPECT_EQ(text(vexa::text::put_decimal(got, UINT64_MAX)), "18446744073709551615");
    const std::uint8_t bytes[] = {0xDE, 0xAD, 0x00, 0x0F};
    std::memset(got, '*', sizeof got);
    char* end = vexa::text::put_hex_bytes(got, bytes, 4);
    EXPECT_EQ(text(end), "DE AD 00 0F");
    EXPECT_EQ(*end, '*');
    EXPECT_EQ(text(vexa::text::put_hex_bytes(got, bytes, 4, false)), "DEAD000F");
    EXPECT_EQ(text(vexa::text::put_hex_bytes(got, bytes, 0)), "");
}

TEST(CanText, LinkPayloadIsTheBoardsCanRecord) {
    std::uint8_t p[16];
    vexa::text::to_link_payload(frame(0x12345678, true, {0xAA, 0xBB}), p);
    const std::uint8_t want[16] = {0, 0x12, 0x34, 0x56, 0x78, 1, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(p, p + 16, want));
}

// ---- candump's command-line forms -------------------------------------------

#include <cstdlib>
#include <ctime>

#include "candump_forms.hpp"

using vexa::text::IdFilter;
using vexa::text::Stamp;
using vexa::text::Stamper;

TEST(CandumpForms, FiltersPassAsCandumpsDo) {
    struct Case {
        const char* filters;
        std::uint32_t id;
        bool passes;
    } cases[] = {
        {"123:7FF", 0x123, true},
        {"123:7FF", 0x124, false},
        {"120:7F0", 0x12F, true},  // the mask's zero bits are free
        {"120:7F0", 0x130, false},
        {"123~7FF", 0x123, false},  // inverted
        {"123~7FF", 0x124, true},
        {"18FEF100:00FFFF00", 0x18FEF117, true},  // a J1939 PGN from any sender
        {"18FEF100:00FFFF00", 0x0CF00400, false},
        {"123:7FF,456:7FF", 0x456, true},  // any filter passes
        {"123:7FF,456:7FF", 0x789, false},
        {"0:0", 0x1FFFFFFF, true},
    };
    for (const Case& c : cases) {
        std::vector<IdFilter> f;
        ASSERT_EQ(vexa::text::parse_filters(c.filters, f), "") << c.filters;
        EXPECT_EQ(vexa::text::passes(f, c.id), c.passes) << c.filters << " " << std::hex << c.id;
    }
    EXPECT_TRUE(vexa::text::passes({}, 0x123)) << "no filter: everything";
    for (const char* bad : {"123", "123:", ":7FF", "12G:7FF", "123:7FF,", "123456789:0", "20000000:0", "123=7FF"}) {
        std::vector<IdFilter> f;
        EXPECT_NE(vexa::text::parse_filters(bad, f), "") << bad;
        EXPECT_TRUE(f.empty()) << bad;
    }
}

TEST(CandumpForms, TimestampsAsCandumpWritesThem) {
    const std::int64_t t0 = 1436509052249713, t1 = t0 + 10287, t2 = t0 + 2000000;
    struct Case {
        Stamp mode;
        const char* want[3];
    } cases[] = {
        {Stamp::absolute, {"(1436509052.249713)", "(1436509052.260000)", "(1436509054.249713)"}},
        {Stamp::delta, {"(000.000000)", "(000.010287)", "(001.989713)"}},
        {Stamp::zero, {"(000.000000)", "(000.010287)", "(002.000000)"}},
        {Stamp::none, {"", "", ""}},
    };
    for (const Case& c : cases) {
        Stamper s(c.mode);
        EXPECT_EQ(s.next(t0), c.want[0]);
        EXPECT_EQ(s.next(t1), c.want[1]);
        EXPECT_EQ(s.next(t2), c.want[2]);
    }
    // A: the local date and time.
    const char* tz = std::getenv("TZ");
    const std::string saved = tz ? tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    Stamper date(Stamp::date);
    EXPECT_EQ(date.next(t0), "(2015-07-10 06:17:32.249713)");
    // The date of the second before is not kept for the next one.
    EXPECT_EQ(date.next(t1), "(2015-07-10 06:17:32.260000)");
    EXPECT_EQ(date.next(t2), "(2015-07-10 06:17:34.249713)");
    EXPECT_EQ(date.next(t0 + 3600000000), "(2015-07-10 07:17:32.249713)");
    if (tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // Log lines: absolute, or since the first message with z.
    Stamper zero(Stamp::zero), absolute(Stamp::absolute);
    std::int64_t sec;
    std::int32_t usec;
    zero.log_time(t0, sec, usec);
    EXPECT_EQ(sec * 1000000 + usec, 0);
    zero.log_time(t2, sec, usec);
    EXPECT_EQ(sec, 2);
    EXPECT_EQ(usec, 0);
    absolute.log_time(t1, sec, usec);
    EXPECT_EQ(sec * 1000000 + usec, t1);
    // A wall clock set back gives no time before the first message: the
    // line still reads back.
    zero.log_time(t0 - 1500000, sec, usec);
    EXPECT_EQ(sec * 1000000 + usec, 0);
    Stamp m;
    for (const char* letter : {"a", "d", "z", "A"}) EXPECT_TRUE(vexa::text::parse_stamp(letter, m)) << letter;
    for (const char* letter : {"", "x", "aa", "Z"}) EXPECT_FALSE(vexa::text::parse_stamp(letter, m)) << letter;
}
