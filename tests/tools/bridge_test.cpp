// The bridges through a real pseudo-terminal and a real socket: the slcan
// line stays while the board is away and carries its frames when it is
// back; a socketcand client that leaves in the middle of a message costs
// the other clients nothing; on a quiet bus they sleep.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "child.hpp"
#include "vexa_sim.hpp"

using vexa::test::Child;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reads `fd` into `got` until it holds `want` or `timeout` passes.
bool read_until(int fd, std::string& got, const std::string& want, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (got.find(want) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Collects the child's standard error until it holds `want`.
bool err_holds(Child& c, const std::string& want, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (c.result().err.find(want) == std::string::npos) {
        if (Clock::now() >= end || c.wait(20ms)) return c.result().err.find(want) != std::string::npos;
    }
    return true;
}

// A received 11-bit frame with two data bytes, as the board sends it.
vexa::sim::Frame can_frame(std::uint8_t a, std::uint8_t b, std::uint16_t id = 0x123) {
    return vexa::sim::make_frame(0x81, {0, 0x00, 0x00, static_cast<std::uint8_t>(id >> 8),
                                        static_cast<std::uint8_t>(id), 0, 0, 2, a, b});
}

std::string temp_link(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

void relink(const std::string& link, const std::string& target) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
}

TEST(SlcanBridge, KeepsItsLineWhileTheBoardIsAwayAndCarriesItsFramesWhenBack) {
    const std::string link = temp_link("vexa-bridge-board");
    auto first = std::make_unique<vexa::sim::Board>();
    relink(link, first->path());
    Child c({VEXA_TOOL, "bridge", "slcan", "--port", link});
    const std::string line = c.first_line(10s);
    ASSERT_FALSE(line.empty()) << c.result().err;
    const std::string pty = line.substr(0, line.find('\n'));
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << pty;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::string got;
    ASSERT_EQ(write(fd, "O\r", 2), 2);
    ASSERT_TRUE(read_until(fd, got, "\r", 5s));
    first->send(can_frame(0xDE, 0xAD));
    EXPECT_TRUE(read_until(fd, got, "t1232DEAD\r", 5s)) << got;
    // The acceptance filter: only 0x124 passes (code 0x124 << 21, the
    // identifier's bits judged).
    got.clear();
    ASSERT_EQ(write(fd, "M24800000\rm001FFFFF\r", 20), 20);
    ASSERT_TRUE(read_until(fd, got, "\r\r", 5s));
    got.clear();
    first->send(can_frame(0x11, 0x11));
    first->send(can_frame(0x22, 0x22, 0x124));
    EXPECT_TRUE(read_until(fd, got, "t12422222\r", 5s)) << got;
    EXPECT_EQ(got.find("t123"), std::string::npos) << got;
    ASSERT_EQ(write(fd, "mFFFFFFFF\r", 10), 10);

    first->hang_up();
    ASSERT_TRUE(err_holds(c, "vexa: the board on " + link + " went away; waiting for it to come back\n", 5s))
        << c.result().err;
    first.reset();
    got.clear();
    ASSERT_EQ(write(fd, "t1230\r", 6), 6);  // nothing to send it on
    EXPECT_TRUE(read_until(fd, got, "\a", 5s)) << got;

    vexa::sim::Board second;
    relink(link, second.path());
    ASSERT_TRUE(err_holds(c, "vexa: the board on " + link + " is back\n", 10s)) << c.result().err;
    got.clear();
    second.send(can_frame(0xBE, 0xEF));
    EXPECT_TRUE(read_until(fd, got, "t1232BEEF\r", 5s)) << got;
    EXPECT_FALSE(c.wait(0ms));
    close(fd);
    std::filesystem::remove(link);
}

// The times all threads of process `pid` went to sleep of their own.
long voluntary_switches(pid_t pid) {
    long n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return n;
}

// Wake-ups of `pid` in one second.  This measures: it is no
// synchronisation.
long wakeups_in_a_second(pid_t pid) {
    const long before = voluntary_switches(pid);
    std::this_thread::sleep_for(1s);
    return voluntary_switches(pid) - before;
}

// A bridge that polled the board every 1 ms woke about 1000 times a
// second; one that sleeps until something happens wakes for nothing.
constexpr long kQuietWakeups = 100;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void say(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// A socketcand bridge on a port of its own, for a simulated board.
class SocketcandBridge : public ::testing::Test {
protected:
    void SetUp() override {
        child_ = std::make_unique<Child>(
            std::vector<std::string>{VEXA_TOOL, "bridge", "socketcand", "--port", board.path(), "--listen", "127.0.0.1:0"});
        const std::string line = child_->first_line(10s);
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << child_->result().err;
        port = std::stoi(line.substr(line.rfind(':') + 1));
    }
    Child& bridge() { return *child_; }

    vexa::sim::Board board;
    int port = 0;

private:
    std::unique_ptr<Child> child_;
};

TEST_F(SocketcandBridge, ClientThatLeavesMidMessageCostsTheOthersNothing) {
    const int good = connect_to(port), gone = connect_to(port);
    ASSERT_GE(good, 0);
    ASSERT_GE(gone, 0);
    std::string got_good, got_gone;
    ASSERT_TRUE(read_until(good, got_good, "< hi >", 5s));
    ASSERT_TRUE(read_until(gone, got_gone, "< hi >", 5s));
    say(good, "< open can0 >");
    ASSERT_TRUE(read_until(good, got_good, "< ok >", 5s));
    say(good, "< rawmode >");
    ASSERT_TRUE(read_until(good, got_good, "< ok >< ok >", 5s)) << got_good;
    say(gone, "< open can0 >< rawmode >< send 12");
    ASSERT_TRUE(read_until(gone, got_gone, "< ok >< ok >", 5s)) << got_gone;
    close(gone);

    board.send(can_frame(0xDE, 0xAD));
    EXPECT_TRUE(read_until(good, got_good, " DEAD >", 5s)) << got_good;
    const std::size_t at = got_good.find("< frame 123 ");
    EXPECT_NE(at, std::string::npos) << got_good;
    say(good, "< echo >");
    EXPECT_TRUE(read_until(good, got_good, "< echo >", 5s)) << got_good;
    EXPECT_FALSE(bridge().wait(0ms)) << bridge().result().err;
    close(good);
}

// Connections that never reach raw mode (they connect and say nothing)
// hold no place a listener needs: with every place taken, a newcomer gets
// in and the oldest of them goes, told why.
TEST_F(SocketcandBridge, SilentConnectionsDoNotLockTheListenersOut) {
    constexpr int kSilent = 16;  // the server's places
    int silent[kSilent];
    for (int& fd : silent) {
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
        std::string hi;
        ASSERT_TRUE(read_until(fd, hi, "< hi >", 5s)) << hi;
    }
    const int listener = connect_to(port);
    ASSERT_GE(listener, 0);
    std::string got;
    ASSERT_TRUE(read_until(listener, got, "< hi >", 5s)) << got;
    say(listener, "< open can0 >< rawmode >");
    ASSERT_TRUE(read_until(listener, got, "< ok >< ok >", 5s)) << got;
    board.send(can_frame(0xBE, 0xEF));
    EXPECT_TRUE(read_until(listener, got, "< frame 123 ", 5s)) << got;
    std::string oldest;
    EXPECT_TRUE(read_until(silent[0], oldest, "< error too many clients", 5s)) << oldest;
    for (int fd : silent) close(fd);
    EXPECT_FALSE(bridge().wait(0ms)) << bridge().result().err;
    close(listener);
}

TEST_F(SocketcandBridge, SleepsOnAQuietBusAndStillCarriesEveryFrame) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string got;
    say(fd, "< open can0 >< rawmode >");
    ASSERT_TRUE(read_until(fd, got, "< ok >< ok >", 5s)) << got;
    EXPECT_LT(wakeups_in_a_second(bridge().pid()), kQuietWakeups);
    board.send(can_frame(0xBE, 0xEF));
    EXPECT_TRUE(read_until(fd, got, "< frame 123 ", 5s)) << got;
    close(fd);
}

TEST(SlcanBridge, SleepsOnAQuietBusAndStillCarriesEveryFrame) {
    vexa::sim::Board board;
    Child c({VEXA_TOOL, "bridge", "slcan", "--port", board.path()});
    const std::string line = c.first_line(10s);
    const std::string pty = line.substr(0, line.find('\n'));
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << pty << c.result().err;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    ASSERT_EQ(write(fd, "O\r", 2), 2);
    std::string got;
    ASSERT_TRUE(read_until(fd, got, "\r", 5s)) << got;
    EXPECT_LT(wakeups_in_a_second(c.pid()), kQuietWakeups);
    board.send(can_frame(0xBE, 0xEF));
    EXPECT_TRUE(read_until(fd, got, "t1232BEEF\r", 5s)) << got;
    close(fd);
}

}  // namespace
