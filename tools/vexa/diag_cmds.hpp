// OBD-II trouble codes, readiness and clearing, and UDS basics over ISO-TP
// on the board's raw CAN channel: the subcommands and their options.
#pragma once

#include <cstdint>
#include <functional>

#include "board.hpp"

namespace CLI {
class App;
}

namespace vexa::tool {

struct DiagOptions {
    Target target;
    bool extended = false;  // --29bit: ISO 15765-4 29-bit identifiers
    double wait = 0.5;      // seconds for the replies to a request
    bool json = false;
    std::uint32_t to = 0;   // uds --to: the ECU's request identifier (0: the engine's)
    std::uint32_t from = 0; // uds --from: its response identifier (0: the OBD-II one)
};

int cmd_obd_dtc(const DiagOptions& o, bool pending, bool permanent);
int cmd_obd_readiness(const DiagOptions& o);
int cmd_obd_clear(const DiagOptions& o, bool yes);
int cmd_obd_freeze_frame(const DiagOptions& o);
int cmd_obd_info(const DiagOptions& o);
int cmd_uds_read_did(const DiagOptions& o, std::uint16_t did);
int cmd_uds_dtc(const DiagOptions& o);
int cmd_uds_clear(const DiagOptions& o, bool yes);

// Adds the subcommands under `obd` (dtc, readiness, clear, freeze-frame,
// info) and a `uds`
// command to `app`; the one that the command line names sets `run`.
void add_diag_commands(CLI::App& app, CLI::App* obd, std::function<int()>& run);

}  // namespace vexa::tool
