// Byte FIFO with its own mutex.  Every operation is one critical section
// with at most two bulk copies (before and after the wrap point).
//
// A buffer whose storage is gone (never initialised, or freed) reads as
// empty and takes nothing, so a closed connection's slots are safe to query.
#include "core/ring_buffer.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The largest size_t value marks a null argument and so stays apart from 0, which a buffer that is
// empty, full or without storage returns.
constexpr std::size_t kError = static_cast<std::size_t>(-1);

// Holds the buffer's mutex for one scope, so that every return path releases it. The mutex is not
// recursive: a function that has a Locked must call only the unlocked helpers below, never another
// function that locks.
class Locked {
public:
    explicit Locked(vexa_can_sdk_rb* rb) : rb_(rb) { pthread_mutex_lock(&rb_->mutex); }
    ~Locked() { pthread_mutex_unlock(&rb_->mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    vexa_can_sdk_rb* rb_;
};

// Asked before the lock is taken, because a buffer without storage has no usable mutex either.
bool has_storage(const vexa_can_sdk_rb* rb) { return rb->buffer != nullptr; }

// Only the free space is kept as a count. It tells a full buffer from an empty one, since the two
// pointers are equal in both cases.
std::size_t stored(const vexa_can_sdk_rb* rb) { return rb->capacity - rb->available; }

// Advances a position inside the storage block by n bytes, wrapping.
std::uint8_t* advance(const vexa_can_sdk_rb* rb, std::uint8_t* p, std::size_t n) {
    // One subtraction is enough because the old offset lies inside the block and n is at most the
    // capacity. With capacity 100, offset 90 and n = 21, the sum 111 becomes 11; a sum of exactly
    // 100 becomes 0, so a pointer never rests on the end.
    std::size_t off = static_cast<std::size_t>(p - rb->buffer) + n;
    if (off >= rb->capacity) off -= rb->capacity;
    return rb->buffer + off;
}

// Copies n stored bytes from the read position; n <= stored.
void copy_out(const vexa_can_sdk_rb* rb, std::uint8_t* dst, std::size_t n) {
    // Leaves the read position alone, so that peek and pop can share it. With capacity 100 and the
    // read position at 90, 21 bytes come as 10 from the end and 11 from the start.
    std::size_t to_end = static_cast<std::size_t>(rb->buffer + rb->capacity - rb->read_ptr);
    std::size_t first = n < to_end ? n : to_end;
    std::memcpy(dst, rb->read_ptr, first);
    if (n > first) std::memcpy(dst + first, rb->buffer, n - first);
}

// Appends n bytes at the write position; n <= available.
void copy_in(vexa_can_sdk_rb* rb, const std::uint8_t* src, std::size_t n) {
    // Checks nothing: a larger n would overwrite unread bytes and make the unsigned `available`
    // wrap around.
    std::size_t to_end = static_cast<std::size_t>(rb->buffer + rb->capacity - rb->write_ptr);
    std::size_t first = n < to_end ? n : to_end;
    std::memcpy(rb->write_ptr, src, first);
    if (n > first) std::memcpy(rb->buffer, src + first, n - first);
    rb->write_ptr = advance(rb, rb->write_ptr, n);
    rb->available -= n;
}

// Frees room by moving the position and the count only; n must not exceed what is stored.
void drop_front(vexa_can_sdk_rb* rb, std::size_t n) {
    rb->read_ptr = advance(rb, rb->read_ptr, n);
    rb->available += n;
}

}  // namespace

extern "C" {

// Expects a buffer that holds no storage, since the old pointers are overwritten without being
// freed.
VEXA_CAN_SDK_API int vexa_can_sdk_rb_init(vexa_can_sdk_rb* rb, size_t size) {
    if (rb == nullptr) return -1;
    // malloc(0) may return null, which would look like a failed allocation here and like missing
    // storage later.
    auto* block = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) return -1;
    rb->buffer = block;
    rb->read_ptr = block;
    rb->write_ptr = block;
    rb->available = size;
    rb->capacity = size;
    // Without a mutex the buffer must not look usable, so the storage is taken back and later
    // calls stop at has_storage.
    if (pthread_mutex_init(&rb->mutex, nullptr) != 0) {
        std::fputs("mutex init failed\n", stderr);
        std::free(block);
        rb->buffer = rb->read_ptr = rb->write_ptr = nullptr;
        rb->capacity = rb->available = 0;
        return -1;
    }
    return 0;
}

// Clearing the pointers makes a second call return early. The mutex is destroyed without being
// held, so no other call may be using the buffer.
VEXA_CAN_SDK_API void vexa_can_sdk_rb_free(vexa_can_sdk_rb* rb) {
    if (rb == nullptr || !has_storage(rb)) return;
    pthread_mutex_destroy(&rb->mutex);
    std::free(rb->buffer);
    rb->buffer = rb->read_ptr = rb->write_ptr = nullptr;
    rb->capacity = rb->available = 0;
}

VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_available(vexa_can_sdk_rb* rb) {
    if (rb == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    return rb->available;
}

VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_size(vexa_can_sdk_rb* rb) {
    if (rb == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    return stored(rb);
}

// Never drops old bytes, unlike rb_store_frame: with 10 bytes free and 21 offered it stores the
// first 10 and returns 10.
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_add(vexa_can_sdk_rb* rb, const uint8_t* data, size_t len) {
    if (rb == nullptr || data == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    if (len > rb->available) len = rb->available;
    copy_in(rb, data, len);
    return len;
}

VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_delete(vexa_can_sdk_rb* rb, size_t len) {
    if (rb == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    if (len > stored(rb)) len = stored(rb);
    drop_front(rb, len);
    return len;
}

VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_peek(vexa_can_sdk_rb* rb, uint8_t* buf, size_t count) {
    if (rb == nullptr || buf == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    if (count > stored(rb)) count = stored(rb);
    copy_out(rb, buf, count);
    return count;
}

// Hands out whatever is there up to `count`, even part of a frame; rb_take is the variant that
// takes all or nothing.
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_pop(vexa_can_sdk_rb* rb, uint8_t* buf, size_t count) {
    if (rb == nullptr || buf == nullptr) return kError;
    if (!has_storage(rb)) return 0;
    Locked lock(rb);
    if (count > stored(rb)) count = stored(rb);
    copy_out(rb, buf, count);
    drop_front(rb, count);
    return count;
}

}  // extern "C"

namespace vexa {

namespace {

// One frame into a locked buffer: when it lacks room, the oldest `len`
// bytes go first (counted in `pushed_out`).  True if all `len` bytes were
// stored.
bool store_locked(vexa_can_sdk_rb* rb, const std::uint8_t* frame, std::size_t len, std::size_t& pushed_out) {
    // With capacity 100 and frames of 21, four frames leave 16 bytes free; the fifth drops the
    // oldest 21, giving 37, and leaves 16 again.
    if (rb->available < len && stored(rb) != 0) {
        drop_front(rb, len < stored(rb) ? len : stored(rb));
        ++pushed_out;
    }
    // Cuts only a frame longer than the whole buffer: its first bytes are stored and the result is
    // false.
    std::size_t n = len < rb->available ? len : rb->available;
    copy_in(rb, frame, n);
    return n >= len;
}

}  // namespace

int rb_store_frame(vexa_can_sdk_rb* rb, const std::uint8_t* frame, std::size_t len) {
    if (rb == nullptr || frame == nullptr || !has_storage(rb)) return -1;
    Locked lock(rb);
    std::size_t pushed_out = 0;
    return store_locked(rb, frame, len, pushed_out) ? 0 : -1;
}

std::size_t rb_store_frames(vexa_can_sdk_rb* rb, const std::uint8_t* frames, std::size_t count, std::size_t len,
                            std::size_t* pushed_out) {
    if (rb == nullptr || frames == nullptr || !has_storage(rb)) return count;
    Locked lock(rb);
    if (rb->available >= count * len) {
        // Room for the whole run: one copy.
        copy_in(rb, frames, count * len);
        return 0;
    }
    std::size_t failed = 0;
    std::size_t pushed = 0;
    // Going frame by frame keeps the newest ones when the run does not fit. Six frames of 21 into
    // an empty buffer of 100 push out the first two, and none fails.
    for (std::size_t i = 0; i < count; ++i)
        if (!store_locked(rb, frames + i * len, len, pushed)) ++failed;
    if (pushed_out != nullptr) *pushed_out += pushed;
    return failed;
}

std::size_t rb_take(vexa_can_sdk_rb* rb, std::uint8_t* buf, std::size_t len) {
    if (rb == nullptr || !has_storage(rb)) return 0;
    Locked lock(rb);
    if (stored(rb) < len) return 0;
    copy_out(rb, buf, len);
    drop_front(rb, len);
    return len;
}

std::size_t rb_discard_all(vexa_can_sdk_rb* rb, std::size_t unit) {
    if (rb == nullptr || !has_storage(rb)) return 0;
    Locked lock(rb);
    // Bytes of an incomplete last unit stay: 90 stored bytes with a unit of 21 lose 84 and keep 6.
    // `unit` must not be 0.
    std::size_t n = stored(rb) - stored(rb) % unit;
    if (n != 0) drop_front(rb, n);
    return n;
}

}  // namespace vexa
