// The demo against the built-in board simulator: no hardware needed.
#include <cstdio>

#include "demo.h"
#include "vexa_sim.hpp"

int main() {
    vexa::sim::Board board;
    std::printf("simulated board on %s\n", board.path().c_str());
    // The board reports a CAN frame from the bus ten times a second: prefix,
    // identifier 0x123 (big-endian), three info bytes, eight data bytes.
    board.start_unsolicited(vexa::sim::make_frame(0x81, {0x00, 0x00, 0x00, 0x01, 0x23, 8, 0, 0, 0x11,
                                                         0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
                            10);
    return vexa_demo_run(board.path().c_str(), 5);
}
