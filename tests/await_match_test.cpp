// The wait that takes only the frames it expects, on a record whose slots
// the test fills itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "flags.hpp"
#include "proto/await_match.hpp"
#include "vexa_can_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

class AwaitExpected : public testing::Test {
protected:
    void SetUp() override {
        vexa::test::set_quiet(0);
        ASSERT_EQ(vexa_can_sdk_rb_init(&h.rb[rb_idx_acc_set_ack], 113400), 0);
    }
    void TearDown() override { vexa_can_sdk_rb_free(&h.rb[rb_idx_acc_set_ack]); }

    void queue(std::uint8_t type, std::uint8_t status, std::uint8_t mark) {
        std::uint8_t f[21] = {0x10, 0x02, type, 0x00, mark, status};
        f[19] = 0x10;
        f[20] = 0x03;
        ASSERT_EQ(vexa_can_sdk_rb_add(&h.rb[rb_idx_acc_set_ack], f, sizeof f), sizeof f);
    }
    std::size_t queued() { return vexa_can_sdk_rb_size(&h.rb[rb_idx_acc_set_ack]) / 21; }

    vexa_can_sdk_handle h{};
    // type 0x8e whose frame byte 5 is 0
    const vexa::Expect confirmed{0x8e, 5, 0};
};

TEST_F(AwaitExpected, DropsOtherFramesUntilAnExpectedOne) {
    queue(0x8e, 1, 1);  // refused
    queue(0x55, 0, 2);  // another kind
    queue(0x8e, 0, 3);  // the one
    queue(0x8e, 0, 4);  // left for the next wait
    std::uint8_t reply[21] = {};
    testing::internal::CaptureStdout();
    // A budget of a second, which the frames already queued never use up,
    // also on a loaded machine.
    EXPECT_EQ(vexa::await_expected(&h, {rb_idx_acc_set_ack, 1000, 1000, "timed out"}, confirmed, reply), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reply[4], 3);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(AwaitExpected, DroppedFramesDoNotStretchTheBudget) {
    for (int i = 0; i < 500; ++i) queue(0x8e, 1, 0);
    std::uint8_t reply[21] = {0xee};
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    EXPECT_EQ(vexa::await_expected(&h, {rb_idx_acc_set_ack, 50, 2000, "timed out"}, confirmed, reply), -1);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "timed out\n");
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(reply[0], 0xee);
    // 50 polls of 2 ms: about 0.1 s, whatever was dropped on the way
    EXPECT_GT(t, 0.08);
    EXPECT_LT(t, 1.0);
}

TEST_F(AwaitExpected, TypeAloneWhenNoByteIsNamed) {
    queue(0x8f, 7, 1);
    std::uint8_t reply[21] = {};
    EXPECT_EQ(vexa::await_expected(&h, {rb_idx_acc_set_ack, 1, 0, nullptr}, {0x8f}, reply), 0);
    EXPECT_EQ(reply[5], 7);
    // A wait with no pause looks once per poll and prints nothing without a message.
    queue(0x8e, 0, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vexa::await_expected(&h, {rb_idx_acc_set_ack, 1, 0, nullptr}, {0x8f}, reply), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reply[4], 1);
}

}  // namespace
