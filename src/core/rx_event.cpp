// The receive event (see rx_event.hpp) and its two calls.
#include "core/rx_event.hpp"

#include "core/connection.hpp"
#include "core/tables.hpp"
#include "port/event.hpp"

namespace vexa {

RxEvent::~RxEvent() {
    const int fd = fd_.load();
    if (fd >= 0) port::event_close(fd);
}

int RxEvent::open(std::uint64_t slots) {
    std::lock_guard<std::mutex> guard(open_mutex_);
    int fd = fd_.load();
    if (fd < 0) {
        fd = port::event_open();
        if (fd < 0) return -1;
        fd_.store(fd, std::memory_order_release);
        // open() and ended() share the mutex, so whichever comes second sees the other: ended()
        // finds the descriptor, or this line finds the mark. Either way the descriptor becomes
        // readable.
        if (ended_.load()) raise();
    }
    watched_.fetch_or(slots);
    return fd;
}

void RxEvent::ended() {
    std::lock_guard<std::mutex> guard(open_mutex_);
    ended_.store(true);
    if (fd_.load() >= 0) raise();
}

// The relaxed load suffices for stored(): its exchange took the `true` that clear() stored after
// the descriptor was made.
void RxEvent::raise() { port::event_raise(fd_.load(std::memory_order_relaxed)); }

void RxEvent::lower() { port::event_clear(fd_.load(std::memory_order_relaxed)); }

}  // namespace vexa

using namespace vexa;

extern "C" {

VEXA_CAN_SDK_API int vexa_can_sdk_rx_fd(vexa_can_sdk_handle* handle, uint64_t slots) {
    InFlight call(handle);
    Connection* c = call.connection();
    if (!call.ok() || c == nullptr || (slots & kAllSlots) == 0) return -1;
    const int fd = c->rx_event.open(slots & kAllSlots);
    // open() does not arm the event, so without this clear stored() would never raise it. It also
    // makes frames that are already queued show at once.
    if (fd >= 0) c->rx_event.clear([&](int slot) { return vexa_can_sdk_rb_size(&handle->rb[slot]) > 0; });
    return fd;
}

VEXA_CAN_SDK_API int vexa_can_sdk_rx_fd_clear(vexa_can_sdk_handle* handle) {
    InFlight call(handle);
    Connection* c = call.connection();
    if (!call.ok() || c == nullptr || c->rx_event.fd() < 0) return -1;
    return c->rx_event.clear([&](int slot) { return vexa_can_sdk_rb_size(&handle->rb[slot]) > 0; }) ? 1 : 0;
}

}  // extern "C"
