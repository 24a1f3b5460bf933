// Time synchronisation: DELAY MEASURE, RECORD CURRENT TIME with the g50v3 correction, and the WRITE walk
// over time and binary output objects.
#include <stdint.h>
#include <syslog.h>

#include "app_fixture.h"
#include "tests/support/messages.h"

namespace {

// The object is a four-byte header followed by the elapsed milliseconds since the given reception
// time, in two bytes with the low one first. The elapsed time is clamped to 0..65535 at both ends.
TEST(DelayMeasure, HoldTimeCappedAt65535) {
    uint8_t out[16] = {};
    ASSERT_EQ(app_delay_measure(out, now_ms() - 3), 6);
    EXPECT_EQ(to_hex(out, 4), "34 02 07 01");
    // At least 3 ms have passed by construction. The upper bound leaves 100 ms for a slow machine,
    // so the test does not depend on exact timing.
    uint32_t d = out[4] | uint32_t(out[5]) << 8;
    EXPECT_GE(d, 3u);
    EXPECT_LE(d, 103u);
    // 100000 does not fit in 16 bits: cut to its low bits it would read as 34464, a plausible but
    // false delay, so the field has to saturate at FF FF.
    app_delay_measure(out, now_ms() - 100000);
    EXPECT_EQ(to_hex(out, 6), "34 02 07 01 FF FF");
    app_delay_measure(out, now_ms() + 100000);  // the wall clock went back meanwhile
    EXPECT_EQ(to_hex(out, 6), "34 02 07 01 00 00");
}

// A reception time 70 s back lies beyond the cap, which makes the delay field exactly FF FF and
// lets the whole message be compared despite the running clock.
TEST_F(AppTest, DelayMeasureIsAnsweredWithoutTimeSync) {
    app_handle_request(&c, from_hex("C1 17").data(), 2, 100, now_ms() - 70000);
    EXPECT_EQ(sent(), std::vector<std::string>{"C1 81 00 00 34 02 07 01 FF FF"});
}

// Times are 48-bit millisecond counts with the low byte first: these bytes read as 0x018BCFE5687B.
#define T_2023 "7B 68 E5 CF 8B 01"  // 1 700 000 000 123 ms
// 0x01F400000000 ms is 2147483648000, the first second that a signed 32-bit count of seconds
// cannot hold.
#define T_2038 "00 00 00 00 F4 01"  // 2^31 s
// Filler for time objects that must be skipped: its length is what matters. Variation 2 takes
// these ten bytes, variation 4 one more.
#define TEN_BYTES "00 01 02 03 04 05 06 07 08 09"

// One WRITE request with everything it may change: the reply, the clock, the outputs and the log.
// An empty string in the last three fields means that nothing of the kind may happen.
struct write_case {
    const char* name;
    uint32_t time_sync;
    const char* request;
    std::string response;
    const char* clock;  // times set, space separated
    // Outputs as index=value in rising index order, whatever order they were driven in. Only the
    // last value of each shows: driving 1, 0, 1 gives "0=1 1=1".
    const char* driven;
    const char* notice;
};

// Objects ahead of a faulty one keep their effect, so a row may expect both an error bit and a
// driven output. For g10v2 bit 7 is the value: 81 switches on, 01 off, and an index without a
// value switches on. Packed g10v1 takes one bit per output from the lowest up: 02 over outputs 0
// to 1 gives "0=0 1=1". In "17 01 01 0A 02 28 01 00 00 00 01" output 1 has no value byte and goes
// on, then output 0 receives 01 and goes off.
const write_case kWrites[] = {
    {"g50v1_sets_the_clock", 1, "C1 02 32 01 07 01 " T_2023, empty_response(1), "1700000000123", "", ""},
    {"g50v1_after_2038", 1, "C1 02 32 01 07 01 " T_2038, empty_response(1), "2147483648000", "", ""},
    {"g50v1_largest_time", 1, "C1 02 32 01 07 01 FF FF FF FF FF FF", empty_response(1), "281474976710655", "",
     ""},
    {"g50v1_without_time_sync", 0, "C1 02 32 01 07 01 " T_2023, empty_response(1), "", "", ""},
    {"g50v1_cut_short", 1, "C1 02 32 01 07 01 7B 68 E5",
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    {"g50v3_without_record", 1, "C1 02 32 03 07 01 " T_2023, empty_response(1, IIN_NEED_TIME), "", "",
     "obj_write - g50v3 without prior RECORD_CURRENT_TIME"},
    // Time objects that are not written are passed over by their sizes.
    {"g50v2_not_served", 1, "C1 02 32 02 07 01 " TEN_BYTES " 32 01 07 01 " T_2023,
     empty_response(1, IIN_OBJECT_UNKNOWN), "1700000000123", "", ""},
    {"g50v4_not_served", 1, "C1 02 32 04 07 01 " TEN_BYTES " 0A 32 01 07 01 " T_2023,
     empty_response(1, IIN_OBJECT_UNKNOWN), "1700000000123", "", ""},
    {"g50v2_two_with_index_prefix", 1,
     "C1 02 32 02 17 02 00 " TEN_BYTES " 01 " TEN_BYTES " 32 01 07 01 " T_2023,
     empty_response(1, IIN_OBJECT_UNKNOWN), "1700000000123", "", ""},
    {"g50v2_cut_short_ends_the_walk", 1, "C1 02 32 02 07 03 " TEN_BYTES " 32 01 07 01 " T_2023,
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    // Objects of unknown size: what follows cannot be told from their bytes.
    {"g50v5_unknown_ends_the_walk", 1, "C1 02 32 05 07 01 32 01 07 01 " T_2023,
     empty_response(1, IIN_NEED_TIME | IIN_OBJECT_UNKNOWN), "", "", ""},
    {"virtual_range_ends_the_walk", 1, "C1 02 32 01 03 32 01 07 01 " T_2023,
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    {"g12_in_a_write", 0, "C1 02 0C 01 17 01 00 03 01 00 00 00 00 00 00 00 00 00",
     empty_response(1, IIN_OBJECT_UNKNOWN), "", "", ""},
    {"g80v1_index_7_cleared", 1, "C1 02 50 01 00 07 07 00", empty_response(1, IIN_NEED_TIME), "", "", ""},
    {"g80v1_index_7_by_index_prefix", 1, "C1 02 50 01 17 01 07 00", empty_response(1, IIN_NEED_TIME), "", "",
     ""},
    {"g80v1_value_missing", 1, "C1 02 50 01 00 07 07", empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR),
     "", "", ""},
    {"g80v1_index_4", 1, "C1 02 50 01 00 04 04 00", empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR),
     "", "", ""},
    {"g80v1_index_7_set", 1, "C1 02 50 01 00 07 07 01",
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    {"g80v1_indexes_0_to_7", 1, "C1 02 50 01 00 00 07 00",
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    {"g10_index_1_short_form", 1, "C1 02 0A 02 17 01 01", empty_response(1, IIN_NEED_TIME), "", "1=1", ""},
    {"g10_2_byte_index_0_short_form", 0, "C1 02 0A 02 28 01 00 00 00", empty_response(1), "", "0=1", ""},
    {"g10_index_2_short_form", 0, "C1 02 0A 02 17 01 02", empty_response(1, IIN_PARAMETER_ERROR), "", "", ""},
    {"g10v2_range_values_missing", 0, "C1 02 0A 02 00 00 01", empty_response(1, IIN_PARAMETER_ERROR), "", "",
     ""},
    {"g10v2_count_value_missing", 0, "C1 02 0A 02 07 01", empty_response(1, IIN_PARAMETER_ERROR), "", "", ""},
    {"g10v2_count_of_one", 0, "C1 02 0A 02 07 01 81", empty_response(1), "", "0=1", ""},
    // An index alone is followed by the next header: the byte after it starts a header that parses
    // whole, while taken as a value it would leave none.
    {"g10_short_form_then_g50v1", 1, "C1 02 0A 02 17 01 00 32 01 07 01 " T_2023, empty_response(1),
     "1700000000123", "0=1", ""},
    {"g10_two_short_forms", 0, "C1 02 0A 02 17 01 00 0A 02 17 01 01", empty_response(1), "", "0=1 1=1", ""},
    {"g10_three_short_forms", 0, "C1 02 0A 02 17 01 01 0A 02 17 01 00 0A 02 17 01 01", empty_response(1), "",
     "0=1 1=1", ""},
    {"g10_short_form_then_a_value", 0, "C1 02 0A 02 17 01 01 0A 02 28 01 00 00 00 01", empty_response(1), "",
     "0=0 1=1", ""},
    {"g10v2_off_then_g50v1", 1, "C1 02 0A 02 17 01 00 01 32 01 07 01 " T_2023, empty_response(1),
     "1700000000123", "0=0", ""},
    {"g50v1_then_g10_short_form", 1, "C1 02 32 01 07 01 " T_2023 " 0A 02 17 01 01", empty_response(1),
     "1700000000123", "1=1", ""},
    {"g10v2_on", 0, "C1 02 0A 02 17 01 01 81", empty_response(1), "", "1=1", ""},
    {"g10v2_on_by_1_byte_index", 0, "C1 02 0A 02 17 01 00 81", empty_response(1), "", "0=1", ""},
    {"g10v1_off", 0, "C1 02 0A 01 28 01 00 01 00 00", empty_response(1), "", "1=0", ""},
    {"g10v1_on", 0, "C1 02 0A 01 17 01 00 01", empty_response(1), "", "0=1", ""},
    {"g10v1_packed_range", 0, "C1 02 0A 01 00 00 01 02", empty_response(1), "", "0=0 1=1", ""},
    {"g10v1_packed_range_past_the_outputs", 0, "C1 02 0A 01 00 01 02 03",
     empty_response(1, IIN_PARAMETER_ERROR), "", "1=1", ""},
    {"g10v1_packed_count_cut_short", 0, "C1 02 0A 01 08 14 14", empty_response(1, IIN_PARAMETER_ERROR), "",
     "", ""},
    {"g10v1_behind_size_prefixes", 0, "C1 02 0A 01 47 01 00", empty_response(1, IIN_PARAMETER_ERROR), "", "",
     ""},
    {"g80v1_behind_size_prefixes", 1, "C1 02 50 01 47 01 00",
     empty_response(1, IIN_NEED_TIME | IIN_PARAMETER_ERROR), "", "", ""},
    {"g50v1_behind_a_size_prefix", 1, "C1 02 32 01 47 01 00 32 01 07 01 " T_2023,
     empty_response(1, IIN_PARAMETER_ERROR), "1700000000123", "", ""},
    {"g10v2_two_objects", 0, "C1 02 0A 02 17 02 00 81 01 01", empty_response(1), "", "0=1 1=0", ""},
    {"g10v2_second_value_missing", 0, "C1 02 0A 02 17 02 00 81 01", empty_response(1, IIN_PARAMETER_ERROR),
     "", "0=1", ""},
    {"empty", 1, "C1 02", empty_response(1, IIN_NEED_TIME), "", "", ""},
};

class Write : public AppTest, public testing::WithParamInterface<write_case> {};

TEST_P(Write, WalksTheObjects) {
    const write_case& k = GetParam();
    // Must precede the request, since the setting decides both whether g50v1 sets the clock and
    // whether the reply asks for time.
    settings.time_sync = k.time_sync;
    request(k.request);
    EXPECT_EQ(sent(), std::vector<std::string>{k.response});
    std::string clock;
    for (int64_t t : clock_sets) clock += (clock.empty() ? "" : " ") + std::to_string(t);
    EXPECT_EQ(clock, k.clock);
    // The flag falls exactly when the clock was set. With time_sync 0 it stays up even though the
    // reply shows no IIN_NEED_TIME, so the reply alone would not reveal its state.
    EXPECT_EQ(need_time.load(), clock.empty());
    std::string driven;
    // The count tells an output driven to 0 from one never driven; the last value alone could not.
    for (int i = 0; i < NUM_BOUT; i++)
        if (outputs_set[i].count > 0)
            driven +=
                (driven.empty() ? "" : " ") + std::to_string(i) + "=" + std::to_string(outputs_set[i].last);
    EXPECT_EQ(driven, k.driven);
    std::string notice;
    // Syslog levels grow as severity falls, so this keeps notices and anything graver and leaves
    // out the trace. Texts are joined without a separator, so a notice logged twice fails the
    // comparison.
    for (const auto& l : log_records())
        if (l.level <= LOG_NOTICE) notice += l.text;
    EXPECT_EQ(notice, k.notice);
}

INSTANTIATE_TEST_SUITE_P(Time, Write, testing::ValuesIn(kWrites), name_of());

// A WRITE of an output goes the way of a latch: a refusal drives nothing and stores no event, a failed
// drive is stored with its status; the response says which with its IIN.
TEST_F(AppTest, WriteOfAnOutputReportsWhatHappened) {
    // Output 1 is refused before any drive, which shows as a parameter error; output 0 below
    // accepts the command but fails in driving, which shows as device trouble.
    input_values.bin_outputs[1].modifiable = 0;
    request("C1 02 0A 02 17 01 01");
    EXPECT_EQ(outputs_set[1].count, 0);
    outputs_set[0].fails = true;
    // The value 01 has bit 7 clear, so this is a failed switch-off, and its stored event must
    // carry value 0.
    request("C2 02 0A 02 17 01 00 01");
    request("C3 02 0A 01 17 01 00 01");
    // Cleared so that the same output succeeds next and leaves a third event to compare with the
    // two failed ones.
    outputs_set[0].fails = false;
    request("C4 02 0A 02 17 01 00 81");
    EXPECT_EQ(sent(), (std::vector<std::string>{empty_response(1, IIN_PARAMETER_ERROR),
                                                empty_response(2, IIN_DEVICE_TROUBLE),
                                                empty_response(3, IIN_DEVICE_TROUBLE), empty_response(4)}));
    EXPECT_EQ(input_values.bin_outputs[1].cmd_event_count, 0u);
    const obj_bin_output& p = input_values.bin_outputs[0];
    ASSERT_EQ(p.cmd_event_count, 3u);
    // The status is stored in the event's flags: 6 for the two failed drives, 0 for the one that
    // worked.
    for (uint32_t j = 0; j < 3; j++) EXPECT_EQ(p.cmd_events[j].flags, j < 2 ? 6u : 0u) << j;
    EXPECT_EQ(p.cmd_events[0].value, 0);
    EXPECT_EQ(p.cmd_events[2].value, 1);
}

// RECORD CURRENT TIME at reception time rx, as the request thread would hand it over.
void record_at(struct app_context& c, int64_t rx) {
    std::vector<uint8_t> r = from_hex("C1 18");
    // Passing rx separately lets a test place the reception in the past or future without
    // sleeping.
    app_handle_request(&c, r.data(), int32_t(r.size()), 100, rx);
}

TEST_F(AppTest, G50v3AddsTheTimeSinceTheRecord) {
    settings.time_sync = 1;
    record_at(c, now_ms() - 9000);
    record_at(c, now_ms() - 5000);  // the later record replaces the earlier
    request("C2 02 32 03 07 01 " T_2023);
    ASSERT_EQ(clock_sets.size(), 1u);
    // The written time is corrected by at least the 5 s since the second record. Had the first
    // been kept, the result would be 9 s ahead and break the upper bound, which allows 1 s for
    // running the test.
    EXPECT_GE(clock_sets[0], 1700000000123 + 5000);
    EXPECT_LE(clock_sets[0], 1700000000123 + 5000 + 1000);
    EXPECT_FALSE(need_time.load());
    // The record is used once.
    request("C3 02 32 03 07 01 " T_2023);
    EXPECT_EQ(clock_sets.size(), 1u);
    // The last reply carries no error although its time was not applied, and no IIN_NEED_TIME
    // because the write before it had set the clock. Only the notice tells that it was dropped.
    EXPECT_EQ(sent(),
              (std::vector<std::string>{empty_response(1, IIN_NEED_TIME), empty_response(1, IIN_NEED_TIME),
                                        empty_response(2), empty_response(3)}));
    const std::vector<log_line> logged = log_records();
    // Stops here if too few records exist, as the index size() - 2 below would wrap around.
    ASSERT_GE(logged.size(), 2u);  // the notice, then the trace of the WRITE
    EXPECT_EQ(logged[logged.size() - 2].text, "obj_write - g50v3 without prior RECORD_CURRENT_TIME");
}

// The time since the record would be -60000 ms. Adding it would set the clock back to
// 1699999940123, so the written time is taken as it stands, which also permits an exact
// comparison.
TEST_F(AppTest, G50v3RecordedInTheFutureIsNotCorrected) {
    settings.time_sync = 1;
    record_at(c, now_ms() + 60000);
    request("C2 02 32 03 07 01 " T_2023);
    EXPECT_EQ(clock_sets, std::vector<int64_t>{1700000000123});
}

// The setting counts at the moment of the record: switching time_sync on afterwards does not
// revive it, so the g50v3 write finds no record and leaves the clock alone.
TEST_F(AppTest, RecordWithoutTimeSyncIsIgnored) {
    record_at(c, now_ms());
    EXPECT_EQ(recorded_time_valid, 0);
    settings.time_sync = 1;
    request("C2 02 32 03 07 01 " T_2023);
    EXPECT_TRUE(clock_sets.empty());
}

}  // namespace
