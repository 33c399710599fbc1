// Connection life: open the device, create the slots, start the workers,
// and take it all down again.
#include "core/connection.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "core/say.hpp"
#include "core/tables.hpp"
#include "port/serial.hpp"

namespace vexa {

// One connection of the registry below.  `calls` counts the calls inside
// it (InFlight); an entry that was removed or given to another record may
// still be counted for a moment by a call that looked it up just before, so
// the count is never reset.  `closing` is raised by deinit before it waits
// for the count to reach 0.
struct Entry {
    std::atomic<const vexa_can_sdk_handle*> key{nullptr};
    std::atomic<Connection*> connection{nullptr};
    std::atomic<std::uint64_t> serial{0};
    std::atomic<int> calls{0};
    std::atomic<bool> closing{false};
};

namespace {

vexa_can_sdk_handle g_handle;

// Open connections by record address: an open-addressing table of fixed
// size.  It is constant-initialised and has no destructor, so it stays
// whole while a process exits with connections open and their workers
// still run.  Lookups take no lock; init and deinit, which insert and
// remove, are serialised by a mutex.  A removed entry keeps a mark so that
// probes pass over it, until the last connection closes and the table is
// cleared.
constexpr std::size_t kMaxConnections = 1024;

Entry g_entries[kMaxConnections];
std::mutex g_registry_mutex;
std::size_t g_open_count = 0;       // guarded by g_registry_mutex
std::uint64_t g_last_serial = 0;    // guarded by g_registry_mutex
const unsigned char g_removed_mark = 0;

const vexa_can_sdk_handle* removed() { return reinterpret_cast<const vexa_can_sdk_handle*>(&g_removed_mark); }

std::size_t home_of(const vexa_can_sdk_handle* h) {
    auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
    v *= 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(v >> 32) % kMaxConnections;
}

// The entry that holds `h`, or null.
Entry* find_entry(const vexa_can_sdk_handle* h) {
    if (h == nullptr) return nullptr;
    for (std::size_t n = 0, i = home_of(h); n < kMaxConnections; ++n, i = (i + 1) % kMaxConnections) {
        const vexa_can_sdk_handle* key = g_entries[i].key.load(std::memory_order_acquire);
        if (key == h) return &g_entries[i];
        if (key == nullptr) return nullptr;
    }
    return nullptr;
}

bool register_connection(Connection* c) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    for (std::size_t n = 0, i = home_of(c->handle); n < kMaxConnections; ++n, i = (i + 1) % kMaxConnections) {
        const vexa_can_sdk_handle* key = g_entries[i].key.load(std::memory_order_relaxed);
        if (key != nullptr && key != removed()) continue;
        g_entries[i].connection.store(c, std::memory_order_relaxed);
        g_entries[i].serial.store(++g_last_serial, std::memory_order_relaxed);
        g_entries[i].closing.store(false, std::memory_order_relaxed);
        g_entries[i].key.store(c->handle, std::memory_order_release);
        ++g_open_count;
        return true;
    }
    return false;
}

void unregister_connection(const vexa_can_sdk_handle* h) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    Entry* e = find_entry(h);
    if (e == nullptr) return;
    e->key.store(removed(), std::memory_order_release);
    e->connection.store(nullptr, std::memory_order_relaxed);
    if (--g_open_count == 0)
        for (Entry& each : g_entries) each.key.store(nullptr, std::memory_order_release);
}

// Woken when the last call leaves a closing connection.  Shared by all
// connections (deinit looks again at its own count) and never destroyed: a
// call may leave while the process exits.
Signal& calls_left() {
    static Signal* signal = new Signal;
    return *signal;
}

void leave(Entry* e) {
    if (e->calls.fetch_sub(1) == 1 && e->closing.load()) calls_left().bump();
}

// Waits until no call is inside the connection of `e`, which is closing.
void await_no_calls(Entry& e) {
    Signal& left = calls_left();
    for (;;) {
        const std::uint64_t seen = left.current();
        if (e.calls.load() == 0) return;
        left.wait(seen);
    }
}

struct Worker {
    pthread_t vexa_can_sdk_handle::*id;
    void* (*body)(void*);
    const char* create_fail;
    const char* stop_fail;
};

// In order of starting and of stopping.
const Worker kWorkers[4] = {
    {&vexa_can_sdk_handle::read_thread, reader_main, "create read thread fail", "cancel read thread fail"},
    {&vexa_can_sdk_handle::check_received_pkt_thread, check_received_pkt_main,
     "create check_received_pkt thread fail", "cancel check_received_pkt thread fail"},
    {&vexa_can_sdk_handle::consume_pkt_thread, consume_pkt_main, "create consume_pkt thread fail",
     "cancel consume_pkt thread fail"},
    {&vexa_can_sdk_handle::send_msgq_thread, send_msgq_main, "create send_msgq thread fail",
     "cancel send_msgq thread fail"},
};

// Stops the first `started` workers: raise the stop flag, wake every stage,
// then join in starting order.  Returns 0 when the drain worker was running
// (it never ends by itself), -1 when it was never started.
int stop_workers(Connection& c, int started) {
    int drain_probe = started == 4 ? 0 : -1;
    c.stopping.store(true);
    c.device.request_stop();
    c.delivered.bump();
    c.mode.bump();
    for (Signal& s : c.arrived) s.bump();
    c.arrived_several.bump();
    for (int i = 0; i < started; ++i) {
        if (pthread_join(c.handle->*kWorkers[i].id, nullptr) != 0) say_line(kWorkers[i].stop_fail);
    }
    return drain_probe;
}

int start_workers(Connection& c) {
    vexa_can_sdk_handle* h = c.handle;
    if (pthread_mutex_init(&h->lock, nullptr) != 0) {
        say_line("mutex init failed");
        return -1;
    }
    // The counters start from zero once per start.  This is done here, before
    // any worker runs, so that bytes the dispatcher drops in its first moments
    // are not wiped out by a consumer thread that starts late.
    for (auto& counter : h->pkt_cnt) std::atomic_ref<std::int32_t>(counter).store(0, std::memory_order_relaxed);
    for (int i = 0; i < 4; ++i) {
        if (pthread_create(&(h->*kWorkers[i].id), nullptr, kWorkers[i].body, &c) != 0) {
            say("%s", kWorkers[i].create_fail);
            stop_workers(c, i);
            pthread_mutex_destroy(&h->lock);
            return -1;
        }
    }
    return 0;
}

void free_slots(vexa_can_sdk_handle* h, int count) {
    for (int i = count - 1; i >= 0; --i) vexa_can_sdk_rb_free(&h->rb[i]);
}

int create_slots(vexa_can_sdk_handle* h, std::int32_t multiplier) {
    if (multiplier < 1) return -1;
    std::atomic_ref<std::int32_t>(h->consume_pkt).store(0);
    for (int i = 0; i < kSlotCount; ++i) {
        auto capacity = static_cast<std::size_t>(multiplier) * static_cast<std::size_t>(rb_base_size[i]);
        if (vexa_can_sdk_rb_init(&h->rb[i], capacity) != 0) {
            say("init rb_idx %d fail\n", i);
            free_slots(h, i);
            return -1;
        }
    }
    return 0;
}

int init_connection(vexa_can_sdk_handle* h, const char* path, std::int32_t speed, std::int32_t multiplier) {
    if (h == nullptr || path == nullptr || multiplier <= 0 || multiplier > kMaxMultiplier ||
        find_entry(h) != nullptr) {
        say_line("invalid parameters");
        return -1;
    }
    h->fd = port::open_device(path, speed);
    if (h->fd == -1) {
        const int error = errno;
        say_line("open serial port fail");
        port::set_open_error(error);
        return -1;
    }
    if (port::create_message_queue(h) != 0) {
        say_line("init message queue fail");
        port::close_device(h->fd);
        return -1;
    }
    if (create_slots(h, multiplier) != 0) {
        say_line("init ring buffer fail");
        port::close_device(h->fd);
        return -1;
    }
    std::unique_ptr<Connection> c(new (std::nothrow) Connection(h));
    if (c) c->read_block.reset(new (std::nothrow) std::uint8_t[kLargeSlot]);
    if (!c || !c->read_block || !c->device.ok() || !c->device.attach(h->fd) ||
        !register_connection(c.get())) {
        say_line("init thread fail");
        free_slots(h, kSlotCount);
        port::close_device(h->fd);
        return -1;
    }
    if (start_workers(*c) != 0) {
        unregister_connection(h);
        say_line("init thread fail");
        free_slots(h, kSlotCount);
        port::close_device(h->fd);
        return -1;
    }
    // Owned by the registry from here on; deinit frees it.
    c.release();
    h->j1939_filter_count = 0;
    h->j1708_filter_count = 0;
    set_open_mark(h, 1);
    return 0;
}

}  // namespace

InFlight::InFlight(const vexa_can_sdk_handle* h) {
    if (h == nullptr) return;
    if (Entry* e = find_entry(h)) {
        // Counted first, then checked: deinit raises `closing` first, then
        // looks at the count, so either it waits for this call or this call
        // sees the connection closing.
        e->calls.fetch_add(1);
        if (e->key.load() == h) {
            entry_ = e;
            if (!e->closing.load()) connection_ = e->connection.load(std::memory_order_acquire);
            ok_ = connection_ != nullptr;
            return;
        }
        // The entry was given to another record meanwhile.
        leave(e);
    }
    // No connection: the record was never opened by init, or its deinit is
    // over (its open mark is 0 and its slots are released).
    ok_ = true;
}

InFlight::~InFlight() {
    if (entry_ != nullptr) leave(entry_);
}

bool InFlight::pause(unsigned us) const {
    if (connection_ == nullptr) {
        if (ok_) port::pause_us(us);
        return ok_;
    }
    Connection& c = *connection_;
    const auto deadline = Signal::Clock::now() + std::chrono::microseconds(us);
    for (;;) {
        const std::uint64_t seen = c.mode.current();
        if (c.stopping.load()) return false;
        if (!c.mode.wait_until(seen, deadline)) return true;
    }
}

std::uint64_t connection_serial(const vexa_can_sdk_handle* h) {
    Entry* e = find_entry(h);
    if (e == nullptr) return 0;
    const std::uint64_t serial = e->serial.load(std::memory_order_acquire);
    return e->key.load(std::memory_order_acquire) == h ? serial : 0;
}

vexa_can_sdk_handle* global_handle() { return &g_handle; }

}  // namespace vexa

using namespace vexa;

extern "C" {

VEXA_CAN_SDK_API void vexa_can_sdk_library_init(void) {
    // A global connection still open is closed first, so that no worker
    // goes on running over a zeroed record.
    if (g_handle.is_open == 1) vexa_can_sdk_deinit(&g_handle);
    std::memset(&g_handle, 0, sizeof g_handle);
}

VEXA_CAN_SDK_API int vexa_can_sdk_init(vexa_can_sdk_handle* handle, const char* path, int32_t speed,
                                       int32_t multiplier) {
    try {
        return init_connection(handle, path, speed, multiplier);
    } catch (...) {
        return -1;
    }
}

VEXA_CAN_SDK_API int vexa_can_sdk_deinit(vexa_can_sdk_handle* handle) {
    if (handle == nullptr) return -1;
    Entry* e = open_mark(handle) ? find_entry(handle) : nullptr;
    Connection* c = e != nullptr ? e->connection.load(std::memory_order_acquire) : nullptr;
    if (c == nullptr) {
        set_open_mark(handle, 0);
        return -1;
    }
    // A second deinit while the first one runs finds the connection closing.
    if (e->closing.exchange(true)) return -1;
    // The stop wakes every wait and blocked write of the calls inside; they
    // give up, and nothing is released until the last has left.
    int result = stop_workers(*c, 4);
    await_no_calls(*e);
    delete c;
    pthread_mutex_destroy(&handle->lock);
    std::atomic_ref<std::int32_t>(handle->consume_pkt).store(0);
    port::close_device(handle->fd);
    free_slots(handle, kSlotCount);
    set_open_mark(handle, 0);
    // Until here calls that come in are refused as closing; from here on
    // they find a closed record.
    unregister_connection(handle);
    return result;
}

VEXA_CAN_SDK_API int vexa_can_sdk_close_port(const char* path) {
    port::close_port(path);
    return 0;
}

VEXA_CAN_SDK_API int vexa_can_sdk_reader_state(vexa_can_sdk_handle* handle, int* os_error) {
    InFlight call(handle);
    Connection* c = call.connection();
    if (c == nullptr) return -1;
    const int reason = c->reader_end.load(std::memory_order_acquire);
    if (os_error != nullptr) *os_error = c->reader_error.load(std::memory_order_relaxed);
    return reason;
}

VEXA_CAN_SDK_API int64_t vexa_can_sdk_slot_dropped(vexa_can_sdk_handle* handle, int slot) {
    InFlight call(handle);
    Connection* c = call.connection();
    if (c == nullptr || slot < 0 || slot >= kSlotCount) return -1;
    return static_cast<int64_t>(c->pushed_out[slot].load(std::memory_order_relaxed));
}

VEXA_CAN_SDK_API void vexa_can_sdk_set_consume_pkt(vexa_can_sdk_handle* handle, int32_t value) {
    if (handle == nullptr) return;
    InFlight call(handle);
    if (!call.ok()) return;
    std::atomic_ref<std::int32_t>(handle->consume_pkt).store(value);
    if (Connection* c = call.connection()) {
        c->delivered.bump();
        c->mode.bump();
    }
}

}  // extern "C"

// Loading the library zeroes its global record.
__attribute__((constructor)) static void vexa_can_sdk_on_load() { vexa_can_sdk_library_init(); }
