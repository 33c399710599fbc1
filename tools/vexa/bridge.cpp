#include "bridge.hpp"

#include <cstdio>

#include "console.hpp"

namespace vexa::tool {

namespace {
// Raw CAN and the J1939 messages of both CAN ports.
constexpr Selection kBusChannels{true, true, false, false};
}  // namespace

void note(const std::string& text) {
    std::fprintf(Console::err(), "vexa: %s\n", text.c_str());
    std::fflush(Console::err());
}

BoardLink::BoardLink(Target target) : target_(std::move(target)) {
    board_ = std::make_unique<Board>(target_);
    target_.port = board_->port();  // a discovered port is kept
    opened();
}

BoardLink::~BoardLink() = default;

void BoardLink::opened() {
    drops_ = std::make_unique<DropReport>(*board_, kBusChannels);
    firmware_ = board_->firmware();
    std::uint8_t speeds[8] = {};
    can_bit_rate_ = vexa_can_sdk_get_uart_canbaudrate(board_->h(), speeds) == 0 ? be32(speeds + 4) : 0;
}

int BoardLink::take(const std::function<void(const BusFrame&)>& on) {
    if (!board_) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_try_) return 0;
        next_try_ = now + std::chrono::milliseconds(500);
        try {
            board_ = std::make_unique<Board>(target_);
        } catch (const Failure&) {
            return 0;  // not back yet (absent, silent, or held by another program)
        }
        opened();
        note("the board on " + target_.port + " is back");
        return 0;
    }
    BusFrame out;
    try {
        const int taken = poll_channels(
            *board_, kBusChannels,
            [&](const Event& e) {
                out.frame = e.frame;
                out.port = e.kind == Kind::j1939 ? e.port : 0;
                out.time = e.time;
                on(out);
            },
            0);
        if (taken > 0) drops_->check();
        return taken;
    } catch (const Failure&) {
        drops_.reset();
        board_.reset();
        note("the board on " + target_.port + " went away; waiting for it to come back");
        next_try_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        return 0;
    }
}

BoardLink::Wait BoardLink::wait(int taken) {
    // Under traffic, a turn a millisecond (on the clients' input at once):
    // a wake-up for every block the reader hands over costs twice the CPU.
    if (taken > 0) return {-1, 1};
    if (!board_) return {-1, ms_until(next_try_)};
    const int fd = rx_fd(*board_, kBusChannels);
    if (fd < 0) return {-1, 1};  // no descriptor: look again soon
    if (!rx_rearm(*board_)) return {-1, 0};  // frames came meanwhile
    return {fd, -1};
}

bool BoardLink::send(const text::CanFrame& f) {
    if (!board_) return false;
    std::uint8_t reserved = 0;
    return vexa_can_sdk_write_raw_data(board_->h(), msg_of(f), &reserved) == 0;
}

}  // namespace vexa::tool
