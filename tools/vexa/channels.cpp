#include "channels.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "console.hpp"

namespace vexa::tool {

text::CanFrame frame_of(const vexa_can_sdk_can_msg& msg) {
    text::CanFrame f;
    f.id = msg.id & 0x1FFFFFFF;
    f.extended = msg.info[0] == 1 || f.id > 0x7FF;
    f.len = std::min<std::uint8_t>(msg.info[2], 8);
    std::copy_n(msg.data, 8, f.data);
    return f;
}

vexa_can_sdk_can_msg msg_of(const text::CanFrame& f) {
    vexa_can_sdk_can_msg msg{};
    msg.id = f.id;
    msg.info[0] = f.extended ? 1 : 0;
    msg.info[2] = f.len;
    std::copy_n(f.data, 8, msg.data);
    return msg;
}

int ms_until(std::chrono::steady_clock::time_point t) {
    const auto left = t - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 60000));
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

char* put_json_time(char* out, std::chrono::system_clock::time_point t) {
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, micros(t)));
    out = text::put_decimal(out, us / 1000000);
    *out++ = '.';
    return text::put_decimal(out, us % 1000000, 6);
}

std::string json_time(std::chrono::system_clock::time_point t) {
    char buf[kJsonTimeMax];
    return std::string(buf, put_json_time(buf, t));
}

std::string hex_bytes(const std::uint8_t* b, std::size_t n, bool spaced) {
    std::string s(n * 3, '\0');
    s.resize(static_cast<std::size_t>(text::put_hex_bytes(s.data(), b, n, spaced) - s.data()));
    return s;
}

namespace {

// The library's queues of the selected channels.
std::uint64_t slots_of(const Selection& sel) {
    std::uint64_t slots = 0;
    if (sel.can) slots |= 1ULL << rb_idx_raw_can_data;
    if (sel.j1939) slots |= 1ULL << rb_idx_j1939_data | 1ULL << rb_idx_j1939_data_can2;
    if (sel.j1708) slots |= 1ULL << rb_idx_j1708_data | 1ULL << rb_idx_j1708_21_data;
    if (sel.obd) slots |= 1ULL << rb_idx_obd2_data;
    return slots;
}

}  // namespace

DropReport::DropReport(Board& board, const Selection& sel) : board_(board), slots_(slots_of(sel)) {}

std::uint64_t DropReport::count() const {
    std::uint64_t n = 0;
    for (int slot = 0; slot < 64; ++slot) {
        if ((slots_ >> slot & 1) == 0) continue;
        n += static_cast<std::uint64_t>(std::max<std::int64_t>(0, vexa_can_sdk_slot_dropped(board_.h(), slot)));
    }
    return n;
}

void DropReport::check() {
    seen_ = count();
    if (seen_ == told_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    tell();
}

void DropReport::tell() {
    seen_ = std::max(seen_, count());
    if (seen_ == told_) return;
    std::fprintf(Console::err(),
                 "vexa: %llu messages lost (%llu in all): the receive queue was full; --buffers makes it larger\n",
                 static_cast<unsigned long long>(seen_ - told_), static_cast<unsigned long long>(seen_));
    std::fflush(Console::err());
    told_ = seen_;
}

int rx_fd(Board& board, const Selection& sel) { return vexa_can_sdk_rx_fd(board.h(), slots_of(sel)); }

bool rx_rearm(Board& board) { return vexa_can_sdk_rx_fd_clear(board.h()) == 0; }

int poll_channels(Board& board, const Selection& sel, const std::function<void(const Event&)>& on, int wait_ms,
                  int also_fd) {
    vexa_can_sdk_handle* h = board.h();
    const bool gone = board.gone();
    int handed = 0;
    Event e;
    // At most this many messages per channel and call: under a flood that
    // comes faster than it is taken, the caller still gets to its keys,
    // its clock and its screen.
    constexpr int kMostPerChannel = 1024;
    int left = 0;
    auto more = [&left] { return left-- > 0; };
    // The time of the batch, read when its first message is handed over.
    bool timed = false;
    auto emit = [&](Kind k) {
        e.kind = k;
        if (!timed) e.time = std::chrono::system_clock::now();
        timed = true;
        on(e);
        ++handed;
    };
    static vexa_can_sdk_can_msg msgs[256];
    // One array read of raw CAN frames, at the time of the batch; the next
    // message starts a batch of its own.
    auto take_raw = [&] {
        const int n = vexa_can_sdk_read_raw_data_array(h, msgs, 256);
        for (int i = 0; i < n; ++i) {
            e.frame = frame_of(msgs[i]);
            emit(Kind::can);
        }
        timed = false;
        return n;
    };
    if (sel.can) {
        for (int batches = kMostPerChannel / 256; batches > 0 && vexa_can_sdk_raw_data_amount(h) > 0; --batches) {
            timed = false;
            if (take_raw() <= 0) break;
        }
    }
    if (sel.j1939) {
        int len = 0;
        for (int port = 1; port <= 2; ++port) {
            auto amount = port == 1 ? vexa_can_sdk_j1939_read_amount : vexa_can_sdk_j1939_read_can2_amount;
            auto read = port == 1 ? vexa_can_sdk_j1939_read : vexa_can_sdk_j1939_read_can2;
            left = kMostPerChannel;
            while (more() && amount(h) > 0 && read(h, &e.j1939, &len) == 0) {
                e.port = port;
                e.frame = text::CanFrame{};
                e.frame.id = e.j1939.id & 0x1FFFFFFF;
                e.frame.extended = true;
                e.frame.len = std::min<std::uint8_t>(e.j1939.len, 8);
                std::copy_n(e.j1939.data, 8, e.frame.data);
                emit(Kind::j1939);
            }
        }
    }
    if (sel.j1708) {
        std::int32_t len = 0;
        left = kMostPerChannel;
        while (more() && vexa_can_sdk_j1708_read_amount(h) > 0 && vexa_can_sdk_j1708_read(h, &e.j1708, &len) == 0) {
            emit(Kind::j1708);
        }
        left = kMostPerChannel;
        while (more() && vexa_can_sdk_j1708_21_read_amount(h) > 0 &&
               vexa_can_sdk_j1708_21_read(h, &e.j1708_21, &len) == 0) {
            e.port = e.j1708_21.channel;
            emit(Kind::j1708_21);
        }
    }
    if (sel.obd) {
        int len = 0;
        left = kMostPerChannel;
        while (more() && vexa_can_sdk_obd2_read_amount(h) > 0 && vexa_can_sdk_obd2_read(h, &e.obd, &len) == 0) {
            emit(Kind::obd);
        }
    }
    // With raw CAN and nothing else to watch, the raw CAN wait leads: it
    // takes the frames as the device gives them, without a hand-off from
    // the reader for every block (a third of the CPU under traffic).
    const bool raw_leads = sel.can && also_fd < 0;
    const int fd = handed == 0 && wait_ms > 0 && !raw_leads ? rx_fd(board, sel) : -1;
    if (fd >= 0) {
        // Asleep until a selected channel holds messages (or the board went
        // away): a message of any channel is handed over when it comes.
        if (rx_rearm(board)) {
            pollfd p[3] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}, {also_fd, POLLIN, 0}};
            poll(p, 3, wait_ms);
        }
        return poll_channels(board, sel, on, 0);
    }
    wait_ms = std::min(wait_ms, 50);
    if (handed == 0 && wait_ms > 0 && sel.can && (sel.j1939 || sel.j1708 || sel.obd)) {
        // Raw CAN and more: the wait on all their queues leads just as the
        // raw CAN wait does, and a message of any channel ends it.
        if (vexa_can_sdk_wait_slots(h, slots_of(sel), wait_ms) > 0) return poll_channels(board, sel, on, 0);
    } else if (handed == 0 && wait_ms > 0) {
        if (sel.can) {
            vexa_can_sdk_can_msg msg;
            int len = 0;
            if (vexa_can_sdk_read_raw_data_wait(h, &msg, &len, static_cast<std::uint16_t>(wait_ms)) == 0) {
                timed = false;
                e.frame = frame_of(msg);
                emit(Kind::can);
                // The frames of the same packet are likely there already.
                if (vexa_can_sdk_raw_data_amount(h) > 0) take_raw();
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
    }
    // Everything received before the board went away has been handed over.
    if (handed == 0 && gone) throw board.went_away();
    return handed;
}

}  // namespace vexa::tool
