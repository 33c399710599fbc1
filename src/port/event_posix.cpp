// Linux: an eventfd, readable while its counter is above 0.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "port/event.hpp"

namespace vexa::port {

int event_open() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void event_raise(int fd) {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow: it is readable then.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void event_clear(int fd) {
    std::uint64_t count = 0;
    // EAGAIN when it was not readable.
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void event_close(int fd) { ::close(fd); }

}  // namespace vexa::port
