// ISO 15765-2 transport (ISO-TP) over classic CAN frames, both directions,
// in the fixed storage of one context: no threads, no clock.  The caller
// feeds received frames with a time, takes the frames that are due and
// polls for timeouts; vexa_isotp_deadline tells it when to come back.
//
// Protocol control information, the first byte's high nibble:
//   0 single frame       low nibble the length 1..7, the data after it
//   1 first frame        12-bit length (low nibble and byte 2), 6 data bytes;
//                        length 0 announces a 32-bit length in bytes 3..6
//   2 consecutive frame  low nibble the sequence number (1..15, 0, 1, ...)
//   3 flow control       low nibble 0 clear to send, 1 wait, 2 overflow;
//                        byte 2 the block size, byte 3 STmin
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "vexa_vehicle.h"

namespace vexa::vehicle {

namespace {

constexpr std::uint8_t kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3;
constexpr std::uint8_t kClearToSend = 0, kWait = 1, kOverflow = 2;
constexpr std::size_t kFunctionalQueue = 8;

// A reception on one channel.
struct Rx {
    bool active = false;
    bool fc_pending = false;    // a flow control waits to be taken
    std::uint8_t fc_status = 0;
    std::uint8_t next_sn = 1;
    std::uint8_t block_left = 0;
    std::uint16_t size = 0;
    std::uint16_t got = 0;
    std::uint64_t fc_at = 0;     // when the flow control became due
    std::uint64_t deadline = 0;  // N_Cr: the next consecutive frame by then
    std::uint8_t data[VEXA_ISOTP_MAX_MESSAGE];
};

// A message going out on one channel.
struct Tx {
    enum class Phase : std::uint8_t { none, single, first, consecutive, flow_control };
    Phase phase = Phase::none;
    int state = VEXA_ISOTP_TX_IDLE;
    std::uint8_t sn = 1;
    std::uint8_t block_size = 0;
    std::uint8_t block_left = 0;
    std::uint8_t waits = 0;
    std::uint32_t st_ms = 0;
    std::uint16_t size = 0;
    std::uint16_t sent = 0;
    std::uint64_t due = 0;       // the next frame may go at this time
    std::uint64_t deadline = 0;  // N_Bs: the flow control by then
    std::uint8_t data[VEXA_ISOTP_MAX_MESSAGE];

    bool frame_due() const { return phase == Phase::single || phase == Phase::first || phase == Phase::consecutive; }
};

struct Channel {
    bool open = false;
    std::uint8_t extended = 0;
    std::uint32_t tx_id = 0;
    std::uint32_t rx_id = 0;
    Rx rx;
    Tx tx;
};

// A single frame to an identifier of no channel (a functional request).
struct Queued {
    vexa_isotp_frame frame;
    std::uint64_t at;
};

bool obd_response(std::uint32_t id, std::uint8_t extended) {
    return extended ? (id & 0xFFFFFF00u) == 0x18DAF100u : id >= 0x7E8 && id <= 0x7EF;
}

// STmin as the sender keeps it, in whole milliseconds: 100..900 us is
// rounded up to 1 ms, a reserved value counts as the longest, 127 ms.
std::uint32_t st_min_ms(std::uint8_t code) {
    if (code <= 0x7F) return code;
    if (code >= 0xF1 && code <= 0xF9) return 1;
    return 0x7F;
}

}  // namespace

}  // namespace vexa::vehicle

using namespace vexa::vehicle;

struct vexa_isotp {
    vexa_isotp_options options{};
    bool listen_obd = false;
    vexa_isotp_stats stats{};
    Channel channels[VEXA_ISOTP_MAX_CHANNELS];
    Queued queue[kFunctionalQueue]{};
    std::size_t queued = 0;

    Channel* by_rx(std::uint32_t id, std::uint8_t extended) {
        for (Channel& c : channels) {
            if (c.open && c.rx_id == id && c.extended == extended) return &c;
        }
        return nullptr;
    }
    Channel* by_tx(std::uint32_t id, std::uint8_t extended) {
        for (Channel& c : channels) {
            if (c.open && c.tx_id == id && c.extended == extended) return &c;
        }
        return nullptr;
    }
    const Channel* by_tx(std::uint32_t id, std::uint8_t extended) const {
        return const_cast<vexa_isotp*>(this)->by_tx(id, extended);
    }

    Channel* open(std::uint32_t tx_id, std::uint32_t rx_id, std::uint8_t extended) {
        for (Channel& c : channels) {
            if (c.open && c.tx_id == tx_id && c.rx_id == rx_id && c.extended == extended) return &c;
        }
        for (Channel& c : channels) {
            if (c.open) continue;
            c.open = true;
            c.extended = extended;
            c.tx_id = tx_id;
            c.rx_id = rx_id;
            c.rx.active = c.rx.fc_pending = false;
            c.tx.phase = Tx::Phase::none;
            c.tx.state = VEXA_ISOTP_TX_IDLE;
            return &c;
        }
        return nullptr;
    }

    void fail(Tx& tx, int state) {
        tx.phase = Tx::Phase::none;
        tx.state = state;
        ++stats.tx_failed;
    }

    void drop(Rx& rx, std::uint32_t& counter) {
        rx.active = rx.fc_pending = false;
        ++counter;
    }

    int expire(std::uint64_t now) {
        int dropped = 0;
        const std::uint64_t n_as = options.n_as_ms;
        for (Channel& c : channels) {
            if (!c.open) continue;
            Rx& rx = c.rx;
            if (rx.fc_pending && now > rx.fc_at + n_as) {
                if (rx.active) ++dropped;
                drop(rx, stats.rx_timeouts);
            } else if (rx.active && !rx.fc_pending && now > rx.deadline) {
                drop(rx, stats.rx_timeouts);
                ++dropped;
            }
            Tx& tx = c.tx;
            if ((tx.frame_due() && now > tx.due + n_as) || (tx.phase == Tx::Phase::flow_control && now > tx.deadline)) {
                fail(tx, VEXA_ISOTP_TX_TIMEOUT);
                ++dropped;
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < queued; ++i) {
            if (now > queue[i].at + n_as) {
                ++stats.tx_failed;
                ++dropped;
            } else {
                queue[kept++] = queue[i];
            }
        }
        queued = kept;
        return dropped;
    }

    // A frame of `n` bytes for `c`'s sending identifier, padded as set.
    vexa_isotp_frame frame(std::uint32_t id, std::uint8_t extended, const std::uint8_t* bytes, std::size_t n) const {
        vexa_isotp_frame f{};
        f.id = id;
        f.extended = extended;
        std::memcpy(f.data, bytes, n);
        if (options.padding) {
            std::fill(f.data + n, f.data + 8, options.pad_byte);
            n = 8;
        }
        f.len = static_cast<std::uint8_t>(n);
        return f;
    }

    void flow_control(Rx& rx, std::uint8_t status, std::uint64_t now) {
        rx.fc_pending = true;
        rx.fc_status = status;
        rx.fc_at = now;
    }

    void first_frame(Channel& c, const vexa_isotp_frame& f, std::uint64_t now) {
        Rx& rx = c.rx;
        if (f.len < 8) {
            ++stats.ignored;
            return;
        }
        std::uint32_t size = std::uint32_t{f.data[0] & 0x0Fu} << 8 | f.data[1];
        bool escaped = false;
        if (size == 0) {
            escaped = true;
            size = std::uint32_t{f.data[2]} << 24 | std::uint32_t{f.data[3]} << 16 | std::uint32_t{f.data[4]} << 8 |
                   f.data[5];
        }
        if (size < 8 || (escaped && size <= VEXA_ISOTP_MAX_MESSAGE)) {
            ++stats.ignored;
            return;
        }
        if (rx.active) drop(rx, stats.interrupted);
        if (size > VEXA_ISOTP_MAX_MESSAGE) {
            ++stats.overflows;
            flow_control(rx, kOverflow, now);
            return;
        }
        rx.active = true;
        rx.size = static_cast<std::uint16_t>(size);
        std::memcpy(rx.data, f.data + 2, 6);
        rx.got = 6;
        rx.next_sn = 1;
        rx.block_left = options.block_size;
        flow_control(rx, kClearToSend, now);
    }

    bool deliver(Channel& c, std::uint64_t now, vexa_isotp_message* out) {
        out->rx_id = c.rx_id;
        out->tx_id = c.tx_id;
        out->extended = c.extended;
        out->len = c.rx.size;
        out->time_ms = now;
        out->data = c.rx.data;
        c.rx.active = false;
        ++stats.messages;
        return true;
    }

    bool consecutive(Channel& c, const vexa_isotp_frame& f, std::uint64_t now, vexa_isotp_message* out) {
        Rx& rx = c.rx;
        if (!rx.active || rx.fc_pending) {
            // No reception, or its flow control has not gone out yet.
            ++stats.ignored;
            return false;
        }
        if ((f.data[0] & 0x0F) != rx.next_sn) {
            drop(rx, stats.sequence_errors);
            return false;
        }
        const std::size_t n = std::min<std::size_t>(7, rx.size - rx.got);
        if (f.len < n + 1) {
            ++stats.ignored;
            return false;
        }
        std::memcpy(rx.data + rx.got, f.data + 1, n);
        rx.got = static_cast<std::uint16_t>(rx.got + n);
        rx.next_sn = (rx.next_sn + 1) & 0x0F;
        if (rx.got == rx.size) return deliver(c, now, out);
        rx.deadline = now + options.n_cr_ms;
        if (options.block_size != 0 && --rx.block_left == 0) {
            rx.block_left = options.block_size;
            flow_control(rx, kClearToSend, now);
        }
        return false;
    }

    void flow_control_in(Channel& c, const vexa_isotp_frame& f, std::uint64_t now) {
        Tx& tx = c.tx;
        if (f.len < 3 || tx.phase != Tx::Phase::flow_control) {
            ++stats.ignored;
            return;
        }
        switch (f.data[0] & 0x0F) {
            case kClearToSend:
                tx.block_size = tx.block_left = f.data[1];
                tx.st_ms = st_min_ms(f.data[2]);
                tx.waits = 0;
                tx.phase = Tx::Phase::consecutive;
                tx.due = now;  // the first frame of a block goes at once
                return;
            case kWait:
                if (++tx.waits > options.max_wait) return fail(tx, VEXA_ISOTP_TX_WAITS);
                tx.deadline = now + options.n_bs_ms;
                return;
            case kOverflow: return fail(tx, VEXA_ISOTP_TX_OVERFLOW);
            default: return fail(tx, VEXA_ISOTP_TX_INVALID);
        }
    }

    bool feed(const vexa_isotp_frame& f, std::uint64_t now, vexa_isotp_message* out) {
        expire(now);
        ++stats.frames;
        const std::uint8_t pci = f.len == 0 ? 0xFF : f.data[0] >> 4;
        Channel* c = by_rx(f.id, f.extended);
        if (c == nullptr && listen_obd && (pci == kSingle || pci == kFirst) && obd_response(f.id, f.extended)) {
            c = open(vexa_isotp_obd_request_id(f.id, f.extended), f.id, f.extended);
        }
        if (c == nullptr || f.len > 8) {
            ++stats.ignored;
            return false;
        }
        switch (pci) {
            case kSingle: {
                const std::uint8_t n = f.data[0] & 0x0F;
                if (n == 0 || n > 7 || n + 1 > f.len) break;
                if (c->rx.active) drop(c->rx, stats.interrupted);
                c->rx.fc_pending = false;
                std::memcpy(c->rx.data, f.data + 1, n);
                c->rx.size = n;
                return deliver(*c, now, out);
            }
            case kFirst: first_frame(*c, f, now); return false;
            case kConsecutive: return consecutive(*c, f, now, out);
            case kFlowControl: flow_control_in(*c, f, now); return false;
            default: break;
        }
        ++stats.ignored;
        return false;
    }

    bool take_tx(Channel& c, std::uint64_t now, vexa_isotp_frame* out) {
        Tx& tx = c.tx;
        std::uint8_t b[8];
        switch (tx.phase) {
            case Tx::Phase::single:
                b[0] = static_cast<std::uint8_t>(tx.size);
                std::memcpy(b + 1, tx.data, tx.size);
                *out = frame(c.tx_id, c.extended, b, tx.size + 1u);
                tx.phase = Tx::Phase::none;
                tx.state = VEXA_ISOTP_TX_IDLE;
                ++stats.sent;
                return true;
            case Tx::Phase::first:
                b[0] = static_cast<std::uint8_t>(0x10 | tx.size >> 8);
                b[1] = static_cast<std::uint8_t>(tx.size);
                std::memcpy(b + 2, tx.data, 6);
                *out = frame(c.tx_id, c.extended, b, 8);
                tx.sent = 6;
                tx.sn = 1;
                tx.waits = 0;
                tx.phase = Tx::Phase::flow_control;
                tx.deadline = now + options.n_bs_ms;
                return true;
            case Tx::Phase::consecutive: {
                const std::size_t n = std::min<std::size_t>(7, tx.size - tx.sent);
                b[0] = static_cast<std::uint8_t>(0x20 | tx.sn);
                std::memcpy(b + 1, tx.data + tx.sent, n);
                *out = frame(c.tx_id, c.extended, b, n + 1);
                tx.sent = static_cast<std::uint16_t>(tx.sent + n);
                tx.sn = (tx.sn + 1) & 0x0F;
                if (tx.sent == tx.size) {
                    tx.phase = Tx::Phase::none;
                    tx.state = VEXA_ISOTP_TX_IDLE;
                    ++stats.sent;
                } else if (tx.block_size != 0 && --tx.block_left == 0) {
                    tx.phase = Tx::Phase::flow_control;
                    tx.deadline = now + options.n_bs_ms;
                } else {
                    tx.due = now + tx.st_ms;
                }
                return true;
            }
            default: return false;
        }
    }

    bool take(std::uint64_t now, vexa_isotp_frame* out) {
        expire(now);
        if (queued > 0) {
            *out = queue[0].frame;
            std::move(queue + 1, queue + queued, queue);
            --queued;
            ++stats.sent;
            return true;
        }
        for (Channel& c : channels) {
            if (!c.open) continue;
            Rx& rx = c.rx;
            if (rx.fc_pending && rx.fc_at <= now) {
                const std::uint8_t b[3] = {static_cast<std::uint8_t>(0x30 | rx.fc_status), options.block_size,
                                           options.st_min};
                *out = frame(c.tx_id, c.extended, b, 3);
                rx.fc_pending = false;
                rx.deadline = now + options.n_cr_ms;
                return true;
            }
            if (c.tx.frame_due() && c.tx.due <= now && take_tx(c, now, out)) return true;
        }
        return false;
    }

    std::uint64_t deadline() const {
        std::uint64_t d = UINT64_MAX;
        if (queued > 0) d = queue[0].at;
        for (const Channel& c : channels) {
            if (!c.open) continue;
            if (c.rx.fc_pending) {
                d = std::min(d, c.rx.fc_at);
            } else if (c.rx.active) {
                d = std::min(d, c.rx.deadline + 1);
            }
            if (c.tx.frame_due()) d = std::min(d, c.tx.due);
            if (c.tx.phase == Tx::Phase::flow_control) d = std::min(d, c.tx.deadline + 1);
        }
        return d;
    }
};

extern "C" {

VEXA_VEHICLE_API void vexa_isotp_options_default(vexa_isotp_options* options) {
    if (options == nullptr) return;
    *options = {};
    options->padding = 1;
    options->pad_byte = 0xCC;
    options->max_wait = 10;
    options->n_as_ms = options->n_bs_ms = options->n_cr_ms = 1000;
}

VEXA_VEHICLE_API vexa_isotp* vexa_isotp_create(const vexa_isotp_options* options) {
    vexa_isotp* tp = new (std::nothrow) vexa_isotp();
    if (tp == nullptr) return nullptr;
    if (options != nullptr) {
        tp->options = *options;
    } else {
        vexa_isotp_options_default(&tp->options);
    }
    return tp;
}

VEXA_VEHICLE_API void vexa_isotp_destroy(vexa_isotp* tp) { delete tp; }

VEXA_VEHICLE_API void vexa_isotp_reset(vexa_isotp* tp) {
    if (tp == nullptr) return;
    for (Channel& c : tp->channels) c.open = false;
    tp->queued = 0;
    tp->stats = {};
}

VEXA_VEHICLE_API int vexa_isotp_open(vexa_isotp* tp, uint32_t tx_id, uint32_t rx_id, uint8_t extended) {
    if (tp == nullptr) return -1;
    return tp->open(tx_id, rx_id, extended ? 1 : 0) != nullptr ? 0 : -1;
}

VEXA_VEHICLE_API int vexa_isotp_listen_obd(vexa_isotp* tp, int on) {
    if (tp == nullptr) return -1;
    tp->listen_obd = on != 0;
    return 0;
}

VEXA_VEHICLE_API uint32_t vexa_isotp_obd_request_id(uint32_t response_id, uint8_t extended) {
    if (!obd_response(response_id, extended ? 1 : 0)) return 0;
    return extended ? 0x18DA00F1u | (response_id & 0xFF) << 8 : response_id - 8;
}

VEXA_VEHICLE_API int vexa_isotp_send(vexa_isotp* tp, uint32_t tx_id, uint8_t extended, const uint8_t* data,
                                     size_t len, uint64_t now_ms) {
    if (tp == nullptr || data == nullptr || len == 0 || len > VEXA_ISOTP_MAX_MESSAGE) return -1;
    extended = extended ? 1 : 0;
    Channel* c = tp->by_tx(tx_id, extended);
    if (c == nullptr) {
        if (len > 7 || tp->queued == kFunctionalQueue) return -1;
        std::uint8_t b[8] = {static_cast<std::uint8_t>(len)};
        std::memcpy(b + 1, data, len);
        tp->queue[tp->queued++] = {tp->frame(tx_id, extended, b, len + 1), now_ms};
        return 0;
    }
    Tx& tx = c->tx;
    if (tx.phase != Tx::Phase::none) return -1;
    std::memcpy(tx.data, data, len);
    tx.size = static_cast<std::uint16_t>(len);
    tx.phase = len <= 7 ? Tx::Phase::single : Tx::Phase::first;
    tx.state = VEXA_ISOTP_TX_BUSY;
    tx.due = now_ms;
    return 0;
}

VEXA_VEHICLE_API int vexa_isotp_tx_state(const vexa_isotp* tp, uint32_t tx_id, uint8_t extended) {
    if (tp == nullptr) return -1;
    const Channel* c = tp->by_tx(tx_id, extended ? 1 : 0);
    return c == nullptr ? -1 : c->tx.state;
}

VEXA_VEHICLE_API int vexa_isotp_feed(vexa_isotp* tp, const vexa_isotp_frame* frame, uint64_t now_ms,
                                     vexa_isotp_message* out) {
    if (tp == nullptr || frame == nullptr || out == nullptr) return -1;
    vexa_isotp_frame f = *frame;
    f.extended = f.extended ? 1 : 0;
    return tp->feed(f, now_ms, out) ? 1 : 0;
}

VEXA_VEHICLE_API int vexa_isotp_take(vexa_isotp* tp, uint64_t now_ms, vexa_isotp_frame* out) {
    if (tp == nullptr || out == nullptr) return -1;
    return tp->take(now_ms, out) ? 1 : 0;
}

VEXA_VEHICLE_API int vexa_isotp_poll(vexa_isotp* tp, uint64_t now_ms) {
    return tp == nullptr ? -1 : tp->expire(now_ms);
}

VEXA_VEHICLE_API uint64_t vexa_isotp_deadline(const vexa_isotp* tp) {
    return tp == nullptr ? UINT64_MAX : tp->deadline();
}

VEXA_VEHICLE_API int vexa_isotp_stats_get(const vexa_isotp* tp, vexa_isotp_stats* stats) {
    if (tp == nullptr || stats == nullptr) return -1;
    *stats = tp->stats;
    return 0;
}

VEXA_VEHICLE_API int vexa_isotp_frame_from_can(const vexa_can_sdk_can_msg* msg, vexa_isotp_frame* out) {
    if (msg == nullptr || out == nullptr) return -1;
    *out = {};
    out->id = msg->id & 0x1FFFFFFF;
    out->extended = msg->info[0] == 1 || out->id > 0x7FF ? 1 : 0;
    out->len = std::min<std::uint8_t>(msg->info[2], 8);
    std::memcpy(out->data, msg->data, 8);
    return 0;
}

VEXA_VEHICLE_API int vexa_isotp_frame_to_can(const vexa_isotp_frame* frame, vexa_can_sdk_can_msg* out) {
    if (frame == nullptr || out == nullptr) return -1;
    *out = {};
    out->id = frame->id;
    out->info[0] = frame->extended ? 1 : 0;
    out->info[2] = std::min<std::uint8_t>(frame->len, 8);
    std::memcpy(out->data, frame->data, 8);
    return 0;
}

}  // extern "C"
