#include "object_fixture.h"

fake_sources fake;
int64_t fake_now;
int64_t fake_clock() { return fake_now; }
module_settings test_settings;

static int32_t read_point(fake_point& p, uint8_t* flags) {
    p.reads++;
    // The flip is stored, so a point starting at 0 returns 1, 0, 1 on successive reads.
    if (p.toggles) p.value ^= 1;
    *flags = p.flags;
    return p.value;
}
// Counts a read made while the point's lock is held: a slow source would then hold up every reader.
static void check_unlocked(qv_mutex& lock) {
    // The trylock fails whichever thread holds the lock, so the count proves a read under the
    // caller's own lock only while no other thread uses the store.
    if (pthread_mutex_trylock(&lock.m) != 0) {
        fake.locked_reads++;
        return;
    }
    lock.unlock();
}
static int32_t read_bin(int32_t a, uint8_t* f) {
    check_unlocked(input_values.bin_inputs[a].lock);
    return read_point(fake.bin[a], f);
}
static int32_t read_bout(int32_t a, uint8_t* f) {
    check_unlocked(input_values.bin_outputs[a].lock);
    return read_point(fake.bout[a], f);
}
static int32_t read_analog(int32_t a, uint8_t* f) {
    check_unlocked(input_values.analog_inputs[a].lock);
    return read_point(fake.analog[a], f);
}
static int32_t read_counter(int32_t a, uint8_t* f) {
    check_unlocked(input_values.counters[a].lock);
    return read_point(fake.counter[a], f);
}
static int32_t set_bout(int32_t a, int32_t state) {
    // The state and count are recorded before the result is chosen, so a failing set is counted
    // too.
    fake.last_set[a] = state;
    fake.sets[a]++;
    return fake.set_fails[a] ? -1 : 0;
}

const src_input obj_bin_inputs_table[NUM_BIN] = {{read_bin, 0}, {read_bin, 1}, {read_bin, 2}, {read_bin, 3}};
const src_output obj_bin_outputs_table[NUM_BOUT] = {{read_bout, set_bout, 0}, {read_bout, set_bout, 1}};
const src_input obj_analog_inputs_table[NUM_ANALOG] = {
    {read_analog, 0}, {read_analog, 1}, {read_analog, 2}, {read_analog, 3}, {read_analog, 4}};
const src_input obj_counters_table[NUM_COUNTER] = {
    {read_counter, 0}, {read_counter, 1}, {read_counter, 2}, {read_counter, 3}, {read_counter, 4}};

void reset_store() {
    clear_store();
    for (auto& p : input_values.bin_outputs) p.modifiable = 0;
    for (auto& p : input_values.analog_inputs) p.alarm = 0;
    for (auto& p : input_values.counters) p.next_limit = 0;
    test_settings = module_settings{};
    static char empty[] = "";
    for (auto& b : test_settings.bin) b.event_class = empty;
    for (auto& b : test_settings.bout) b.event_class = empty;
    for (auto& a : test_settings.analog) a.event_class = empty;
    for (auto& c : test_settings.counter) c.event_class = empty;
    object_ctrl.settings = &test_settings;
    object_ctrl.report_fd = -1;
    fake = fake_sources{};
    for (auto& p : fake.bin) p.flags = OBJ_ONLINE;
    for (auto& p : fake.bout) p.flags = OBJ_ONLINE;
    for (auto& p : fake.analog) p.flags = OBJ_ONLINE;
    for (auto& p : fake.counter) p.flags = OBJ_ONLINE;
    for (auto& s : fake.last_set) s = -1;
    fake_now = 1000000;
    need_time = true;
    reports_held = false;
}

void add_event(obj_event* events, uint32_t* count, int32_t value, uint32_t flags, int64_t time,
               int64_t elapsed) {
    uint32_t sent = 0;
    uint8_t overflow = 0;
    ASSERT_TRUE(obj_append_event(obj_buffer{nullptr, events, count, &sent, &overflow, 0},
                                 obj_event{value, flags, time, elapsed}));
}
