// Raw CAN frames <-> records, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "bus/raw_can.hpp"

namespace {

using Bytes = std::array<std::uint8_t, 21>;
using Payload = std::array<std::uint8_t, 16>;

// Checks the conversion between CAN records and 21-byte wire frames in both directions from one
// table of cases. Each case pairs a record with its 16 payload bytes written out by hand, so an
// error made alike in building and parsing cannot cancel out. frame_of wraps that payload in
// delimiters and a type byte, giving the expected output of the build test and the input of the
// parse test.
struct FrameCase {
    const char* name;
    vexa_can_sdk_can_msg msg;
    Payload payload;  // frame bytes 3..18 as they go on the wire
};

Bytes frame_of(std::uint8_t type, const Payload& payload) {
    Bytes f{};
    f[0] = 0x10;
    f[1] = 0x02;
    f[2] = type;
    std::memcpy(&f[3], payload.data(), 16);
    f[19] = 0x10;
    f[20] = 0x03;
    return f;
}

// Payload order is prefix, id with its high byte first, three info bytes, eight data bytes: id
// 0x18FEF100 becomes 18 fe f1 00 in payload bytes 1 to 4.
const FrameCase kCases[] = {
    {"standard_id", {0x00, 0x123, {8, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}},
     {0x00, 0x00, 0x00, 0x01, 0x23, 8, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"extended_id", {0x01, 0x18FEF100, {4, 0, 0}, {0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0}},
     {0x01, 0x18, 0xfe, 0xf1, 0x00, 4, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0}},
    {"top_bit_id", {0xff, 0x9FFFFFFF, {0xff, 0xfe, 0xfd}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
     {0xff, 0x9f, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    // Delimiter values inside the payload travel unchanged, never doubled.
    {"delimiters_in_payload", {0x10, 0x10020310, {0x10, 0x03, 0x02}, {0x10, 0x02, 0x10, 0x03, 0, 0x10, 0x10, 0x03}},
     {0x10, 0x10, 0x02, 0x03, 0x10, 0x10, 0x03, 0x02, 0x10, 0x02, 0x10, 0x03, 0, 0x10, 0x10, 0x03}},
    // The data bytes past a short length are sent as given, not cut.
    {"short_length_keeps_all_data", {0x00, 0x7ff, {2, 0, 0}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
     {0x00, 0x00, 0x00, 0x07, 0xff, 2, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
    {"all_zero", {0, 0, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}, {}},
};

class RawCanFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(RawCanFrame, BuildsTheCommandFrame) {
    const FrameCase& c = GetParam();
    vexa::ShortCommand f = vexa::build_can_frame(c.msg);
    Bytes got;
    std::memcpy(got.data(), f.bytes, 21);
    EXPECT_EQ(got, frame_of(0x01, c.payload));
}

TEST_P(RawCanFrame, ParsesTheReceivedFrame) {
    const FrameCase& c = GetParam();
    // Received frames carry type 0x81 where built ones carry 0x01; the payload layout is the same.
    const Bytes in = frame_of(0x81, c.payload);
    const vexa_can_sdk_can_msg m = vexa::parse_can_frame(in.data());
    EXPECT_EQ(m.prefix, c.msg.prefix);
    EXPECT_EQ(m.id, c.msg.id);
    EXPECT_EQ(0, std::memcmp(m.info, c.msg.info, 3));
    EXPECT_EQ(0, std::memcmp(m.data, c.msg.data, 8));
}

// The case name becomes part of the test name, so GoogleTest needs it unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RawCanFrame, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

}  // namespace
