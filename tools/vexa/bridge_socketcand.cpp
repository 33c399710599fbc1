// vexa bridge socketcand: the board behind a TCP server that speaks
// socketcand's text protocol (raw mode), for python-can's socketcand
// interface and the other socketcand clients.  Bus can0 is the board's CAN
// port 1 (its raw CAN frames and the J1939 messages of port 1), can1 its
// CAN port 2 (the J1939 messages of port 2).  No authentication, as
// socketcand has none: it listens on 127.0.0.1 unless told otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge.hpp"
#include "commands.hpp"
#include "socketcand.hpp"

namespace vexa::tool {

namespace {

namespace sc = text::socketcand;
using Clock = std::chrono::steady_clock;

// At most this many clients at once; the next is told so and closed.
constexpr std::size_t kMaxClients = 16;
// Bytes waiting for a client that reads slower than the bus: past this,
// its frames are dropped (the others' are not).
constexpr std::size_t kClientBacklog = 1 << 18;
// What follows a client's rawmode "< ok >" waits this long before it is
// written, so that a client that reads its "< ok >" with one read gets it
// alone (python-can 4.1 compares the read with "< ok >").
constexpr auto kRawGrace = std::chrono::milliseconds(50);

// socketcand's commands of its other modes (broadcast manager, control,
// ISO-TP), which this server answers with an error of their own.
constexpr std::string_view kNotCarried[] = {"bcmmode", "controlmode", "isotpmode", "add",      "update",
                                            "delete",  "filter",      "subscribe", "unsubscribe", "statistics",
                                            "isotpconf", "sendpdu"};

struct Client {
    enum class State { no_bus, bcm, raw };
    int fd = -1;
    State state = State::no_bus;
    int bus = 0;  // 1: can0, 2: can1
    Clock::time_point hold_until{};  // nothing is written before
    sc::Cutter cutter;
    std::vector<char> out;  // kClientBacklog, taken once
    std::size_t used = 0;
    bool closing = false;  // close once `out` is written (or at once on error)

    explicit Client(int f) : fd(f), out(kClientBacklog) {}
    ~Client() { close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool put(const char* p, std::size_t n) {
        if (kClientBacklog - used < n) return false;
        std::memcpy(out.data() + used, p, n);
        used += n;
        return true;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void error(std::string_view why) {
        char line[sc::error_max(sc::kMessageMax)];
        put(line, sc::format_error(why.substr(0, sc::kMessageMax), line));
    }
    // false when the connection failed.
    bool flush() {
        if (used > 0 && Clock::now() < hold_until) return true;
        while (used > 0) {
            const ssize_t w = send(fd, out.data(), used, MSG_NOSIGNAL);
            if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            used -= static_cast<std::size_t>(w);
            std::memmove(out.data(), out.data() + w, used);
        }
        return true;
    }
};

// "ADDR:PORT" as --listen takes it.
sockaddr_in listen_address(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    long port = 0;
    if (colon == std::string::npos || !whole_number(text.substr(colon + 1), 0, 65535, port).empty() ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
        throw Failure("--listen takes ADDR:PORT (an IPv4 address and a port 0-65535), not " + text, 2);
    }
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

class Server {
public:
    Server(BoardLink& board, const sockaddr_in& at) : board_(board) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd_, 8) != 0) {
            const std::string why = std::strerror(errno);
            if (fd_ >= 0) close(fd_);
            char addr[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &at.sin_addr, addr, sizeof addr);
            throw Failure("cannot listen on " + std::string(addr) + ":" + std::to_string(ntohs(at.sin_port)) +
                          ": " + why);
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        address_ = bound;
    }
    ~Server() { close(fd_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const sockaddr_in& address() const { return address_; }

    void received(const BusFrame& b) {
        const int bus = b.port == 2 ? 2 : 1;
        bool any = false;
        for (auto& c : clients_) any = any || (c->state == Client::State::raw && c->bus == bus);
        if (!any) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(b.time.time_since_epoch()).count();
        // A line end before each frame: clients skip white space between
        // messages, and one that drops the byte after the last whole
        // message of a read (python-can 4.1 does) then loses nothing.
        char line[1 + sc::kFrameMax];
        line[0] = '\n';
        const std::size_t n =
            1 + sc::format_frame(b.frame, us / 1000000, static_cast<std::int32_t>(us % 1000000), line + 1);
        for (auto& c : clients_) {
            if (c->state == Client::State::raw && c->bus == bus) c->put(line, n);
        }
    }

    // Accepts, reads and writes what is ready within `wait_ms` (-1: until
    // something happens, on the clients or on `board_fd`, or a client's
    // hold ends).
    void serve(int wait_ms, int board_fd = -1) {
        std::vector<pollfd>& fds = fds_;
        fds.clear();
        fds.push_back({fd_, POLLIN, 0});
        const auto now = Clock::now();
        for (auto& c : clients_) {
            const bool writing = c->used > 0 && now >= c->hold_until;
            if (c->used > 0 && !writing) wait_ms = sooner(wait_ms, ms_until(c->hold_until));
            fds.push_back({c->fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        }
        fds.push_back({board_fd, POLLIN, 0});
        fds.push_back({stop_fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Client& c = *clients_[i];
            const short ev = fds[i + 1].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        }
        if (fds[0].revents & POLLIN) accept_clients();
        flush();
    }

    // Writes what waits for each client, and lets go of those that are done.
    void flush() {
        for (std::size_t i = 0; i < clients_.size();) {
            Client& c = *clients_[i];
            const bool ok = c.flush();
            if (!ok || (c.closing && c.used == 0)) {
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

private:
    void accept_clients() {
        for (;;) {
            const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            keep_alive(fd);
            auto c = std::make_unique<Client>(fd);
            if (clients_.size() >= kMaxClients && !make_room()) {
                c->error("too many clients");
                c->flush();
                continue;
            }
            c->put("< hi >");
            c->flush();
            clients_.push_back(std::move(c));
        }
    }

    // A peer that vanished without closing (its machine gone, its cable
    // pulled) is found out by the keep-alive probes, also on a quiet bus.
    static void keep_alive(int fd) {
        const int yes = 1, idle = 30, interval = 10, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }

    // All places taken: the longest-connected client that has not reached
    // raw mode (one that connected and said nothing, or stopped half-way)
    // gives its place up, so that such connections cannot lock the
    // listeners out.  False when every client is in raw mode.
    bool make_room() {
        for (auto at = clients_.begin(); at != clients_.end(); ++at) {
            if ((*at)->state == Client::State::raw) continue;
            (*at)->error("too many clients: the longest without rawmode makes room");
            (*at)->hold_until = {};
            (*at)->flush();
            clients_.erase(at);
            return true;
        }
        return false;
    }

    void read_from(Client& c) {
        char in[1024];
        const ssize_t n = recv(c.fd, in, sizeof in, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.used = 0;
            c.closing = true;
            return;
        }
        for (ssize_t i = 0; i < n && !c.closing; ++i) {
            switch (c.cutter.take(in[i])) {
                case sc::Cutter::Cut::none: break;
                case sc::Cutter::Cut::too_long: c.error("message too long"); break;
                case sc::Cutter::Cut::stray: c.error("text outside a message"); break;
                case sc::Cutter::Cut::message: command(c, c.cutter.message()); break;
            }
        }
    }

    void command(Client& c, std::string_view message) {
        sc::Command cmd;
        if (const char* why = sc::parse_message(message, cmd)) {
            c.error(why);
            return;
        }
        switch (cmd.op) {
            case sc::Op::echo: c.put("< echo >"); return;
            case sc::Op::open:
                if (c.state != Client::State::no_bus) {
                    c.error("a bus is open already");
                } else if (cmd.bus == "can0" || cmd.bus == "can1") {
                    c.bus = cmd.bus == "can0" ? 1 : 2;
                    c.state = Client::State::bcm;
                    c.put("< ok >");
                } else {
                    c.error("no such bus (can0: CAN port 1, can1: CAN port 2)");
                }
                return;
            case sc::Op::rawmode:
                if (c.state == Client::State::no_bus) {
                    c.error("no bus open");
                    return;
                }
                c.state = Client::State::raw;
                c.put("< ok >");
                c.flush();
                c.hold_until = Clock::now() + kRawGrace;
                return;
            case sc::Op::send:
                if (c.state == Client::State::no_bus) {
                    c.error("no bus open");
                } else if (c.bus != 1) {
                    c.error("can1 only receives: the board sends its CAN frames on port 1");
                } else if (!board_.send(cmd.frame)) {
                    c.error(board_.present() ? "the board did not take the frame" : "the board is away");
                }
                return;
            case sc::Op::other:
                for (std::string_view known : kNotCarried) {
                    if (cmd.word == known) {
                        c.error(std::string(cmd.word) + " is not carried here: use rawmode");
                        return;
                    }
                }
                c.error("unknown command");
                return;
        }
    }

    BoardLink& board_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<pollfd> fds_;
};

// The discovery beacon of socketcand: a UDP broadcast to port 42000 every
// 2 s naming the server and its buses.
class Beacon {
public:
    explicit Beacon(const sockaddr_in& server) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(42000);
        to_.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        const in_addr at = reached_at(server);
        char addr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &at, addr, sizeof addr);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        text_ = std::string("<CANBeacon name=\"") + host +
                "\" type=\"SocketCAN\" description=\"vexa bridge socketcand\">"
                "<URL>can://" + addr + ":" + std::to_string(ntohs(server.sin_port)) +
                "</URL><Bus name=\"can0\"/><Bus name=\"can1\"/></CANBeacon>";
    }
    ~Beacon() { close(fd_); }
    Beacon(const Beacon&) = delete;
    Beacon& operator=(const Beacon&) = delete;
    // Until the next beacon is due (ms).
    int due() const { return ms_until(next_); }
    void tick() {
        const auto now = Clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::seconds(2);
        sendto(fd_, text_.data(), text_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    // The address the beacon's readers reach the server at: the one it
    // listens on, or, listening on every interface (0.0.0.0, which names
    // no host to a client), the one the broadcast leaves from.
    in_addr reached_at(const sockaddr_in& server) const {
        if (server.sin_addr.s_addr != htonl(INADDR_ANY)) return server.sin_addr;
        in_addr at = server.sin_addr;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return at;
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // A datagram socket's connect sends nothing: it only picks the route.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            at = local.sin_addr;
        }
        close(fd);
        return at;
    }

    int fd_ = -1;
    std::string text_;
    sockaddr_in to_{};
    Clock::time_point next_{};
};

}  // namespace

int cmd_bridge_socketcand(const Target& t, const SocketcandOptions& o) {
    const sockaddr_in at = listen_address(o.listen);
    BoardLink board(t);
    Server server(board, at);
    install_stop_signals();
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server.address().sin_addr, addr, sizeof addr);
    std::fprintf(Console::out(), "listening on %s:%u\n", addr, ntohs(server.address().sin_port));
    std::fflush(Console::out());
    std::unique_ptr<Beacon> beacon;
    if (o.beacon) beacon = std::make_unique<Beacon>(server.address());
    while (!stop_requested()) {
        const int taken = board.take([&](const BusFrame& b) { server.received(b); });
        server.flush();
        const BoardLink::Wait w = board.wait(taken);
        server.serve(beacon ? sooner(w.ms, beacon->due()) : w.ms, w.fd);
        if (beacon) beacon->tick();
    }
    return interrupted_status();
}

}  // namespace vexa::tool
