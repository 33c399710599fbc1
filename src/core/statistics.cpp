// The packet statistics report.
#include <atomic>

#include "core/say.hpp"
#include "vexa_can_sdk.h"

namespace {

constexpr const char* kStars = "************************************************************";
constexpr const char* kDashes = "------------------------------------------------------------";
// Negative, so that it cannot collide with an index into pkt_cnt.
constexpr int kNoCounter = -1;

// A format brings its own line end, whereas a separator has none because say_line adds it.
struct ReportLine {
    const char* text;  // a separator, or a format taking one counter
    int counter;
};

// The order here is the order of the printed report. The size is spelled out, so it must change
// with the rows: too many rows do not compile, but too few leave entries with a null text and
// counter 0, which would be printed as a format.
const ReportLine kReport[30] = {
    {kStars, kNoCounter},
    {"********** Received packet statistics **********************", kNoCounter},
    {kStars, kNoCounter},
    {"* firmware version packet:\t\t\t%d\n", cnt_pkt_idx_firmware_version},
    {"* ack packet:\t\t\t\t\t%d\n", cnt_pkt_idx_ack},
    {"* filter configuration packet:\t\t\t%d\n", cnt_pkt_idx_filter_configuration},
    {"* raw can packet:\t\t\t\t%d\n", cnt_pkt_idx_raw_can_data},
    {"* msgq_21 packet:\t\t\t\t%d\n", cnt_pkt_idx_msgq_21},
    {"* dropped bytes:\t\t\t\t%d\n", cnt_pkt_idx_dropped_bytes},
    {kDashes, kNoCounter},
    {"* j1939 packet:\t\t\t\t\t%d\n", cnt_pkt_idx_j1939_data},
    {"* j1939 filter counts packet:\t\t\t%d\n", cnt_pkt_idx_j1939_filter_counts},
    {"* j1939 filter mode configurations packet:\t%d\n", cnt_pkt_idx_j1939_filter_mode_configurations},
    {kDashes, kNoCounter},
    {"* j1708 packet:\t\t\t\t\t%d\n", cnt_pkt_idx_j1708_data},
    {"* msgq_27 packet:\t\t\t\t%d\n", cnt_pkt_idx_msgq_27},
    {"* j1708 filter counts packet:\t\t\t%d\n", cnt_pkt_idx_j1708_filter_counts},
    {"* j1708 filter packet:\t\t\t\t%d\n", cnt_pkt_idx_j1708_filter},
    {"* j1708 ack packet:\t\t\t\t%d\n", cnt_pkt_idx_j1708_ack},
    {kDashes, kNoCounter},
    {"* sensor read packet:\t\t\t\t%d\n", cnt_pkt_idx_sensor_read_data},
    {"* sensor interrupt and trigger data: \t%d\n", cnt_pkt_idx_sensor_interrupt_and_trigger_data},
    {"* acc data packet:\t\t\t\t%d\n", cnt_pkt_idx_acc_data},
    {"* acc int threshold and duration data packet:\t%d\n", cnt_pkt_idx_acc_int_threshold_and_duration_data},
    {"* acc register data packet:\t\t\t\t%d\n", cnt_pkt_idx_acc_register_data},
    {"* gyro data packet:\t\t\t%d\n", cnt_pkt_idx_gyro_data},
    {"* gyro threshold packet:\t\t\t\t%d\n", cnt_pkt_idx_gyro_threshold_data},
    {"* gyro duration packet:\t\t\t\t%d\n", cnt_pkt_idx_gyro_duration_data},
    {"* gyro register data packet:\t\t\t%d\n", cnt_pkt_idx_gyro_register_data},
    {kStars, kNoCounter},
};

}  // namespace

// Prints nothing for a null handle or while the quiet flag is set, since both say_line and say
// obey that flag.
extern "C" VEXA_CAN_SDK_API void vexa_can_sdk_dump_pkt_cnt(vexa_can_sdk_handle* handle) {
    if (handle == nullptr) return;
    for (const ReportLine& line : kReport) {
        if (line.counter == kNoCounter) {
            vexa::say_line(line.text);
        } else {
            // The counters are plain integers in the handle, so the atomic access is made here.
            // Relaxed order is enough for printing a number, but each counter is read on its own:
            // the report is no snapshot of a single moment.
            std::int32_t value =
                std::atomic_ref<std::int32_t>(handle->pkt_cnt[line.counter]).load(std::memory_order_relaxed);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // The format comes from the table, where the compiler cannot check it against the
            // argument, so each counter row must hold exactly one %d.
            vexa::say(line.text, value);
#pragma GCC diagnostic pop
        }
    }
}
