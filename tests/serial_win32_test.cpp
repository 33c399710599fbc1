// The Windows serial layer behind the connection core: the polling reader,
// the pauses and the writer, without a device; and the wake-ups, which sleep
// on the Windows lock and condition there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/signal.hpp"
#include "port/serial.hpp"
#include "flags.hpp"
#include "vexa_can_sdk.h"

using vexa::test::set_quiet;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(WindowsReader, FailedPollEndsTheReadWithItsReportOnStandardError) {
    set_quiet(1);  // the report ignores it
    for (int fd : {-1, 40, 48}) {
        vexa::port::Device reader;
        ASSERT_TRUE(reader.ok());
        std::uint8_t buf[64];
        vexa::port::ReadEnd end;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.read(fd, buf, sizeof buf, &end), -1) << fd;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_size = -1\n");
        EXPECT_EQ(end.reason, VEXA_CAN_SDK_READER_FAILED);
    }
    set_quiet(0);
}

TEST(WindowsReader, StopRequestEndsTheRead) {
    vexa::port::Device reader;
    reader.request_stop();
    std::uint8_t buf[8];
    vexa::port::ReadEnd end;
    EXPECT_EQ(reader.read(-1, buf, sizeof buf, &end), 0);
}

TEST(WindowsPort, PausesAreWholeMilliseconds) {
    auto elapsed = [](unsigned us) {
        const auto start = Clock::now();
        vexa::port::pause_us(us);
        return Clock::now() - start;
    };
    // Below a millisecond a pause only yields.
    EXPECT_LT(elapsed(999), 50ms);
    EXPECT_GE(elapsed(30000), 25ms);
}

TEST(WindowsPort, DeviceCallsWithoutAPort) {
    const std::uint8_t frame[21] = {0x10, 0x02};
    const auto deadline = Clock::now() + 100ms;
    EXPECT_EQ(vexa::port::write_all(-1, frame, sizeof frame, deadline, nullptr), -1);
    EXPECT_EQ(vexa::port::write_all(41, frame, sizeof frame, deadline, nullptr), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vexa::port::open_device(nullptr, 115200), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid parameter\n");
    vexa::port::close_port(nullptr);
    vexa::port::close_port("COM0");
    vexa_can_sdk_handle h{};
    EXPECT_EQ(vexa::port::create_message_queue(&h), 0);
    EXPECT_EQ(h.msgq_key, 0);
    EXPECT_EQ(h.msgq_id, 0);
    EXPECT_TRUE(vexa::port::speeds_in_bits_per_second());
    EXPECT_TRUE(vexa::port::is_windows());
}

// The condition's sleeps are whole milliseconds: a timed wait must not end
// before its deadline when the rest rounds down, and a bump must end it.
TEST(WindowsWake, TimedWaitEndsAtItsDeadlineAndABumpEndsItEarly) {
    vexa::Signal signal;
    for (std::chrono::microseconds wait : {1500us, 20000us}) {
        const auto start = Clock::now();
        EXPECT_FALSE(signal.wait_until(signal.current(), start + wait));
        EXPECT_GE(Clock::now() - start, wait);
    }
    // One bump from another thread, before the wait or while it sleeps.
    const std::uint64_t seen = signal.current();
    const auto start = Clock::now();
    std::thread bumper([&] { signal.bump(); });
    EXPECT_TRUE(signal.wait_until(seen, start + 10s));
    EXPECT_LT(Clock::now() - start, 5s);
    bumper.join();
    signal.wait(seen);  // already bumped: returns at once
}

}  // namespace
