// The Windows build's COM-port layer (the RS232_ family), and the library
// over COM ports, against the board simulator.  The boards are remote: a
// native server runs them on pseudo-terminals that the wine prefix names as
// COM ports (see sim/vexa_sim_remote.hpp); COM45 to COM48 stay unmapped.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flags.hpp"
#include "vexa_can_sdk.h"
#include "vexa_sim.hpp"
#include "vexa_sim_remote.hpp"

using vexa::test::set_ready;
using vexa::test::set_quiet;

namespace {

using namespace std::chrono_literals;
using vexa::sim::Board;
using vexa::sim::Frame;
using vexa::sim::make_frame;
using Clock = std::chrono::steady_clock;

const HANDLE kClosed = INVALID_HANDLE_VALUE;
constexpr int kUnmapped = 45;  // COM46: no device behind it

const char kNoFlowTail[] = " xon=off to=off odsr=off dtr=on rts=on";
const char kFlowTail[] = " xon=off to=off odsr=off dtr=on rts=off";

// Redirects a standard stream into a file of its own for the capture's
// life; text() can be read while the library is still writing.
class Capture {
public:
    explicit Capture(FILE* stream) : stream_(stream), fd_(_fileno(stream)) {
        char dir[MAX_PATH];
        char name[MAX_PATH];
        GetTempPathA(sizeof dir, dir);
        GetTempFileNameA(dir, "vxc", 0, name);
        path_ = name;
        std::fflush(stream_);
        saved_ = _dup(fd_);
        const int f = _open(name, _O_WRONLY | _O_TRUNC | _O_BINARY);
        _dup2(f, fd_);
        _close(f);
    }
    ~Capture() {
        std::fflush(stream_);
        _dup2(saved_, fd_);
        _close(saved_);
        DeleteFileA(path_.c_str());
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const {
        std::fflush(stream_);
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Waits until the text holds `part`.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (text().find(part) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            Sleep(1);
        }
        return true;
    }

private:
    FILE* stream_;
    int fd_;
    int saved_;
    std::string path_;
};

template <class F>
std::string stdout_of(F&& f) {
    Capture out(stdout);
    f();
    return out.text();
}

std::string device_name(int index) { return std::string("\\\\.\\COM") + std::to_string(index + 1); }

std::string open_lines(int index) { return "Comport array string = " + device_name(index) + "\n"; }

std::string unmapped_open_lines(int index) {
    return open_lines(index) + "comport numbeer = " + std::to_string(index) + "\nunable to open comport\n";
}

// Reads from an open port until `n` bytes came or the time is up.
std::vector<std::uint8_t> poll_bytes(int index, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < n && Clock::now() < deadline) {
        unsigned char buf[64];
        const int r = RS232_PollComport(index, buf, sizeof buf);
        if (r < 0) break;
        got.insert(got.end(), buf, buf + r);
        if (r == 0) Sleep(1);
    }
    return got;
}

std::vector<std::uint8_t> bytes_of(const Frame& f) { return std::vector<std::uint8_t>(f.data(), f.data() + f.size); }

// ---- names -----------------------------------------------------------------

TEST(ComPortNames, DeviceNamesAndLookup) {
    EXPECT_STREQ(comports[0], "\\\\.\\COM1");
    EXPECT_STREQ(comports[9], "\\\\.\\COM10");
    EXPECT_STREQ(comports[47], "\\\\.\\COM48");

    const struct {
        const char* name;
        int index;
    } cases[] = {
        {"COM1", 0},  {"COM3", 2},  {"COM10", 9},         {"COM48", 47},    {"COM49", -1},
        {"COM0", -1}, {"com3", -1}, {"\\\\.\\COM3", -1}, {"COM3 ", -1},    {"", -1},
        {"COM3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(RS232_GetPortnr(c.name), c.index) << c.name;
    EXPECT_EQ(RS232_GetPortnr(nullptr), -1);
}

// ---- opening: the checks, in order ------------------------------------------

struct TableSnapshot {
    std::array<void*, 48> handles;
    std::string mode;
    static TableSnapshot take() {
        TableSnapshot s;
        std::memcpy(s.handles.data(), Cport, sizeof Cport);
        s.mode = mode_str;
        return s;
    }
    bool operator==(const TableSnapshot& o) const { return handles == o.handles && mode == o.mode; }
};

TEST(ComPortOpen, IllegalIndexTouchesNoTable) {
    for (int index : {-1, 48, 49, INT_MIN, INT_MAX}) {
        const TableSnapshot before = TableSnapshot::take();
        int r = 0;
        EXPECT_EQ(stdout_of([&] { r = RS232_OpenComport(index, 115200, "8N1", 0); }), "illegal comport number\n");
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(TableSnapshot::take() == before) << index;
    }
}

TEST(ComPortOpen, AcceptsExactlyTheListedSpeeds) {
    const int accepted[] = {110,    300,    600,     1200,    2400,    4800,    9600,
                            19200,  38400,  57600,   115200,  128000,  256000,  500000,
                            921600, 1000000, 1500000, 2000000, 3000000};
    for (int speed : accepted) {
        int r = 0;
        const std::string out = stdout_of([&] { r = RS232_OpenComport(kUnmapped, speed, "8N1", 0); });
        EXPECT_EQ(out, unmapped_open_lines(kUnmapped)) << speed;
        EXPECT_EQ(r, 1);
        EXPECT_EQ(std::string(mode_str), "baud=" + std::to_string(speed) + " data=8 parity=n stop=1" + kNoFlowTail);
    }
    // Refused speeds leave the device-control text of the last open alone.
    const std::string last = mode_str;
    for (int speed : {0, 50, 230400, 460800, 576000, 115201, 4000000, -115200, INT_MAX}) {
        int r = 0;
        EXPECT_EQ(stdout_of([&] { r = RS232_OpenComport(kUnmapped, speed, "8N1", 0); }), "invalid baudrate\n")
            << speed;
        EXPECT_EQ(r, 1);
        EXPECT_EQ(std::string(mode_str), last);
    }
}

TEST(ComPortOpen, DeviceControlTextFromTheMode) {
    const std::string tail_off = kNoFlowTail;
    const std::string tail_on = kFlowTail;
    const struct {
        const char* mode;
        int flow;
        const char* message;  // null: passes the checks and fails only on the unmapped device
        std::string control;
    } cases[] = {
        {"8N1", 0, nullptr, "baud=115200 data=8 parity=n stop=1" + tail_off},
        {"8n1", 0, nullptr, "baud=115200 data=8 parity=n stop=1" + tail_off},
        {"7E2", 1, nullptr, "baud=115200 data=7 parity=e stop=2" + tail_on},
        {"5o1", 5, nullptr, "baud=115200 data=5 parity=o stop=1" + tail_on},
        {"6e2", 0, nullptr, "baud=115200 data=6 parity=e stop=2" + tail_off},
        {"8n", 0, "invalid mode \"8n\"\n", "baud=115200"},
        {"8n1x", 0, "invalid mode \"8n1x\"\n", "baud=115200"},
        {"", 0, "invalid mode \"\"\n", "baud=115200"},
        {"9n1", 0, "invalid number of data-bits '9'\n", "baud=115200"},
        {"4n1", 0, "invalid number of data-bits '4'\n", "baud=115200"},
        {"8x1", 0, "invalid parity 'x'\n", "baud=115200 data=8"},
        {"8M1", 0, "invalid parity 'M'\n", "baud=115200 data=8"},
        {"8n3", 0, "invalid number of stop bits '3'\n", "baud=115200 data=8 parity=n"},
        {"8n0", 1, "invalid number of stop bits '0'\n", "baud=115200 data=8 parity=n"},
    };
    for (const auto& c : cases) {
        int r = 0;
        const std::string out = stdout_of([&] { r = RS232_OpenComport(kUnmapped, 115200, c.mode, c.flow); });
        EXPECT_EQ(out, c.message != nullptr ? std::string(c.message) : unmapped_open_lines(kUnmapped)) << c.mode;
        EXPECT_EQ(r, 1);
        EXPECT_EQ(std::string(mode_str), c.control) << c.mode;
    }
    int r = 0;
    EXPECT_EQ(stdout_of([&] { r = RS232_OpenComport(kUnmapped, 115200, nullptr, 0); }), "invalid mode \"(null)\"\n");
    EXPECT_EQ(r, 1);
}

TEST(ComPortOpen, MessagesIgnoreTheQuietFlag) {
    set_quiet(1);
    EXPECT_EQ(stdout_of([] { RS232_OpenComport(48, 115200, "8N1", 0); }), "illegal comport number\n");
    EXPECT_EQ(stdout_of([] { RS232_OpenComport(kUnmapped, 115200, "8N1", 0); }), unmapped_open_lines(kUnmapped));
    set_quiet(0);
}

TEST(ComPortOpen, FailedOpenMarksTheEntryClosed) {
    RS232_OpenComport(kUnmapped + 1, 9600, "8N1", 0);
    EXPECT_EQ(Cport[kUnmapped + 1], kClosed);
}

// ---- calls on indices outside the table ------------------------------------

TEST(ComPortCalls, IndexOutsideTheTableIsIgnored) {
    const TableSnapshot before = TableSnapshot::take();
    unsigned char buf[8] = {1, 2, 3};
    for (int index : {-1, 48, INT_MIN, INT_MAX}) {
        EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), -1);
        EXPECT_EQ(RS232_SendByte(index, 'x'), 1);
        EXPECT_EQ(RS232_SendBuf(index, buf, sizeof buf), -1);
        EXPECT_EQ(RS232_IsDCDEnabled(index), 0);
        EXPECT_EQ(RS232_IsRINGEnabled(index), 0);
        EXPECT_EQ(RS232_IsCTSEnabled(index), 0);
        EXPECT_EQ(RS232_IsDSREnabled(index), 0);
        RS232_enableDTR(index);
        RS232_disableDTR(index);
        RS232_enableRTS(index);
        RS232_disableRTS(index);
        RS232_enableBREAK(index);
        RS232_disableBREAK(index);
        RS232_flushRX(index);
        RS232_flushTX(index);
        RS232_flushRXTX(index);
        RS232_cputs(index, "text");
        RS232_CloseComport(index);
    }
    EXPECT_TRUE(TableSnapshot::take() == before);
}

TEST(ComPortCalls, CloseOfAPortNeverOpenedDoesNothing) {
    ASSERT_EQ(Cport[30], nullptr);
    RS232_CloseComport(30);
    RS232_CloseComport(30);
    EXPECT_EQ(Cport[30], nullptr);
}

// ---- an open port --------------------------------------------------------------

class OpenPort : public ::testing::Test {
protected:
    void SetUp() override {
        index = RS232_GetPortnr(board.path().c_str());
        ASSERT_GE(index, 0) << board.path();
        std::string out = stdout_of([&] { ASSERT_EQ(RS232_OpenComport(index, 115200, "8N1", 0), 0); });
        EXPECT_EQ(out, open_lines(index));
    }
    void TearDown() override { RS232_CloseComport(index); }

    Board board;
    int index = -1;
};

TEST_F(OpenPort, PollsWithoutWaitingAndReadsWhatArrived) {
    unsigned char buf[64];
    const auto start = Clock::now();
    EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), 0);
    EXPECT_LT(Clock::now() - start, 200ms);

    const Frame f = make_frame(0x81, {1, 2, 3, 0x10, 0x03, 4});
    ASSERT_TRUE(board.send(f));
    EXPECT_EQ(poll_bytes(index, f.size), bytes_of(f));
    EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), 0);
    EXPECT_EQ(RS232_PollComport(index, buf, -1), -1);
    EXPECT_EQ(RS232_PollComport(index, nullptr, 8), -1);
}

TEST_F(OpenPort, SendsBuffersBytesAndTexts) {
    // CAN frames out, which the board does not answer.
    const Frame a = make_frame(0x01, {0, 1});
    EXPECT_EQ(RS232_SendBuf(index, a.data(), a.size), a.size);
    const Frame b = make_frame(0x01, {2, 3}, vexa::sim::kLong);
    for (std::size_t i = 0; i < b.size; ++i) EXPECT_EQ(RS232_SendByte(index, b.bytes[i]), 0);
    ASSERT_TRUE(board.wait_received(2, 5s));
    const std::vector<Frame> got = board.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == a);
    EXPECT_TRUE(got[1] == b);

    EXPECT_EQ(RS232_SendBuf(index, a.data(), 0), 0);
    EXPECT_EQ(RS232_SendBuf(index, a.data(), -1), -1);
    RS232_cputs(index, "");
    RS232_cputs(index, nullptr);
    RS232_cputs(index, "AB\x7f");
    // The board counts bytes outside frames; a frame after them shows the
    // text went out before it.
    EXPECT_EQ(RS232_SendBuf(index, a.data(), a.size), a.size);
    ASSERT_TRUE(board.wait_received(3, 5s));
    EXPECT_EQ(board.stray_bytes(), 3u);
}

TEST_F(OpenPort, LineControlsKeepThePortUsable) {
    // A pseudo-terminal has no modem lines: the status cannot be read.
    EXPECT_EQ(RS232_IsDCDEnabled(index), 0);
    EXPECT_EQ(RS232_IsRINGEnabled(index), 0);
    EXPECT_EQ(RS232_IsCTSEnabled(index), 0);
    EXPECT_EQ(RS232_IsDSREnabled(index), 0);
    RS232_enableDTR(index);
    RS232_disableDTR(index);
    RS232_enableRTS(index);
    RS232_disableRTS(index);
    {
        // A break the driver refuses is reported on standard error.
        Capture err(stderr);
        RS232_enableBREAK(index);
        RS232_disableBREAK(index);
        const std::string text = err.text();
        EXPECT_TRUE(text.empty() || text.rfind("unable to turn break o", 0) == 0) << text;
    }
    ASSERT_TRUE(board.send(make_frame(0x81)));
    ASSERT_EQ(poll_bytes(index, 21).size(), 21u);
    RS232_flushRX(index);
    RS232_flushTX(index);
    RS232_flushRXTX(index);

    const Frame f = make_frame(0x01, {1, 2, 3});  // a CAN frame out: the board does not answer
    EXPECT_EQ(RS232_SendBuf(index, f.data(), f.size), f.size);
    ASSERT_TRUE(board.wait_received(1, 5s));
    const Frame back = make_frame(0x81, {4, 5, 6});
    ASSERT_TRUE(board.send(back));
    EXPECT_EQ(poll_bytes(index, back.size), bytes_of(back));
}

TEST_F(OpenPort, CloseMarksTheEntryAndASecondCloseDoesNothing) {
    ASSERT_NE(Cport[index], nullptr);
    ASSERT_NE(Cport[index], kClosed);
    RS232_CloseComport(index);
    EXPECT_EQ(Cport[index], kClosed);
    RS232_CloseComport(index);
    EXPECT_EQ(Cport[index], kClosed);
    const Frame f = make_frame(0x06);
    unsigned char buf[8];
    EXPECT_EQ(RS232_SendBuf(index, f.data(), f.size), -1);
    EXPECT_EQ(RS232_SendByte(index, 1), 1);
    EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), -1);
}

TEST_F(OpenPort, StaleCloseLeavesAnotherPortAlone) {
    // The closed port's handle value is free for the next open; closing the
    // first port again must not close the second one.
    RS232_CloseComport(index);
    Board other;
    const int second = RS232_GetPortnr(other.path().c_str());
    ASSERT_EQ(stdout_of([&] { RS232_OpenComport(second, 115200, "8N1", 0); }), open_lines(second));
    RS232_CloseComport(index);
    const Frame f = make_frame(0x06);
    EXPECT_EQ(RS232_SendBuf(second, f.data(), f.size), f.size);
    EXPECT_TRUE(other.wait_received(1, 5s));
    RS232_CloseComport(second);
}

TEST_F(OpenPort, ReopenReplacesTheHandleItHeld) {
    // (No capture here: restoring a stream could reuse the freed handle value.)
    const HANDLE first = Cport[index];
    ASSERT_EQ(RS232_OpenComport(index, 9600, "7E1", 0), 0);
    ASSERT_NE(Cport[index], kClosed);
    ASSERT_NE(Cport[index], first);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(first, &flags)) << "the first handle leaked";
    const Frame f = make_frame(0x01);
    EXPECT_EQ(RS232_SendBuf(index, f.data(), f.size), f.size);
    EXPECT_TRUE(board.wait_received(1, 5s));
}

TEST_F(OpenPort, FlowControlTurnsOnCtsHandshake) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(Cport[index], &dcb));
    EXPECT_FALSE(dcb.fOutxCtsFlow);

    ASSERT_EQ(stdout_of([&] { RS232_OpenComport(index, 115200, "8N1", 1); }), open_lines(index));
    EXPECT_EQ(std::string(mode_str), std::string("baud=115200 data=8 parity=n stop=1") + kFlowTail);
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(Cport[index], &dcb));
    // (wine reads back CTS flow control but not the RTS handshake mode.)
    EXPECT_TRUE(dcb.fOutxCtsFlow);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
}

// ---- the library over a COM port ------------------------------------------------

class Connection : public ::testing::Test {
protected:
    void TearDown() override {
        vexa_can_sdk_deinit(&h);
        vexa_can_sdk_close_port(board.path().c_str());
        set_quiet(0);
    }

    // Opens the connection on the board's port; its COM index.
    int open(int multiplier = 1) {
        const int index = RS232_GetPortnr(board.path().c_str());
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), 115200, multiplier), 0); }),
                  open_lines(index));
        return index;
    }

    Board board;
    vexa_can_sdk_handle h{};
};

TEST_F(Connection, OpensByNameAndKeepsThePortOpenUntilClosePort) {
    const int index = RS232_GetPortnr(board.path().c_str());
    ASSERT_GE(index, 0);
    EXPECT_EQ(stdout_of([&] { ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), 115200, 1), 0); }),
              open_lines(index));
    EXPECT_EQ(h.is_open, 1);
    EXPECT_EQ(h.fd, index);
    EXPECT_EQ(h.msgq_key, 0);
    EXPECT_EQ(h.msgq_id, 0);

    board.set_firmware_version({9, 8, 7, 6, 5});
    std::uint8_t version[5] = {};
    ASSERT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(version, version + 5), (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
    ASSERT_TRUE(board.wait_received(1, 5s));
    const Frame request = board.received().at(0);
    EXPECT_EQ(request.type(), 0x06);

    // The port outlives the connection: the application can still use it,
    // and a poll still returns at once.
    ASSERT_EQ(vexa_can_sdk_deinit(&h), 0);
    ASSERT_NE(Cport[index], kClosed);
    board.clear_received();
    EXPECT_EQ(RS232_SendBuf(index, request.data(), request.size), request.size);
    EXPECT_TRUE(board.wait_received(1, 5s));
    const std::vector<std::uint8_t> reply = poll_bytes(index, 21);
    ASSERT_EQ(reply.size(), 21u);
    EXPECT_EQ(reply[2], 0xa1);
    unsigned char buf[64];
    const auto poll_start = Clock::now();
    EXPECT_EQ(RS232_PollComport(index, buf, sizeof buf), 0);
    EXPECT_LT(Clock::now() - poll_start, 200ms);

    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_close_port(board.path().c_str()), 0); }), "");
    EXPECT_EQ(Cport[index], kClosed);
    EXPECT_EQ(RS232_SendBuf(index, request.data(), request.size), -1);

    // Closed, the port opens again.
    ASSERT_EQ(stdout_of([&] { ASSERT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), 921600, 1), 0); }),
              open_lines(index));
    ASSERT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
}

// CPU time of this process so far.
std::chrono::microseconds process_cpu() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto us = [](const FILETIME& t) {
        return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10;
    };
    return std::chrono::microseconds(us(kernel) + us(user));
}

TEST_F(Connection, IdleReaderCostsNoCpuAndWakesForDeinit) {
    open();
    ASSERT_EQ(h.is_open, 1);
    std::uint8_t version[5] = {};
    ASSERT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    // A reader that polls costs a tenth of a core or more under wine.
    const auto cpu0 = process_cpu();
    const auto wall0 = Clock::now();
    Sleep(1000);
    const auto cpu = process_cpu() - cpu0;
    EXPECT_LT(cpu, (Clock::now() - wall0) * 3 / 100) << cpu.count() << " us";

    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_LT(Clock::now() - start, 500ms);
}

TEST_F(Connection, RepliesAfterAQuietLineAndAfterPurges) {
    const int index = open();
    ASSERT_EQ(h.is_open, 1);
    std::uint8_t version[5] = {};
    for (int round = 0; round < 4; ++round) {
        Sleep(100);  // a quiet line
        const auto start = Clock::now();
        ASSERT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0) << round;
        // Coarse: the reader takes the reply when it comes, not when a
        // wait of its own runs out.
        EXPECT_LT(Clock::now() - start, 250ms) << round;
    }
    // A purge cuts the reader's wait short; the reader waits again.
    RS232_flushRX(index);
    RS232_flushRXTX(index);
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
}

TEST_F(Connection, ComOneIsIndexZero) {
    vexa::sim::ComAlias com1(board, 1);
    ASSERT_EQ(com1.name(), "COM1");
    EXPECT_EQ(stdout_of([&] { ASSERT_EQ(vexa_can_sdk_init(&h, "COM1", 115200, 1), 0); }), open_lines(0));
    EXPECT_EQ(h.fd, 0);
    std::uint8_t version[5] = {};
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_EQ(vexa_can_sdk_close_port("COM1"), 0);
    EXPECT_EQ(Cport[0], kClosed);
}

TEST_F(Connection, RefusedSpeedsAndNamesFailTheInit) {
    for (int speed : {230400, 460800, 0}) {
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), speed, 1), -1); }),
                  "invalid baudrate\nopen serial port fail\n")
            << speed;
        EXPECT_EQ(h.is_open, 0);
    }
    for (const char* name : {"COM0", "COM49", "COM", "CO", "", "COMx", "COM-3", "COM99999999999999999999"}) {
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_init(&h, name, 115200, 1), -1); }),
                  "illegal comport number\nopen serial port fail\n")
            << name;
        EXPECT_EQ(vexa_can_sdk_close_port(name), 0);
    }
    // The layer speaks whatever the quiet flag says; the library does not.
    set_quiet(1);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_init(&h, board.path().c_str(), 230400, 1), -1); }),
              "invalid baudrate\n");
}

// A COM port is not shared: a second connection on it is refused as in use
// (errno EBUSY, GetLastError() a sharing violation) after the layer's
// messages of a failed open, and the first keeps its port.
TEST_F(Connection, SecondConnectionOnAPortIsRefusedAsInUse) {
    const int index = open();
    ASSERT_EQ(h.is_open, 1);
    vexa_can_sdk_handle second{};
    int error = 0;
    DWORD last_error = 0;
    EXPECT_EQ(stdout_of([&] {
                  errno = 0;
                  EXPECT_EQ(vexa_can_sdk_init(&second, board.path().c_str(), 115200, 1), -1);
                  error = errno;
                  last_error = GetLastError();
              }),
              unmapped_open_lines(index) + "open serial port fail\n");
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(last_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(second.is_open, 0);
    std::uint8_t version[5] = {};
    EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), 0);
}

TEST_F(Connection, DeviceGoneFailsCommandsAndDeinitStillReturns) {
    open();
    ASSERT_EQ(h.is_open, 1);
    // The reader's read of the vanished pseudo-terminal fails (wine: a
    // broken pipe), and the reader ends, saying so once.
    EXPECT_EQ(stdout_of([&] {
                  board.hang_up();
                  const auto deadline = Clock::now() + 5s;
                  while (vexa_can_sdk_reader_state(&h, nullptr) == VEXA_CAN_SDK_READER_RUNNING &&
                         Clock::now() < deadline)
                      Sleep(1);
              }),
              "calling read fail\n");
    int error = 0;
    EXPECT_EQ(vexa_can_sdk_reader_state(&h, &error), VEXA_CAN_SDK_READER_HUNG_UP);
    EXPECT_NE(error, 0);
    std::uint8_t version[5] = {};
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(vexa_can_sdk_get_fw_ver(&h, 0, version), -1); }),
              "calling vexa_can_sdk_serial_write fail\n");
    const auto start = Clock::now();
    EXPECT_EQ(vexa_can_sdk_deinit(&h), 0);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(Connection, StreamedFramesArriveInOrder) {
    open(8);
    ASSERT_EQ(h.is_open, 1);
    set_ready(1);
    constexpr std::uint32_t kFrames = 20000;
    std::thread streamer([&] { board.stream(0x81, kFrames); });
    std::uint32_t expected = 0;
    const auto deadline = Clock::now() + 60s;
    while (expected < kFrames && Clock::now() < deadline) {
        vexa_can_sdk_can_msg msg;
        int len = 0;
        if (vexa_can_sdk_read_raw_data(&h, &msg, &len) != 0) {
            Sleep(1);
            continue;
        }
        // Payload bytes 0..3 are the sequence number: prefix and the id's top bytes.
        const std::uint32_t seq = static_cast<std::uint32_t>(msg.prefix) << 24 | (msg.id >> 8);
        ASSERT_EQ(seq, expected);
        ++expected;
    }
    streamer.join();
    EXPECT_EQ(expected, kFrames);
}

// msvc_app.exe (tests/wine/msvc_app.c): a Visual Studio application linked
// against libvexa_can_sdk.lib, built beside this program when clang and
// lld-link are there.
TEST(VisualStudioApplication, UsesTheRecordsAndTalksToABoard) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string app = self;
    app = app.substr(0, app.find_last_of('\\') + 1) + "msvc_app.exe";
    if (GetFileAttributesA(app.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no " << app;

    Board board;
    board.set_firmware_version({1, 2, 3, 4, 5});
    std::string command = "\"" + app + "\" " + board.path();
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << "the number of the check that failed";
    ASSERT_GE(board.received_count(), 1u);
    EXPECT_EQ(board.received().at(0).type(), 0x06);
}

TEST(PortDiscovery, FindsNoUsbSerialTree) {
    char ports[260];
    int count = -7;
    int r = 0;
    const std::string out = stdout_of([&] { r = vexa_can_sdk_get_usb_serial_port(ports, &count); });
    if (r == 0) GTEST_SKIP() << "this machine's root holds a USB serial devices directory";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "open /sys/bus/usb-serial/devices/ fail\n");
    EXPECT_EQ(count, -7);
}

TEST(SpeedNames, KeyedByBitsPerSecond) {
    EXPECT_STREQ(vexa_can_sdk_get_baudrate_string(0), "B0");
    EXPECT_STREQ(vexa_can_sdk_get_baudrate_string(115200), "B115200");
    EXPECT_STREQ(vexa_can_sdk_get_baudrate_string(4000000), "B4000000");
    EXPECT_EQ(vexa_can_sdk_get_baudrate_string(0x1002), nullptr);
    EXPECT_EQ(vexa_can_sdk_get_baudrate_string(15), nullptr);
}

}  // namespace
