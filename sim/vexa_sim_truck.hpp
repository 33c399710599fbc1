// A truck behind the simulated board: J1939 electronic control units on
// both CAN ports that send their parameter groups with changing, plausible
// values, broadcast their active faults and answer requests.
//
// CAN port 1 carries the engine (source address 0x00):
//   EEC1  61444  every 20 ms   engine speed (900..1900 rpm), actual torque
//   LFE1  65266  every 100 ms  fuel rate
//   EFL/P1 65263 every 500 ms  oil pressure
//   ET1   65262  every second  coolant temperature
//   VEP1  65271  every second  battery potential
//   HOURS 65253  every second  total engine hours (from 12345.6 h on)
//   DM1   65226  every second  three active faults, as a broadcast transfer
//                              (BAM, data packets 50 ms apart); amber lamp on
//                              (one frame with no fault and the lamp off once
//                              a DM11 cleared them)
// CAN port 2 carries the instrument cluster (0x17) and the body controller
// (0x21):
//   CCVS1 65265  every 100 ms  wheel-based vehicle speed (40..80 km/h)
//   VDHR  65217  every second  total distance, growing with the speed
//   DD1   65276  every second  fuel level, falling slowly from 75 %
//   AMB   65269  every second  ambient air temperature (0x21)
//
// Requests: a host J1939 frame (short 0x01) goes out on CAN port 2 when its
// prefix byte is 2 and on CAN port 1 otherwise, and reaches the ECUs of
// that port.  A request (PGN 59904, data bytes 1..3 the PGN, least
// significant first) to an ECU's address or to all (0xFF) is answered as
// J1939-21 says by each ECU addressed that sends the group: the engine its
// groups above, the VIN (VI, 65260, "VIN*") and DM1; the cluster and the
// body controller theirs.  An answer of up to 8 bytes is one frame (a VI of
// fewer bytes has that length); a longer one is a broadcast transfer when
// the request went to all, and a connection-mode transfer to the requester
// when it went to the ECU: a request to send, then the packets of each
// clear to send (10 ms apart), a hold for a clear to send of 0 packets, the
// end on the requester's end-of-message acknowledgement or abort, and a
// connection abort (reason 3) when the requester stays silent past T3
// (1250 ms, after the request to send or a window) or T4 (1050 ms, after a
// hold).  A second request for a transfer while one runs to the same
// requester gets an acknowledgement "cannot respond" (control byte 3).  An
// ECU asked by its address for a group it does not send answers with a
// negative acknowledgement (PGN 59392 to all, control byte 1, the
// requester's address in data byte 5 and the PGN in bytes 6..8); a global
// request for it goes unanswered, and so does a request to an address that
// no ECU has.
//
// Network management and diagnostics: each ECU claims its address with its
// NAME (PGN 60928) when the truck starts, and answers a request for Address
// Claimed (to all or to it) with its claim.  A host's claim of an ECU's
// address is contested as J1939-81 says: the ECU of the lower NAME claims
// again; one of a higher NAME sends "cannot claim" (from 254) and falls
// silent, as it cannot take another address.  The engine answers requests
// for DM2 (its previously active faults), DM5 (readiness: the counts of
// both lists) and DM1; a DM3 request clears the previously active faults
// and a DM11 request the active ones, acknowledged (PGN 59392, control
// byte 0, like the NACK) when the request went to the engine's address.
// A request to send to an ECU is answered as J1939-21's responder: clear to
// send windows of up to 8 packets (fewer when the sender asks), the
// end-of-message acknowledgement, and an abort for a size above 1785
// (reason 9), a packet out of sequence (7), a second transfer from the same
// node (1), or no packet within T2 (1250 ms) after a clear to send or T1
// (750 ms) between packets (3); received() gives what came whole.
//
// Other CAN frames out get the answers of the board's OBD-II
// ECU with its default values (the truck takes over the board's answer to
// short 0x01 frames).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa_sim.hpp"

namespace vexa::sim {

struct TruckFault {
    std::uint32_t spn;
    std::uint8_t fmi;
    std::uint8_t oc;
};

// The three faults of the truck's DM1 (until a DM11 clears them).
inline constexpr TruckFault kTruckFaults[3] = {
    {110, 0, 3},  // engine coolant temperature above normal
    {100, 1, 1},  // engine oil pressure below normal
    {168, 4, 7},  // battery potential voltage below normal
};
// The engine's previously active faults, its DM2 (until a DM3 clears them).
inline constexpr TruckFault kTruckPreviousFaults[2] = {
    {190, 2, 1},  // engine speed erratic
    {91, 3, 2},   // accelerator pedal position voltage above normal
};
// The NAMEs the ECUs claim their addresses with (J1939-81: industry group
// 1, on-highway; not arbitrary-address capable).
inline constexpr std::uint64_t kTruckEngineName = 0x1000000000000000ull | 0x00ull << 40 | 0x155ull << 21 | 101;
inline constexpr std::uint64_t kTruckClusterName = 0x1000000000000000ull | 0x3Cull << 40 | 0x155ull << 21 | 102;
inline constexpr std::uint64_t kTruckBodyName = 0x1000000000000000ull | 0x27ull << 40 | 0x155ull << 21 | 103;

// A message that an ECU took whole from a connection-mode transfer to it.
struct TruckMessage {
    int port;
    std::uint8_t source, destination;
    std::uint32_t pgn;
    std::vector<std::uint8_t> data;
};
inline constexpr char kTruckVin[] = "1XKYDP9X1LJ123456";
inline constexpr std::size_t kTruckVinMax = 200;  // SPN 237

class Truck {
public:
    // Starts sending on `board`, which must outlive the truck.  `vin` is
    // the text of SPN 237: up to 200 characters.
    explicit Truck(Board& board, std::string vin = kTruckVin);
    // Stops sending; the board's answer to CAN frames out is its own again.
    ~Truck();
    // The messages the ECUs received by connection mode, oldest first (the
    // last 64).
    std::vector<TruckMessage> received() const;
    Truck(const Truck&) = delete;
    Truck& operator=(const Truck&) = delete;

    struct State;

private:
    Board& board_;
    std::shared_ptr<State> state_;
};

}  // namespace vexa::sim
