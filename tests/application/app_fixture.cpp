/*
 * Gives the application tests a known starting state and replaces the layers below the
 * application. The object tables route reads to a function that yields zero and online, and output
 * sets to one that notes each call in outputs_set; clock sets land in clock_sets. SetUp resets
 * these globals and the global context and points responses at a pipe, request hands in a fragment
 * as if received, and sent reads the answers back from that pipe. TearDown frees what the context
 * still holds.
 */
#include "app_fixture.h"

#include <stdlib.h>

output_sets outputs_set[NUM_BOUT];
std::vector<int64_t> clock_sets;

static int32_t read_zero(int32_t, uint8_t* flags) {
    *flags = OBJ_ONLINE;
    return 0;
}
// The call is counted and its state kept even when the output is told to fail, so a failed drive
// is still visible as an attempt.
static int32_t set_output(int32_t a, int32_t state) {
    outputs_set[a].count++;
    outputs_set[a].last = state;
    return outputs_set[a].fails ? -1 : 0;
}
const src_input obj_bin_inputs_table[NUM_BIN] = {
    {read_zero, 0}, {read_zero, 1}, {read_zero, 2}, {read_zero, 3}};
const src_output obj_bin_outputs_table[NUM_BOUT] = {{read_zero, set_output, 0}, {read_zero, set_output, 1}};
const src_input obj_analog_inputs_table[NUM_ANALOG] = {
    {read_zero, 0}, {read_zero, 1}, {read_zero, 2}, {read_zero, 3}, {read_zero, 4}};
const src_input obj_counters_table[NUM_COUNTER] = {
    {read_zero, 0}, {read_zero, 1}, {read_zero, 2}, {read_zero, 3}, {read_zero, 4}};

// Stands in for the clock setter (linked in place of the library's), so that no test runs the host's
// date or hwclock.
void dev_set_time(int64_t t) { clock_sets.push_back(t); }

void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time) {
    uint32_t sent = 0;
    uint8_t overflow = 0;
    ASSERT_TRUE(obj_append_event(obj_buffer{nullptr, events, count, &sent, &overflow, 0},
                                 obj_event{value, flags, time, 0}));
}

void AppTest::SetUp() {
    clear_store();
    app_trace_flush();
    log_clear();
    ASSERT_GE(response_pipe.fd[0], 0);
    device_restart = false;
    reports_held = false;
    need_time = true;
    recorded_time = 0;
    recorded_time_valid = 0;
    clock_sets.clear();
    for (auto& o : outputs_set) o = output_sets{0, -1, false};
    for (auto& p : input_values.bin_outputs) p.modifiable = 1;
    // Freed before the next line zeroes the context, which would lose the pointer.
    free(c.select_request);
    c = {};  // every field zero, every lock unlocked
    c.settings = &settings;
    c.request_fd = -1;
    c.unsol_fd = -1;
    c.response_fd = response_pipe.fd[1];
    // A master that has already learnt of the restart; the start-up is the restart tests' own.
    c.unsol_null = NULL_DONE;
    object_ctrl.settings = &settings;
    object_ctrl.report_fd = -1;
}

void AppTest::TearDown() {
    free(c.unsol_data);
    c.unsol_data = nullptr;
    free(c.held_request);
    c.held_request = nullptr;
    free(c.select_request);
    c.select_request = nullptr;
    // The context is global and outlives the fixture's pipe, so it must not keep the descriptor.
    c.response_fd = -1;
}

const app_request& parsed(const std::string& hex, bool with_data) {
    static std::vector<uint8_t> fragment;
    static app_request q;
    // C0 00 supplies the control and function bytes, so callers give the objects alone.
    fragment = from_hex("C0 00 " + hex);
    app_parse_request(&q, fragment.data(), int32_t(fragment.size()), with_data);
    return q;
}

void AppTest::request(const std::string& hex, int32_t now, uint8_t destination) {
    std::vector<uint8_t> r = from_hex(hex);
    app_handle_request(&c, r.data(), int32_t(r.size()), now, 0, destination);
    app_trace_flush();  // what the unsolicited thread does on its next pass
}

std::vector<std::string> AppTest::sent() { return units_in(response_pipe.fd[0]); }
