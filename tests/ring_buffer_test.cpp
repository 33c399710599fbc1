// The byte FIFO on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "core/ring_buffer.hpp"
#include "vexa_can_sdk.h"

namespace {

constexpr size_t kError = static_cast<size_t>(-1);

struct Rb {
    explicit Rb(size_t size) { EXPECT_EQ(vexa_can_sdk_rb_init(&rb, size), 0); }
    ~Rb() { vexa_can_sdk_rb_free(&rb); }
    vexa_can_sdk_rb rb{};
};

std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(RingBuffer, NewBufferIsEmpty) {
    Rb b(567);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_available(&b.rb), 567u);
    uint8_t out[4];
    EXPECT_EQ(vexa_can_sdk_rb_peek(&b.rb, out, 4), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_pop(&b.rb, out, 4), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_delete(&b.rb, 4), 0u);
}

TEST(RingBuffer, AddStoresOnlyWhatFits) {
    Rb b(21);
    auto data = bytes(30);
    EXPECT_EQ(vexa_can_sdk_rb_add(&b.rb, data.data(), 30), 21u);
    EXPECT_EQ(vexa_can_sdk_rb_add(&b.rb, data.data(), 1), 0u);
    std::vector<uint8_t> out(30);
    EXPECT_EQ(vexa_can_sdk_rb_pop(&b.rb, out.data(), 30), 21u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 21, data.begin()));
}

TEST(RingBuffer, DataWrappingTheEndComesBackInOrder) {
    Rb b(40);
    auto first = bytes(20);
    auto second = bytes(30, 100);
    std::vector<uint8_t> out(30);
    ASSERT_EQ(vexa_can_sdk_rb_add(&b.rb, first.data(), 20), 20u);
    ASSERT_EQ(vexa_can_sdk_rb_pop(&b.rb, out.data(), 20), 20u);
    ASSERT_EQ(vexa_can_sdk_rb_add(&b.rb, second.data(), 30), 30u);
    EXPECT_EQ(vexa_can_sdk_rb_peek(&b.rb, out.data(), 30), 30u);
    EXPECT_EQ(out, second);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 30u);  // peek leaves the bytes
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(vexa_can_sdk_rb_pop(&b.rb, out.data(), 30), 30u);
    EXPECT_EQ(out, second);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 0u);
}

TEST(RingBuffer, DeleteAndPopAreLimitedToWhatIsStored) {
    Rb b(40);
    auto data = bytes(25);
    ASSERT_EQ(vexa_can_sdk_rb_add(&b.rb, data.data(), 25), 25u);
    uint8_t out[10];
    EXPECT_EQ(vexa_can_sdk_rb_pop(&b.rb, out, 10), 10u);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 15u);
    EXPECT_EQ(vexa_can_sdk_rb_delete(&b.rb, 100), 15u);
    EXPECT_EQ(vexa_can_sdk_rb_available(&b.rb), 40u);
}

TEST(RingBuffer, NullArgumentsGiveTheErrorValue) {
    uint8_t buf[4] = {};
    Rb b(8);
    EXPECT_EQ(vexa_can_sdk_rb_init(nullptr, 8), -1);
    vexa_can_sdk_rb_free(nullptr);
    EXPECT_EQ(vexa_can_sdk_rb_available(nullptr), kError);
    EXPECT_EQ(vexa_can_sdk_rb_size(nullptr), kError);
    EXPECT_EQ(vexa_can_sdk_rb_add(nullptr, buf, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_add(&b.rb, nullptr, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_delete(nullptr, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_peek(nullptr, buf, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_peek(&b.rb, nullptr, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_pop(nullptr, buf, 4), kError);
    EXPECT_EQ(vexa_can_sdk_rb_pop(&b.rb, nullptr, 4), kError);
}

TEST(RingBuffer, FreedBufferReadsAsEmpty) {
    vexa_can_sdk_rb rb{};
    ASSERT_EQ(vexa_can_sdk_rb_init(&rb, 42), 0);
    uint8_t data[21] = {1};
    ASSERT_EQ(vexa_can_sdk_rb_add(&rb, data, 21), 21u);
    vexa_can_sdk_rb_free(&rb);
    EXPECT_EQ(vexa_can_sdk_rb_size(&rb), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_pop(&rb, data, 21), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_add(&rb, data, 21), 0u);
    vexa_can_sdk_rb_free(&rb);  // a second free does nothing
}

TEST(StoreFrame, FullSlotDropsTheOldestFrame) {
    Rb b(567);
    for (uint8_t i = 0; i < 27; ++i) {
        uint8_t f[21] = {i};
        ASSERT_EQ(vexa::rb_store_frame(&b.rb, f, 21), 0);
    }
    ASSERT_EQ(vexa_can_sdk_rb_available(&b.rb), 0u);
    uint8_t last[21] = {99};
    EXPECT_EQ(vexa::rb_store_frame(&b.rb, last, 21), 0);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 567u);
    uint8_t out[21];
    ASSERT_EQ(vexa_can_sdk_rb_pop(&b.rb, out, 21), 21u);
    EXPECT_EQ(out[0], 1);  // frame 0 was pushed out
    for (int i = 0; i < 25; ++i) vexa_can_sdk_rb_pop(&b.rb, out, 21);
    ASSERT_EQ(vexa_can_sdk_rb_pop(&b.rb, out, 21), 21u);
    EXPECT_EQ(out[0], 99);
}

TEST(StoreFrame, FrameLargerThanTheBufferIsCut) {
    Rb b(10);
    auto f = bytes(21);
    EXPECT_EQ(vexa::rb_store_frame(&b.rb, f.data(), 21), -1);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 10u);
}

TEST(Take, TakesWholeFramesOrNothing) {
    Rb b(63);
    auto f = bytes(30);
    ASSERT_EQ(vexa_can_sdk_rb_add(&b.rb, f.data(), 30), 30u);
    uint8_t out[21];
    EXPECT_EQ(vexa::rb_take(&b.rb, out, 21), 21u);
    EXPECT_EQ(vexa::rb_take(&b.rb, out, 21), 0u);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 9u);
    EXPECT_EQ(vexa::rb_discard_all(&b.rb, 4), 8u);
    EXPECT_EQ(vexa_can_sdk_rb_size(&b.rb), 1u);
}

// One adder and two removers: each frame is taken exactly once.
TEST(Take, TwoRemoversNeverShareAFrame) {
    Rb b(21 * 64);
    constexpr uint32_t kFrames = 20000;
    std::atomic<uint64_t> sum{0};
    std::atomic<uint32_t> taken{0};
    auto remover = [&] {
        uint8_t f[21];
        while (taken.load() < kFrames) {
            if (vexa::rb_take(&b.rb, f, 21) == 21) {
                uint32_t v;
                std::memcpy(&v, f, 4);
                sum += v;
                ++taken;
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::thread r1(remover), r2(remover);
    for (uint32_t i = 1; i <= kFrames;) {
        uint8_t f[21] = {};
        std::memcpy(f, &i, 4);
        if (vexa_can_sdk_rb_available(&b.rb) >= 21) {
            ASSERT_EQ(vexa_can_sdk_rb_add(&b.rb, f, 21), 21u);
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    r1.join();
    r2.join();
    EXPECT_EQ(taken.load(), kFrames);
    EXPECT_EQ(sum.load(), uint64_t{kFrames} * (kFrames + 1) / 2);
}

}  // namespace
