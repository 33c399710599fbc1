// Connection life: open the device, create the slots, start the workers,
// and take it all down again.
#include "core/connection.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/say.hpp"
#include "core/tables.hpp"
#include "port/serial.hpp"

namespace vexa {

namespace {

vexa_can_sdk_handle g_handle;

// Open connections by record address.
std::mutex g_registry_mutex;
std::vector<std::shared_ptr<Connection>> g_registry;

void register_connection(std::shared_ptr<Connection> c) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    g_registry.push_back(std::move(c));
}

std::shared_ptr<Connection> unregister_connection(const vexa_can_sdk_handle* h) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto it = std::find_if(g_registry.begin(), g_registry.end(),
                           [h](const std::shared_ptr<Connection>& c) { return c->handle == h; });
    if (it == g_registry.end()) return nullptr;
    std::shared_ptr<Connection> c = std::move(*it);
    g_registry.erase(it);
    return c;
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
    c.intake.bump();
    c.delivered.bump();
    c.mode.bump();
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
    if (h == nullptr || path == nullptr || multiplier <= 0 || multiplier > kMaxMultiplier || find_connection(h)) {
        say_line("invalid parameters");
        return -1;
    }
    h->fd = port::open_device(path, speed);
    if (h->fd == -1) {
        say_line("open serial port fail");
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
    auto c = std::make_shared<Connection>(h);
    c->read_block.reset(new (std::nothrow) std::uint8_t[kLargeSlot]);
    if (!c->device.ok() || !c->read_block || start_workers(*c) != 0) {
        say_line("init thread fail");
        free_slots(h, kSlotCount);
        port::close_device(h->fd);
        return -1;
    }
    register_connection(std::move(c));
    h->j1939_filter_count = 0;
    h->j1708_filter_count = 0;
    h->is_open = 1;
    return 0;
}

}  // namespace

std::shared_ptr<Connection> find_connection(const vexa_can_sdk_handle* h) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    for (const auto& c : g_registry)
        if (c->handle == h) return c;
    return nullptr;
}

vexa_can_sdk_handle* global_handle() { return &g_handle; }

}  // namespace vexa

using namespace vexa;

extern "C" {

VEXA_CAN_SDK_API void vexa_can_sdk_library_init(void) { std::memset(&g_handle, 0, sizeof g_handle); }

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
    std::shared_ptr<Connection> c;
    if (handle->is_open == 1) c = unregister_connection(handle);
    if (!c) {
        handle->is_open = 0;
        return -1;
    }
    int result = stop_workers(*c, 4);
    pthread_mutex_destroy(&handle->lock);
    std::atomic_ref<std::int32_t>(handle->consume_pkt).store(0);
    port::close_device(handle->fd);
    free_slots(handle, kSlotCount);
    handle->is_open = 0;
    return result;
}

VEXA_CAN_SDK_API int vexa_can_sdk_close_port(const char* path) {
    port::close_port(path);
    return 0;
}

VEXA_CAN_SDK_API void vexa_can_sdk_set_consume_pkt(vexa_can_sdk_handle* handle, int32_t value) {
    if (handle == nullptr) return;
    std::atomic_ref<std::int32_t>(handle->consume_pkt).store(value);
    if (auto c = find_connection(handle)) {
        c->delivered.bump();
        c->mode.bump();
    }
}

}  // extern "C"

// Loading the library zeroes its global record.
__attribute__((constructor)) static void vexa_can_sdk_on_load() { vexa_can_sdk_library_init(); }
