// Diagnostic ECUs behind the simulated board, on its raw CAN channel: an
// engine and a transmission control module that answer OBD-II (SAE J1979)
// and UDS (ISO 14229) requests over ISO-TP (ISO 15765-2), addressed as
// ISO 15765-4 says for OBD-II.
//
// Addressing: 11-bit, the engine takes 0x7E0 and answers from 0x7E8, the
// transmission 0x7E1 and 0x7E9; 29-bit, 0x18DA10F1 -> 0x18DAF110 and
// 0x18DA18F1 -> 0x18DAF118.  Both take the functional requests (0x7DF,
// 0x18DB33F1).  A host CAN frame (short 0x01) to one of these identifiers
// is a frame on the bus; the ECUs' frames come back as received CAN frames
// (short 0x81), 8 bytes each, padded with 0xAA.  The board's own OBD-II
// channel carries on beside them: the service 1 and 2 PIDs and the VIN get
// the answers (short 0x82) of the board's OBD-II ECU with its default
// values, as the truck gives them.
//
// ISO-TP: an answer longer than 7 bytes is a first frame, then consecutive
// frames as the tester's flow control allows: its block size (a flow
// control again after each block), its STmin (100..900 us as such, a
// reserved value as 127 ms), wait frames (the ECU waits on), overflow (the
// ECU gives up) and N_Bs (1000 ms without a flow control: it gives up).
// Requests longer than a single frame are taken as a receiver takes them
// (flow control: clear to send, block size 0, STmin 0), ended unanswered
// by a consecutive frame out of sequence or later than N_Cr (1000 ms)
// after the one before (or the flow control), and by a new single or
// first frame.  As ISO 15765-4 wants, the ECUs take 8-byte frames only:
// a shorter one (a tester that does not pad) gets nothing.
//
// Services (OBD-II): 01 (PIDs 00, 01 with the readiness monitors, 05, 0C,
// 0D), 02 (the freeze frame 0: PID 02 the code that stored it, 05, 0C,
// 0D), 03 / 07 / 0A (stored, pending, permanent codes), 04 (clear: a
// response pending 0x7F 04 78 at once, the answer 0x44 `slow` later; the
// stored and pending codes and the freeze frame go, the monitors are
// incomplete again, permanent codes stay as J1979 wants them), 09
// (infotypes 00, 02 VIN, 04 calibration IDs, 06 CVNs, 0A ECU name).  A PID
// or infotype an ECU lacks gets no answer, as J1979 has it.  UDS: 0x10
// (sessions 1..3), 0x3E (sub-function 0, or 0x80 without an answer), 0x22
// (F190 VIN, F187 part number, F18C serial number; several in one
// request), 0x19 sub-function 0x02 (stored codes as 3-byte DTCs with their
// status, 0x09 confirmed or 0x04 pending, by the mask), 0x14 (group
// FFFFFF: like service 04, with a response pending first).  A physical
// request for another service gets 0x7F sid 0x11, a known one with a bad
// length 0x13, an unknown identifier or sub-function 0x31 / 0x12; a
// functional request is never refused (ISO 14229 suppresses those).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexa_sim.hpp"

namespace vexa::sim {

// What one ECU holds.  Trouble codes as their two bytes on the bus (J2012:
// 0x0301 is P0301, 0xC100 U0100).
struct DiagEcu {
    std::uint32_t request_id = 0;
    std::uint32_t response_id = 0;
    std::vector<std::uint16_t> stored, pending, permanent;
    std::uint16_t freeze_dtc = 0;                          // 0: no freeze frame
    std::map<std::uint8_t, std::vector<std::uint8_t>> freeze;  // service 02 PIDs of frame 0
    std::map<std::uint8_t, std::vector<std::uint8_t>> pids;    // service 01 PIDs (01 is made from the rest)
    std::uint8_t monitors_supported = 0;  // PID 01 byte C
    std::uint8_t monitors_incomplete = 0; // PID 01 byte D
    std::uint8_t common = 0;              // PID 01 byte B
    std::string vin;
    std::vector<std::string> calibration_ids;  // 16 characters each
    std::vector<std::uint32_t> cvns;
    std::string ecu_name;                      // 20 characters
    std::map<std::uint16_t, std::string> dids; // UDS 0x22
    std::uint8_t session = 1;                  // UDS 0x10
};

class DiagVehicle {
public:
    // Answers on `board` (which must outlive it) with 29-bit identifiers
    // when `extended`.  Takes over the board's answer to CAN frames out.
    DiagVehicle(Board& board, bool extended);
    ~DiagVehicle();
    DiagVehicle(const DiagVehicle&) = delete;
    DiagVehicle& operator=(const DiagVehicle&) = delete;

    // 0: the engine, 1: the transmission.
    DiagEcu ecu(int which) const;
    void set_ecu(int which, const DiagEcu& ecu);
    // How long a clear takes after its response pending (default 300 ms).
    void set_slow(std::chrono::milliseconds slow);

    struct State;

private:
    Board& board_;
    std::shared_ptr<State> state_;
};

}  // namespace vexa::sim
