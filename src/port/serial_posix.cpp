// Serial device access through termios.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "core/say.hpp"
#include "port/serial.hpp"

namespace vexa::port {

namespace {

// Gives up the device: no longer exclusive (a tty keeps that mark while
// another descriptor holds it open), then closed, which drops the lock.
void release(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

int fail_closing(int fd, const char* message) {
    say_line(message);
    release(fd);
    return -1;
}

// The slave side of a pseudo-terminal (the simulator's ports).
bool is_pseudo_terminal(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// Takes the device for this connection alone.  The advisory lock is what
// every user of this library (and pyserial's exclusive mode) respects, root
// included; TIOCEXCL also turns away other programs' opens, except root's.
// On a pseudo-terminal TIOCEXCL would outlive the connection (the other
// side keeps the terminal, and with it the mark, after a program that ends
// without closing), so there the lock alone holds.  False when another
// holds the device.
bool take_exclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        break;  // a device without locks: TIOCEXCL alone
    }
    if (!is_pseudo_terminal(fd)) ::ioctl(fd, TIOCEXCL);
    return true;
}

// What a poll that does not wait reports of the device (0 when nothing).
short device_events(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

}  // namespace

int open_device(const char* path, std::int32_t speed) {
    if (path == nullptr) {
        say_line("invalid parameter");
        return -1;
    }
    // Close-on-exec: a program the application starts does not keep the
    // board's port open.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY here: another program holds the device with TIOCEXCL.
        const int error = errno;
        say("open %s fail\n", path);
        errno = error;
        return -1;
    }
    if (!take_exclusive(fd)) {
        ::close(fd);
        say("open %s fail\n", path);
        errno = EBUSY;
        return -1;
    }
    // No other status flag, and non-blocking I/O: the reader waits in
    // poll() for bytes, a writer waits in poll() for room, with a deadline,
    // so that a board that stops reading cannot hold a write for ever.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return fail_closing(fd, "calling fcntl fail");

    termios tio;
    std::memset(&tio, 0, sizeof tio);
    if (tcgetattr(fd, &tio) == -1) return fail_closing(fd, "calling tcgetattr fail");

    // 8 data bits, no parity, one stop bit, no flow control, raw bytes.
    tio.c_cflag |= (CLOCAL | CREAD);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8;
    tio.c_lflag = 0;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INLCR | ICRNL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
    cfsetispeed(&tio, static_cast<speed_t>(speed));
    cfsetospeed(&tio, static_cast<speed_t>(speed));

    if (tcflush(fd, TCIFLUSH) == -1) return fail_closing(fd, "calling tcflush fail");
    if (tcsetattr(fd, TCSANOW, &tio) == -1) return fail_closing(fd, "calling tcsetattr fail");
    return fd;
}

void close_device(int fd) {
    if (fd != 0) release(fd);
}

void close_port(const char*) {}

void set_open_error(int error) { errno = error; }

int write_all(int fd, const std::uint8_t* data, std::size_t n, std::chrono::steady_clock::time_point deadline,
              const Device* stop) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w == 0) return -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The device's buffer is full: wait for room, a stop or the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop != nullptr ? stop->wake_[0] : -1, POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (r < 0 && errno != EINTR) return -1;
        if (fds[1].revents != 0) return -1;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return -1;
        // Room, a hang-up (the next write reports it), a timeout or a signal:
        // the loop looks again.
    }
    return 0;
}

void pause_us(unsigned us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

bool speeds_in_bits_per_second() { return false; }
bool is_windows() { return false; }

namespace {

bool add_to_set(int set, int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) == 0;
}

// The time left until `deadline` in whole milliseconds (an epoll wait's
// unit), rounded up so that a deadline never ends a wait early; -1 (no
// limit) for no deadline.
int wait_ms(Device::Clock::time_point deadline) {
    if (deadline == Device::Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Device::Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

Device::Device() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    if (::pipe2(nudge_, O_CLOEXEC | O_NONBLOCK) != 0) nudge_[0] = nudge_[1] = -1;
    watch_ = ::epoll_create1(EPOLL_CLOEXEC);
    lead_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch_ >= 0 && lead_ >= 0 && wake_[0] >= 0 && nudge_[0] >= 0 && add_to_set(watch_, wake_[0], EPOLLIN) &&
        add_to_set(watch_, nudge_[0], EPOLLIN) && add_to_set(lead_, wake_[0], EPOLLIN))
        return;
    for (int* fd : {&watch_, &lead_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Device::~Device() {
    for (int fd : {wake_[0], wake_[1], nudge_[0], nudge_[1], watch_, lead_})
        if (fd >= 0) ::close(fd);
}

bool Device::ok() const { return watch_ >= 0; }

// The device joins the two sets once and stays in them: edge-triggered
// (an arrival is one event; bytes read leave nothing that wakes anyone
// again) and exclusive, which makes the kernel wake the sets' sleepers in
// the order the sets joined, and stop at the first set that has one.  The
// leaders' set joins first, so:
// - an arrival while a leader sleeps in its set wakes the leader alone;
// - every arrival is queued in the leaders' set whoever it wakes, so a
//   leader never sleeps past bytes that came while it was busy;
// - an arrival while no leader sleeps wakes the reader thread.
// A kernel without exclusive waits (before 4.5) wakes both: slower, not
// wrong.
bool Device::attach(int fd) {
    const std::uint32_t events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    for (int set : {lead_, watch_})
        if (!add_to_set(set, fd, events) && (errno != EINVAL || !add_to_set(set, fd, EPOLLIN | EPOLLET))) return false;
    attached_ = fd;
    return true;
}

long Device::read(int fd, std::uint8_t* buf, std::size_t cap, ReadEnd* end, Clock::time_point deadline) {
    // A read whose deadline has passed takes what has arrived without a
    // wait (the device is non-blocking), and so does one after a read that
    // filled its buffer: bytes may be waiting that no new arrival will
    // announce.  Otherwise it waits first, since it comes back for more
    // right after a block as a rule.
    const bool passed = deadline != Clock::time_point::max() && deadline <= Clock::now();
    bool look = passed || full_;
    for (;;) {
        if (stop_.load(std::memory_order_relaxed)) return 0;
        if (!look) {
            int r = 0;
            bool stop = false;
            if (fd == attached_) {
                epoll_event events[2];
                r = ::epoll_wait(lead_, events, 2, wait_ms(deadline));
                for (int i = 0; i < r; ++i) stop = stop || events[i].data.fd == wake_[0];
            } else {
                // A descriptor outside the sets (a test's pipe): a wait on it alone.
                pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                r = ::poll(fds, 2, wait_ms(deadline));
                stop = r > 0 && fds[1].revents != 0;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                *end = {VEXA_CAN_SDK_READER_FAILED, errno};
                return -1;
            }
            if (stop) return 0;
            if (r == 0) {
                if (Clock::now() >= deadline) return 0;
                continue;
            }
        }
        // Readable, hung up or failed (or, without the wait, perhaps
        // nothing yet; or an arrival that an earlier read took): the read
        // tells which.  A tty that hangs up (a USB adapter unplugged, a
        // pseudo-terminal whose other side closed) reads as end of file or
        // fails with EIO, depending on the driver and kernel; both report
        // POLLHUP.
        const ssize_t n = ::read(fd, buf, cap);
        full_ = n > 0 && static_cast<std::size_t>(n) == cap;
        if (n > 0) return static_cast<long>(n);
        const int error = n < 0 ? errno : 0;
        if (n < 0 && error != EINTR && error != EAGAIN) {
            const bool hung_up = (device_events(fd) & POLLHUP) != 0;
            *end = {hung_up ? VEXA_CAN_SDK_READER_HUNG_UP : VEXA_CAN_SDK_READER_FAILED, error};
            return -1;
        }
        // End of file: a hang-up, or a terminal set to return at once
        // (VMIN 0): only the first is an end.
        if (n == 0 && (device_events(fd) & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            *end = {VEXA_CAN_SDK_READER_HUNG_UP, 0};
            return -1;
        }
        if (passed) return 0;
        look = false;
    }
}

void Device::request_stop() {
    stop_.store(true);
    if (wake_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    }
}

bool Device::lends() { return true; }

bool Device::more() const { return full_; }

namespace {

void drain_pipe(int fd) {
    char drain[16];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
}

}  // namespace

bool Device::watch() {
    for (;;) {
        epoll_event events[3];
        const int n = ::epoll_wait(watch_, events, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_[0]) return false;
            if (events[i].data.fd == nudge_[0]) drain_pipe(nudge_[0]);
        }
        if (n > 0) return true;
    }
}

bool Device::park() {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {nudge_[0], POLLIN, 0}};
    const auto until = Clock::now() + std::chrono::milliseconds(kParkMs);
    for (;;) {
        const int r = ::poll(fds, 2, wait_ms(until));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && fds[0].revents != 0) return false;
        if (r > 0) {
            drain_pipe(nudge_[0]);
            return true;
        }
        if (r == 0 && Clock::now() >= until) return !stop_.load();
    }
}

void Device::nudge() {
    if (nudge_[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t w = ::write(nudge_[1], &b, 1);
    }
}

}  // namespace vexa::port
