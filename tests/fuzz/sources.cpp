/*
 * Supplies the object layer's point tables with sources that read one shared array,
 * fuzz_source_values, instead of hardware. A table entry pairs a reader built for its class with
 * an index inside that class, and the two together pick the array slot. fuzz_reset_store clears
 * the store and zeroes that array, so values left by one input do not reach the next.
 * fuzz_check_store then walks the four kinds of point and aborts when their event counts are out
 * of order.
 */
#include "tests/fuzz/sources.h"

#include <stdlib.h>

#include "application/application.h"
#include "tests/support/store.h"

int32_t fuzz_source_values[OBJ_POINT_COUNT];

namespace {

// Base is a template argument because a source function receives just its index. A slot of 7 reads
// as 7 and online; a slot of -5 reads as 0 with no flags set.
template <int Base>
int32_t read_value(int32_t arg, uint8_t* flags) {
    int32_t v = fuzz_source_values[Base + arg];
    *flags = v < 0 ? 0 : OBJ_ONLINE;
    return v < 0 ? 0 : v;
}
// Drops the value, so reading the output back still gives what its slot in fuzz_source_values
// holds.
int32_t set_output(int32_t, int32_t) { return 0; }  // driven

template <typename P>
void check_counts(const P& p) {
    if (p.sent_count > p.event_count || p.event_count > OBJ_EVENTS_MAX) abort();
}

}  // namespace

const src_input obj_bin_inputs_table[NUM_BIN] = {{read_value<OBJ_MEMBER_BIN>, 0},
                                                 {read_value<OBJ_MEMBER_BIN>, 1},
                                                 {read_value<OBJ_MEMBER_BIN>, 2},
                                                 {read_value<OBJ_MEMBER_BIN>, 3}};
const src_output obj_bin_outputs_table[NUM_BOUT] = {{read_value<OBJ_MEMBER_BOUT>, set_output, 0},
                                                    {read_value<OBJ_MEMBER_BOUT>, set_output, 1}};
const src_input obj_analog_inputs_table[NUM_ANALOG] = {{read_value<OBJ_MEMBER_ANALOG>, 0},
                                                       {read_value<OBJ_MEMBER_ANALOG>, 1},
                                                       {read_value<OBJ_MEMBER_ANALOG>, 2},
                                                       {read_value<OBJ_MEMBER_ANALOG>, 3},
                                                       {read_value<OBJ_MEMBER_ANALOG>, 4}};
const src_input obj_counters_table[NUM_COUNTER] = {{read_value<OBJ_MEMBER_COUNTER>, 0},
                                                   {read_value<OBJ_MEMBER_COUNTER>, 1},
                                                   {read_value<OBJ_MEMBER_COUNTER>, 2},
                                                   {read_value<OBJ_MEMBER_COUNTER>, 3},
                                                   {read_value<OBJ_MEMBER_COUNTER>, 4}};

// Replaces the library's clock setter, which would run /bin/date and /sbin/hwclock.
void dev_set_time(int64_t) {}

// Outputs are made modifiable after the clear, so the clear cannot undo it.
void fuzz_reset_store() {
    clear_store();
    for (auto& p : input_values.bin_outputs) p.modifiable = 1;
    for (auto& v : fuzz_source_values) v = 0;
}

void fuzz_check_store() {
    for (auto& p : input_values.bin_inputs) check_counts(p);
    for (auto& p : input_values.bin_outputs) {
        check_counts(p);
        // Outputs keep a second pair of counts for command events, held to the same bound.
        if (p.cmd_sent_count > p.cmd_event_count || p.cmd_event_count > OBJ_EVENTS_MAX) abort();
    }
    for (auto& p : input_values.analog_inputs) check_counts(p);
    for (auto& p : input_values.counters) check_counts(p);
}
