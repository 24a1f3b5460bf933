#include "app_fixture.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "device/device.h"

std::vector<log_line> logged;
output_sets outputs_set[NUM_BOUT];
std::vector<int64_t> clock_sets;

static int32_t read_zero(int32_t, uint8_t* flags) {
    *flags = OBJ_ONLINE;
    return 0;
}
static int32_t set_output(int32_t a, int32_t state) {
    outputs_set[a].count++;
    outputs_set[a].last = state;
    return state;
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

// The executable's own syslog takes the place of the C library's, so the tests see every message.
static void record(int priority, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    logged.push_back({LOG_PRI(priority), text});
}
void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string hex_of(const uint8_t* p, int32_t n) {
    std::string s;
    char b[4];
    for (int32_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

template <typename P>
static void clear_point(P& p) {
    p.value = 0;
    p.time = 0;
    p.flags = 0;
    p.event_count = 0;
    p.sent_count = 0;
}

void reset_store() {
    for (auto& p : input_values.bin_inputs) clear_point(p);
    for (auto& p : input_values.bin_outputs) {
        clear_point(p);
        p.cmd_event_count = p.cmd_sent_count = 0;
    }
    for (auto& p : input_values.analog_inputs) clear_point(p);
    for (auto& p : input_values.counters) clear_point(p);
    for (auto& k : class_records) {
        for (auto& m : k.member) m = 0;
        k.unsol_enabled = 0;
    }
}

void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time) {
    ASSERT_TRUE(obj_append_event(events, count, obj_event{value, flags, time, 0}));
}

void AppTest::SetUp() {
    reset_store();
    logged.clear();
    stats = counters;
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_DIRECT), 0);
    c.settings = &settings;
    c.sol_sequence = 0;
    c.sol_deadline = 0;
    c.sol_waiting = 0;
    c.unsol_sequence = 0;
    c.unsol_iin = 0;
    c.unsol_deadline = 0;
    c.unsol_retries = 0;
    c.unsol_state = UNSOL_IDLE;
    c.unsol_data = nullptr;
    c.unsol_length = 0;
    c.held_read = 0;
    c.held_request = nullptr;
    c.held_length = 0;
    c.request_fd = -1;
    c.unsol_fd = -1;
    c.response_fd = pipe_fds[1];
    need_time = true;
    recorded_time = 0;
    recorded_time_valid = 0;
    clock_sets.clear();
    for (auto& o : outputs_set) o = output_sets{0, -1};
    for (auto& p : input_values.bin_outputs) p.modifiable = 1;
    free(object_ctrl.select_request);
    object_ctrl.select_request = nullptr;
    object_ctrl.select_length = 0;
    object_ctrl.select_state = SELECT_IDLE;
    object_ctrl.last_function = 0;
    object_ctrl.settings = &settings;
    object_ctrl.report_fd = -1;
}

void AppTest::TearDown() {
    free(c.unsol_data);
    c.unsol_data = nullptr;
    free(c.held_request);
    c.held_request = nullptr;
    free(object_ctrl.select_request);
    object_ctrl.select_request = nullptr;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    c.response_fd = -1;
    stats = nullptr;
}

void AppTest::request(const std::string& hex, int32_t now) {
    std::vector<uint8_t> r = bytes_of(hex);
    app_handle_request(&c, r.data(), int32_t(r.size()), now, 0);
}

std::vector<std::string> AppTest::sent() {
    std::vector<std::string> out;
    uint8_t unit[UNIT_MAX];
    int32_t n;
    while ((n = unit_read(pipe_fds[0], unit, UNIT_MAX)) > 0) out.push_back(hex_of(unit, n));
    return out;
}
