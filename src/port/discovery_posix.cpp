// USB serial port discovery on Linux: the buffer sizes and the device-node
// test; the walk itself is discovery.cpp's.
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

#include "port/discovery.hpp"

namespace vexa::port {

namespace {

// Path buffers, and the list that the caller's buffer must be able to hold.
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kListSize = 4096;

}  // namespace

// O_NOCTTY keeps the probe from making the port the controlling terminal of
// a process that has none (a daemon would then get SIGHUP when the board
// goes away), and O_NONBLOCK keeps it from waiting for a carrier on a port
// configured without CLOCAL.
bool node_opens(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int find_usb_serial_ports(const char* root, char* text, int* count) {
    char dir[kPathSize];
    char path[kPathSize];
    char list[kListSize];
    return scan_ports({dir, path, list}, root, text, count);
}

}  // namespace vexa::port
