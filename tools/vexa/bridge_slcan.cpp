// vexa bridge slcan: the board as an slcan (Lawicel) adapter on a
// pseudo-terminal, for Linux's slcand (which makes it a SocketCAN
// interface) and every program that speaks slcan on a serial line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "bridge.hpp"
#include "commands.hpp"
#include "slcan.hpp"

namespace vexa::tool {

namespace {

namespace slcan = text::slcan;

// The adapter side of the pseudo-terminal: the master, and the slave held
// open (raw, no echo) so that the line stays whole while no program has it
// open and nothing written before the first one opens comes back as input.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw Failure(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        }
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave_ < 0 || tcgetattr(slave_, &t) != 0) throw Failure("cannot open " + path_);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int fd() const { return master_; }
    const std::string& path() const { return path_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// A symlink to the pseudo-terminal for the life of the bridge.
class Link {
public:
    Link(const std::string& link, const std::string& target) : link_(link) {
        if (link_.empty()) return;
        struct stat st {};
        if (lstat(link_.c_str(), &st) == 0) {
            // A link left by a bridge before goes; anything else stays.
            if (!S_ISLNK(st.st_mode)) throw Failure("cannot link " + link_ + ": it exists and is no symlink");
            unlink(link_.c_str());
        }
        if (symlink(target.c_str(), link_.c_str()) != 0) {
            throw Failure("cannot link " + link_ + ": " + std::strerror(errno));
        }
    }
    ~Link() {
        if (!link_.empty()) unlink(link_.c_str());
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    std::string link_;
};

// The adapter's state and the bytes on their way to the line.
class Adapter {
public:
    Adapter(BoardLink& board, Pty& pty, int can_port) : board_(board), pty_(pty), can_port_(can_port) {
        out_.resize(kOutMax);
    }

    // The received frame, when the channel is open and the filter passes it.
    void received(const BusFrame& b) {
        if (!open_ || (b.port != 0 && b.port != can_port_)) return;
        if (!slcan::accepts(code_, mask_, b.frame)) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b.time.time_since_epoch()).count();
        char line[slcan::kFrameLineMax];
        const std::size_t n = slcan::format_frame(b.frame, stamps_, static_cast<std::uint16_t>(ms % 60000), line);
        if (!put(line, n, kReplyRoom)) overrun_ = true;
    }

    // The bytes the program wrote: each command line answered in order.
    void input(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == '\r' || c == '\n') {
                if (too_long_) {
                    reply(slcan::kError);
                } else if (len_ > 0) {
                    command(std::string_view(line_, len_));
                }
                len_ = 0;
                too_long_ = false;
            } else if (len_ < slcan::kLineMax) {
                line_[len_++] = c;
            } else {
                too_long_ = true;
            }
        }
    }

    // Writes what the line takes now; the rest waits for the next turn.
    void flush() {
        while (used_ > 0) {
            const ssize_t w = write(pty_.fd(), out_.data(), used_);
            if (w <= 0) return;
            used_ -= static_cast<std::size_t>(w);
            std::memmove(out_.data(), out_.data() + w, used_);
        }
    }
    bool pending() const { return used_ > 0; }

private:
    static constexpr std::size_t kOutMax = 1 << 16;
    // Frames leave this much room for the answers, so that a program that
    // does not keep up with the bus still gets an answer to each command.
    static constexpr std::size_t kReplyRoom = 1024;

    bool put(const char* p, std::size_t n, std::size_t keep = 0) {
        if (kOutMax - used_ < n + keep) flush();
        if (kOutMax - used_ < n + keep) return false;
        std::memcpy(out_.data() + used_, p, n);
        used_ += n;
        return true;
    }
    void reply(char c) { put(&c, 1); }
    void reply(const char* text, std::size_t n) {
        put(text, n);
        reply(slcan::kOk);
    }

    void command(std::string_view line) {
        slcan::Command c;
        if (slcan::parse_command(line, c) != nullptr) {
            reply(slcan::kError);
            return;
        }
        char text[16];
        switch (c.op) {
            case slcan::Op::open:
                open_ = true;
                reply(slcan::kOk);
                break;
            case slcan::Op::close:
                open_ = false;
                reply(slcan::kOk);
                break;
            case slcan::Op::bit_rate:
                // The board runs its CAN port at the rate it reports; other
                // rates it does not take from this bridge.
                reply(!open_ && board_.can_bit_rate() == c.value ? slcan::kOk : slcan::kError);
                break;
            case slcan::Op::timestamps:
                stamps_ = c.value == 1;
                reply(slcan::kOk);
                break;
            case slcan::Op::code:
                code_ = c.value;
                reply(slcan::kOk);
                break;
            case slcan::Op::mask:
                mask_ = c.value;
                reply(slcan::kOk);
                break;
            case slcan::Op::version: {
                // Hardware and software version: the first two bytes of the
                // board's firmware version, two decimal digits each.
                const auto& fw = board_.firmware();
                char* p = text;
                *p++ = 'V';
                p = text::put_decimal(p, fw[0] % 100u, 2);
                p = text::put_decimal(p, fw[1] % 100u, 2);
                reply(text, static_cast<std::size_t>(p - text));
                break;
            }
            case slcan::Op::serial: {
                // Four hex digits: the last two bytes of the firmware version.
                const auto& fw = board_.firmware();
                char* p = text;
                *p++ = 'N';
                p = text::put_hex(p, static_cast<std::uint32_t>(fw[3] << 8 | fw[4]), 4);
                reply(text, static_cast<std::size_t>(p - text));
                break;
            }
            case slcan::Op::flags: {
                // Bit 3, data overrun: received frames were dropped since the
                // last F because the line did not take them.  Cleared by F.
                char* p = text;
                *p++ = 'F';
                p = text::put_hex(p, overrun_ ? 0x08u : 0u, 2);
                overrun_ = false;
                reply(text, static_cast<std::size_t>(p - text));
                break;
            }
            case slcan::Op::data_frame:
                if (!open_ || !board_.send(c.frame)) {
                    reply(slcan::kError);
                } else {
                    text[0] = c.frame.extended ? 'Z' : 'z';
                    reply(text, 1);
                }
                break;
            case slcan::Op::remote:  // the board carries data frames only
            case slcan::Op::listen:
            case slcan::Op::btr: reply(slcan::kError); break;
        }
    }

    BoardLink& board_;
    Pty& pty_;
    int can_port_;
    bool open_ = false, stamps_ = false, overrun_ = false;
    std::uint32_t code_ = 0, mask_ = 0xFFFFFFFF;
    char line_[slcan::kLineMax];
    std::size_t len_ = 0;
    bool too_long_ = false;
    std::vector<char> out_;
    std::size_t used_ = 0;
};

}  // namespace

int cmd_bridge_slcan(const Target& t, const SlcanOptions& o) {
    BoardLink board(t);
    Pty pty;
    Link link(o.link, pty.path());
    install_stop_signals();
    std::fprintf(Console::out(), "%s\n", pty.path().c_str());
    std::fflush(Console::out());
    Adapter adapter(board, pty, o.can_port);
    char in[512];
    while (!stop_requested()) {
        const int taken = board.take([&](const BusFrame& b) { adapter.received(b); });
        adapter.flush();
        // Between turns: the program's commands, or room on the line.
        // Asleep until one of them, or the board's traffic, is there.
        const BoardLink::Wait w = board.wait(taken);
        pollfd p[3] = {{pty.fd(), static_cast<short>(POLLIN | (adapter.pending() ? POLLOUT : 0)), 0},
                       {w.fd, POLLIN, 0},
                       {stop_fd(), POLLIN, 0}};
        if (poll(p, 3, w.ms) > 0 && (p[0].revents & POLLIN)) {
            const ssize_t n = read(pty.fd(), in, sizeof in);
            if (n > 0) adapter.input(in, static_cast<std::size_t>(n));
            adapter.flush();
        }
    }
    return interrupted_status();
}

}  // namespace vexa::tool
