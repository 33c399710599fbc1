// The serial device behind one internal interface.  One implementation per
// platform: serial_posix.cpp (termios) and serial_win32.cpp (COM ports).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vexa_can_sdk.h"

namespace vexa::port {

// Opens and configures the device.  Returns the descriptor (Windows: the
// COM index) or -1 after printing why.
int open_device(const char* path, std::int32_t speed);
// Closes what open_device returned when a connection ends (Windows keeps the
// COM port open until close_port).
void close_device(int fd);
// Closes the port named by `path` (Windows); nothing elsewhere.
void close_port(const char* path);
// Leaves the error of a failed open_device for the application after the
// messages that follow it: errno (EBUSY: the device is in use), and on
// Windows the matching GetLastError().
void set_open_error(int error);
class Device;

// Why the reads of a device ended (Device::read gave -1): a
// VEXA_CAN_SDK_READER_ reason and the system's error code of the failing
// call (errno, GetLastError()), 0 when there was none.
struct ReadEnd {
    int reason = VEXA_CAN_SDK_READER_RUNNING;
    int os_error = 0;
};

// How long a write may wait for the device to take its bytes.  A board (or
// bridge) that stops reading fills the line's buffers; a write then gives up
// after this long and fails.  Shorter than every command's wait, so that a
// command's write gives up within the time its answer would have had.
inline constexpr unsigned kWriteTimeoutMs = 1000;

// Writes all n bytes, waiting for room in the device as it takes them, but
// never past `deadline`, and not once `stop` (when given) was asked to stop.
// 0 when every byte went out; -1 when the device failed, took nothing in a
// call, or did not take them all in time (the bytes written stay written).
int write_all(int fd, const std::uint8_t* data, std::size_t n, std::chrono::steady_clock::time_point deadline,
              const Device* stop);
// Creates the connection's message-queue node and queue (Linux); 0 or -1.
int create_message_queue(vexa_can_sdk_handle* handle);
// Pauses the calling thread (Windows: whole milliseconds, so below 1000 us
// it only yields).
void pause_us(unsigned us);

// True where speeds are given in bit/s rather than as termios codes.
bool speeds_in_bits_per_second();
// True on the Windows build, whose convenience calls differ in a few
// messages and steps.
bool is_windows();

// The waits on a connection's device: the reads of whichever thread holds
// it (the reader thread, or an application thread that waits for a frame
// and reads in its place: a leader), the reader thread's watch for bytes
// while nobody reads, and the application threads' waits for room to write
// (write_all), until another thread asks them to stop.  A stop lasts: every
// later wait ends at once.
//
// Where the device can be lent (lends()), the reader thread does not sit in
// a read: it sleeps in watch(), which bytes wake only when no leader waits
// for them (see attach()), so bytes that a leader reads do not wake the
// reader thread too, and nobody makes a system call to tell the kernel who
// reads.
class Device {
public:
    using Clock = std::chrono::steady_clock;

    // How long park() keeps the reader thread away from the device.
    static constexpr int kParkMs = 10;

    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool ok() const;
    // Makes `fd` the connection's device for the reads and the watch; false
    // when the system will not watch it.  Once, before the reading starts.
    bool attach(int fd);
    // Bytes read (> 0); 0 when a stop was requested or `deadline` passed
    // first; -1 when the device hung up or failed, which `end` then tells
    // apart.  A deadline already past reads only what has arrived.
    // (Windows: the reader thread's read; it waits for the first byte
    // whatever the deadline.)  Only the thread that holds the device reads.
    long read(int fd, std::uint8_t* buf, std::size_t cap, ReadEnd* end,
              Clock::time_point deadline = Clock::time_point::max());
    // The last read filled its buffer: more bytes may be waiting, which no
    // new arrival will announce to watch() or to a leader's read.
    bool more() const;
    // Makes a read in progress (or the next one) return 0, a watch or park
    // return false, and a write that waits (or will wait) for room give up.
    void request_stop();

    // True where another thread than the reader thread may read the device
    // (Linux).  On Windows the reader thread keeps the device: its reads
    // wait in the driver for the first byte.
    static bool lends();
    // The reader thread's sleep until bytes came while no leader waited for
    // them, or nudge() was called (true), or a stop was requested (false).
    bool watch();
    // The reader thread's sleep away from the device: kParkMs, or until
    // nudge() was called (true), or a stop was requested (false).
    bool park();
    // Wakes watch() or park() once.
    void nudge();

private:
    friend int write_all(int, const std::uint8_t*, std::size_t, std::chrono::steady_clock::time_point,
                         const Device*);
    int wake_[2] = {-1, -1};         // POSIX: a pipe that wakes every wait for good (the stop)
    int nudge_[2] = {-1, -1};        // POSIX: a pipe that wakes watch() and park()
    int watch_ = -1;                 // POSIX: the reader thread's set: wake_, nudge_ and the device
    int lead_ = -1;                  // POSIX: the leaders' set: wake_ and the device
    int attached_ = -1;              // POSIX: the device in both sets
    bool full_ = false;              // the last read filled its buffer; the holder's
    std::atomic<bool> stop_{false};  // set by request_stop, checked before each read
};

}  // namespace vexa::port
