/*
 * Holds the constant tables that tie frame types to slots, and slots to their sizes, names and
 * packet counters. A lookup takes a frame's type byte through a 256-entry index to a row of the
 * short or the long table, and gives null when no row lists the type. The row found names up to
 * three destination slots and the frame length, 21 or 27 bytes. Both indexes are computed from the
 * tables, so a new row needs no second entry there. Sizes and slot names go by position instead,
 * and must both follow the slot numbering.
 */
#include "core/tables.hpp"

namespace vexa {

namespace {
constexpr std::int32_t L = kLargeSlot;
constexpr std::int32_t S = kSmallSlot;
}  // namespace

// Entry n is the size of slot n, in the order of the names below: the fourth value, S, belongs to
// rb_idx_firmware_version. A value left out shifts all that follow and leaves the last slot with
// size 0, without a compile error.
const std::int32_t rb_base_size[kSlotCount] = {
    L, L, L, S, L, S, L, S, L, S, S, L, L, S, S, S, S,
    L, L, L, L, L, L, S, S, L, L, L, L, L, S, L, S, L,
};

// In slot order.
#define VEXA_SLOT_NAME(n) #n
// The macro turns each identifier into its text, so the spelling follows the code, but nothing
// checks the position. A missing line would leave a null pointer at the end.
const char* const rb_slot_name[kSlotCount] = {
    VEXA_SLOT_NAME(rb_idx_received),
    VEXA_SLOT_NAME(rb_idx_j1939_data),
    VEXA_SLOT_NAME(rb_idx_j1939_data_can2),
    VEXA_SLOT_NAME(rb_idx_firmware_version),
    VEXA_SLOT_NAME(rb_idx_ack),
    VEXA_SLOT_NAME(rb_idx_filter_configuration),
    VEXA_SLOT_NAME(rb_idx_raw_can_data),
    VEXA_SLOT_NAME(rb_idx_uart_canbaudrate),
    VEXA_SLOT_NAME(rb_idx_obd2_data),
    VEXA_SLOT_NAME(rb_idx_j1939_filter_counts),
    VEXA_SLOT_NAME(rb_idx_j1939_filter_mode_configurations),
    VEXA_SLOT_NAME(rb_idx_j1708_data),
    VEXA_SLOT_NAME(rb_idx_j1708_21_data),
    VEXA_SLOT_NAME(rb_idx_j1708_filter_counts),
    VEXA_SLOT_NAME(rb_idx_j1708_filter),
    VEXA_SLOT_NAME(rb_idx_j1708_21_filter_counts),
    VEXA_SLOT_NAME(rb_idx_j1708_21_filter),
    VEXA_SLOT_NAME(rb_idx_j1708_ack),
    VEXA_SLOT_NAME(rb_idx_acc_data),
    VEXA_SLOT_NAME(rb_idx_acc_int_threshold_and_duration_data),
    VEXA_SLOT_NAME(rb_idx_sensor_read_data),
    VEXA_SLOT_NAME(rb_idx_acc_register_data),
    VEXA_SLOT_NAME(rb_idx_gyro_data),
    VEXA_SLOT_NAME(rb_idx_gyro_threshold_data),
    VEXA_SLOT_NAME(rb_idx_gyro_duration_data),
    VEXA_SLOT_NAME(rb_idx_gyro_register_data),
    VEXA_SLOT_NAME(rb_idx_msgq_21),
    VEXA_SLOT_NAME(rb_idx_msgq_27),
    VEXA_SLOT_NAME(rb_idx_acc_set_ack),
    VEXA_SLOT_NAME(rb_idx_acc_get_ack),
    VEXA_SLOT_NAME(rb_idx_get_sku),
    VEXA_SLOT_NAME(rb_idx_adr_err),
    VEXA_SLOT_NAME(rb_idx_get_f_b_algor),
    VEXA_SLOT_NAME(rb_idx_received_long),
};
#undef VEXA_SLOT_NAME

// Takes the slot number and its name from one identifier, so that the two cannot disagree.
#define D(slot) Destination{slot, #slot}
// Fills the unused destinations explicitly. Left out, they would be zero-initialised, and 0 is a
// valid slot number.
#define NONE Destination{kNoSlot, ""}

// A frame can go to several slots: type 0x91 is listed for rb_idx_acc_data,
// rb_idx_sensor_read_data and rb_idx_msgq_21. Types 0x85 and 0x86 share one pair of slots, so the
// slot alone does not tell them apart. Seven types, 0xa0 among them, have a single destination and
// stay out of rb_idx_msgq_21.
const DispatchRow short_frame_dispatch[27] = {
    {0xa1, {D(rb_idx_firmware_version), NONE, NONE}, 21},
    {0xa0, {D(rb_idx_ack), NONE, NONE}, 21},
    {0xa2, {D(rb_idx_filter_configuration), NONE, NONE}, 21},
    {0xb1, {D(rb_idx_uart_canbaudrate), NONE, NONE}, 21},
    {0x81, {D(rb_idx_raw_can_data), D(rb_idx_msgq_21), NONE}, 21},
    {0x82, {D(rb_idx_obd2_data), D(rb_idx_msgq_21), NONE}, 21},
    {0x83, {D(rb_idx_j1939_data), D(rb_idx_msgq_21), NONE}, 21},
    {0x89, {D(rb_idx_j1939_data_can2), D(rb_idx_msgq_21), NONE}, 21},
    {0x88, {D(rb_idx_j1939_filter_counts), NONE, NONE}, 21},
    {0xa3, {D(rb_idx_j1939_filter_mode_configurations), NONE, NONE}, 21},
    {0x93, {D(rb_idx_sensor_read_data), D(rb_idx_msgq_21), NONE}, 21},
    {0x91, {D(rb_idx_acc_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x92, {D(rb_idx_acc_int_threshold_and_duration_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x94, {D(rb_idx_acc_register_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x8a, {D(rb_idx_gyro_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x8b, {D(rb_idx_gyro_threshold_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x8c, {D(rb_idx_gyro_duration_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x8d, {D(rb_idx_gyro_register_data), D(rb_idx_sensor_read_data), D(rb_idx_msgq_21)}, 21},
    {0x8e, {D(rb_idx_acc_set_ack), D(rb_idx_msgq_21), NONE}, 21},
    {0x8f, {D(rb_idx_acc_get_ack), D(rb_idx_msgq_21), NONE}, 21},
    {0xb6, {D(rb_idx_get_sku), D(rb_idx_msgq_21), NONE}, 21},
    {0x85, {D(rb_idx_j1708_21_data), D(rb_idx_msgq_21), NONE}, 21},
    {0x86, {D(rb_idx_j1708_21_data), D(rb_idx_msgq_21), NONE}, 21},
    {0xa4, {D(rb_idx_j1708_21_filter_counts), D(rb_idx_msgq_21), NONE}, 21},
    {0xa5, {D(rb_idx_j1708_21_filter), D(rb_idx_msgq_21), NONE}, 21},
    {0xb7, {D(rb_idx_adr_err), D(rb_idx_msgq_21), NONE}, 21},
    {0xb5, {D(rb_idx_get_f_b_algor), NONE, NONE}, 21},
};

// Types 0xa0, 0xa4 and 0xa5 also stand in the short table with other slots, so a caller must know
// the kind of frame before it looks up the type.
const DispatchRow long_frame_dispatch[4] = {
    {0x84, {D(rb_idx_j1708_data), D(rb_idx_msgq_27), NONE}, 27},
    {0xa0, {D(rb_idx_j1708_ack), NONE, NONE}, 27},
    {0xa4, {D(rb_idx_j1708_filter_counts), NONE, NONE}, 27},
    {0xa5, {D(rb_idx_j1708_filter), NONE, NONE}, 27},
};

#undef D
#undef NONE

// Each row's length must agree with the dispatch rows that feed its slot, or frames would be cut
// at the wrong places. Both J1939 data slots share one counter and one name, so their packets add
// up in a single figure. Six slots have no row here, rb_idx_received and rb_idx_get_sku among
// them.
const ConsumerRow pkt_consumer_table[28] = {
    {rb_idx_firmware_version, cnt_pkt_idx_firmware_version, 21, "firmware_version"},
    {rb_idx_ack, cnt_pkt_idx_ack, 21, "ack"},
    {rb_idx_filter_configuration, cnt_pkt_idx_filter_configuration, 21, "filter_configuration"},
    {rb_idx_raw_can_data, cnt_pkt_idx_raw_can_data, 21, "raw_can_data"},
    {rb_idx_msgq_21, cnt_pkt_idx_msgq_21, 21, "msgq_21"},
    {rb_idx_uart_canbaudrate, cnt_pkt_idx_uart_canbaudrate, 21, "uart_canbaudrate"},
    {rb_idx_obd2_data, cnt_pkt_idx_obd2_data, 21, "obd2_data"},
    {rb_idx_adr_err, cnt_pkt_idx_request_err_ack, 21, "request_err_ack"},
    {rb_idx_j1939_data, cnt_pkt_idx_j1939_data, 21, "j1939_data"},
    {rb_idx_j1939_data_can2, cnt_pkt_idx_j1939_data, 21, "j1939_data"},
    {rb_idx_j1939_filter_counts, cnt_pkt_idx_j1939_filter_counts, 21, "j1939_filter_counts"},
    {rb_idx_j1939_filter_mode_configurations, cnt_pkt_idx_j1939_filter_mode_configurations, 21,
     "j1939_filter_mode_configurations"},
    {rb_idx_j1708_data, cnt_pkt_idx_j1708_data, 27, "j1708_data"},
    {rb_idx_j1708_21_data, cnt_pkt_idx_j1708_21_data, 21, "j1708_21_data"},
    {rb_idx_msgq_27, cnt_pkt_idx_msgq_27, 27, "msgq_27"},
    {rb_idx_j1708_filter_counts, cnt_pkt_idx_j1708_filter_counts, 27, "j1708_filter_counts"},
    {rb_idx_j1708_filter, cnt_pkt_idx_j1708_filter, 27, "j1708_filter"},
    {rb_idx_j1708_ack, cnt_pkt_idx_j1708_ack, 27, "j1708_ack"},
    {rb_idx_acc_data, cnt_pkt_idx_acc_data, 21, "acc_data"},
    {rb_idx_acc_int_threshold_and_duration_data, cnt_pkt_idx_acc_int_threshold_and_duration_data, 21,
     "acc_int_threshold_and_duration_data"},
    {rb_idx_sensor_read_data, cnt_pkt_idx_sensor_read_data, 21, "sensor_read_data"},
    {rb_idx_acc_register_data, cnt_pkt_idx_acc_register_data, 21, "acc_register_data"},
    {rb_idx_gyro_data, cnt_pkt_idx_gyro_data, 21, "gyro_data"},
    {rb_idx_gyro_threshold_data, cnt_pkt_idx_gyro_threshold_data, 21, "gyro_threshold_data"},
    {rb_idx_gyro_duration_data, cnt_pkt_idx_gyro_duration_data, 21, "gyro_duration_data"},
    {rb_idx_gyro_register_data, cnt_pkt_idx_gyro_register_data, 21, "gyro_register_data"},
    {rb_idx_acc_set_ack, cnt_pkt_idx_accelerator_full_scale, 21, "accelerator_full_scale"},
    {rb_idx_acc_get_ack, cnt_pkt_idx_accelerator_full_scale_get, 21, "accelerator_full_scale_get"},
};

namespace {

// Index of the first row per type byte, -1 where no row lists it.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> first_rows(const DispatchRow (&rows)[N]) {
    std::array<std::int8_t, 256> index{};
    // Zero would not do as the empty mark, because it is the index of the first row.
    index.fill(-1);
    // Runs from the last row to the first, so that the earliest row of a repeated type is written
    // last and wins. The cast to an unsigned byte keeps types from 0x80 up from becoming negative
    // indexes if the field is signed. Row numbers must fit in an int8_t, so a table can have at
    // most 128 rows.
    for (std::size_t i = N; i-- > 0;) index[static_cast<std::uint8_t>(rows[i].type)] = static_cast<std::int8_t>(i);
    return index;
}

// Two indexes are needed because a type can sit in both tables: 0xa4 is row 23 of the short one
// and row 2 of the long one.
const std::array<std::int8_t, 256> short_index = first_rows(short_frame_dispatch);
const std::array<std::int8_t, 256> long_index = first_rows(long_frame_dispatch);

}  // namespace

// Any byte value is a valid index, so no range check is needed. Type 0x84 gives null here, but row
// 0 in find_long_row. The pointer leads into the constant table, so it stays valid and must not be
// freed.
const DispatchRow* find_short_row(std::uint8_t type) {
    int i = short_index[type];
    return i < 0 ? nullptr : &short_frame_dispatch[i];
}

const DispatchRow* find_long_row(std::uint8_t type) {
    int i = long_index[type];
    return i < 0 ? nullptr : &long_frame_dispatch[i];
}

}  // namespace vexa
