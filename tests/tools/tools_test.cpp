// The vexa command line end to end: each subcommand against a simulated
// board (in-process, so that the test sees what the board got and sets what
// it answers) or the vexa-sim program, through a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "can_text.hpp"
#include "child.hpp"
#include "vexa_sim.hpp"
#include "vexa_sim_truck.hpp"

using vexa::sim::Board;
using vexa::sim::Frame;
using vexa::sim::kTruckFaults;
using vexa::sim::kTruckVin;
using vexa::sim::Truck;
using vexa::test::Child;
using vexa::test::Result;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Exactly one line on standard error, nothing on standard output.
void expect_error(const Result& r, int status, const std::string& line) {
    EXPECT_TRUE(r.ended) << "hung";
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_EQ(r.out, "");
}

class Tool : public ::testing::Test {
protected:
    std::vector<std::string> cmd(std::vector<std::string> args) {
        args.insert(args.begin(), VEXA_TOOL);
        args.push_back("--port");
        args.push_back(board.path());
        return args;
    }
    Result vexa(std::vector<std::string> args) { return vexa::test::run(cmd(std::move(args))); }

    // Runs the tool while the board sends `batch` every 100 ms, until the
    // tool ends: the tool takes traffic only once it has opened the board.
    Result feeding(const std::vector<Frame>& batch, std::vector<std::string> args) {
        Child c(cmd(std::move(args)));
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!c.wait(100ms) && std::chrono::steady_clock::now() < end) {
            for (const Frame& f : batch) board.send(f);
        }
        return c.result();
    }

    // The host's frames of `type`, once at least `n` of them have come (or
    // after 2 s): a command that waits for no answer may end before the
    // board has read what it wrote.
    std::vector<Frame> sent_of_type(std::uint8_t type, std::size_t n = 1) {
        const auto end = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            std::vector<Frame> out;
            for (const Frame& f : board.received()) {
                if (f.type() == type) out.push_back(f);
            }
            if (out.size() >= n || std::chrono::steady_clock::now() > end) return out;
            std::this_thread::sleep_for(1ms);
        }
    }

    Board board;
};

Frame raw_can(std::initializer_list<std::uint8_t> payload) { return vexa::sim::make_frame(0x81, payload); }

}  // namespace

TEST_F(Tool, InfoPrintsIdentityAndJson) {
    Result r = vexa({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "port      " + board.path() +
                         "\nfirmware  1.2.3.4.5\nuart      1843200 bit/s\ncan       500000 bit/s\n"
                         "report    00 1C 20 00 00 07 A1 20\nsku       VX-1000\n");
    EXPECT_EQ(r.err, "");

    board.set_firmware_version({5, 0, 1, 0, 9});
    r = vexa({"info", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"port\":\"" + board.path() +
                         "\",\"firmware\":\"5.0.1.0.9\",\"speed_report\":\"001C20000007A120\","
                         "\"uart_speed\":1843200,\"can_speed\":500000,\"sku\":\"VX-1000\"}\n");
}

TEST_F(Tool, ErrorsAreOneLineAndNeverHang) {
    expect_error(vexa::test::run({VEXA_TOOL, "info", "--port", "/dev/vexa-none"}), 1,
                 "vexa: cannot open /dev/vexa-none: No such file or directory");
    expect_error(vexa({"send", "12#00"}), 2, "vexa: bad frame '12#00': identifier must have 3 or 8 hex digits");
    expect_error(vexa({"send", "123#00", "--baud", "12345"}), 2,
                 "vexa: unsupported --baud 12345 (use 115200, 921600, ...)");
    expect_error(vexa({"j1939", "filter", "add", "0x12345"}), 2, "vexa: PGN 0x12345 is not in the board's PGN table");
    expect_error(vexa({"config", "mode", "1"}), 2, "vexa: config mode takes 2 value(s), not 1");
    EXPECT_EQ(board.received_count(), 0u) << "argument errors open nothing";

    const Result bad = vexa::test::run({VEXA_TOOL, "frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(lines_of(bad.err).size(), 1u) << bad.err;
    // Durations must be finite and not negative; CAN ports are 1 and 2.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"stats", "-s", "nan", "--json"},
                                               {"dump", "--seconds", "inf"},
                                               {"dump", "--buffers", "0"},
                                               {"j1939", "faults", "-s", "-1"},
                                               {"j1939", "filter", "list", "--can-port", "3"}}) {
        const Result r = vexa(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1] << ": " << r.out;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(board.received_count(), 0u) << "argument errors open nothing";

    // A board that does not answer: the firmware probe gives up after ~4 s.
    board.set_silent(0x06, true);
    const auto start = std::chrono::steady_clock::now();
    expect_error(vexa({"info"}), 1, "vexa: no answer from the board on " + board.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Tool, WithoutPortTakesTheFirstDiscoveredOne) {
    const Result ports = vexa::test::run({VEXA_TOOL, "ports"});
    ASSERT_EQ(ports.status, 0) << ports.err;
    if (!ports.out.empty()) GTEST_SKIP() << "this machine has a board: " << ports.out;
    expect_error(vexa::test::run({VEXA_TOOL, "info"}), 1, "vexa: no board port found (none discovered); give --port");
}

TEST_F(Tool, SendWritesCansendFramesByteForByte) {
    const Result r = vexa({"send", "123#DEADBEEF", "12345678#01.02"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> sent = sent_of_type(0x01, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], vexa::sim::make_frame(0x01, {0, 0x00, 0x00, 0x01, 0x23, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(sent[1], vexa::sim::make_frame(0x01, {0, 0x12, 0x34, 0x56, 0x78, 1, 0, 2, 0x01, 0x02}));
}

TEST_F(Tool, DumpShowsEveryChannelAsTextJsonAndLogLines) {
    const std::vector<Frame> batch = {
        raw_can({0, 0x00, 0x00, 0x01, 0x23, 0, 0, 2, 0xDE, 0xAD}),
        vexa::sim::make_j1939_frame(1, 0x0CF00400, 0x0F004, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
        vexa::sim::make_j1939_frame(2, 0x18FEF117, 0x0FEF1, 8, {0xFF}),
        vexa::sim::make_frame(0x84, {128, 6, 0, 190, 0x20}, vexa::sim::kLong),
        vexa::sim::make_frame(0x86, {128, 3, 0, 110}),
        vexa::sim::make_obd2_frame(0x0007E8, 1, 0x0C, 0, 2, {0x1A, 0xF8}),
    };
    const std::set<std::string> text = {
        "can          123  [2]  DE AD",
        "j1939/1 0CF00400  pgn 0F004 (61444) prio 3 dp 0 pf F0 ps 04 sa 00  [8]  01 02 03 04 05 06 07 08",
        "j1939/2 18FEF117  pgn 0FEF1 (65265) prio 6 dp 0 pf FE ps F1 sa 17  [8]  FF 00 00 00 00 00 00 00",
        "j1708   long  header 80 06 00  data BE 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "j1708   ch2   header 80 03 00  data 6E 00 00 00 00 00 00 00 00 00 00 00 00",
        "obd     000007E8  service 01 pid 0C  [2]  1A F8",
    };
    // Enough messages that every kind shows even when the tool reads several
    // batches at once (it reads channel by channel).
    Result r = feeding(batch, {"dump", "-n", "30", "--timeout", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> seen;
    for (const std::string& l : lines_of(r.out)) {
        EXPECT_TRUE(text.count(l)) << "unexpected line: " << l;
        seen.insert(l);
    }
    EXPECT_EQ(seen, text);

    r = feeding(batch, {"dump", "--json", "--j1939", "-n", "1", "--timeout", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
    const std::string json = lines_of(r.out)[0];
    const std::string port1 =
        "\"kind\":\"j1939\",\"port\":1,\"id\":217056256,\"pgn\":61444,\"priority\":3,"
        "\"data_page\":0,\"pdu_format\":240,\"pdu_specific\":4,\"source_address\":0,"
        "\"len\":8,\"data\":\"0102030405060708\"}";
    const std::string port2 =
        "\"kind\":\"j1939\",\"port\":2,\"id\":419361047,\"pgn\":65265,\"priority\":6,"
        "\"data_page\":0,\"pdu_format\":254,\"pdu_specific\":241,\"source_address\":23,"
        "\"len\":8,\"data\":\"FF00000000000000\"}";
    EXPECT_EQ(json.rfind("{\"time\":", 0), 0u) << json;
    EXPECT_TRUE(json.find(port1) != std::string::npos || json.find(port2) != std::string::npos) << json;

    // -L: candump log lines of raw CAN and J1939 only.
    r = feeding(batch, {"dump", "-L", "-n", "6", "--timeout", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& l : lines_of(r.out)) {
        const std::string tail = l.substr(l.find(')') + 1);
        EXPECT_TRUE(tail == " can0 123#DEAD" || tail == " j1939p1 0CF00400#0102030405060708" ||
                    tail == " j1939p2 18FEF117#FF00000000000000")
            << l;
    }
}

// Messages of several channels come out in the order they came: a J1939
// message that comes while the tool waits for raw CAN ends that wait, and
// is not held back until a raw CAN frame comes after it.
TEST_F(Tool, DumpKeepsTheOrderOfMessagesAcrossChannels) {
    Child c(cmd({"dump", "-L", "-n", "32", "--timeout", "15"}));
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (std::uint8_t k = 0; !c.wait(5ms) && std::chrono::steady_clock::now() < end; k = (k + 1) & 0x7F) {
        board.send(vexa::sim::make_j1939_frame(1, 0x18FEF100, 0x0FEF1, 1, {k}));
        // The next raw CAN frame comes well within the tool's wait.
        std::this_thread::sleep_for(20ms);
        board.send(raw_can({0, 0x00, 0x00, 0x01, 0x23, 0, 0, 1, k}));
        std::this_thread::sleep_for(20ms);
    }
    const Result r = c.result();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // Each J1939 message k before the raw CAN frame k sent after it.
    std::map<int, std::size_t> j1939_at, can_at;
    const std::vector<std::string> lines = lines_of(r.out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const std::size_t hash = l.find('#');
        ASSERT_NE(hash, std::string::npos) << l;
        const int k = std::stoi(l.substr(hash + 1, 2), nullptr, 16);
        (l.find(" can0 123#") != std::string::npos ? can_at : j1939_at)[k] = i;
    }
    // A pair may lose its order to a machine too loaded to take the J1939
    // message within 20 ms.  Holding it back for the raw CAN frame loses it
    // in every pair, and so does a wait (of up to 50 ms) on raw CAN alone:
    // each raw CAN frame ends one, and the next J1939 message comes 20 ms
    // into the next.
    int pairs = 0, late = 0;
    for (const auto& [k, at] : j1939_at) {
        if (!can_at.count(k)) continue;
        ++pairs;
        if (at > can_at[k]) ++late;
    }
    EXPECT_GE(pairs, 12) << r.out;
    EXPECT_LT(late, pairs / 2) << "J1939 messages printed after the raw CAN frame sent 20 ms later:\n" << r.out;
}

// A reader that falls behind is told what it lost: while its standard
// output is not read, the library's queue fills and drops its oldest
// frames, and the tool says how many went.  Every frame sent is either
// printed or counted as lost.
TEST_F(Tool, DumpTellsOfMessagesLostToAFullQueue) {
    constexpr std::uint64_t kFrames = 30000;  // far more than the queue, the pipe and the tool's buffer hold
    Child c(cmd({"dump", "--can", "-L"}));
    // The tool's firmware probe: from its answer on, the tool takes traffic.
    ASSERT_TRUE(board.wait_received(1, 10s));
    ASSERT_EQ(board.stream(0x81, kFrames), kFrames);
    auto lost_in_all = [&] {
        const std::string& err = c.result().err;
        const std::size_t at = err.rfind(" in all)");
        if (at == std::string::npos) return std::uint64_t{0};
        const std::size_t open = err.rfind('(', at);
        return std::uint64_t{std::stoull(err.substr(open + 1, at - open - 1))};
    };
    auto printed = [&] { return std::uint64_t{lines_of(c.result().out).size()}; };
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (printed() + lost_in_all() < kFrames && std::chrono::steady_clock::now() < end) c.wait(50ms);
    c.signal(SIGINT);
    c.wait(5s);
    const Result& r = c.result();
    EXPECT_GT(lost_in_all(), 0u) << r.err;
    EXPECT_EQ(printed() + lost_in_all(), kFrames) << r.err;
    EXPECT_NE(r.err.find("messages lost ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the receive queue was full; --buffers makes it larger"), std::string::npos) << r.err;
}

TEST_F(Tool, DumpWithoutTheAskedCountFails) {
    const Result r = vexa({"dump", "-n", "3", "--timeout", "1"});
    expect_error(r, 1, "vexa: only 0 of 3 messages came within 1 s");
}

// candump's options where a candump user types them: -t a|d|z|A, filters
// ID:MASK and ID~MASK, -n, -L.
TEST_F(Tool, DumpTakesCandumpsTimestampsAndFilters) {
    const std::vector<Frame> batch = {
        raw_can({0, 0x00, 0x00, 0x01, 0x23, 0, 0, 1, 0x11}),
        raw_can({0, 0x00, 0x00, 0x04, 0x56, 0, 0, 1, 0x22}),
        raw_can({0, 0x18, 0xFE, 0xF1, 0x17, 1, 0, 1, 0x33}),
    };
    auto stamp_of = [](const std::string& l) { return l.substr(0, l.find(") ") + 1); };
    Result r = feeding(batch, {"dump", "--can", "-ta", "123:7FF", "-n", "3", "--seconds", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 3u) << r.out;
    for (const std::string& l : lines_of(r.out)) {
        EXPECT_EQ(l.substr(19), " can          123  [1]  11") << l;
        EXPECT_EQ(l[0], '(');
        EXPECT_EQ(l[11], '.');
        EXPECT_GT(std::stod(l.substr(1, 17)), 1e9) << l;
    }

    // Inverted: all but 0x123; zero-based times, the first one 0.
    r = feeding(batch, {"dump", "--can", "-t", "z", "123~7FF", "-n", "4", "--seconds", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(stamp_of(lines[0]), "(000.000000)");
    double before = 0;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find(" 123 "), std::string::npos) << l;
        const double t = std::stod(l.substr(1));
        EXPECT_GE(t, before) << l;
        before = t;
    }

    // Deltas: under the 100 ms between batches, coarsely; two filters in
    // one argument, one of a 29-bit identifier.
    r = feeding(batch, {"dump", "--can", "-td", "456:7FF,18FEF100:00FFFF00", "-n", "4", "--seconds", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(stamp_of(lines[0]), "(000.000000)");
    for (const std::string& l : lines) {
        EXPECT_TRUE(l.find(" 456  [1]  22") != std::string::npos || l.find(" 18FEF117  [1]  33") != std::string::npos)
            << l;
        EXPECT_LT(std::stod(l.substr(1)), 1.0) << l;
    }

    // Log lines since the first message: they still parse as log lines.
    r = feeding(batch, {"dump", "--can", "-L", "-tz", "-n", "3", "--seconds", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    vexa::text::LogLine first;
    ASSERT_EQ(vexa::text::parse_log_line(lines[0], first), "") << lines[0];
    EXPECT_EQ(first.sec, 0);
    EXPECT_EQ(first.usec, 0);
}

// One range check for counts, durations and config values, its message
// naming the range; refused (status 2) before anything is sent.
TEST_F(Tool, NumbersAreCheckedAlikeBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"dump", "-n", "-1"}, "--count: a whole number from 1 to 1000000000 is needed, not -1 (see vexa --help)"},
        {{"j1939", "dump", "-n", "0"},
         "--count: a whole number from 1 to 1000000000 is needed, not 0 (see vexa --help)"},
        {{"sensor", "-n", "0"}, "--count: a whole number from 1 to 1000000000 is needed, not 0 (see vexa --help)"},
        {{"sensor", "--interval", "-1"},
         "--interval: a number of seconds from 0 to 3600 is needed, not -1 (see vexa --help)"},
        {{"dump", "--seconds", "1e19"},
         "--seconds: a number of seconds from 0 to 31536000 is needed, not 1e19 (see vexa --help)"},
        {{"dump", "--timeout", "1e10"},
         "--seconds: a number of seconds from 0 to 31536000 is needed, not 1e10 (see vexa --help)"},
        {{"j1939", "vin", "--timeout", "-0.5"},
         "--timeout: a number of seconds from 0 to 31536000 is needed, not -0.5 (see vexa --help)"},
        {{"monitor", "--interval", "0.01"},
         "--interval: a number of seconds from 0.05 to 60 is needed, not 0.01 (see vexa --help)"},
        {{"dump", "-t", "x"}, "-t: a, d, z or A is needed, not x (see vexa --help)"},
        {{"dump", "12G:7FF"}, "filter '12G:7FF': identifier and mask are hexadecimal, 0 to 1FFFFFFF"},
        {{"dump", "-L", "-tA"}, "log lines (-L, -l) take -t a or -t z"},
        {{"config", "can-port", "3", "5"}, "config can-port PORT: a whole number from 0 to 2 is needed, not 3"},
        {{"config", "can-port", "1", "256"},
         "config can-port SETTING: a whole number from 0 to 255 is needed, not 256"},
        {{"config", "mode", "1", "7"}, "config mode MODE: 0 to 5, 8 or 9 is needed, not 7"},
        {{"config", "mode", "1", "10"}, "config mode MODE: 0 to 5, 8 or 9 is needed, not 10"},
        {{"config", "save", "1", "2"}, "config save takes at most 1 value(s), not 2"},
        {{"config", "reset", "1"}, "config reset takes no value, not 1"},
        {{"config", "uart", "x"}, "config uart CODE: a whole number from 0 to 255 is needed, not x"},
    };
    for (const Case& c : cases) {
        expect_error(vexa(c.args), 2, std::string("vexa: ") + c.error);
    }
    EXPECT_EQ(board.received_count(), 0u) << "argument errors open nothing";
}

namespace {

// True once the board has got a frame of `type` (within 10 s).
bool board_got(const Board& board, std::uint8_t type) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        for (const Frame& f : board.received()) {
            if (f.type() == type) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace

// Ctrl-C ends every command alike: status 130, and no report of what came
// until then (the faults heard so far, the packets counted so far).
TEST_F(Tool, CtrlCEndsEveryCommandWith130) {
    const Frame dm1 = vexa::sim::make_j1939_frame(1, 0x18FECA00, 0xFECA, 8, {0x04, 0xFF, 0x6E, 0, 0, 3, 0xFF, 0xFF});
    const Frame can = raw_can({0, 0x00, 0x00, 0x01, 0x23, 0, 0, 1, 0x11});
    struct Case {
        std::vector<std::string> args;
        bool output_first;  // interrupted once it printed a line, else once it ran a while
        bool report;        // prints only at its end: nothing when interrupted
    } cases[] = {
        {{"dump"}, true, false},
        {{"j1939", "dump", "--decode"}, true, false},
        {{"monitor", "--interval", "0.1"}, true, false},
        {{"sensor", "-n", "1000", "--interval", "0.05"}, true, false},
        {{"j1939", "faults", "--seconds", "30"}, false, true},
        {{"j1939", "faults", "--seconds", "30", "--json"}, false, true},
        {{"j1939", "vin", "--timeout", "30"}, false, true},
        {{"j1939", "nodes", "--seconds", "30"}, false, true},
        {{"j1939", "request", "0xFEEC", "--to", "0x42", "--timeout", "30"}, false, true},
        {{"j1939", "faults", "--previous", "--seconds", "30"}, false, true},
        {{"stats", "--seconds", "30", "--json"}, false, true},
    };
    for (const Case& c : cases) {
        std::string named;
        for (const std::string& a : c.args) named += " " + a;
        SCOPED_TRACE(named);
        board.clear_received();
        Child child(cmd(c.args));
        ASSERT_TRUE(board_got(board, 0x06)) << "the firmware probe";
        const auto end = std::chrono::steady_clock::now() + 10s;
        bool ready = false;
        auto running = std::chrono::milliseconds(0);
        while (!ready && std::chrono::steady_clock::now() < end) {
            board.send(dm1);
            board.send(can);
            ASSERT_FALSE(child.wait(100ms)) << "ended early: " << child.result().err;
            running += 100ms;
            ready = c.output_first ? child.result().out.find('\n') != std::string::npos : running >= 600ms;
        }
        ASSERT_TRUE(ready) << child.result().out;
        child.signal(SIGINT);
        ASSERT_TRUE(child.wait(5s)) << "still running after Ctrl-C";
        EXPECT_EQ(child.result().status, 130) << child.result().err;
        if (c.report) {
            EXPECT_EQ(child.result().out, "");
        }
        EXPECT_EQ(child.result().err, "");
    }
    // Also in the middle of a request to the board that does not answer.
    board.set_silent(0x06, true);
    Child info(cmd({"info"}));
    ASSERT_TRUE(board_got(board, 0x06));
    const auto start = std::chrono::steady_clock::now();
    info.signal(SIGINT);
    ASSERT_TRUE(info.wait(5s));
    EXPECT_EQ(info.result().status, 130);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "at once, not after the probe's wait";
}

// The monitor's rows off a terminal: rates of slow messages over a window,
// a row per J1939 PGN and source address, rows that stopped faded out, an
// identifier filter.
TEST_F(Tool, MonitorShowsSlowRatesRowsPerSenderAndFades) {
    Child child(cmd({"monitor", "--j1939", "--seconds", "5", "--interval", "0.5", "--fade", "2", "18FEF100:00FFFF00"}));
    ASSERT_TRUE(board_got(board, 0x06));
    auto eec = [](std::uint32_t id) { return vexa::sim::make_j1939_frame(1, id, id >> 8 & 0x3FFFF, 8, {1}); };
    int tick = 0;
    while (!child.wait(250ms)) {
        // Every 500 ms from 0x17 (2 Hz), every second from 0x21 (1 Hz), in
        // the first second from 0x33; 0xFEEE is filtered out.
        if (tick % 2 == 0) board.send(eec(0x18FEF117));
        if (tick % 4 == 0) board.send(eec(0x18FEF121));
        if (tick < 4) board.send(eec(0x18FEF133));
        board.send(eec(0x18FEEE00));
        ++tick;
    }
    const Result& r = child.result();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no escape codes off a terminal";
    EXPECT_NE(r.out.find("j1939/1  0FEF1 sa 33"), std::string::npos) << "shown at first: " << r.out;
    const std::string last = r.out.substr(r.out.rfind("vexa monitor "));
    EXPECT_EQ(last.find("sa 33"), std::string::npos) << "faded out: " << last;
    EXPECT_EQ(r.out.find("0FEEE"), std::string::npos) << "filtered out";
    auto rate_of = [&last](const std::string& row) {
        const std::size_t at = last.find(row);
        if (at == std::string::npos) return -1.0;
        std::istringstream in(last.substr(at + row.size()));
        long count = 0;
        double rate = 0;
        in >> count >> rate;
        return rate;
    };
    const double fast = rate_of("j1939/1  0FEF1 sa 17"), slow = rate_of("j1939/1  0FEF1 sa 21");
    EXPECT_TRUE(fast >= 1.6 && fast <= 2.4) << last;
    EXPECT_TRUE(slow >= 0.8 && slow <= 1.2) << last;
}

TEST_F(Tool, ObdPrintsNameValueUnitAndVin) {
    Result r = vexa({"obd"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 16u) << r.out;
    EXPECT_EQ(lines[3], "0C engine speed                   1726 rpm");
    EXPECT_EQ(lines[5], "0F intake air temperature           30 degC");
    EXPECT_EQ(lines[15], "VIN 1HGCM82633A004352");

    board.set_obd_value(0x0D, {});  // the ECU has no speed
    r = vexa({"obd", "--json", "--pid", "0x0C", "--pid", "13", "--wait", "0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"port\":\"" + board.path() +
                  "\",\"vin\":null,\"pids\":[{\"pid\":12,\"name\":\"engine speed\",\"value\":1726,\"unit\":\"rpm\"},"
                  "{\"pid\":13,\"name\":\"vehicle speed\",\"value\":null,\"unit\":\"km/h\"}]}\n");

    board.set_silent(0x01, true);
    r = vexa({"obd", "--pid", "0x0C", "--wait", "0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vexa: no OBD-II reply from the vehicle on " + board.path() + "\n");
    expect_error(vexa({"obd", "--pid", "0x01"}), 2, "vexa: PID 0x01 is not one the library decodes");
}

// Whoever is on the bus chooses the VIN's bytes: a terminal sequence in it
// (set the title, clear the screen) is shown, not obeyed.
TEST_F(Tool, ObdShowsTerminalSequencesOfTheVinEscaped) {
    board.set_vin("\x1b]0;x\x07\x1b[2J1HGCM82");
    const Result r = vexa({"obd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "VIN \\x1B]0;x\\x07\\x1B[2J1HGCM82");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Tool, J1939FiltersAddListRemoveReset) {
    ASSERT_EQ(vexa({"j1939", "filter", "add", "0xFEF1"}).status, 0);
    ASSERT_EQ(vexa({"j1939", "filter", "add", "61444"}).status, 0);
    EXPECT_EQ(board.j1939_filters(1), (std::vector<std::uint16_t>{1014, 146}));

    Result r = vexa({"j1939", "filter", "list"});
    EXPECT_EQ(r.out, "0x0FEF1 65265\n0x0F004 61444\n");
    r = vexa({"j1939", "filter", "list", "--json"});
    EXPECT_EQ(r.out, "{\"port\":1,\"count\":2,\"pgns\":[65265,61444]}\n");

    ASSERT_EQ(vexa({"j1939", "filter", "remove", "0xFEF1"}).status, 0);
    EXPECT_EQ(board.j1939_filters(1), (std::vector<std::uint16_t>{146}));
    expect_error(vexa({"j1939", "filter", "remove", "0xFEF1"}), 1, "vexa: PGN 0x0FEF1 is not filtered on CAN port 1");

    ASSERT_EQ(vexa({"j1939", "filter", "add", "0xFEF1", "--can-port", "2"}).status, 0);
    ASSERT_EQ(vexa({"j1939", "filter", "reset"}).status, 0);
    EXPECT_TRUE(board.j1939_filters(1).empty());
    EXPECT_EQ(vexa({"j1939", "filter", "list", "--can-port", "2", "--json"}).out,
              "{\"port\":2,\"count\":1,\"pgns\":[65265]}\n");
}

TEST_F(Tool, J1708FiltersOfBothFamilies) {
    for (const char* family : {"long", "short"}) {
        SCOPED_TRACE(family);
        const auto which =
            std::string(family) == "long" ? vexa::sim::J1708Family::long_frames : vexa::sim::J1708Family::short_frames;
        ASSERT_EQ(vexa({"j1708", "filter", "add", "128", "--family", family}).status, 0);
        ASSERT_EQ(vexa({"j1708", "filter", "add", "0x81", "--family", family}).status, 0);
        EXPECT_EQ(board.j1708_filters(which), (std::vector<std::uint8_t>{128, 129}));
        EXPECT_EQ(vexa({"j1708", "filter", "list", "--family", family}).out, "128\n129\n");
        ASSERT_EQ(vexa({"j1708", "filter", "remove", "128", "--family", family}).status, 0);
        EXPECT_EQ(vexa({"j1708", "filter", "list", "--json", "--family", family}).out,
                  std::string("{\"family\":\"") + family + "\",\"count\":1,\"ids\":[129]}\n");
        ASSERT_EQ(vexa({"j1708", "filter", "clear", "--family", family}).status, 0);
        EXPECT_TRUE(board.j1708_filters(which).empty());
    }
    EXPECT_EQ(vexa({"j1708", "filter", "add", "256"}).status, 2);
}

TEST_F(Tool, SensorReadsBothInstruments) {
    vexa::sim::MotionSensor s;
    s.acc_sample = {0x00, 0x10, 0xFF, 0xF0, 0x03, 0xE8};   // 16, -16, 1000
    s.gyro_sample = {0x80, 0x00, 0x00, 0x01, 0x7F, 0xFF};  // -32768, 1, 32767
    board.set_motion_sensor(s);
    Result r = vexa({"sensor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "accelerometer x     16 y    -16 z   1000\ngyroscope     x -32768 y      1 z  32767\n");
    r = vexa({"sensor", "--json", "-n", "2", "--interval", "0.01"});
    ASSERT_EQ(lines_of(r.out).size(), 2u);
    EXPECT_EQ(lines_of(r.out)[1],
              "{\"accelerometer\":{\"x\":16,\"y\":-16,\"z\":1000,\"raw\":\"0010FFF003E800000000000000000000\"},"
              "\"gyroscope\":{\"x\":-32768,\"y\":1,\"z\":32767,\"raw\":\"800000017FFF00000000000000000000\"}}");

    board.set_silent(0x41, true);
    expect_error(vexa({"sensor"}), 1, "vexa: no gyroscope sample from the board on " + board.path());
}

TEST_F(Tool, ConfigSendsTheSettingsAndReportsRefusals) {
    Result r = vexa({"config", "can-port", "1", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CAN port 1: setting 3, ack code 0\n");
    ASSERT_FALSE(sent_of_type(0x02).empty());
    EXPECT_EQ(sent_of_type(0x02).back(), vexa::sim::make_frame(0x02, {1, 3}));

    r = vexa({"config", "mode", "0", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "target 0: mode 2\n");
    ASSERT_FALSE(sent_of_type(0x11).empty());
    EXPECT_EQ(sent_of_type(0x11).back(), vexa::sim::make_frame(0x11, {0, 2}));

    ASSERT_EQ(vexa({"config", "uart", "4"}).status, 0);
    ASSERT_FALSE(sent_of_type(0x20).empty());
    EXPECT_EQ(sent_of_type(0x20).back(), vexa::sim::make_frame(0x20, {0, 4}));
    ASSERT_EQ(vexa({"config", "save"}).status, 0);
    ASSERT_FALSE(sent_of_type(0xfa).empty());
    EXPECT_EQ(sent_of_type(0xfa).back(), vexa::sim::make_frame(0xfa, {1}));
    ASSERT_EQ(vexa({"config", "reset"}).status, 0);
    EXPECT_EQ(sent_of_type(0xfe, 2).size(), 2u) << "long and short reset frames";

    board.set_ack_code_for(0x11, 5);
    expect_error(vexa({"config", "mode", "0", "1"}), 1, "vexa: the board refused mode 1 (ack code 5)");
}

TEST_F(Tool, StatsCountsWhatCameAndPrintsTheReport) {
    board.start_unsolicited(raw_can({0, 0, 0, 1, 0x23}), 500);
    Result r = vexa({"stats", "--seconds", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("\"raw_can_data\":");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GT(std::stol(r.out.substr(at + 15)), 100) << r.out;
    EXPECT_EQ(r.out.rfind("{\"seconds\":1,\"firmware_version\":", 0), 0u) << r.out;

    r = vexa({"stats", "-s", "0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Received packet statistics"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 30u) << r.out;
    board.stop_unsolicited();
}

// ---- J1939 vehicle data against the simulated truck ------------------------

namespace {

// A broadcast transfer of `payload` as `pgn` from `source` on CAN port
// `port`: the announcement, then the numbered data packets (padded with FF).
std::vector<Frame> broadcast(int port, std::uint8_t source, std::uint32_t pgn, const std::string& payload) {
    const auto size = static_cast<std::uint8_t>(payload.size());
    const auto packets = static_cast<std::uint8_t>((size + 6) / 7);
    std::vector<Frame> frames = {vexa::sim::make_j1939_frame(
        port, 0x1CECFF00u | source, 0xEC00, 8,
        {32, size, 0, packets, 0xFF, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), 0})};
    for (std::uint8_t seq = 1; seq <= packets; ++seq) {
        std::uint8_t d[8] = {seq, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (std::size_t i = 0; i < 7 && (seq - 1u) * 7u + i < payload.size(); ++i) {
            d[1 + i] = static_cast<std::uint8_t>(payload[(seq - 1u) * 7u + i]);
        }
        frames.push_back(vexa::sim::make_j1939_frame(port, 0x1CEBFF00u | source, 0xEB00, 8,
                                                      {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]}));
    }
    return frames;
}

// The line of the frame that line i belongs to: the nearest one before it
// that is not indented.
std::string owner_of(const std::vector<std::string>& lines, std::size_t i) {
    while (i > 0 && lines[--i].rfind(' ', 0) == 0) {
    }
    return lines[i];
}

// The number after "key": in a JSON line.
double json_number(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1e300 : std::stod(line.substr(at + key.size() + 3));
}

struct Plausible {
    const char* spn;    // "190"
    const char* name;   // as the text output shows it
    const char* frame;  // how the line of its frame begins
    const char* source;
    double lo, hi;
};

// The lamps of the truck's DM1 (data bytes 04 FF): the amber warning lamp on.
constexpr const char* kTruckLamps =
    "{\"malfunction\":\"off\",\"red_stop\":\"off\",\"amber_warning\":\"on\",\"protect\":\"off\","
    "\"malfunction_flash\":\"not available\",\"red_stop_flash\":\"not available\","
    "\"amber_warning_flash\":\"not available\",\"protect_flash\":\"not available\"}";

// The truck's values: see vexa_sim_truck.hpp.
constexpr Plausible kPlausible[] = {
    {"190", "Engine Speed", "j1939/1 0CF00400", "0", 900, 1900},
    {"84", "Wheel-Based Vehicle Speed", "j1939/2 18FEF117", "23", 40, 80},
    {"183", "Engine Fuel Rate", "j1939/1 18FEF200", "0", 10, 26},
};

}  // namespace

TEST_F(Tool, J1939DumpDecodesTheTrucksParametersAndReassembledTransfers) {
    Truck truck{board};
    // Besides the truck: a VIN from the body controller (0x21) on port 2, as
    // an answer to someone's request would bring it, and a coolant
    // temperature that is not available.
    std::vector<Frame> extra = broadcast(2, 0x21, 65260, std::string(kTruckVin) + "*");
    extra.push_back(
        vexa::sim::make_j1939_frame(2, 0x18FEEE03, 0xFEEE, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    Result r = feeding(extra, {"j1939", "dump", "--decode", "--timeout", "2.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    std::set<std::string> shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        for (const Plausible& p : kPlausible) {
            const std::string head = std::string("  SPN ") + p.spn + "  " + p.name + ": ";
            if (l.rfind(head, 0) != 0) continue;
            shown.insert(p.spn);
            EXPECT_EQ(owner_of(lines, i).rfind(p.frame, 0), 0u) << l;
            const double v = std::stod(l.substr(head.size()));
            EXPECT_TRUE(v >= p.lo && v <= p.hi) << l;
        }
        if (l == "  SPN 237  Vehicle Identification Number: " + std::string(kTruckVin)) {
            shown.insert("vin");
            EXPECT_EQ(owner_of(lines, i),
                      "j1939/2 transfer  pgn 0FEEC (65260) sa 21 da FF  [18]  "
                      "31 58 4B 59 44 50 39 58 31 4C 4A 31 32 33 34 35 36 2A");
        }
        if (l == "  SPN 110  Engine Coolant Temperature: not available") {
            shown.insert("n/a");
            EXPECT_EQ(owner_of(lines, i).rfind("j1939/2 18FEEE03", 0), 0u);
        }
        if (l == "  fault SPN 110 FMI 0 OC 3  Engine Coolant Temperature") {
            shown.insert("dm1");
            EXPECT_EQ(owner_of(lines, i),
                      "j1939/1 transfer  pgn 0FECA (65226) sa 00 da FF  [14]  "
                      "04 FF 6E 00 00 03 64 00 01 01 A8 00 04 07");
        }
    }
    EXPECT_EQ(shown, (std::set<std::string>{"190", "84", "183", "vin", "n/a", "dm1"})) << r.out;

    // JSON: an object per parameter and per active fault, each with the time.
    r = feeding(extra, {"j1939", "dump", "--decode", "--json", "--seconds", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    shown.clear();
    std::set<std::string> spns;
    for (const std::string& l : lines_of(r.out)) {
        ASSERT_EQ(l.rfind("{\"time\":", 0), 0u) << l;
        const double time = json_number(l, "time");
        EXPECT_GT(time, 1e9) << "seconds since the epoch: " << l;
        const std::string rest = l.substr(l.find(",\"kind\":"));
        ASSERT_TRUE(rest.rfind(",\"kind\":\"parameter\",", 0) == 0 || rest.rfind(",\"kind\":\"fault\",", 0) == 0)
            << "parameters and faults only: " << l;
        shown.insert(rest);
        for (const Plausible& p : kPlausible) {
            if (l.find(std::string(",\"spn\":") + p.spn + ",") == std::string::npos) continue;
            const double v = json_number(l, "value");
            EXPECT_TRUE(v >= p.lo && v <= p.hi) << l;
            EXPECT_NE(l.find(std::string(",\"source\":") + p.source + ","), std::string::npos) << l;
            spns.insert(p.spn);
        }
    }
    EXPECT_EQ(spns.size(), std::size(kPlausible)) << r.out;
    EXPECT_TRUE(shown.count(",\"kind\":\"parameter\",\"pgn\":65260,\"spn\":237,\"name\":\"Vehicle Identification "
                            "Number\",\"value\":\"" +
                            std::string(kTruckVin) + "\",\"unit\":\"\",\"source\":33,\"port\":2}"))
        << r.out;
    EXPECT_TRUE(shown.count(",\"kind\":\"parameter\",\"pgn\":65262,\"spn\":110,\"name\":\"Engine Coolant "
                            "Temperature\",\"value\":null,\"unit\":\"degC\",\"source\":3,\"port\":2}"))
        << r.out;
    EXPECT_TRUE(shown.count(",\"kind\":\"fault\",\"pgn\":65226,\"source\":0,\"spn\":110,\"fmi\":0,\"oc\":3,\"port\":1,"
                            "\"name\":\"Engine Coolant Temperature\",\"lamps\":" +
                            std::string(kTruckLamps) + "}"))
        << r.out;
}

TEST_F(Tool, J1939FaultsListTheActiveFaultsOfEachSender) {
    {
        Truck truck{board};
        Result r = vexa({"j1939", "faults", "--seconds", "2", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Each fault with its name and the lamps of its sender's DM1.
        const std::map<std::uint32_t, std::string> names = {
            {110, "Engine Coolant Temperature"}, {100, "Engine Oil Pressure"}, {168, "Battery Potential / Power Input 1"}};
        std::string want = "[";
        for (const vexa::sim::TruckFault& f : kTruckFaults) {
            if (want.size() > 1) want += ',';
            want += "{\"source\":0,\"spn\":" + std::to_string(f.spn) + ",\"fmi\":" + std::to_string(f.fmi) +
                    ",\"oc\":" + std::to_string(f.oc) + ",\"port\":1,\"name\":\"" + names.at(f.spn) +
                    "\",\"lamps\":" + kTruckLamps + "}";
        }
        EXPECT_EQ(r.out, want + "]\n");

        // A second sender with a single-frame DM1: SPN 84, FMI 12, OC 2, and
        // padding.
        const Frame body =
            vexa::sim::make_j1939_frame(2, 0x18FECA21, 0xFECA, 8, {0x00, 0xFF, 0x54, 0x00, 0x0C, 0x02, 0xFF, 0xFF});
        r = feeding({body}, {"j1939", "faults", "--seconds", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "j1939/1 sa 00  SPN 110 FMI 0 OC 3  Engine Coolant Temperature\n"
                  "j1939/1 sa 00  SPN 100 FMI 1 OC 1  Engine Oil Pressure\n"
                  "j1939/1 sa 00  SPN 168 FMI 4 OC 7  Battery Potential / Power Input 1\n"
                  "j1939/2 sa 21  SPN 84 FMI 12 OC 2  Wheel-Based Vehicle Speed\n");
    }
    // A DM1 without an active fault is an empty list.
    const Frame none = vexa::sim::make_j1939_frame(1, 0x18FECA00, 0xFECA, 8, {0x00, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF});
    Result r = feeding({none}, {"j1939", "faults", "--seconds", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no active faults\n");
    r = feeding({none}, {"j1939", "faults", "--seconds", "0.5", "--json"});
    EXPECT_EQ(r.out, "[]\n");

    expect_error(vexa({"j1939", "faults", "--seconds", "0.5"}), 1,
                 "vexa: no DM1 message came within 0.5 s on " + board.path());
}

// A VIN as long as SPN 237 allows (200 characters), with bytes that a
// terminal would take for control: the text of the VIN and of dump
// --decode shows it whole, and those bytes escaped.
TEST_F(Tool, J1939VinPrintsALongVinWholeAndEscaped) {
    std::string vin, shown;
    for (int i = 0; vin.size() < vexa::sim::kTruckVinMax; ++i) vin += static_cast<char>('A' + i % 26);
    vin[20] = '\x1b';  // ESC
    vin[21] = '\\';
    vin[120] = '\x7f';
    vin[199] = static_cast<char>(0xC3);
    shown = vin.substr(0, 20) + "\\x1B\\\\" + vin.substr(22, 98) + "\\x7F" + vin.substr(121, 78) + "\\xC3";
    {
        Truck truck{board, vin};
        const Result r = vexa({"j1939", "vin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, shown + "\n");
    }
    const Result r = feeding(broadcast(2, 0x21, 65260, vin + "*"), {"j1939", "dump", "--decode", "--timeout", "1.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  SPN 237  Vehicle Identification Number: " + shown), lines.end())
        << r.out;
}

TEST_F(Tool, J1939VinAsksTheTruckAndFailsClearlyWhenNothingAnswers) {
    {
        Truck truck{board};
        const Result r = vexa({"j1939", "vin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kTruckVin) + "\n");
        EXPECT_EQ(r.err, "");
        // Durations are seconds everywhere.
        EXPECT_EQ(vexa({"j1939", "vin", "--timeout", "5"}).out, std::string(kTruckVin) + "\n");
    }
    const auto start = std::chrono::steady_clock::now();
    expect_error(vexa({"j1939", "vin", "--timeout", "0.3"}), 1,
                 "vexa: no answer to the VIN request (PGN 65260) within 0.3 s on " + board.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// J1939-81: the tool claims its source address before it sends anything
// else from it, also for a request to all.
TEST_F(Tool, J1939VinClaimsTheToolsAddressFirst) {
    Truck truck{board};
    const Result r = vexa({"j1939", "vin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Frame> sent = sent_of_type(0x01, 2);
    ASSERT_GE(sent.size(), 2u);
    const auto id_of = [](const Frame& f) {
        return std::uint32_t{f.payload(1)} << 24 | std::uint32_t{f.payload(2)} << 16 | std::uint32_t{f.payload(3)} << 8 |
               f.payload(4);
    };
    EXPECT_EQ(id_of(sent[0]), 0x18EEFFF9u) << "Address Claimed from 0xF9";
    EXPECT_EQ(id_of(sent[1]), 0x18EAFFF9u) << "then the request to all";
}

// The commands that run the tool as a J1939 node of its own, against the
// truck's engine: its claim, its VIN by connection mode to the tool, a
// refused request, previously active faults, and a long message to it.
TEST_F(Tool, J1939NodeCommandsAskOneEcu) {
    Truck truck{board};
    Result r = vexa({"j1939", "nodes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "j1939/1 sa 00  NAME 100000002AA00065  function 0  manufacturer 341  identity 101  industry group 1\n");
    r = vexa({"j1939", "nodes", "--json"});
    EXPECT_EQ(r.out,
              "[{\"port\":1,\"address\":0,\"name\":\"100000002AA00065\",\"identity\":101,\"manufacturer\":341,"
              "\"function\":0,\"function_instance\":0,\"ecu_instance\":0,\"vehicle_system\":0,"
              "\"vehicle_system_instance\":0,\"industry_group\":1,\"arbitrary_address_capable\":false}]\n");

    r = vexa({"j1939", "vin", "--to", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTruckVin) + "\n");

    r = vexa({"j1939", "request", "0xFEEC", "--to", "0", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"kind\":\"message\",\"source\":0,\"destination\":249,\"pgn\":65260,\"transported\":true,"
                     "\"len\":18,\"data\":\"31584B5944503958314C4A3132333435362A\"}\n");
    r = vexa({"j1939", "request", "0xFECE", "--to", "0", "--decode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "j1939/1 pgn 0FECE (65230) sa 00 da FF  [8]  03 02 05 00 00 00 00 00\n"
              "  readiness: 3 active, 2 previously active, OBD compliance 5\n");
    r = vexa({"j1939", "request", "65265", "--to", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "sa 00  negative acknowledgement  pgn 65265\n");
    EXPECT_EQ(r.err, "vexa: sa 00 refused PGN 65265: negative acknowledgement\n");
    expect_error(vexa({"j1939", "request", "0xFEEC", "--to", "0x42", "--timeout", "0.3"}), 1,
                 "vexa: no answer to the request for PGN 65260 from sa 42 within 0.3 s on " + board.path());

    r = vexa({"j1939", "send", "0xEF00", "000102030405060708090A0B0C0D0E0F1011", "--to", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sent 18 bytes of PGN 61184 to sa 00 by connection-mode transfer\n");
    const std::vector<vexa::sim::TruckMessage> got = truck.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    expect_error(vexa({"j1939", "send", "0xEF00", "0102F", "--to", "0"}), 2,
                 "vexa: bad data '0102F': an odd number of hexadecimal digits");
}

TEST_F(Tool, J1939ClearNeedsYesAndReportsTheAcknowledgement) {
    Truck truck{board};
    Result r = vexa({"j1939", "faults", "--previous", "--to", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "j1939/1 sa 00  SPN 190 FMI 2 OC 1  Engine Speed\n"
              "j1939/1 sa 00  SPN 91 FMI 3 OC 2\n");
    expect_error(vexa({"j1939", "clear", "--previous", "--to", "0"}), 2,
                 "vexa: clearing the previously active faults erases their diagnostic data: give --yes to do it");
    r = vexa({"j1939", "clear", "--previous", "--to", "0", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sa 00 acknowledged DM3: previously active faults cleared\n");
    EXPECT_EQ(vexa({"j1939", "faults", "--previous", "--to", "0"}).out, "no previously active faults\n");
    r = vexa({"j1939", "faults", "--previous", "--seconds", "0.5"});  // asked of all, every answer in time
    EXPECT_EQ(r.out, "no previously active faults\n") << r.err;
    r = vexa({"j1939", "clear", "--to", "0", "--yes"});
    EXPECT_EQ(r.out, "sa 00 acknowledged DM11: active faults cleared\n");
    EXPECT_EQ(vexa({"j1939", "faults", "--seconds", "1.5"}).out, "no active faults\n");
}

// ---- against the vexa-sim program ---------------------------------------

namespace {

// vexa-sim with `args`, ended by SIGTERM.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) : child_(with_program(std::move(args))) {
        path_ = child_.first_line(5s);
    }
    ~Sim() {
        child_.signal(SIGTERM);
        child_.wait(5s);
    }
    const std::string& path() const { return path_; }
    Child& child() { return child_; }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), VEXA_SIM_PROGRAM);
        return args;
    }
    Child child_;
    std::string path_;
};

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
}

std::vector<vexa::text::LogLine> read_log(const std::string& path) {
    std::ifstream in(path);
    std::vector<vexa::text::LogLine> lines;
    for (std::string l; std::getline(in, l);) {
        vexa::text::LogLine parsed;
        EXPECT_EQ(vexa::text::parse_log_line(l, parsed), "") << l;
        lines.push_back(parsed);
    }
    return lines;
}

}  // namespace

TEST(ToolWithSim, DumpLogOfAReplayReproducesTheFramesAndTheirTiming) {
    const std::string in = temp_path("in.log"), out = temp_path("out.log");
    {
        std::ofstream f(in);
        f << "(1436509052.249713) can0 123#DEADBEEF\n"
             "(1436509052.259713) can0 12345678#0102\n"
             "(1436509052.300000) can1 7FF#\n"
             "(1436509052.900000) can0 001#1122334455667788\n"
             "(1436509052.900100) can0 1FFFFFFF#00\n";
    }
    Sim sim({"--replay", in, "--replay-wait", "300"});
    ASSERT_FALSE(sim.path().empty());
    const Result r =
        vexa::test::run({VEXA_TOOL, "dump", "--port", sim.path(), "-l", out, "-n", "5", "--timeout", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<vexa::text::LogLine> want = read_log(in), got = read_log(out);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].ifname, "can0");
    }
    auto us = [](const vexa::text::LogLine& l) { return l.sec * 1000000 + l.usec; };
    // The 600 ms pause of the log, coarsely.
    EXPECT_GT(us(got[3]) - us(got[2]), 400000);
    EXPECT_LT(us(got[2]) - us(got[0]), 400000);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(ToolWithSim, ReplayRefusesABadLogByLine) {
    const std::string in = temp_path("bad.log");
    {
        std::ofstream f(in);
        f << "(1436509052.249713) can0 123#DEADBEEF\n(1436509052.259713) can0 12#0102\n";
    }
    const Result r = vexa::test::run({VEXA_SIM_PROGRAM, "--replay", in});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexa-sim: " + in + ":2: identifier must have 3 or 8 hex digits\n");
    std::remove(in.c_str());
}

TEST(ToolWithSim, VehicleTrafficChangesOnEveryChannel) {
    Sim sim({"--vehicle", "--vehicle-rate", "20"});
    ASSERT_FALSE(sim.path().empty());
    Result r = vexa::test::run({VEXA_TOOL, "dump", "--json", "--port", sim.path(), "-n", "90", "--timeout", "15"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> kinds;
    std::set<std::string> eec1_data;
    for (const std::string& l : lines_of(r.out)) {
        for (const char* k : {"\"kind\":\"can\"", "\"port\":1,", "\"port\":2,", "\"family\":\"long\"", "\"channel\":1",
                              "\"channel\":2"}) {
            if (l.find(k) != std::string::npos) kinds.insert(k);
        }
        if (l.find("\"pgn\":61444") != std::string::npos) eec1_data.insert(l.substr(l.find("\"data\"")));
    }
    EXPECT_EQ(kinds.size(), 6u) << r.out;
    EXPECT_GT(eec1_data.size(), 1u) << "engine speed changes";

    r = vexa::test::run({VEXA_TOOL, "obd", "--json", "--port", sim.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"vin\":\"1HGCM82633A004352\""), std::string::npos) << r.out;
    r = vexa::test::run({VEXA_TOOL, "sensor", "--json", "--port", sim.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\"z\":0,"), std::string::npos) << "the accelerometer feels 1 g: " << r.out;
}

TEST(ToolWithSim, ExamplesOfBothFamiliesRun) {
    Sim sim({"--vehicle", "--echo"});
    ASSERT_FALSE(sim.path().empty());
    Result r = vexa::test::run({VEXA_EXAMPLE_RECORD, sim.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("j1939 id 0CF00400 pgn 0F004 priority 3 source 00 engine speed "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("obd engine speed "), std::string::npos) << r.out;

    r = vexa::test::run({VEXA_EXAMPLE_KQ, sim.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out)[0], "firmware 1.2.3.4.5");
    EXPECT_NE(r.out.find("can id 123 len 4 data DE AD BE EF\n"), std::string::npos) << "the echo: " << r.out;

    r = vexa::test::run({VEXA_EXAMPLE_KQ, "/dev/vexa-none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no board answers on /dev/vexa-none\n");
}

TEST(ToolWithSim, RunStartsAProgramOnTheBoardAndEndsWithIt) {
    Result r = vexa::test::run({VEXA_SIM_PROGRAM, "--vehicle", "--run", VEXA_TOOL, "dump", "-n", "3", "--port", "{}"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("/dev/", 0), 0u) << "the device path comes first";

    r = vexa::test::run({VEXA_SIM_PROGRAM, "--run", "/bin/sh", "-c", "test -c {} && exit 3"});
    EXPECT_EQ(r.status, 3) << "the program's status, and it got the path";
    r = vexa::test::run({VEXA_SIM_PROGRAM, "--run", "/vexa-none"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "vexa-sim: cannot run /vexa-none: No such file or directory\n");
}

TEST(ToolWithSim, TruckProgramAnswersTheVinRequest) {
    Sim sim({"--truck"});
    ASSERT_FALSE(sim.path().empty());
    const Result r = vexa::test::run({VEXA_TOOL, "j1939", "vin", "--port", sim.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTruckVin) + "\n");

    // One vehicle: --vin is its VIN over J1939 and OBD-II alike.
    Sim other({"--truck", "--vin", "1FTFW1ET5DFC10312"});
    const Result j = vexa::test::run({VEXA_TOOL, "j1939", "vin", "--port", other.path()});
    EXPECT_EQ(j.out, "1FTFW1ET5DFC10312\n") << j.err;
    const Result o = vexa::test::run({VEXA_TOOL, "obd", "--json", "--port", other.path()});
    EXPECT_NE(o.out.find("1FTFW1ET5DFC10312"), std::string::npos) << o.out << o.err;

    // SPN 237 may have 200 characters: they all come through the board.
    std::string vin;
    for (int i = 0; vin.size() < vexa::sim::kTruckVinMax; ++i) vin += static_cast<char>('0' + i % 43);
    Sim long_vin({"--truck", "--vin", vin});
    const Result l = vexa::test::run({VEXA_TOOL, "j1939", "vin", "--port", long_vin.path()});
    EXPECT_EQ(l.out, vin + "\n") << l.err;
    const Result too_long = vexa::test::run({VEXA_SIM_PROGRAM, "--truck", "--vin", vin + "X"});
    EXPECT_EQ(too_long.status, 2);
    EXPECT_EQ(lines_of(too_long.err).size(), 1u) << too_long.err;

    const Result both = vexa::test::run({VEXA_SIM_PROGRAM, "--truck", "--echo"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(lines_of(both.err).size(), 1u) << both.err;
}

// Asked to end, vexa-sim ends the program of --run with it.
TEST(ToolWithSim, RunProgramEndsWithTheSimulator) {
    const std::string pid_file = temp_path("run-pid");
    Child sim({VEXA_SIM_PROGRAM, "--run", "/bin/sh", "-c", "echo $$ > " + pid_file + ".tmp && mv " + pid_file +
                                                            ".tmp " + pid_file + " && exec sleep 30"});
    ASSERT_FALSE(sim.first_line(5s).empty());
    pid_t program = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (program == 0 && std::chrono::steady_clock::now() < end) {
        std::ifstream in(pid_file);
        if (!(in >> program)) program = 0;
        if (program == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(program, 0) << "the program did not start";
    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(5s)) << "hung";
    EXPECT_EQ(sim.result().status, 128 + SIGTERM);
    EXPECT_NE(::kill(program, 0), 0) << "the program outlived the simulator";
    ::unlink(pid_file.c_str());
}
