// vexa-sim: runs the board simulator as a program.  The first line on
// stdout is the device path to open; the board serves until SIGINT/SIGTERM.
//
// Options are rows of one table (name, value, help, action): the parser and
// --help both read it, so a new option is one row.
#include "vexa_sim.hpp"
#include "vexa_sim_control.hpp"
#include "vexa_sim_traffic.hpp"
#include "vexa_sim_diag.hpp"
#include "vexa_sim_truck.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// What the options ask for.
struct Settings {
    bool stream = false, unsolicited = false;
    std::uint8_t stream_type = 0, unsol_type = 0;
    std::uint64_t count = 0;
    double rate = 0;
    long long delay_us = -1;
    bool have_fw = false;
    std::array<std::uint8_t, 5> fw{};
    int ack_code = -1;
    bool echo = false;
    bool vehicle = false;
    vexa::sim::VehicleOptions vehicle_o;
    bool truck = false;
    int diag = 0;  // diagnostic ECUs: 11 or 29 (-bit identifiers), 0 none
    std::string vin;
    std::string replay;
    vexa::sim::ReplayOptions replay_o;
    std::vector<std::string> run;  // --run: a program and its arguments
};

struct Option {
    const char* name;   // nullptr: a heading line (help only)
    const char* value;  // nullptr: a flag
    const char* help;   // word-wrapped by --help
    std::function<void(Settings&, const char*)> apply;
};

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "vexa-sim: %s (see vexa-sim --help)\n", msg.c_str());
    std::exit(2);
}

// Every numeric option has a range; a value outside it is refused with the
// range, before anything starts.
[[noreturn]] void bad_value(const char* opt, const char* s, const std::string& accepted) {
    fail(std::string("bad value for ") + opt + ": " + s + " (accepted: " + accepted + ")");
}

unsigned long long parse_uint(const char* opt, const char* s, unsigned long long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v > max || s[0] == '-') bad_value(opt, s, "0 to " + std::to_string(max));
    return v;
}

// A number from `min` to `max`, or also 0 where `zero_too` (0 then means
// "as fast as possible").
double parse_double(const char* opt, const char* s, double min, double max, bool zero_too = false) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !((v >= min && v <= max) || (zero_too && v == 0))) {
        char range[96];
        std::snprintf(range, sizeof range, "%s%.10g to %.10g", zero_too ? "0, or " : "", min, max);
        bad_value(opt, s, range);
    }
    return v;
}

// The ranges: a frame at least every 1000 s; an engine speed and a vehicle
// speed that, with the swing the vehicle adds, fit every message that
// carries them (J1939 EEC1 up to 8031 rpm, CCVS, OBD-II and J1708 one-byte
// speeds); a replay from a thousand times slower to a million times faster.
constexpr double kMinRate = 0.001, kMaxRate = 1e6;
constexpr double kMaxVehicleRate = 1000;
constexpr double kMaxRpm = 7700, kMaxSpeed = 190;
constexpr double kMinReplaySpeed = 0.001, kMaxReplaySpeed = 1e6;

std::array<std::uint8_t, 5> parse_fw(const char* s) {
    std::array<std::uint8_t, 5> fw{};
    std::string text = s;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < fw.size(); ++i) {
        const std::size_t dot = text.find('.', pos);
        const bool last = i + 1 == fw.size();
        if (last != (dot == std::string::npos)) fail(std::string("bad value for --fw: ") + s);
        const std::string part = text.substr(pos, last ? std::string::npos : dot - pos);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
            fail(std::string("bad value for --fw: ") + s);
        }
        fw[i] = static_cast<std::uint8_t>(parse_uint("--fw", part.c_str(), 255));
        pos = dot + 1;
    }
    return fw;
}

const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {nullptr, nullptr, "Streams and answers:", nullptr},
        {"--stream", "TYPE", "stream frames of TYPE (e.g. 0x81), payload 0..3 = sequence number",
         [](Settings& s, const char* v) {
             s.stream = true;
             s.stream_type = static_cast<std::uint8_t>(parse_uint("--stream", v, 255));
         }},
        {"--count", "N", "frames to stream (default 0: endless)",
         [](Settings& s, const char* v) {
             s.count = parse_uint("--count", v, std::numeric_limits<std::uint64_t>::max());
         }},
        {"--rate", "R", "frames per second for --stream / --unsolicited\n(0: as fast as the line takes them)",
         [](Settings& s, const char* v) { s.rate = parse_double("--rate", v, kMinRate, kMaxRate, true); }},
        {"--unsolicited", "TYPE", "send a frame of TYPE repeatedly at --rate",
         [](Settings& s, const char* v) {
             s.unsolicited = true;
             s.unsol_type = static_cast<std::uint8_t>(parse_uint("--unsolicited", v, 255));
         }},
        {"--delay-us", "N", "delay every answer by N microseconds",
         [](Settings& s, const char* v) {
             s.delay_us = static_cast<long long>(parse_uint("--delay-us", v, 1000000000ULL));
         }},
        {"--fw", "A.B.C.D.E", "firmware version reported (five decimal bytes)",
         [](Settings& s, const char* v) {
             s.have_fw = true;
             s.fw = parse_fw(v);
         }},
        {"--ack-code", "N", "payload byte 0 of acknowledgements",
         [](Settings& s, const char* v) { s.ack_code = static_cast<int>(parse_uint("--ack-code", v, 255)); }},
        {"--echo", nullptr,
         "every CAN frame the host sends (short 0x01) that the OBD-II ECU does not\n"
         "take comes back as a received CAN frame (0x81) with the same 16 payload bytes",
         [](Settings& s, const char*) { s.echo = true; }},
        {nullptr, nullptr, "A vehicle behind the board:", nullptr},
        {"--vehicle", nullptr,
         "play a vehicle, with values that change: J1939 EEC1 (PGN 0xF004, engine\n"
         "speed) and ET1 (0xFEEE, coolant) on CAN port 1, CCVS (0xFEF1, wheel speed)\n"
         "and ET1 on CAN port 2; raw CAN 0x3E8 (counter, engine speed, speed) and\n"
         "0x18FF0017; J1708 long frames (MID 128, PIDs 190, 84) and short frames on\n"
         "channels 1 and 2 (PID 110); the OBD-II ECU's engine speed, speed and\n"
         "coolant follow them; motion-sensor samples (x, y, z) vibrate.  The OBD-II\n"
         "ECU (11-bit 0x7DF/0x7E0, 29-bit 0x18DB33F1/0x18DA10F1; decoded PIDs, VIN)\n"
         "answers with or without --vehicle",
         [](Settings& s, const char*) { s.vehicle = true; }},
        {"--vehicle-rate", "HZ", "message sets per second (default 10)",
         [](Settings& s, const char* v) {
             s.vehicle_o.rate = parse_double("--vehicle-rate", v, kMinRate, kMaxVehicleRate);
         }},
        {"--rpm", "RPM", "engine speed around which it moves (default 1500)",
         [](Settings& s, const char* v) { s.vehicle_o.rpm = parse_double("--rpm", v, 0, kMaxRpm); }},
        {"--speed", "KMH", "vehicle speed around which it moves (default 60)",
         [](Settings& s, const char* v) { s.vehicle_o.speed = parse_double("--speed", v, 0, kMaxSpeed); }},
        {"--vin", "VIN",
         "the VIN the OBD-II ECU reports (its first 17 characters), with --truck\n"
         "also the whole text of its J1939 VI message (up to 200 characters, no '*')",
         [](Settings& s, const char* v) {
             s.vin = v;
             if (s.vin.size() > vexa::sim::kTruckVinMax || s.vin.find('*') != std::string::npos) {
                 fail(std::string("bad value for --vin: up to 200 characters, no '*'"));
             }
         }},
        {"--truck", nullptr,
         "a truck on both J1939 ports: engine and vehicle parameter groups (EEC1,\n"
         "LFE1, EFL/P1, ET1, VEP1, HOURS on port 1; CCVS1, VDHR, DD1, AMB on port 2)\n"
         "with changing values, a DM1 with three active faults as a BAM transfer every\n"
         "second; requests answered as J1939-21 says (one frame up to 8 bytes, a BAM\n"
         "to a request to all, RTS/CTS to a request to an ECU's address, a NACK for a\n"
         "group the ECU does not send), the VIN (PGN 65260) among them; the ECUs claim\n"
         "their addresses (PGN 60928, answering requests for it, contesting a claim of\n"
         "theirs), the engine keeps two previously active faults (DM2, DM5) and clears\n"
         "them on DM3 and its active ones on DM11, and RTS/CTS transfers to an ECU are\n"
         "taken",
         [](Settings& s, const char*) { s.truck = true; }},
        {"--diag", nullptr,
         "diagnostic ECUs on raw CAN (engine 0x7E0/0x7E8, transmission 0x7E1/0x7E9,\n"
         "functional 0x7DF) answering OBD-II services 01-04, 07, 09, 0A and UDS 0x10,\n"
         "0x14, 0x19, 0x22, 0x3E over ISO-TP, with stored, pending and permanent codes,\n"
         "a freeze frame and readiness monitors",
         [](Settings& s, const char*) { s.diag = 11; }},
        {"--diag-29bit", nullptr,
         "the same ECUs with 29-bit identifiers (0x18DA10F1/0x18DAF110,\n"
         "0x18DA18F1/0x18DAF118, functional 0x18DB33F1)",
         [](Settings& s, const char*) { s.diag = 29; }},
        {nullptr, nullptr, "Replaying a log:", nullptr},
        {"--replay", "FILE",
         "play a candump log (lines \"(1436509052.249713) can0 123#DEADBEEF\", as\n"
         "candump -l and vexa dump -l write them) with the log's timing, starting\n"
         "--replay-wait ms after the host's first frame: lines of j1939p1 and j1939p2\n"
         "as J1939 messages of CAN port 1 and 2 (0x83, 0x89), lines of any CAN interface\n"
         "(can0...) as received CAN frames (0x81); CAN FD, error and remote frames and\n"
         "lines of other vexa channels (j1708, obd) are skipped, counted in one warning",
         [](Settings& s, const char* v) { s.replay = v; }},
        {"--replay-wait", "MS", "pause between the host's first frame and the replay (default 500)",
         [](Settings& s, const char* v) {
             s.replay_o.wait_ms = static_cast<std::int64_t>(parse_uint("--replay-wait", v, 3600000));
         }},
        {"--replay-speed", "X", "time factor of the replay (default 1; 2: twice as fast)",
         [](Settings& s, const char* v) {
             s.replay_o.speed = parse_double("--replay-speed", v, kMinReplaySpeed, kMaxReplaySpeed);
         }},
        {"--replay-loop", nullptr, "play the log again and again",
         [](Settings& s, const char*) { s.replay_o.loop = true; }},
    };
    return table;
}

std::string usage() {
    std::string u =
        "usage: vexa-sim [options]\n"
        "Plays the vehicle-interface board on a pseudo-terminal: prints its path (open it\n"
        "as /dev/ttyUSB0) and serves until SIGINT or SIGTERM.\n";
    // The help text word-wrapped into a column from 22 to 80.
    auto add = [&u](const std::string& left, const char* help) {
        constexpr std::size_t kColumn = 22, kWidth = 80;
        std::string line = "  " + left;
        line.resize(std::max(line.size() + 1, kColumn), ' ');
        bool empty = true;
        for (const char* p = help; *p;) {
            while (*p == ' ' || *p == '\n') ++p;
            const char* e = p;
            while (*e && *e != ' ' && *e != '\n') ++e;
            if (e == p) break;
            const std::string word(p, e);
            if (!empty && line.size() + 1 + word.size() > kWidth) {
                u += line + "\n";
                line = std::string(kColumn, ' ');
                empty = true;
            }
            if (!empty) line += ' ';
            line += word;
            empty = false;
            p = e;
        }
        u += line + "\n";
    };
    for (const Option& o : options()) {
        if (!o.name) {
            u += std::string(o.help) + "\n";
            continue;
        }
        add(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help);
    }
    add("--run PROGRAM [ARG...]",
        "last option: runs PROGRAM with its arguments, each \"{}\" in them replaced by the device path, "
        "and ends with its exit status when it ends");
    add("--help", "this text");
    u += "usage: vexa-sim --control PORT [--dosdevices DIR]\n"
         "  serves boards to remote clients on 127.0.0.1:PORT (0: any free port, printed\n"
         "  first), each linked as DIR/comN (default $WINEPREFIX/dosdevices)\n";
    return u;
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        }
        if (opt == "--run") {
            if (i + 1 >= argc) fail("missing program for --run");
            s.run.assign(argv + i + 1, argv + argc);
            break;
        }
        const Option* found = nullptr;
        for (const Option& o : options()) {
            if (o.name && opt == o.name) found = &o;
        }
        if (!found) fail("unknown option " + opt);
        const char* value = nullptr;
        if (found->value) {
            if (i + 1 >= argc) fail("missing value for " + opt);
            value = argv[++i];
        }
        found->apply(s, value);
    }
    // The truck answers the host's CAN frames itself (J1939 requests, OBD-II).
    if (s.truck && s.echo) fail("--echo and --truck do not go together: the truck answers the host's CAN frames");
    if (s.diag && (s.truck || s.echo)) {
        fail("--diag goes with neither --echo nor --truck: its ECUs answer the host's CAN frames");
    }
    return s;
}

// Starts `command` with "{}" replaced by `path`, with the signal mask of a
// fresh program; -1 when it cannot be started.
pid_t start_program(std::vector<std::string> command, const std::string& path) {
    for (std::string& word : command) {
        for (std::size_t at; (at = word.find("{}")) != std::string::npos;) word.replace(at, 2, path);
    }
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "vexa-sim: cannot run %s: %s\n", argv[0], std::strerror(err));
        return -1;
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    // The control server for remote boards (the Windows tests under wine).
    if (argc > 1 && std::string(argv[1]) == "--control") return vexa::sim::control_main(argc - 1, argv + 1);

    const Settings s = parse(argc, argv);
    // The log is read through once here, so that a line that cannot be
    // played is refused now.  A pipe can be read only once: its lines are
    // checked as they are played.
    bool skips_told = false;  // the lines the replay skips, told once
    if (!s.replay.empty()) {
        try {
            if (vexa::sim::can_read_again(s.replay)) {
                const std::string w = vexa::sim::check_candump_log(s.replay, s.replay_o.speed).warning(s.replay);
                if (!w.empty()) std::fprintf(stderr, "vexa-sim: %s\n", w.c_str());
                skips_told = true;
            } else if (s.replay_o.loop) {
                fail("--replay-loop needs a log that can be read again, not a pipe: " + s.replay);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vexa-sim: %s\n", e.what());
            return 2;
        }
    }

    // Signals are taken by sigwait below; block them before any thread exists
    // so that every thread inherits the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGCHLD);  // the program of --run ended
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    int status = 0;

    try {
        vexa::sim::Board board;
        if (s.delay_us >= 0) board.set_reply_delay(std::chrono::microseconds(s.delay_us));
        if (s.have_fw) board.set_firmware_version(s.fw);
        if (s.ack_code >= 0) board.set_ack_code(static_cast<std::uint8_t>(s.ack_code));
        if (!s.vin.empty()) board.set_vin(s.vin);
        board.set_echo(s.echo);
        std::unique_ptr<vexa::sim::Truck> truck;
        if (s.truck) truck = std::make_unique<vexa::sim::Truck>(board, s.vin.empty() ? vexa::sim::kTruckVin : s.vin);
        std::unique_ptr<vexa::sim::DiagVehicle> diag;
        if (s.diag) diag = std::make_unique<vexa::sim::DiagVehicle>(board, s.diag == 29);

        std::printf("%s\n", board.path().c_str());
        std::fflush(stdout);

        if (s.unsolicited) board.start_unsolicited(vexa::sim::make_frame(s.unsol_type), s.rate);

        vexa::sim::StopFlag stop;
        std::vector<std::thread> threads;
        if (s.stream) {
            const std::uint64_t n = s.count == 0 ? std::numeric_limits<std::uint64_t>::max() : s.count;
            threads.emplace_back([&board, &s, n] { board.stream(s.stream_type, n, s.rate); });
        }
        if (s.vehicle) threads.emplace_back([&] { vexa::sim::run_vehicle(board, s.vehicle_o, stop); });
        // A line the replay cannot play ends the program.
        std::string replay_error;
        vexa::sim::ReplaySkipped replay_skipped;
        if (!s.replay.empty()) {
            threads.emplace_back([&] {
                replay_error = vexa::sim::run_replay(board, s.replay, s.replay_o, stop, replay_skipped);
                if (!replay_error.empty()) ::kill(::getpid(), SIGTERM);
            });
        }

        pid_t program = -1;
        if (!s.run.empty()) {
            program = start_program(s.run, board.path());
            if (program < 0) status = 127;
        }
        while (status == 0) {
            int sig = 0;
            sigwait(&sigs, &sig);
            int st = 0;
            if (sig != SIGCHLD) {
                // Asked to end: the program of --run ends with the board.
                if (program > 0) {
                    ::kill(program, SIGTERM);
                    while (::waitpid(program, &st, 0) < 0 && errno == EINTR) {
                    }
                    status = 128 + sig;
                }
                break;
            }
            if (program > 0 && waitpid(program, &st, WNOHANG) == program) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        }
        // Stops the streamer, the traffic and the unsolicited sender too.
        stop.stop();
        board.hang_up();
        for (std::thread& t : threads) t.join();
        if (const std::string w = replay_skipped.warning(s.replay); !skips_told && !w.empty()) {
            std::fprintf(stderr, "vexa-sim: %s\n", w.c_str());
        }
        if (!replay_error.empty()) {
            std::fprintf(stderr, "vexa-sim: %s\n", replay_error.c_str());
            status = 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexa-sim: %s\n", e.what());
        return 1;
    }
    return status;
}
