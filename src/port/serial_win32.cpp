// Serial device access on Windows, through the library's COM-port layer.
//
// A connection's fd is the COM index of its port ("COM5" is index 4).  The
// port stays open when the connection ends; vexa_can_sdk_close_port closes
// it.  There is no message queue on Windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/say.hpp"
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

// After data, a reader yields for this long between empty polls, while the
// rest of a frame may still be arriving; after that it sleeps a millisecond
// between polls, so an idle connection costs next to nothing.
constexpr auto kYieldWindow = std::chrono::milliseconds(1);

}  // namespace

int open_device(const char* path, std::int32_t speed) {
    if (path == nullptr) {
        say_line("invalid parameter");
        return -1;
    }
    const int index = com_index(path);
    if (RS232_OpenComport(index, speed, "8n1", 0) != 0) return -1;
    return index;
}

void close_device(int) {}

void close_port(const char* path) { RS232_CloseComport(com_index(path)); }

long write_some(int fd, const std::uint8_t* data, std::size_t n) {
    const int count = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    return RS232_SendBuf(fd, data, count);
}

int create_message_queue(vexa_can_sdk_handle*) { return 0; }

void pause_us(unsigned us) { Sleep(us / 1000); }

bool speeds_in_bits_per_second() { return true; }

bool is_windows() { return true; }

DeviceReader::DeviceReader() = default;

DeviceReader::~DeviceReader() = default;

bool DeviceReader::ok() const { return true; }

long DeviceReader::read(int fd, std::uint8_t* buf, std::size_t cap, long* result) {
    const int size = cap > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cap);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (stop_.load()) return 0;
        const int n = RS232_PollComport(fd, buf, size);
        if (n > 0) return n;
        if (n < 0) {
            say_err("read_size = %d\n", n);
            *result = n;
            return -1;
        }
        Sleep(std::chrono::steady_clock::now() - start < kYieldWindow ? 0 : 1);
    }
}

void DeviceReader::request_stop() { stop_.store(true); }

}  // namespace vexa::port
