// The receive pipeline's tables, checked for consistency with each other:
// a row that routes a frame into a slot of the wrong frame size, a name
// that does not belong to its slot, or a slot that statistics mode never
// empties would each corrupt or stall traffic at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/tables.hpp"

namespace {

using vexa::DispatchRow;

// Slots that hold long frames; every other slot holds short frames.
const std::set<int> kLongSlots = {rb_idx_j1708_data,  rb_idx_j1708_filter_counts, rb_idx_j1708_filter,
                                  rb_idx_j1708_ack,   rb_idx_msgq_27,             rb_idx_received_long};

std::size_t slot_frame_size(int slot) { return kLongSlots.count(slot) ? vexa::kLongFrame : vexa::kShortFrame; }

TEST(Tables, SlotCapacitiesHoldWholeFramesOfBothSizes) {
    int large = 0, small = 0;
    for (int i = 0; i < vexa::kSlotCount; ++i) {
        const std::int32_t c = vexa::rb_base_size[i];
        EXPECT_TRUE(c == vexa::kLargeSlot || c == vexa::kSmallSlot) << "slot " << i;
        EXPECT_EQ(c % 21, 0) << "slot " << i;
        EXPECT_EQ(c % 27, 0) << "slot " << i;
        (c == vexa::kLargeSlot ? large : small)++;
    }
    EXPECT_EQ(large, 21);
    EXPECT_EQ(small, 13);
    // The intake slots must take a whole read block of frames.
    EXPECT_EQ(vexa::rb_base_size[rb_idx_received], vexa::kLargeSlot);
    EXPECT_EQ(vexa::rb_base_size[rb_idx_received_long], vexa::kLargeSlot);
    EXPECT_EQ(std::int64_t{vexa::kMaxMultiplier} * vexa::kLargeSlot <= 0x7fffffff, true);
    EXPECT_GT(std::int64_t{vexa::kMaxMultiplier + 1} * vexa::kLargeSlot, 0x7fffffff);
}

TEST(Tables, SlotNamesAreTheirOwn) {
    std::set<std::string> seen;
    for (int i = 0; i < vexa::kSlotCount; ++i) {
        ASSERT_NE(vexa::rb_slot_name[i], nullptr);
        EXPECT_EQ(std::string(vexa::rb_slot_name[i]).rfind("rb_idx_", 0), 0u) << i;
        EXPECT_TRUE(seen.insert(vexa::rb_slot_name[i]).second) << "duplicate " << vexa::rb_slot_name[i];
    }
    EXPECT_STREQ(vexa::rb_slot_name[rb_idx_received], "rb_idx_received");
    EXPECT_STREQ(vexa::rb_slot_name[rb_idx_msgq_21], "rb_idx_msgq_21");
    EXPECT_STREQ(vexa::rb_slot_name[rb_idx_received_long], "rb_idx_received_long");
}

template <std::size_t N>
void check_rows(const DispatchRow (&rows)[N], std::size_t frame_size) {
    for (const DispatchRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type << " size " << std::dec << frame_size);
        EXPECT_EQ(static_cast<std::size_t>(row.frame_size), frame_size);
        EXPECT_GE(row.type, 0);
        EXPECT_LE(row.type, 0xff);
        bool empty_seen = false;
        std::set<int> slots;
        for (const vexa::Destination& d : row.dest) {
            if (d.slot == vexa::kNoSlot) {
                empty_seen = true;
                continue;
            }
            EXPECT_FALSE(empty_seen) << "destination after an empty one";
            ASSERT_GE(d.slot, 0);
            ASSERT_LT(d.slot, vexa::kSlotCount);
            EXPECT_NE(d.slot, rb_idx_received);
            EXPECT_NE(d.slot, rb_idx_received_long);
            EXPECT_TRUE(slots.insert(d.slot).second) << "slot listed twice";
            EXPECT_EQ(slot_frame_size(d.slot), frame_size) << vexa::rb_slot_name[d.slot];
            EXPECT_STREQ(d.name, vexa::rb_slot_name[d.slot]);
        }
        EXPECT_FALSE(slots.empty());
    }
}

TEST(Tables, DispatchRowsWriteSlotsSizedForTheirFrames) {
    check_rows(vexa::short_frame_dispatch, vexa::kShortFrame);
    check_rows(vexa::long_frame_dispatch, vexa::kLongFrame);
}

template <std::size_t N>
const DispatchRow* first_row(const DispatchRow (&rows)[N], int type) {
    for (const DispatchRow& row : rows)
        if (row.type == type) return &row;
    return nullptr;
}

TEST(Tables, LookupFindsTheFirstRowOfEachType) {
    for (int t = 0; t < 256; ++t) {
        const auto type = static_cast<std::uint8_t>(t);
        EXPECT_EQ(vexa::find_short_row(type), first_row(vexa::short_frame_dispatch, t)) << "short 0x" << std::hex << t;
        EXPECT_EQ(vexa::find_long_row(type), first_row(vexa::long_frame_dispatch, t)) << "long 0x" << std::hex << t;
    }
}

// Types whose meaning depends on the frame size, and the rows with three
// destinations (all copies, in order).
TEST(Tables, LookupsBySizeFindTheirOwnRows) {
    struct Case {
        bool is_long;
        std::uint8_t type;
        std::vector<int> slots;
    };
    const Case cases[] = {
        {false, 0xa0, {rb_idx_ack}},
        {true, 0xa0, {rb_idx_j1708_ack}},
        {false, 0xa4, {rb_idx_j1708_21_filter_counts, rb_idx_msgq_21}},
        {true, 0xa4, {rb_idx_j1708_filter_counts}},
        {false, 0xa5, {rb_idx_j1708_21_filter, rb_idx_msgq_21}},
        {true, 0xa5, {rb_idx_j1708_filter}},
        {true, 0x84, {rb_idx_j1708_data, rb_idx_msgq_27}},
        {false, 0x91, {rb_idx_acc_data, rb_idx_sensor_read_data, rb_idx_msgq_21}},
        {false, 0x8d, {rb_idx_gyro_register_data, rb_idx_sensor_read_data, rb_idx_msgq_21}},
        {false, 0x85, {rb_idx_j1708_21_data, rb_idx_msgq_21}},
        {false, 0x86, {rb_idx_j1708_21_data, rb_idx_msgq_21}},
    };
    for (const Case& c : cases) {
        const DispatchRow* row = c.is_long ? vexa::find_long_row(c.type) : vexa::find_short_row(c.type);
        ASSERT_NE(row, nullptr) << std::hex << int(c.type);
        std::vector<int> slots;
        for (const vexa::Destination& d : row->dest)
            if (d.slot != vexa::kNoSlot) slots.push_back(d.slot);
        EXPECT_EQ(slots, c.slots) << (c.is_long ? "long 0x" : "short 0x") << std::hex << int(c.type);
    }
    EXPECT_EQ(vexa::find_short_row(0x84), nullptr);
    EXPECT_EQ(vexa::find_long_row(0x81), nullptr);
    EXPECT_EQ(vexa::find_short_row(0x55), nullptr);
    EXPECT_EQ(vexa::find_short_row(0x00), nullptr);
    EXPECT_EQ(vexa::find_long_row(0xff), nullptr);
}

// Statistics mode must empty every slot the dispatcher fills, except the
// four that are left to the application, and pop each in its frame size.
TEST(Tables, ConsumerRowsCoverEveryDispatchedSlot) {
    const std::set<int> left_alone = {rb_idx_j1708_21_filter_counts, rb_idx_j1708_21_filter, rb_idx_get_sku,
                                      rb_idx_get_f_b_algor};
    std::set<int> consumed;
    for (const vexa::ConsumerRow& row : vexa::pkt_consumer_table) {
        SCOPED_TRACE(row.label);
        ASSERT_LT(row.slot, static_cast<std::uint32_t>(vexa::kSlotCount));
        ASSERT_LT(row.counter, static_cast<std::uint32_t>(cnt_pkt_idx_max));
        EXPECT_TRUE(consumed.insert(static_cast<int>(row.slot)).second) << "slot twice";
        EXPECT_EQ(static_cast<std::size_t>(row.pop_size), slot_frame_size(static_cast<int>(row.slot)));
        EXPECT_EQ(left_alone.count(static_cast<int>(row.slot)), 0u);
        EXPECT_NE(row.slot, static_cast<std::uint32_t>(rb_idx_received));
        EXPECT_NE(row.slot, static_cast<std::uint32_t>(rb_idx_received_long));
        // Those two counters belong to the dispatcher and to nobody.
        EXPECT_NE(row.counter, static_cast<std::uint32_t>(cnt_pkt_idx_dropped_bytes));
        EXPECT_NE(row.counter, static_cast<std::uint32_t>(cnt_pkt_idx_sensor_interrupt_and_trigger_data));
        ASSERT_NE(row.label, nullptr);
        EXPECT_GT(std::strlen(row.label), 0u);
    }
    std::set<int> dispatched;
    for (const DispatchRow& row : vexa::short_frame_dispatch)
        for (const vexa::Destination& d : row.dest)
            if (d.slot != vexa::kNoSlot) dispatched.insert(d.slot);
    for (const DispatchRow& row : vexa::long_frame_dispatch)
        for (const vexa::Destination& d : row.dest)
            if (d.slot != vexa::kNoSlot) dispatched.insert(d.slot);
    for (int slot : dispatched) {
        EXPECT_TRUE(consumed.count(slot) || left_alone.count(slot)) << vexa::rb_slot_name[slot] << " never emptied";
    }
    // Every destination slot is written by some row, so none is dead.
    EXPECT_EQ(dispatched.size(), static_cast<std::size_t>(vexa::kSlotCount - 2));
    // Apart from the two J1939 rows sharing one counter, counters are distinct.
    std::multiset<std::uint32_t> counters;
    for (const vexa::ConsumerRow& row : vexa::pkt_consumer_table) counters.insert(row.counter);
    for (std::uint32_t c : std::set<std::uint32_t>(counters.begin(), counters.end())) {
        EXPECT_EQ(counters.count(c), c == cnt_pkt_idx_j1939_data ? 2u : 1u) << "counter " << c;
    }
}

}  // namespace
