// Extras of the remote board (Windows test programs under wine).
//
// There a Board is created by the native `vexa-sim --control` server named
// by the environment variable VEXA_SIM_CONTROL ("127.0.0.1:PORT"), and its
// path() is a COM port name such as "COM12".
#pragma once

#include <cstdint>
#include <string>

#include "vexa_sim.hpp"

namespace vexa::sim {

// Gives the board's port a second name, COM<number>, for the alias's life.
// Waits while another holder has that name (up to half a minute).
class ComAlias {
public:
    ComAlias(const Board& board, int number);
    ~ComAlias();
    ComAlias(const ComAlias&) = delete;
    ComAlias& operator=(const ComAlias&) = delete;

    // "COM<number>"
    const std::string& name() const { return name_; }

private:
    std::uintptr_t socket_;  // SOCKET
    std::string name_;
};

}  // namespace vexa::sim
