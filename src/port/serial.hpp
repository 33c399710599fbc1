// The serial device behind one internal interface.  One implementation per
// platform: serial_posix.cpp (termios) and serial_win32.cpp (COM ports).
#pragma once

#include <atomic>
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
// Writes up to n bytes; returns the number written, 0 or less on failure.
long write_some(int fd, const std::uint8_t* data, std::size_t n);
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

// Waits for bytes from the device on the connection's reader thread, until
// another thread asks it to stop.
class DeviceReader {
public:
    DeviceReader();
    ~DeviceReader();
    DeviceReader(const DeviceReader&) = delete;
    DeviceReader& operator=(const DeviceReader&) = delete;

    bool ok() const;
    // Bytes read (> 0); 0 when a stop was requested; -1 when the device
    // failed or hung up.  `result` receives the failing call's result.
    long read(int fd, std::uint8_t* buf, std::size_t cap, long* result);
    // Makes a read in progress (or the next one) return 0.
    void request_stop();

private:
    int wake_[2] = {-1, -1};           // POSIX: a pipe that wakes the blocked read
    std::atomic<bool> stop_{false};    // Windows: checked between polls
};

}  // namespace vexa::port
