// READ object data: the groups served, their bounds, class polls, the time object, the carries-events
// flag and the bound of one response.
#include "app_fixture.h"

namespace {

// Binary inputs 0 1 0 1, binary outputs 1 0, analog inputs 100..104, counters 1000..1004, all online.
void fill_store() {
    clear_store();
    for (int i = 0; i < NUM_BIN; i++) {
        input_values.bin_inputs[i].value = i % 2;
        input_values.bin_inputs[i].flags = OBJ_ONLINE;
    }
    for (int i = 0; i < NUM_BOUT; i++) {
        // Gives 1 and 0 for two outputs; a third would get -1, which is no binary value.
        input_values.bin_outputs[i].value = 1 - i;
        input_values.bin_outputs[i].flags = OBJ_ONLINE;
    }
    for (int i = 0; i < NUM_ANALOG; i++) {
        input_values.analog_inputs[i].value = 100 + i;
        input_values.analog_inputs[i].flags = OBJ_ONLINE;
    }
    for (int i = 0; i < NUM_COUNTER; i++) {
        input_values.counters[i].value = 1000 + i;
        input_values.counters[i].flags = OBJ_ONLINE;
    }
}

struct read_case {
    const char* name;
    const char* request;
    const char* objects;
    uint16_t iin = 0;  // the error bits of the response
};

constexpr uint16_t kUnknown = IIN_OBJECT_UNKNOWN, kParam = IIN_PARAMETER_ERROR;

constexpr const char* kClass0 =
    "01 02 00 00 03 01 81 01 81 "
    "0A 02 00 00 01 81 01 "
    "1E 01 00 00 04 01 64 00 00 00 01 65 00 00 00 01 66 00 00 00 01 67 00 00 00 01 68 00 00 00 "
    "14 01 00 00 04 01 E8 03 00 00 01 E9 03 00 00 01 EA 03 00 00 01 EB 03 00 00 01 EC 03 00 00";

const read_case kStatic[] = {
    {"class_0", "3C 01 06", kClass0},
    {"integrity_poll_without_events", "3C 02 06 3C 03 06 3C 04 06 3C 01 06", kClass0},
    {"analog_1_to_3", "1E 01 00 01 03", "1E 01 00 01 03 01 65 00 00 00 01 66 00 00 00 01 67 00 00 00"},
    {"analog_4_alone", "1E 01 00 04 04", "1E 01 00 04 04 01 68 00 00 00"},
    {"counter_start_5_past_the_last", "14 01 00 05 05", "", kParam},
    {"analog_stop_9_past_the_last", "1E 01 00 03 09", "1E 01 00 03 04 01 67 00 00 00 01 68 00 00 00", kParam},
    {"analog_all", "1E 04 06", "1E 04 00 00 04 64 00 65 00 66 00 67 00 68 00"},
    {"counters_count_2", "14 05 07 02", "14 05 00 00 01 E8 03 00 00 E9 03 00 00"},
    {"counters_count_past_the_last", "14 05 07 09",
     "14 05 00 00 04 E8 03 00 00 E9 03 00 00 EA 03 00 00 EB 03 00 00 EC 03 00 00"},
    {"counters_start_above_stop", "14 01 00 03 01", ""},
    {"binary_inputs_stop_past_the_last", "01 02 00 01 07", "01 02 00 01 03 81 01 81", kParam},
    {"binary_inputs_16_bit_range", "01 02 01 02 00 FF FF", "01 02 00 02 03 01 81", kParam},
    {"binary_inputs_packed", "01 01 06", "01 01 00 00 03 0A"},
    {"binary_output_by_index", "0A 02 17 01 01", "0A 02 00 01 01 01"},
    {"binary_inputs_by_index_list", "01 02 17 03 03 00 09", "01 02 00 03 03 81 01 02 00 00 00 01", kParam},
    {"binary_inputs_by_16_bit_index", "01 01 28 01 00 02 00", "01 01 00 02 02 00"},
    {"analog_by_index_out_of_range", "1E 01 28 01 00 05 00", "", kParam},
    {"index_list_cut_short", "01 02 17 02 01", "", kParam},
    {"time_variation_2", "32 02 07 01", "", kUnknown},
    {"class_variation_5", "3C 05 06", "", kUnknown},
    {"group_not_served", "50 01 00 07 07", "", kUnknown},
    {"unknown_then_served", "14 03 06 28 01 06 0A 02 06", "0A 02 00 00 01 81 01", kUnknown},
    {"binary_input_variation_3", "01 03 06", "", kUnknown},
    {"virtual_range", "01 02 03 0A 02 06", "0A 02 00 00 01 81 01", kParam},
    {"empty", "", ""},
    {"truncated_header", "1E 01 00 01", "", kParam},
    {"truncated_second_header", "0A 02 06 1E 01 00", "0A 02 00 00 01 81 01", kParam},
};

class ReadStatic : public testing::TestWithParam<read_case> {};

TEST_P(ReadStatic, WritesTheRequestedObjects) {
    fill_store();
    uint8_t out[OBJ_DATA_MAX];
    bool events = true;
    uint16_t iin = 0xFFFF;
    int32_t n = app_read_objects(parsed(GetParam().request, false), out, &events, &iin);
    EXPECT_EQ(to_hex(out, n), GetParam().objects);
    EXPECT_EQ(iin, GetParam().iin);
    EXPECT_FALSE(events);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReadStatic, testing::ValuesIn(kStatic), name_of());

struct event_case {
    const char* name;
    const char* request;
    const char* objects;
    bool carries_events;
};

// Binary input 3 (in no class) has one event; counter 2 (class 2) has one.
const event_case kEvents[] = {
    {"event_group_ignores_class", "02 00 06", "02 02 17 01 03 81 AB 89 67 45 23 01", true},
    {"class_poll_skips_non_members", "3C 02 06", "", false},
    {"counter_events", "16 01 00 00 04", "16 01 17 01 02 01 05 00 00 00", true},
    {"counter_events_stop_past_the_last", "16 01 00 00 05", "16 01 17 01 02 01 05 00 00 00", true},
    {"counter_event_by_index", "16 01 17 02 02 01", "16 01 17 01 02 01 05 00 00 00", true},
    {"class_2_poll", "3C 03 06", "16 01 17 01 02 01 05 00 00 00", true},
    {"event_range_without_events", "02 01 00 00 02", "", false},
};

class ReadEvents : public testing::TestWithParam<event_case> {};

TEST_P(ReadEvents, WritesAndMarksEvents) {
    fill_store();
    obj_bin_input& b = input_values.bin_inputs[3];
    add_event(b.events, &b.event_count, 1, OBJ_ONLINE, 0x0123456789AB);
    obj_counter& k = input_values.counters[2];
    add_event(k.events, &k.event_count, 5, OBJ_ONLINE, 0);
    class_records[2].member[OBJ_MEMBER_COUNTER + 2] = 1;
    uint8_t out[OBJ_DATA_MAX];
    bool events = false;
    uint16_t iin = 0;
    int32_t n = app_read_objects(parsed(GetParam().request, false), out, &events, &iin);
    EXPECT_EQ(to_hex(out, n), GetParam().objects);
    EXPECT_EQ(events, GetParam().carries_events);
    EXPECT_EQ(b.sent_count + k.sent_count, GetParam().carries_events ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReadEvents, testing::ValuesIn(kEvents), name_of());

TEST(ReadTime, CurrentTimeObject) {
    uint8_t out[OBJ_DATA_MAX];
    bool events = true;
    int64_t before = now_ms();
    uint16_t iin = 0;
    int32_t n = app_read_objects(parsed("32 01 07 01", false), out, &events, &iin);
    int64_t after = now_ms();
    ASSERT_EQ(n, 10);
    EXPECT_EQ(to_hex(out, 4), "32 01 07 01");
    int32_t pos = 4;
    int64_t t = int64_t(get_u48(out, &pos));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_FALSE(events);
}

// Every binary input in class 1 with 100 events (804 bytes each): two fit in one response, the other
// two stay unmarked for a later READ, and the time object asked for after them is left out too.
TEST(ReadBound, StopsBeforeThePointThatDoesNotFit) {
    clear_store();
    for (int i = 0; i < NUM_BIN; i++) {
        class_records[1].member[OBJ_MEMBER_BIN + i] = 1;
        obj_bin_input& p = input_values.bin_inputs[i];
        for (uint32_t j = 0; j < OBJ_EVENTS_MAX; j++) add_event(p.events, &p.event_count, 1, OBJ_ONLINE, j);
    }
    uint8_t out[OBJ_DATA_MAX + 64];
    bool events = false;
    uint16_t iin = 0;
    int32_t n = app_read_objects(parsed("3C 02 06 3C 02 06 32 01 07 01", false), out, &events, &iin);
    EXPECT_EQ(n, 2 * 804);
    EXPECT_TRUE(events);
    const uint32_t expected_sent[NUM_BIN] = {100, 100, 0, 0};
    for (int i = 0; i < NUM_BIN; i++) EXPECT_EQ(input_values.bin_inputs[i].sent_count, expected_sent[i]) << i;
}

}  // namespace
