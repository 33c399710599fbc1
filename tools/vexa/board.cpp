#include "board.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "console.hpp"

namespace vexa::tool {

namespace {

struct Speed {
    int baud;
    int code;
};

constexpr Speed kSpeeds[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {921600, B921600},   {1000000, B1000000},
    {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_live = 0;
int g_progress_fd = -1;  // standard error when it shows progress lines
// Written once the first stop signal came: its read end wakes the loops
// that sleep in poll().
int g_stop_pipe[2] = {-1, -1};

// The board this process has open (one at a time), for the waits that do
// not take it.
Board* g_open_board = nullptr;

void on_stop(int sig) {
    if (g_live && !g_stop) {
        g_stop = sig;
        if (g_stop_pipe[1] >= 0) {
            [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], "", 1);
        }
        return;
    }
    if (g_progress_fd >= 0) {
        static const char kClear[] = "\r\033[K";
        [[maybe_unused]] const ssize_t n = write(g_progress_fd, kClear, sizeof kClear - 1);
    }
    _exit(128 + sig);
}

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int termios_speed(int baud) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) return s.code;
    }
    throw Failure("unsupported --baud " + std::to_string(baud) + " (use 115200, 921600, ...)", 2);
}

std::vector<std::string> discover_ports() {
    char text[4096] = {};
    int count = 0;
    std::vector<std::string> ports;
    if (vexa_can_sdk_get_usb_serial_port(text, &count) != 0) return ports;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ports.push_back(line);
    }
    return ports;
}

Board::Board(const Target& target) : port_(target.port) {
    const int speed = termios_speed(target.baud);
    if (port_.empty()) {
        const std::vector<std::string> ports = discover_ports();
        if (ports.empty()) throw Failure("no board port found (none discovered); give --port");
        port_ = ports.front();
    }
    if (access(port_.c_str(), R_OK | W_OK) != 0) {
        throw Failure("cannot open " + port_ + ": " + std::strerror(errno));
    }
    // Everything but version replies and acknowledgements waits for this;
    // set before the connection's threads start, which read it.
    g_isReady = 1;
    errno = 0;
    if (vexa_can_sdk_init(&handle_, port_.c_str(), speed, target.buffers) != 0) {
        // The library opens a device for one connection at a time.
        if (errno == EBUSY) throw Failure(port_ + " is in use by another program");
        throw Failure("cannot open " + port_);
    }
    int probe = -1;
    {
        Progress progress("waiting for the board on " + port_);
        probe = vexa_can_sdk_get_fw_ver(&handle_, 0, firmware_.data());
    }
    if (probe != 0) {
        vexa_can_sdk_deinit(&handle_);
        throw Failure("no answer from the board on " + port_);
    }
    g_open_board = this;
}

Board::~Board() {
    if (g_open_board == this) g_open_board = nullptr;
    vexa_can_sdk_deinit(&handle_);
}

std::uint32_t be32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

bool Board::gone() { return vexa_can_sdk_reader_state(&handle_, nullptr) > 0; }

Failure Board::went_away() const { return Failure("the board on " + port_ + " went away"); }

bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool gone = g_open_board != nullptr && g_open_board->gone();
        if (ready()) return true;
        if (gone) throw g_open_board->went_away();
        if (std::chrono::steady_clock::now() >= end || stop_requested()) return false;
        std::this_thread::sleep_for(step);
    }
}

bool stop_requested() { return g_stop != 0; }

int interrupted_status() { return 128 + g_stop; }

int stop_fd() { return g_stop_pipe[0]; }

void install_exit_signals() {
    if (Console::err_is_tty()) g_progress_fd = fileno(Console::err());
    catch_stop_signals();
}

void install_stop_signals() {
    if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
    g_live = 1;
    catch_stop_signals();
}

std::chrono::steady_clock::duration span_of(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(std::max(seconds, 0.0), 1e9)));
}

}  // namespace vexa::tool
