// USB serial port discovery on Windows: the buffer sizes and the device-node
// test; the walk itself is discovery.cpp's.  A Windows system has no USB
// serial devices directory, so the call normally reports that it cannot
// open it and returns -1.
#include <cstddef>

#include <fcntl.h>
#include <io.h>

#include "port/discovery.hpp"

namespace vexa::port {

namespace {

// Path buffers, and the list that the caller's buffer must be able to hold.
constexpr std::size_t kPathSize = 260;
constexpr std::size_t kListSize = 260;

}  // namespace

bool node_opens(const char* path) {
    const int fd = ::_open(path, _O_RDWR | _O_BINARY);
    if (fd < 0) return false;
    ::_close(fd);
    return true;
}

int find_usb_serial_ports(const char* root, char* text, int* count) {
    char dir[kPathSize];
    char path[kPathSize];
    char list[kListSize];
    return scan_ports({dir, path, list}, root, text, count);
}

}  // namespace vexa::port
