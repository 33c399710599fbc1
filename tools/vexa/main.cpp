// vexa: the board from the shell, in the spirit of can-utils.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <functional>

#include "commands.hpp"
#include "console.hpp"
#include "diag_cmds.hpp"

using namespace vexa::tool;

namespace {

// Turns a shell command line into one call of a cmd_ function and its result into the exit status.
// The work goes in two stages: CLI11 parses the arguments into main's local variables and runs the
// callback of the chosen subcommand, which only stores a closure in run; after the parse, run()
// does the real work. Checks that concern one option's text sit in CLI11 validators, while checks
// that need several options or a conversion sit inside the closures, where a thrown Failure
// becomes one error line and a status. Subcommands share variables such as json, arg and to_arg,
// which works because one command line selects one command.
const char kAbout[] =
    "vexa: talk to a Vexa vehicle-interface board (or vexa-sim) from the shell.\n"
    "Every subcommand takes --port (default: the first port that discovery finds),\n"
    "--baud (the serial speed in bit/s, default 115200) and --buffers (the size of\n"
    "the receive queues, default 1).  Errors are one line on standard error and a\n"
    "non-zero exit status (2: bad arguments).";

// Declared ahead of its definition because add_target already checks --buffers with it.
CLI::Validator whole(long lo, long hi);

// Registers the same three options on a subcommand, all writing into the one Target that main
// owns. An option left out keeps whatever default Target gives it, so the defaults named in these
// help texts have to be kept in step with that type by hand.
void add_target(CLI::App* sub, Target& t) {
    sub->add_option("--port", t.port, "serial device of the board (default: first discovered port)");
    sub->add_option("--baud", t.baud, "serial speed in bit/s (default 115200)");
    sub->add_option("--buffers", t.buffers,
                    "scale every receive queue by N (default 1: raw CAN holds 5400 frames, 0.38 s\n"
                    "of a full 3 Mbaud line; each step adds 2.4 MB at most)")
        ->check(whole(1, 1000));
}

// The flags can only switch a channel on, so the Selection passed in has to start with all four
// false. chosen() later reads "still all false" as "no flag was given".
void add_channels(CLI::App* sub, Selection& only) {
    sub->add_flag("--can", only.can, "raw CAN frames");
    sub->add_flag("--j1939", only.j1939, "J1939 messages of both CAN ports");
    sub->add_flag("--j1708", only.j1708, "J1708 messages of both families");
    sub->add_flag("--obd", only.obd, "OBD-II replies");
}

// Counts and durations: the one range check, its message naming the range.
CLI::Validator whole(long lo, long hi) {
    // The limits are captured by value since the validator is stored in the option and runs at
    // parse time, long after this call has returned. CLI11 takes an empty string from a validator
    // as "accepted" and other text as the error message.
    return CLI::Validator(
        [lo, hi](std::string& text) {
            long v = 0;
            std::string why = whole_number(text, lo, hi, v);
            // CLI11 converts the text only after the validator, so what is written back here is
            // what lands in the variable. On a refusal the text stays as typed.
            if (why.empty()) text = std::to_string(v);  // as CLI11 then reads it: decimal
            return why;
        },
        "N");
}

// Durations, fractions included. Unlike whole() it leaves the text alone: v is scratch, and CLI11
// parses the same text again into the option's double. The default lower limit is 0; callers that
// need a narrower range pass it, as monitor does with 0.05 to 60 for --interval.
CLI::Validator seconds(double lo = 0, double hi = kMaxSeconds) {
    return CLI::Validator(
        [lo, hi](std::string& text) {
            double v = 0;
            return seconds_number(text, lo, hi, v);
        },
        "SECONDS");
}

// Upper limit of -n for dump, j1939 dump and sensor. One thousand million still fits a long of 32
// bits, whose maximum is 2147483647.
constexpr long kMaxCount = 1000000000;

// -t a|d|z|A, -n, --seconds and the identifier filters of dump and j1939 dump.
void add_dump_options(CLI::App* sub, DumpOptions& o, std::string& stamp, std::vector<std::string>& filters) {
    // Kept as text in the caller's string and turned into a Stamp only by take_dump_options, so an
    // empty string can mean that -t was not given.
    sub->add_option("-t", stamp,
                    "timestamps as candump -t: a absolute, d delta to the message before, z since the\n"
                    "first message, A absolute with the date (log lines: a or z)")
        ->check(CLI::Validator(
            [](std::string& letter) {
                // A scratch value that hides the outer string of the same name. The validator only
                // asks whether the letter parses and drops the result.
                vexa::text::Stamp stamp;
                return vexa::text::parse_stamp(letter, stamp) ? std::string()
                                                              : "a, d, z or A is needed, not " + letter;
            },
            "a|d|z|A"));
    // The lower limit of 1 refuses a count of 0 at the parse, so "no limit" can only be had by
    // leaving the option out.
    sub->add_option("-n,--count", o.count, "stop after N messages (fails if fewer came within --seconds)")
        ->check(whole(1, kMaxCount));
    sub->add_option("--seconds,--timeout", o.seconds, "stop after S seconds (fractions allowed; default: at Ctrl-C)")
        ->check(seconds());
    // A positional argument bound to a vector, so it takes any number of words. They are stored
    // unparsed; their syntax is checked in take_dump_options.
    sub->add_option("filter", filters,
                    "identifier filters as candump's: ID:MASK passes a message when its identifier & MASK\n"
                    "== ID & MASK, ID~MASK when they differ (hexadecimal; several, also comma-separated:\n"
                    "a message passes when any filter does; J1708 messages have no identifier and pass none)");
}

// The filters and the timestamp letter, checked before the board is opened.
void take_dump_options(DumpOptions& o, const std::string& stamp, const std::vector<std::string>& filters) {
    // All words go into the same o.filters, so a later word adds to the set that the earlier ones
    // began. The first word that does not parse ends the command with status 2.
    for (const std::string& f : filters) {
        const std::string why = vexa::text::parse_filters(f, o.filters);
        if (!why.empty()) throw Failure(why, 2);
    }
    // The result can be ignored because the validator of -t has already let through only letters
    // that parse. Without -t the string is empty and o.stamp keeps its default.
    if (!stamp.empty()) vexa::text::parse_stamp(stamp, o.stamp);
    // Naming a file with -l counts as asking for log lines even without -L. For example "dump -l
    // x.log -t d" stops here with status 2, while "dump -t d" alone passes. This has to come after
    // the line that fills o.stamp, or it would test the default instead of the letter given.
    if ((o.log || !o.file.empty()) && (o.stamp == vexa::text::Stamp::delta || o.stamp == vexa::text::Stamp::date)) {
        throw Failure("log lines (-L, -l) take -t a or -t z", 2);
    }
}

// No channel flag: every channel.
// A J1939 node address of --to: 0..253; without --to, all nodes.
constexpr std::uint8_t kAllNodes = 0xFF;
// The limit of 253 leaves out 254 and 255, which J1939 keeps for the null and the global address,
// so a typed address can't turn into kAllNodes by accident. It also makes the cast lossless.
std::uint8_t address_of(const std::string& text) {
    return static_cast<std::uint8_t>(parse_number(text, 253, "J1939 address"));
}

// Returns the flags as they are once one is set, so --can --obd means just those two. With none
// set, a default-built Selection replaces them. The argument therefore has to be built with four
// explicit false values; one built by default would hide whether a flag was given.
Selection chosen(Selection only) {
    if (!only.can && !only.j1939 && !only.j1708 && !only.obd) return Selection{};
    return only;
}

}  // namespace

// The options, callbacks and closures refer to main's locals by reference. That holds because both
// the parse and run() happen before main returns; a closure kept beyond that would refer to dead
// variables.
int main(int argc, char** argv) {
    CLI::App app{kAbout, "vexa"};
    // Exactly one subcommand, so a bare "vexa" is a parse error and does not reach run() with
    // nothing stored in it.
    app.require_subcommand(1, 1);
    // Lets an option that a subcommand does not know be tried on its parent, so "vexa dump -v"
    // works as "vexa -v dump" does. Subcommands inherit the setting when they are created, so it
    // has to stand before the first add_subcommand.
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "also show the library's own messages");
    app.set_version_flag("--version", VEXA_VERSION);
    Target target;
    // Empty until a subcommand's callback fills it. Calling it empty would throw
    // std::bad_function_call, so a new subcommand needs a callback that sets it, or a required
    // nested subcommand that does.
    std::function<int()> run;

    auto* ports = app.add_subcommand(
        "ports", "list the board's serial ports, one per line (USB bridges that discovery knows; none: no output)");
    // Takes no Target: listing ports opens no particular one, so --port, --baud and --buffers are
    // not registered here and are refused as unknown.
    ports->callback([&] { run = [] { return cmd_ports(); }; });

    // One flag variable for all subcommands that offer --json. Its default is the same for each of
    // them; options whose defaults differ, such as the listening times below, have a variable
    // each.
    bool json = false;
    auto* info = app.add_subcommand("info", "firmware version, UART/CAN speed report and SKU");
    add_target(info, target);
    info->add_flag("--json", json, "one JSON object");
    info->callback([&] { run = [&] { return cmd_info(target, json); }; });

    DumpOptions dump_o;
    // All false, as add_channels and chosen() need it; the result goes into dump_o.sel when the
    // callback runs.
    Selection dump_only{false, false, false, false};
    auto* dump =
        app.add_subcommand("dump",
                           "print received traffic live: raw CAN, J1939 (identifier fields, PGN), J1708, OBD-II.\n"
                           "-L/-l write candump log lines \"(1436509052.249713) can0 123#DEADBEEF\" of raw CAN\n"
                           "(interface can0) and J1939 (j1939p1, j1939p2); Ctrl-C ends it (status 130)");
    add_target(dump, target);
    add_channels(dump, dump_only);
    dump->add_flag("-L", dump_o.log, "candump log lines on standard output");
    dump->add_option("-l", dump_o.file, "write candump log lines into FILE");
    dump->add_flag("--json", dump_o.json, "one JSON object per message, with its absolute \"time\"");
    std::string dump_stamp;
    std::vector<std::string> dump_filters;
    add_dump_options(dump, dump_o, dump_stamp, dump_filters);
    dump->callback([&] {
        dump_o.sel = chosen(dump_only);
        run = [&] {
            // Runs inside the closure and not in the callback itself. Callbacks run during
            // app.parse, whose handler catches only CLI::ParseError, so a Failure thrown there
            // would not become the usual error line and status.
            take_dump_options(dump_o, dump_stamp, dump_filters);
            return cmd_dump(target, dump_o);
        };
    });

    std::vector<std::string> frames;
    auto* send =
        app.add_subcommand("send", "send CAN frames, cansend syntax: 123#DEADBEEF (11-bit), 12345678#11.22 (29-bit)");
    add_target(send, target);
    // Required, and a vector: one command line may carry several frames, which reach cmd_send
    // together, still as text.
    send->add_option("frame", frames, "ID#DATA")->required();
    send->callback([&] { run = [&] { return cmd_send(target, frames); }; });

    std::vector<std::string> pids;
    bool no_vin = false;
    double obd_wait = 0.5;
    auto* obd = app.add_subcommand("obd", "read the decoded OBD-II PIDs and the VIN: name, value and unit");
    add_target(obd, target);
    obd->add_option("--pid", pids, "only this PID (repeatable; 0x0C or 12)");
    obd->add_flag("--no-vin", no_vin, "do not ask for the VIN");
    obd->add_option("--wait", obd_wait, "seconds to wait per reply (default 0.5)")->check(seconds(0, 60));
    obd->add_flag("--json", json, "one JSON object");
    obd->callback([&] {
        // get_subcommands() gives the subcommands that were parsed, not those registered. CLI11
        // runs a parent's callback after those of its subcommands, so without this return "obd
        // dtc" would have its closure replaced by the plain obd reading.
        if (!obd->get_subcommands().empty()) return;  // dtc, readiness, clear...
        // The VIN is asked for only when neither --no-vin nor --pid is given: "obd --pid 0x0C"
        // reads that PID alone.
        run = [&] { return cmd_obd(target, pids, !no_vin && pids.empty(), obd_wait, json); };
    });
    // Gets run by reference so that the commands added there can store their closure in it as the
    // callbacks here do. obd has no require_subcommand, which lets "vexa obd" work both alone and
    // with a nested command.
    add_diag_commands(app, obd, run);

    // Shared by the commands that take an action word or one number: the two filter commands, and
    // arg also by j1939 request and send. The number stays text until the closure converts it with
    // the range that fits its command.
    std::string action, arg;
    unsigned can_port = 1;
    auto* j1939 = app.add_subcommand(
        "j1939", "J1939: the board's PGN filters, messages with decoded parameters, active faults, the VIN");
    // j1939 has no callback of its own, so a nested command is needed for run to be set. "vexa
    // j1939" alone ends as a parse error.
    j1939->require_subcommand(1, 1);

    // A second set of options beside dump_o, so that each command fills and keeps its own filters,
    // stamp and selection.
    DumpOptions j1939_dump_o;
    auto* j1939_dump = j1939->add_subcommand(
        "dump",
        "J1939 messages of both CAN ports, live, as dump --j1939 prints them.  --decode adds\n"
        "each decoded parameter (SPN, name, value, unit) under its frame, and reassembles\n"
        "transport transfers (broadcast and connection mode), printed as one \"transfer\" line\n"
        "with their parameters (the VIN) or faults (DM1); Ctrl-C ends it (status 130)");
    add_target(j1939_dump, target);
    j1939_dump->add_flag("--decode", j1939_dump_o.decode, "decoded parameters and reassembled transfers");
    j1939_dump->add_flag("--json", j1939_dump_o.json,
                         "one JSON object per message; with --decode one per decoded parameter:\n"
                         "time, kind \"parameter\", pgn, spn, name, value (null when not available), unit,\n"
                         "source, port; and one per active fault of a DM1: time, kind \"fault\", pgn,\n"
                         "source, spn, fmi, oc, port, name, lamps");
    std::string j1939_stamp;
    std::vector<std::string> j1939_filters;
    add_dump_options(j1939_dump, j1939_dump_o, j1939_stamp, j1939_filters);
    j1939_dump->callback([&] {
        // Set directly, without chosen(), since this command has no channel flags to read. It has
        // no -L or -l either, so its --json and --decode are the only choices of output form.
        j1939_dump_o.sel = Selection{false, true, false, false};
        run = [&] {
            take_dump_options(j1939_dump_o, j1939_stamp, j1939_filters);
            return cmd_dump(target, j1939_dump_o);
        };
    });

    double fault_seconds = 3;
    auto* j1939_faults = j1939->add_subcommand(
        "faults",
        "active faults (SPN, FMI, occurrence count) of the DM1 messages heard within --seconds,\n"
        "the latest list of each sender; fails when no DM1 came");
    add_target(j1939_faults, target);
    j1939_faults->add_option("-s,--seconds", fault_seconds, "how long to listen (default 3)")->check(seconds());
    j1939_faults->add_flag("--json", json,
                           "one JSON list of objects: source, spn, fmi, oc, port, name, and the lamps of\n"
                           "the sender's DM1 (malfunction, red_stop, amber_warning, protect: off, on,\n"
                           "reserved, not available; each with a _flash: slow, fast, reserved, not available)");
    bool previous = false;
    // Text and not a number, so that "not given" differs from address 0: an empty string gives
    // kAllNodes, while "0" or "0x00" gives node 0. The j1939 commands with --to share it.
    std::string to_arg;
    j1939_faults->add_flag("--previous", previous,
                           "previously active faults instead: ask for DM2 (of the node --to, else of all\n"
                           "nodes) and print the answers within --seconds");
    j1939_faults->add_option("--to", to_arg, "with --previous: the node's address (0x00 or 0)");
    j1939_faults->callback([&] {
        run = [&] {
            if (!previous) {
                // Listening for DM1 sends no request, and cmd_j1939_faults takes no address. An
                // ignored --to would look like a filter on the sender, so it is refused with
                // status 2.
                if (!to_arg.empty()) throw Failure("j1939 faults --to needs --previous", 2);
                return cmd_j1939_faults(target, fault_seconds, json);
            }
            // Both branches use the same --seconds: here it limits the wait for answers, above it
            // is the time spent listening.
            return cmd_j1939_previous_faults(target, to_arg.empty() ? kAllNodes : address_of(to_arg), fault_seconds,
                                             json);
        };
    });

    double vin_seconds = 2;
    auto* j1939_vin = j1939->add_subcommand(
        "vin",
        "ask for the VIN with a J1939 request (PGN 59904 for PGN 65260, to all nodes or to --to,\n"
        "on CAN port 1, from the tool's claimed address) and print it when its transfer has\n"
        "come; fails when nothing answers");
    add_target(j1939_vin, target);
    j1939_vin->add_option("--timeout,-s,--seconds", vin_seconds, "how long to wait for the VIN (default 2)")
        ->check(seconds());
    j1939_vin->add_option("--to", to_arg, "ask only this node (0x00 or 0), by the tool's claimed address");
    j1939_vin->callback([&] {
        run = [&] { return cmd_j1939_vin(target, to_arg.empty() ? kAllNodes : address_of(to_arg), vin_seconds); };
    });

    double node_seconds = 1;
    auto* j1939_nodes = j1939->add_subcommand(
        "nodes",
        "the nodes on CAN port 1 by their address claims (PGN 60928): the tool claims its own\n"
        "address (0xF9, else 0xFA..0xFD), asks every node for its claim and lists those heard\n"
        "within --seconds: address and NAME with its fields");
    add_target(j1939_nodes, target);
    j1939_nodes->add_option("-s,--seconds", node_seconds, "how long to listen (default 1)")->check(seconds());
    j1939_nodes->add_flag("--json", json,
                          "one JSON list of objects: port, address, name (16 hex digits), identity,\n"
                          "manufacturer, function, function_instance, ecu_instance, vehicle_system,\n"
                          "vehicle_system_instance, industry_group, arbitrary_address_capable");
    j1939_nodes->callback([&] { run = [&] { return cmd_j1939_nodes(target, node_seconds, json); }; });

    double request_seconds = 2;
    bool request_decode = false;
    auto* j1939_request = j1939->add_subcommand(
        "request",
        "ask for a parameter group (PGN 59904) on CAN port 1 and print the answer: the group by\n"
        "one frame or a transfer (connection mode to the tool, which it paces), or the node's\n"
        "acknowledgement (negative, access denied, cannot respond: status 1)");
    add_target(j1939_request, target);
    j1939_request->add_option("pgn", arg, "PGN (0xFEEC or 65260)")->required();
    j1939_request->add_option("--to", to_arg, "the node's address (default: all nodes, every answer in time)");
    j1939_request->add_option("--timeout,-s,--seconds", request_seconds, "how long to wait (default 2)")
        ->check(seconds());
    j1939_request->add_flag("--decode", request_decode, "the decoded parameters and faults under the answer");
    j1939_request->add_flag("--json", json,
                            "one JSON object per answer: kind \"message\" (source, destination, pgn,\n"
                            "transported, len, data) or \"acknowledgement\" (source, pgn, control, text)");
    j1939_request->callback([&] {
        run = [&] {
            // A parameter group number has 18 bits, hence the limit 0x3FFFF, or 262143. Both
            // spellings in the help come out the same: 0xFEEC is 65260. The limit makes the cast
            // to 32 bits lossless.
            const auto pgn = static_cast<std::uint32_t>(parse_number(arg, 0x3FFFF, "PGN"));
            const std::uint8_t to = to_arg.empty() ? kAllNodes : address_of(to_arg);
            return cmd_j1939_request(target, pgn, to, request_seconds, request_decode, json);
        };
    });

    // Handed to cmd_j1939_clear as it is, not tested here.
    bool yes = false;
    double clear_seconds = 2;
    auto* j1939_clear = j1939->add_subcommand(
        "clear",
        "clear the active faults (DM11) or, with --previous, the previously active ones (DM3) of\n"
        "the node --to (its acknowledgement is printed) or of all nodes; only with --yes");
    add_target(j1939_clear, target);
    // The same variable as for j1939 faults. There it changes which list is asked for, here which
    // one is erased: DM3 when set, DM11 otherwise.
    j1939_clear->add_flag("--previous", previous, "the previously active faults (DM3)");
    j1939_clear->add_option("--to", to_arg, "the node's address (default: all nodes, not acknowledged)");
    j1939_clear->add_flag("--yes", yes, "confirm: the faults' diagnostic data are erased");
    j1939_clear->add_option("--timeout,-s,--seconds", clear_seconds, "how long to wait for the acknowledgement")
        ->check(seconds());
    j1939_clear->callback([&] {
        run = [&] {
            const std::uint8_t to = to_arg.empty() ? kAllNodes : address_of(to_arg);
            return cmd_j1939_clear(target, previous, to, yes, clear_seconds);
        };
    });

    std::string send_data;
    unsigned send_priority = 6;
    // Longer than the waits of the other commands because it covers a whole transfer: 1785 bytes
    // are 255 packets of 7 bytes, which take time on the bus.
    double send_seconds = 10;
    auto* j1939_send = j1939->add_subcommand(
        "send",
        "send a message of 0 to 1785 bytes on CAN port 1 from the tool's claimed address: one\n"
        "frame for up to 8 bytes, else a broadcast transfer (to all) or a connection-mode\n"
        "transfer to --to; fails when the receiver aborts or stops answering");
    add_target(j1939_send, target);
    j1939_send->add_option("pgn", arg, "PGN (0xEF00 or 61184)")->required();
    // Goes on as text; neither the hexadecimal digits nor the length are checked at the parse.
    j1939_send->add_option("data", send_data, "the data in hexadecimal (0102AB...)")->required();
    j1939_send->add_option("--to", to_arg, "the receiver's address (default: all nodes)");
    // The priority field of a 29-bit J1939 identifier has three bits, so 7 is the largest value
    // that fits.
    j1939_send->add_option("--priority", send_priority, "priority 0..7 (default 6)")->check(whole(0, 7));
    j1939_send->add_option("--timeout,-s,--seconds", send_seconds, "how long the transfer may take (default 10)")
        ->check(seconds());
    j1939_send->callback([&] {
        run = [&] {
            const auto pgn = static_cast<std::uint32_t>(parse_number(arg, 0x3FFFF, "PGN"));
            const std::uint8_t to = to_arg.empty() ? kAllNodes : address_of(to_arg);
            return cmd_j1939_send(target, pgn, send_data, to, send_priority, send_seconds);
        };
    });

    auto* j1939_filter = j1939->add_subcommand("filter", "filter add PGN | remove PGN | list | reset");
    add_target(j1939_filter, target);
    j1939_filter->add_option("action", action, "add, remove, list or reset")
        ->required()
        ->check(CLI::IsMember({"add", "remove", "list", "reset"}));
    // Optional for the parser, since list and reset need no PGN. That add and remove do need one
    // depends on the action, which the closure tests.
    j1939_filter->add_option("pgn", arg, "PGN (0xFEF1 or 65265) for add and remove");
    j1939_filter->add_option("--can-port", can_port, "CAN port (default 1)")->check(whole(1, 2));
    j1939_filter->add_flag("--json", json, "list as one JSON object");
    j1939_filter->callback([&] {
        run = [&] {
            // Stays 0 for list and reset, even when a PGN was typed with them: arg is then not
            // looked at.
            std::uint32_t pgn = 0;
            if (action == "add" || action == "remove") {
                if (arg.empty()) throw Failure("j1939 filter " + action + " needs a PGN", 2);
                pgn = static_cast<std::uint32_t>(parse_number(arg, 0x3FFFF, "PGN"));
            }
            // The cast loses nothing, as whole(1, 2) has limited can_port at the parse.
            return cmd_j1939_filter(target, action, static_cast<std::uint8_t>(can_port), pgn, json);
        };
    });

    std::string family = "long";
    auto* j1708 = app.add_subcommand("j1708", "J1708 receive filters of the board");
    j1708->require_subcommand(1, 1);
    auto* j1708_filter = j1708->add_subcommand("filter", "filter add ID | remove ID | clear | list");
    add_target(j1708_filter, target);
    // The words differ from those of j1939 filter: this one has clear where that one has reset.
    // Each list has to match what its own cmd_ function understands.
    j1708_filter->add_option("action", action, "add, remove, clear or list")
        ->required()
        ->check(CLI::IsMember({"add", "remove", "clear", "list"}));
    j1708_filter->add_option("id", arg, "message id (0..255) for add and remove");
    j1708_filter->add_option("--family", family, "long (long frames, default) or short (21-byte frames)")
        ->check(CLI::IsMember({"long", "short"}));
    j1708_filter->add_flag("--json", json, "list as one JSON object");
    j1708_filter->callback([&] {
        run = [&] {
            // Stays 0 for clear and list. For add and remove the limit of 255 fills the byte
            // exactly, so the cast can't wrap.
            std::uint8_t id = 0;
            if (action == "add" || action == "remove") {
                if (arg.empty()) throw Failure("j1708 filter " + action + " needs an id", 2);
                id = static_cast<std::uint8_t>(parse_number(arg, 255, "id"));
            }
            // The IsMember check leaves only "long" and "short", so comparing with one of them is
            // enough and false means long.
            return cmd_j1708_filter(target, action, family == "short", id, json);
        };
    });

    // A long because whole() checks longs; the default of one reading makes --interval matter only
    // with -n 2 or more.
    long samples = 1;
    double interval = 0.2;
    auto* sensor = app.add_subcommand("sensor", "accelerometer and gyroscope readings (x, y, z)");
    add_target(sensor, target);
    sensor->add_option("-n,--count", samples, "readings to take (default 1)")->check(whole(1, kMaxCount));
    sensor->add_option("--interval", interval, "seconds between readings (default 0.2)")->check(seconds(0, 3600));
    sensor->add_flag("--json", json, "one JSON object per reading");
    sensor->callback([&] { run = [&] { return cmd_sensor(target, samples, interval, json); }; });

    std::string what;
    std::vector<std::string> values;
    auto* config = app.add_subcommand("config",
                                      "board settings (values are the board's codes):\n"
                                      "  can-port PORT SETTING   CAN port (0-2) setting (0-255)\n"
                                      "  mode TARGET MODE        operating mode (0-5, 8, 9; 4 and 5 take about 15 s)\n"
                                      "                          of target 0-255\n"
                                      "  uart CODE               UART speed (0-255)\n"
                                      "  save [CODE]             store the configuration (code 0-255, default 1)\n"
                                      "  reset                   reset the board\n"
                                      "A value out of its range is refused (status 2) before anything is sent.");
    add_target(config, target);
    config->add_option("setting", what, "can-port, mode, uart, save or reset")
        ->required()
        ->check(CLI::IsMember({"can-port", "mode", "uart", "save", "reset"}));
    config->add_option("values", values, "the setting's numbers");
    // config_values checks the typed numbers as an argument of the call, so it is done before
    // cmd_config starts. A Failure from it leaves before the board is touched, as the help text
    // promises.
    config->callback([&] { run = [&] { return cmd_config(target, what, config_values(what, values)); }; });

    double stat_seconds = 5;
    auto* stats = app.add_subcommand("stats", "statistics mode for N seconds, then the packet report");
    add_target(stats, target);
    stats->add_option("-s,--seconds", stat_seconds, "how long to count (default 5)")->check(seconds());
    stats->add_flag("--json", json, "the counters as one JSON object");
    stats->callback([&] { run = [&] { return cmd_stats(target, stat_seconds, json); }; });

    MonitorOptions mon_o;
    Selection mon_only{false, false, false, false};
    // The option writes a word, which the callback turns into mon_o.sort_by_rate once the parse is
    // done; this initial value makes sorting by identifier the default.
    std::string sort = "id";
    auto* monitor =
        app.add_subcommand("monitor",
                           "live view in the spirit of cansniffer: one row per CAN identifier, or per J1939\n"
                           "PGN and source address of a port, with count, rate (messages per second over the\n"
                           "last 5 s) and last data, changed bytes highlighted; rows that stop coming fade out\n"
                           "after --fade.  Keys: q quit, i sort by identifier, r sort by rate.  When standard\n"
                           "output is no terminal, each refresh is plain lines (no escape codes), the first\n"
                           "one \"vexa monitor ...\"; rows are cut to the terminal's width");
    add_target(monitor, target);
    monitor->add_flag("--can", mon_only.can, "raw CAN frames only");
    monitor->add_flag("--j1939", mon_only.j1939, "J1939 messages only");
    // The lower limit of 0.05 s holds the view to 20 refreshes a second and keeps out an interval
    // of 0.
    monitor->add_option("--interval", mon_o.interval, "seconds between refreshes (default 0.5)")
        ->check(seconds(0.05, 60));
    monitor->add_option("--sort", sort, "id or rate")->check(CLI::IsMember({"id", "rate"}));
    monitor->add_option("--seconds", mon_o.seconds, "end after S seconds (default: at q or Ctrl-C)")
        ->check(seconds());
    monitor->add_option("--fade", mon_o.fade, "seconds after which a row that stopped coming goes (default 10; 0: never)")
        ->check(seconds());
    std::vector<std::string> mon_filters;
    monitor->add_option("filter", mon_filters,
                        "identifier filters as dump takes them (ID:MASK, ID~MASK), on the CAN identifier\n"
                        "or the 29-bit J1939 identifier");
    monitor->callback([&] {
        mon_o.sel = chosen(mon_only);
        mon_o.sort_by_rate = sort == "rate";
        run = [&] {
            // The same loop as in take_dump_options, which is not used here because monitor has no
            // timestamp letter and writes no log lines. It too has to stay inside the closure so
            // that its Failure is caught around run().
            for (const std::string& f : mon_filters) {
                const std::string why = vexa::text::parse_filters(f, mon_o.filters);
                if (!why.empty()) throw Failure(why, 2);
            }
            return cmd_monitor(target, mon_o);
        };
    });

    auto* bridge = app.add_subcommand(
        "bridge",
        "the board for the Linux CAN tools: an slcan adapter on a pseudo-terminal (for slcand,\n"
        "which makes it a SocketCAN interface) or a socketcand server; both keep serving while\n"
        "the board is away and open it again when its device comes back");
    // As with j1939, bridge alone sets no closure, so one of its two servers has to be named.
    bridge->require_subcommand(1, 1);
    SlcanOptions slcan_o;
    auto* slcan = bridge->add_subcommand(
        "slcan",
        "an slcan (Lawicel) adapter on a new pseudo-terminal, whose path is the first line of\n"
        "output: raw CAN frames and the J1939 messages of --can-port as 29-bit frames;\n"
        "slcand -o -c /dev/pts/N can0 && ip link set can0 up makes it can0");
    add_target(slcan, target);
    slcan->add_option("--link", slcan_o.link, "also a symlink PATH to the pseudo-terminal");
    // Written straight into slcan_o, so no cast is needed later; whole(1, 2) limits it to the two
    // CAN ports.
    slcan->add_option("--can-port", slcan_o.can_port, "the CAN port whose J1939 messages it carries (default 1)")
        ->check(whole(1, 2));
    slcan->callback([&] { run = [&] { return cmd_bridge_slcan(target, slcan_o); }; });
    SocketcandOptions socketcand_o;
    auto* socketcand = bridge->add_subcommand(
        "socketcand",
        "a socketcand server (raw mode): bus can0 is CAN port 1 (raw CAN and its J1939\n"
        "messages), can1 CAN port 2 (its J1939 messages, receive only).  No authentication,\n"
        "as socketcand has none: it listens on 127.0.0.1 unless --listen says otherwise");
    add_target(socketcand, target);
    socketcand->add_option("--listen", socketcand_o.listen,
                           "ADDR:PORT to listen on (default 127.0.0.1:29536; port 0: any free one)");
    socketcand->add_flag("--beacon", socketcand_o.beacon,
                         "send socketcand's discovery beacon (UDP broadcast to port 42000)");
    socketcand->callback([&] { run = [&] { return cmd_bridge_socketcand(target, socketcand_o); }; });
#ifdef VEXA_WEB
    // Built only with VEXA_WEB. Without it "vexa web" is an unknown argument and ends with status
    // 2, and the help does not list it.
    WebOptions web_o;
    auto* web = app.add_subcommand(
        "web",
        "serve a live dashboard of the vehicle to a browser: decoded J1939 and OBD-II parameters\n"
        "with plots of the last minutes, active faults with their lamps (DM1 per sender), the\n"
        "traffic by identifier with rates, the board's identity and whether it is connected (a\n"
        "board that goes away is shown so, and opened again when it comes back).  Everything\n"
        "the page needs is served by vexa itself (Chart.js from libjs-chart.js).  It listens on\n"
        "127.0.0.1 unless --listen names another address; there the page only looks (sends\n"
        "nothing to the bus) unless the browser presents the --token.  The first line on\n"
        "standard output is the address served; Ctrl-C ends it (status 130)");
    add_target(web, target);
    // Taken as plain text, with no validator; the same goes for the token and the paths below.
    web->add_option("--listen", web_o.listen, "HOST:PORT to listen on (default 127.0.0.1:8080; port 0: any free one)");
    web->add_option("--token", web_o.token, "a secret of 8 characters or more that lets the page send frames");
    web->add_flag("--obd", web_o.obd,
                  "ask the OBD-II ECU for its decoded PIDs, one every 0.1 s, and every ECU for its\n"
                  "trouble codes and MIL every 5 s (sends requests)");
    web->add_option("--access-log", web_o.access_log, "append a line per HTTP request to FILE");
    web->add_option("--chart-js", web_o.chart_js, "Chart.js to serve (default: Debian's libjs-chart.js)");
    web->callback([&] { run = [&] { return cmd_web(target, web_o); }; });
#endif

    try {
        // Fills the variables and runs the callbacks, so when it returns run holds the chosen
        // command. The board has not been opened yet.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. app.exit prints
        // their text and returns 0, so asking for help is no failure.
        if (e.get_exit_code() == 0) return app.exit(e);
        // Goes to plain stderr because Console::init has not run yet. CLI11 has its own exit code
        // for each kind of parse error; all of them become 2 here, the status kAbout gives for bad
        // arguments.
        std::fprintf(stderr, "vexa: %s (see vexa --help)\n", e.what());
        return 2;
    }
    // Has to follow the parse, which sets verbose, and come before run() and the two handlers
    // below, which print through Console::err().
    Console::init(verbose);
    // Set up before the command starts, so a Ctrl-C during run() finds it in place.
    install_exit_signals();
    try {
        return run();
    } catch (const Failure& f) {
        // Handlers are tried in order, so the one for Failure stands before the general one; the
        // other way round, a Failure that is a std::exception would lose its own status and end
        // with 1.
        std::fprintf(Console::err(), "vexa: %s\n", f.what());
        return f.status();
    } catch (const std::exception& e) {
        // What the commands did not foresee, such as std::bad_alloc, still ends as one line and
        // status 1 and does not terminate the program.
        std::fprintf(Console::err(), "vexa: %s\n", e.what());
        return 1;
    }
}
