// Serial device access on Windows, through the library's COM-port layer.
//
// A connection's fd is the COM index of its port ("COM5" is index 4).  The
// port stays open when the connection ends; vexa_can_sdk_close_port closes
// it.  There is no message queue on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/say.hpp"
#include "port/rs232_win32.hpp"
#include "port/serial.hpp"

namespace vexa::port {

namespace {

// COM index of a port name: the decimal number after its first three
// characters, minus 1.  Names without a number in 1..48 there give -1, which
// the COM-port layer refuses as an illegal port number.
int com_index(const char* path) {
    if (path == nullptr) return -1;
    const char* number = path + strnlen(path, 3);
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(number, &end, 10);
    if (errno != 0 || n < 1 || n > 48) return -1;
    return static_cast<int>(n - 1);
}

// The events of a reader: `stop`, which a stop request signals, and `io`,
// for the reader's own reads.  Kept here by the reader's address, made by
// its constructor and closed by its destructor.  The table itself is never
// destroyed, so a reader still running at process exit can look itself up.
struct ReaderEvents {
    const Device* reader;
    HANDLE stop;
    HANDLE io;
};

struct ReaderTable {
    std::mutex mutex;
    std::vector<ReaderEvents> entries;
};

ReaderTable& readers() {
    static ReaderTable* table = new ReaderTable;
    return *table;
}

// A reader's events; null handles when it has none.
ReaderEvents events_of(const Device* reader) {
    ReaderTable& t = readers();
    std::lock_guard<std::mutex> guard(t.mutex);
    for (const ReaderEvents& e : t.entries)
        if (e.reader == reader) return e;
    return {reader, nullptr, nullptr};
}

// Read failures of a port whose device went away: removed (a USB adapter
// unplugged) or no longer answering its driver, as USB serial drivers
// report it, or closed at its other end (wine: a pseudo-terminal whose
// master side closed).
bool is_hang_up(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
        return true;
    default:
        return false;
    }
}

}  // namespace

int open_device(const char* path, std::int32_t speed) {
    if (path == nullptr) {
        say_line("invalid parameter");
        return -1;
    }
    const int index = com_index(path);
    errno = EINVAL;  // the layer's checks; a refused CreateFileA sets its own
    if (open_com_port_for_connection(index, speed, "8n1", 0) != 0) return -1;
    return index;
}

void close_device(int fd) { end_connection_on_port(fd); }

void close_port(const char* path) { RS232_CloseComport(com_index(path)); }

void set_open_error(int error) {
    errno = error;
    if (error == EBUSY) SetLastError(ERROR_SHARING_VIOLATION);
}

int write_all(int fd, const std::uint8_t* data, std::size_t n, std::chrono::steady_clock::time_point deadline,
              const Device* stop) {
    const HANDLE stop_event = stop != nullptr ? events_of(stop).stop : nullptr;
    std::size_t done = 0;
    while (done < n) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        const int count = n - done > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n - done);
        const int w = send_com_port(fd, data + done, count, stop_event, static_cast<DWORD>(left.count()));
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

int create_message_queue(vexa_can_sdk_handle*) { return 0; }

void pause_us(unsigned us) { Sleep(us / 1000); }

bool speeds_in_bits_per_second() { return true; }

bool is_windows() { return true; }

Device::Device() {
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr || io == nullptr) {
        if (stop != nullptr) CloseHandle(stop);
        if (io != nullptr) CloseHandle(io);
        return;
    }
    ReaderTable& t = readers();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.entries.push_back({this, stop, io});
}

Device::~Device() {
    ReaderTable& t = readers();
    std::lock_guard<std::mutex> guard(t.mutex);
    auto it = std::find_if(t.entries.begin(), t.entries.end(), [this](const ReaderEvents& e) { return e.reader == this; });
    if (it == t.entries.end()) return;
    CloseHandle(it->stop);
    CloseHandle(it->io);
    t.entries.erase(it);
}

bool Device::ok() const { return events_of(this).stop != nullptr; }

// Waits in the driver for the first byte (no polling, no timer tick), and
// wakes at once for a stop request.
long Device::read(int fd, std::uint8_t* buf, std::size_t cap, ReadEnd* end, Clock::time_point) {
    if (stop_.load()) return 0;
    const ReaderEvents e = events_of(this);
    const int size = cap > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cap);
    SetLastError(ERROR_SUCCESS);
    const int n = e.stop != nullptr ? wait_com_port(fd, buf, size, e.io, e.stop) : -1;
    if (n >= 0) return n;
    const DWORD error = GetLastError();
    say_err("read_size = %d\n", n);
    *end = {is_hang_up(error) ? VEXA_CAN_SDK_READER_HUNG_UP : VEXA_CAN_SDK_READER_FAILED, static_cast<int>(error)};
    return -1;
}

void Device::request_stop() {
    stop_.store(true);
    const ReaderEvents e = events_of(this);
    if (e.stop != nullptr) SetEvent(e.stop);
}

// The reader thread keeps the device (see serial.hpp): there is no watch.
bool Device::lends() { return false; }
bool Device::attach(int) { return true; }
bool Device::more() const { return false; }
bool Device::watch() { return !stop_.load(); }
bool Device::park() { return !stop_.load(); }
void Device::nudge() {}

}  // namespace vexa::port
