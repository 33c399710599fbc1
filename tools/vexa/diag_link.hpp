// One diagnostic request at a time over the board's raw CAN channel, on
// libvexa_vehicle's clock-free engine: the caller's reading loop feeds it
// the CAN frames it reads and lets it write the frames it wants sent.
// vexa obd and uds wait in a loop of their own; vexa web pumps it from its
// reading loop.  And what a reply says: codes, readiness, names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa_can_sdk.h"
#include "vexa_vehicle.h"

namespace vexa::tool {

using Bytes = std::vector<std::uint8_t>;

// A final reply of an ECU.
struct Reply {
    std::uint32_t id = 0;  // its response identifier
    bool extended = false;
    int kind = 0;          // VEXA_DIAG_POSITIVE or VEXA_DIAG_NEGATIVE
    std::uint8_t nrc = 0;
    Bytes data;            // the whole response, service byte first
};

class DiagExchange {
public:
    DiagExchange();
    ~DiagExchange();
    DiagExchange(const DiagExchange&) = delete;
    DiagExchange& operator=(const DiagExchange&) = delete;

    // Milliseconds on the steady clock, the engine's time.
    static std::uint64_t now_ms();

    // Starts `request` to `to` (the functional identifier: every ECU;
    // `from` 0: the OBD-II response identifier), its replies awaited for
    // `wait` seconds; a request still running is abandoned.  False when it
    // cannot go.
    bool start(std::uint32_t to, std::uint32_t from, bool extended, const Bytes& request, double wait);
    // Whether a request started and was not yet seen done.
    bool running() const { return running_; }
    // Writes the frames due; false when the board does not take one.
    bool send_due(vexa_can_sdk_handle* h);
    // A received CAN frame: a final reply joins replies().
    void feed(const vexa_can_sdk_can_msg& msg);
    // Whether the request is over; then its replies are sorted by ECU.
    bool done();
    // How long the caller may wait for a frame before it calls again: up
    // to the engine's next deadline, at most `most` ms.
    std::uint16_t pause(std::uint16_t most) const;
    const std::vector<Reply>& replies() const { return replies_; }

private:
    vexa_diag* diag_;
    std::vector<Reply> replies_;
    bool running_ = false;
};

// "7E8", or "18DAF110" for a 29-bit identifier.
std::string ecu_name(std::uint32_t id, bool extended);
// A negative reply's code with its name: "serviceNotSupported (0x11)".
std::string refusal(const Reply& r);
// "P0301".
std::string dtc_text(std::uint16_t code);

// The trouble code lists: stored (service 03), pending (07), permanent (0A).
inline constexpr const char* kDtcListNames[] = {"stored", "pending", "permanent"};
inline constexpr std::uint8_t kDtcListServices[] = {0x03, 0x07, 0x0A};
// The codes of a positive reply to one of them into `texts`: empty, or
// why there are none ("a malformed list").
std::string dtc_codes(const Reply& r, std::vector<std::string>& texts);
// The readiness of a positive reply to service 01 PID 01: false when it is
// none.
bool readiness_of(const Reply& r, vexa_obd_readiness& rd);

}  // namespace vexa::tool
