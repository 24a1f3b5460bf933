// Object encoders: the bytes of every variation, the size bound, and the sent marks.
#include "object_fixture.h"

namespace {

// These names refer to one global store, so what a test leaves behind would reach the next; hence
// the reset_store() at the start of each.
auto& bin = input_values.bin_inputs;
auto& bout = input_values.bin_outputs;
auto& analog = input_values.analog_inputs;
auto& counter = input_values.counters;

struct encode_case {
    const char* name;
    void (*setup)();
    uint32_t (*encode)(obj_writer&);
    const char* expected;
};

void set_analog1(int32_t v) {
    analog[1].value = v;
    analog[1].flags = OBJ_ONLINE;
}
void set_counter3(int32_t v) {
    counter[3].value = v;
    counter[3].flags = OBJ_ONLINE;
}

const encode_case kCases[] = {
    // Binary inputs and outputs, static.
    {"bin_packed_points_1_and_3_on", [] { bin[1].value = bin[3].value = 1; },
     [](obj_writer& w) { return obj_static_bin_inputs(w, 0, 3, 1); }, "01 01 00 00 03 0A"},
    {"bin_flag_on_online", [] { bin[2].value = 1, bin[2].flags = OBJ_ONLINE; },
     [](obj_writer& w) { return obj_static_bin_inputs(w, 2, 2, 2); }, "01 02 00 02 02 81"},
    {"bin_nonzero_reading_is_on", [] { bin[0].value = 7, bin[0].flags = 0; },
     [](obj_writer& w) { return obj_static_bin_inputs(w, 0, 0, 0); }, "01 02 00 00 00 80"},
    {"bout_packed", [] { bout[0].value = 1; },
     [](obj_writer& w) { return obj_static_bin_outputs(w, 0, 1, 1); }, "0A 01 00 00 01 01"},
    {"bout_default_is_flag", [] { bout[1].flags = OBJ_ONLINE; },
     [](obj_writer& w) { return obj_static_bin_outputs(w, 0, 1, 0); }, "0A 02 00 00 01 00 01"},
    {"bin_stop_beyond_points_is_last_point", [] { bin[3].value = 1; },
     [](obj_writer& w) { return obj_static_bin_inputs(w, 2, 9, 1); }, "01 01 00 02 03 02"},
    // Analog inputs, static: 16-bit values clamp to the nearest limit, OVER_RANGE where a flag exists.
    {"analog_v1", [] { set_analog1(0x12345678); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 1); }, "1E 01 00 01 01 01 78 56 34 12"},
    {"analog_default_is_v1", [] { set_analog1(-2); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 0); }, "1E 01 00 01 01 01 FE FF FF FF"},
    {"analog_v2_in_range", [] { set_analog1(-2); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 2); }, "1E 02 00 01 01 01 FE FF"},
    {"analog_v2_limits_unchanged", [] { set_analog1(32767), analog[2].value = -32768, analog[2].flags = 3; },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 2, 2); }, "1E 02 00 01 02 01 FF 7F 03 00 80"},
    {"analog_v2_above_clamps_over_range", [] { set_analog1(40000); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 2); }, "1E 02 00 01 01 21 FF 7F"},
    {"analog_v2_below_clamps_over_range", [] { set_analog1(-40000); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 2); }, "1E 02 00 01 01 21 00 80"},
    {"analog_v3_no_flag", [] { set_analog1(100000); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 3); }, "1E 03 00 01 01 A0 86 01 00"},
    {"analog_v4_clamps_only", [] { set_analog1(100000); },
     [](obj_writer& w) { return obj_static_analog_inputs(w, 1, 1, 4); }, "1E 04 00 01 01 FF 7F"},
    // Counters, static: 16-bit values are cut, never flagged.
    {"counter_v1", [] { set_counter3(0x12345); },
     [](obj_writer& w) { return obj_static_counters(w, 3, 3, 1); }, "14 01 00 03 03 01 45 23 01 00"},
    {"counter_v2_cut", [] { set_counter3(0x12345); },
     [](obj_writer& w) { return obj_static_counters(w, 3, 3, 2); }, "14 02 00 03 03 01 45 23"},
    {"counter_v5", [] { set_counter3(0x12345); },
     [](obj_writer& w) { return obj_static_counters(w, 3, 3, 5); }, "14 05 00 03 03 45 23 01 00"},
    {"counter_v6", [] { set_counter3(0x12345); },
     [](obj_writer& w) { return obj_static_counters(w, 3, 3, 6); }, "14 06 00 03 03 45 23"},
    // Nothing at all for a variation not served or an empty range.
    {"counter_v3_not_served", [] {}, [](obj_writer& w) { return obj_static_counters(w, 0, 4, 3); }, ""},
    {"bin_v3_not_served", [] {}, [](obj_writer& w) { return obj_static_bin_inputs(w, 0, 3, 3); }, ""},
    {"packed_start_above_stop", [] {}, [](obj_writer& w) { return obj_static_bin_inputs(w, 2, 1, 1); }, ""},
    {"analog_start_above_stop", [] {}, [](obj_writer& w) { return obj_static_analog_inputs(w, 3, 2, 1); },
     ""},

    // Event objects.
    {"bin_event_v2_time",
     [] { add_event(bin[2].events, &bin[2].event_count, 1, OBJ_ONLINE, 0x0123456789AB); },
     [](obj_writer& w) { return obj_events_bin_inputs(w, 0, 3, 0, 2); },
     "02 02 17 01 02 81 AB 89 67 45 23 01"},
    {"bin_event_v1_off", [] { add_event(bin[2].events, &bin[2].event_count, 0, OBJ_ONLINE); },
     [](obj_writer& w) { return obj_events_bin_inputs(w, 0, 3, 0, 1); }, "02 01 17 01 02 01"},
    {"bin_events_one_header_per_point",
     [] {
         // Point 0 has two events and gets a count of 2 with the flag bytes 81 and 01; point 3
         // gets a header of its own. Points 1 and 2 have none and leave no bytes.
         add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);
         add_event(bin[0].events, &bin[0].event_count, 0, OBJ_ONLINE);
         add_event(bin[3].events, &bin[3].event_count, 1, OBJ_ONLINE);
     },
     [](obj_writer& w) { return obj_events_bin_inputs(w, 0, 3, 0, 1); },
     "02 01 17 02 00 81 00 01 02 01 17 01 03 81"},
    {"bout_event_v2", [] { add_event(bout[1].events, &bout[1].event_count, 1, OBJ_ONLINE, 0x10); },
     [](obj_writer& w) { return obj_events_bin_outputs(w, 0, 1, 0, 0); },
     "0B 02 17 01 01 81 10 00 00 00 00 00"},
    {"command_event_status_carries_state",
     [] { add_event(bout[0].cmd_events, &bout[0].cmd_event_count, 1, 0, 0x20); },
     [](obj_writer& w) { return obj_events_bin_commands(w, 0, 1, 0, 2); },
     "0D 02 17 01 00 80 20 00 00 00 00 00"},
    {"command_event_v1_off", [] { add_event(bout[0].cmd_events, &bout[0].cmd_event_count, 0, 0); },
     [](obj_writer& w) { return obj_events_bin_commands(w, 0, 1, 0, 1); }, "0D 01 17 01 00 00"},
    {"analog_event_v1", [] { add_event(analog[4].events, &analog[4].event_count, -2, OBJ_ONLINE); },
     [](obj_writer& w) { return obj_events_analog_inputs(w, 0, 4, 0, 1); }, "20 01 17 01 04 01 FE FF FF FF"},
    {"analog_event_v2_in_range", [] { add_event(analog[4].events, &analog[4].event_count, -2, OBJ_ONLINE); },
     [](obj_writer& w) { return obj_events_analog_inputs(w, 0, 4, 0, 2); }, "20 02 17 01 04 01 FE FF"},
    {"analog_event_v2_clamped", [] { add_event(analog[0].events, &analog[0].event_count, 70000, 0); },
     [](obj_writer& w) { return obj_events_analog_inputs(w, 0, 4, 0, 2); }, "20 02 17 01 00 20 FF 7F"},
    {"analog_event_default_v3",
     [] { add_event(analog[2].events, &analog[2].event_count, 0x01020304, OBJ_ONLINE, 0x0A0B0C0D0E0F); },
     [](obj_writer& w) { return obj_events_analog_inputs(w, 0, 4, 0, 0); },
     "20 03 17 01 02 01 04 03 02 01 0F 0E 0D 0C 0B 0A"},
    {"analog_event_v4_clamped_with_time",
     [] { add_event(analog[2].events, &analog[2].event_count, -32769, OBJ_ONLINE, 1); },
     [](obj_writer& w) { return obj_events_analog_inputs(w, 0, 4, 0, 4); },
     "20 04 17 01 02 21 00 80 01 00 00 00 00 00"},
    {"counter_event_default_v1",
     [] { add_event(counter[1].events, &counter[1].event_count, 0x12345, OBJ_ONLINE | OBJ_ROLLOVER); },
     [](obj_writer& w) { return obj_events_counters(w, 0, 4, 0, 0); }, "16 01 17 01 01 21 45 23 01 00"},
    {"counter_event_v2_cut",
     [] { add_event(counter[1].events, &counter[1].event_count, 0x12345, OBJ_ONLINE); },
     [](obj_writer& w) { return obj_events_counters(w, 0, 4, 0, 2); }, "16 02 17 01 01 01 45 23"},
    {"event_range_selects_points",
     [] {
         // The event of point 0 lies outside the range 1 to 2, so just the one of point 2 is
         // written.
         add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);
         add_event(bin[2].events, &bin[2].event_count, 1, OBJ_ONLINE);
     },
     [](obj_writer& w) { return obj_events_bin_inputs(w, 1, 2, 0, 1); }, "02 01 17 01 02 81"},
};

class Encode : public ::testing::TestWithParam<encode_case> {
  protected:
    void SetUp() override { reset_store(); }
};

TEST_P(Encode, WritesBytes) {
    const encode_case& c = GetParam();
    c.setup();
    test_buffer b;
    uint32_t n = c.encode(b.w);
    EXPECT_EQ(to_hex(b.w), c.expected);
    // The writer starts empty, so its position must equal the returned length. A row that expects
    // no bytes must also leave full clear, since nothing was short of room.
    EXPECT_EQ(int32_t(n), b.w.pos);
    EXPECT_FALSE(b.w.full);
}

INSTANTIATE_TEST_SUITE_P(Variations, Encode, ::testing::ValuesIn(kCases), name_of());

// Relative-time binary input events (g2v3): each run of events within 65 535 ms of its first one follows
// a common time object with that first event's time, g51v2 until the master has set the time, g51v1
// after. Events of binary input 1, state on; then one of input 2 at time 5.
struct cto_case {
    const char* name;
    std::vector<int64_t> times;
    bool synced;
    const char* expected;
};

// t is a string with the time's low four bytes, low byte first; adjacent literals join it to the
// header and to the two high bytes, which are 0.
#define CTO2(t) "33 02 07 01 " t " 00 00 "
// 66535 - 1000 = 65535 still fits as FF FF, while 66536 - 1000 = 65536 does not, so 66536 becomes
// the base of a new run and 66600 follows it at 64 = 40 00. An offset cannot be negative, so 4000
// after 5000 starts a run as well.
const cto_case kCtos[] = {
    {"one_event_unsynchronised",
     {0x0123456789AB},
     false,
     "33 02 07 01 AB 89 67 45 23 01 02 03 17 01 01 81 00 00"},
    {"one_event_synchronised",
     {0x0123456789AB},
     true,
     "33 01 07 01 AB 89 67 45 23 01 02 03 17 01 01 81 00 00"},
    {"offsets_from_the_first",
     {1000, 2000, 66535},
     false,
     CTO2("E8 03 00 00") "02 03 17 03 01 81 00 00 01 81 E8 03 01 81 FF FF"},
    {"offset_beyond_16_bits_starts_a_run",
     {1000, 66536, 66600},
     false,
     CTO2("E8 03 00 00") "02 03 17 01 01 81 00 00 " CTO2(
         "E8 03 01 00") "02 03 17 02 01 81 00 00 01 81 40 00"},
    {"clock_set_back_starts_a_run",
     {5000, 4000},
     false,
     CTO2("88 13 00 00") "02 03 17 01 01 81 00 00 " CTO2("A0 0F 00 00") "02 03 17 01 01 81 00 00"},
};

class Cto : public ::testing::TestWithParam<cto_case> {
  protected:
    void SetUp() override { reset_store(); }
};

TEST_P(Cto, PrecedesEachRun) {
    const cto_case& c = GetParam();
    // While need_time is set, the common time object is the unsynchronised g51v2.
    need_time = !c.synced;
    for (int64_t t : c.times) add_event(bin[1].events, &bin[1].event_count, 1, OBJ_ONLINE, t);
    // Time 5 lies before the times of input 1, so this event cannot be an offset from their base;
    // a new point also needs a header of its own.
    add_event(bin[2].events, &bin[2].event_count, 0, OBJ_ONLINE, 5);
    test_buffer b;
    obj_events_bin_inputs(b.w, 0, 3, 0, 3);
    EXPECT_EQ(to_hex(b.w), std::string(c.expected) + " 33 0" + (c.synced ? "1" : "2") +
                               " 07 01 05 00 00 00 00 00 02 03 17 01 02 01 00 00");
    // The mark covers the events of all runs, not just the last one.
    EXPECT_EQ(bin[1].sent_count, uint32_t(c.times.size()));
}

INSTANTIATE_TEST_SUITE_P(RelativeTime, Cto, ::testing::ValuesIn(kCtos), name_of());

// The common time object counts in the bound: a point whose objects and their CTO do not fit is not
// written and keeps its marks.
TEST(CtoBound, CountsInTheRoom) {
    reset_store();
    add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE, 7);
    // 18 bytes are 4 + 6 for the common time object and 4 + 1 + 1 + 2 for the event with its
    // header. The smaller size has to go first: its check expects no mark, and a pass with 18
    // would already have set one.
    for (int32_t cap : {17, 18}) {
        test_buffer b(cap);
        obj_events_bin_inputs(b.w, 0, 3, 0, 3);
        EXPECT_EQ(b.w.pos, cap == 18 ? 18 : 0) << cap;
        EXPECT_EQ(b.w.full, cap == 17) << cap;
        EXPECT_EQ(bin[0].sent_count, cap == 18 ? 1u : 0u) << cap;
    }
}

class Encoders : public ::testing::Test {
  protected:
    void SetUp() override { reset_store(); }
};

TEST_F(Encoders, HeaderForms) {
    uint8_t b[16];
    struct {
        uint32_t prefix, range;
        const char* expected;
    } rows[] = {
        {0, 1, "1E 01 01 02 01 03 04"},
        {0, 2, "1E 01 02 02 01 00 00 03 04 00 00"},
        {0, 3, "1E 01 03 02 03"},
        {0, 0, "1E 01 00 02 03"},
        {0, 6, "1E 01 06"},
        {1, 7, "1E 01 17 05"},
        {0, 7, "1E 01 07 05"},
    };
    for (const auto& r : rows) {
        uint32_t n = obj_put_header(b, 30, 1, r.prefix, r.range, 0x0102, 0x0403, 5);
        EXPECT_EQ(to_hex(b, int32_t(n)), r.expected) << "range " << r.range;
    }
}

TEST_F(Encoders, EventsAreMarkedSentOnlyWhenWritten) {
    add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);
    add_event(bin[0].events, &bin[0].event_count, 0, OBJ_ONLINE);
    add_event(bin[1].events, &bin[1].event_count, 1, OBJ_ONLINE);
    // As if an earlier response had carried the first event without being confirmed.
    bin[0].sent_count = 1;
    test_buffer b;
    // A variation not served writes no header and marks nothing.
    EXPECT_EQ(obj_events_bin_inputs(b.w, 0, 3, 0, 4), 0u);
    EXPECT_EQ(obj_events_bin_inputs(b.w, 3, 0, 0, 1), 0u);
    EXPECT_EQ(bin[1].sent_count, 0u);
    // Already marked events are written again; the mark covers the whole buffer.
    EXPECT_EQ(obj_events_bin_inputs(b.w, 0, 0, 0, 1), 8u);
    // The 8 bytes were a 4-byte header and two events of 2 bytes, the marked one included; the
    // mark is set to the count, not added to.
    EXPECT_EQ(bin[0].sent_count, 2u);
    EXPECT_EQ(bin[1].sent_count, 0u);
}

TEST_F(Encoders, ClassSelectsMembersOnly) {
    add_event(bin[1].events, &bin[1].event_count, 1, OBJ_ONLINE);
    add_event(bin[2].events, &bin[2].event_count, 1, OBJ_ONLINE);
    // Members are numbered across the point types; OBJ_MEMBER_BIN is where the binary inputs
    // begin.
    class_records[1].member[OBJ_MEMBER_BIN + 2] = 1;
    test_buffer b;
    // Class 2 has no members, so both events are passed over. Class 0, used in other tests here,
    // applies no class filter.
    EXPECT_EQ(obj_events_bin_inputs(b.w, 0, 3, 2, 1), 0u);
    EXPECT_EQ(bin[1].sent_count + bin[2].sent_count, 0u);
    EXPECT_EQ(obj_events_bin_inputs(b.w, 0, 3, 1, 1), 6u);
    EXPECT_EQ(to_hex(b.w), "02 01 17 01 02 81");
    EXPECT_EQ(bin[1].sent_count, 0u);
    EXPECT_EQ(bin[2].sent_count, 1u);
}

TEST_F(Encoders, StaticSequence) {
    bin[0].flags = OBJ_ONLINE;
    counter[4].value = 9;
    test_buffer b;
    uint32_t n = obj_static_sequence(b.w);
    EXPECT_EQ(n, 9u + 7u + 30u + 30u);
    EXPECT_EQ(to_hex(b.bytes, 9), "01 02 00 00 03 01 00 00 00");
    EXPECT_EQ(to_hex(b.bytes + 9, 7), "0A 02 00 00 01 00 00");
    EXPECT_EQ(to_hex(b.bytes + 16, 5), "1E 01 00 00 04");
    EXPECT_EQ(to_hex(b.bytes + 46, 5), "14 01 00 00 04");
    EXPECT_EQ(to_hex(b.bytes + 71, 5), "00 09 00 00 00");
}

TEST_F(Encoders, EventSequenceOrderAndVariations) {
    for (int k = 0; k < OBJ_POINT_COUNT; k++) class_records[2].member[k] = 1;
    // The events go in against the expected order, so the order of the output must come from the
    // encoder.
    add_event(counter[0].events, &counter[0].event_count, 5, OBJ_ONLINE);
    add_event(analog[0].events, &analog[0].event_count, 5, OBJ_ONLINE);
    add_event(bout[0].cmd_events, &bout[0].cmd_event_count, 1, 0);
    add_event(bout[0].events, &bout[0].event_count, 1, OBJ_ONLINE);
    add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);
    test_buffer b;
    EXPECT_EQ(obj_event_sequence(b.w, 1), 0u);
    uint32_t n = obj_event_sequence(b.w, 2);
    // The binary blocks are header 4, index 1, flags 1 and time 6, which makes 12; the analog one
    // adds a 4-byte value, and the counter has a value but no time, 4 + 1 + 1 + 4 = 10. The
    // offsets below are the running sums.
    EXPECT_EQ(n, 12u + 12u + 12u + 16u + 10u);
    const uint8_t expected_headers[][2] = {{2, 2}, {11, 2}, {13, 2}, {32, 3}, {22, 1}};
    const int32_t offsets[] = {0, 12, 24, 36, 52};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(b.bytes[offsets[i]], expected_headers[i][0]);
        EXPECT_EQ(b.bytes[offsets[i] + 1], expected_headers[i][1]);
    }
    EXPECT_EQ(bout[0].sent_count, 1u);
    EXPECT_EQ(bout[0].cmd_sent_count, 1u);
}

// A response that fills up stops before the first point that does not fit; that point and every later
// one keep their events unmarked, and nothing is written past the capacity.
TEST_F(Encoders, FullWriterStopsBeforePoint) {
    add_event(bin[0].events, &bin[0].event_count, 1, OBJ_ONLINE);
    add_event(bin[0].events, &bin[0].event_count, 0, OBJ_ONLINE);          // 4 + 2 * 8 = 20 bytes
    add_event(bin[1].events, &bin[1].event_count, 1, OBJ_ONLINE);          // 12 bytes
    add_event(counter[0].events, &counter[0].event_count, 1, OBJ_ONLINE);  // g22v2: 8 bytes
    // Point 0 takes 20 of the 30 bytes; with point 1 it would be 32.
    test_buffer b(30);
    EXPECT_EQ(obj_events_bin_inputs(b.w, 0, 3, 0, 2), 20u);
    EXPECT_TRUE(b.w.full);
    EXPECT_EQ(obj_events_counters(b.w, 0, 4, 0, 2), 0u);  // would fit, but would skip bin 1
    // full stays set across calls, so static data is refused too, though its 8 bytes would end at
    // 28.
    EXPECT_EQ(obj_static_bin_inputs(b.w, 0, 3, 1), 0u);
    EXPECT_EQ(bin[0].sent_count, 2u);
    EXPECT_EQ(bin[1].sent_count, 0u);
    EXPECT_EQ(counter[0].sent_count, 0u);
    // The backing array is larger than the capacity given, so an overrun would show here as a byte
    // other than 0.
    for (int i = 30; i < 64; i++) EXPECT_EQ(b.bytes[i], 0) << i;
}

TEST_F(Encoders, StaticRangeCutToWhatFits) {
    analog[0].value = 1;
    analog[1].value = 2;
    test_buffer b(5 + 2 * 5 + 4);  // two objects of g30v1 and a little
    EXPECT_EQ(obj_static_analog_inputs(b.w, 0, 4, 1), 15u);
    EXPECT_EQ(to_hex(b.w), "1E 01 00 00 01 00 01 00 00 00 00 02 00 00 00");
    EXPECT_TRUE(b.w.full);

    test_buffer small(5);  // a header without a point is not written
    EXPECT_EQ(obj_static_counters(small.w, 0, 4, 1), 0u);
    EXPECT_EQ(obj_static_bin_inputs(small.w, 0, 3, 1), 0u);
    EXPECT_EQ(small.w.pos, 0);
}

// A full store takes several responses; each stays within the bound, and every event is delivered
// once, in order, when each response is confirmed before the next.
TEST_F(Encoders, FullStoreDeliveredInBoundedResponses) {
    for (int k = 0; k < OBJ_POINT_COUNT; k++) class_records[1].member[k] = 1;
    for (uint32_t j = 0; j < OBJ_EVENTS_MAX; j++) {
        for (auto& p : bin) add_event(p.events, &p.event_count, int32_t(j & 1), OBJ_ONLINE, j);
        for (auto& p : bout) add_event(p.events, &p.event_count, int32_t(j & 1), OBJ_ONLINE, j);
        for (auto& p : bout) add_event(p.cmd_events, &p.cmd_event_count, int32_t(j & 1), 0, j);
        for (auto& p : analog) add_event(p.events, &p.event_count, int32_t(j), OBJ_ONLINE, j);
        for (auto& p : counter) add_event(p.events, &p.event_count, int32_t(j), OBJ_ONLINE);
    }
    uint32_t total = 0;
    int responses = 0;
    for (;;) {
        test_buffer b;
        uint32_t n = obj_event_sequence(b.w, 1);
        if (n == 0) break;
        ASSERT_LE(b.w.pos, OBJ_DATA_MAX);
        for (int i = OBJ_DATA_MAX; i < 4096; i++) ASSERT_EQ(b.bytes[i], 0);
        total += n;
        responses++;
        // Stands for the confirm. Marked events are written again until they are removed, so
        // without this call each pass would repeat the same response and n would not reach 0.
        obj_remove_sent_events();
        ASSERT_LT(responses, 20);
    }
    // With 100 events a buffer, 4 inputs, 2 outputs and 2 command buffers take 4 + 100 * 8 = 804
    // each, 5 analog inputs 4 + 100 * 12 = 1204 and 5 counters 4 + 100 * 6 = 604: 6432 + 6020 +
    // 3020 = 15472. That counts one header per buffer, so a buffer split over two responses or an
    // event sent twice would change the sum.
    EXPECT_EQ(total, 15472u);
    EXPECT_EQ(obj_class_event_count(1), 0u);
}

}  // namespace
