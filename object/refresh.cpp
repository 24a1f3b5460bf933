// Event refresh worker: samples the points once a second, turns changes into events and reports the
// events of the classes enabled for unsolicited responses through obj_app.fifo.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "object/object.h"

namespace {

// A sample of a point's source, taken without the point's lock: a read may take seconds (a status tool
// up to its time limit), and no READ, CONFIRM or command may wait on it.
struct sample {
    int32_t value;
    uint8_t flags;
    int64_t time;  // clock_ms after the read returned
};

sample take_sample(src_read_fn read, int32_t arg, obj_clock_fn clock_ms) {
    sample s{};
    s.value = read(arg, &s.flags);
    s.time = clock_ms();
    return s;
}

// Stores the sample as the point's state; the caller holds the point's lock.
template <typename P>
void store_sample(P& p, const sample& s) {
    p.value = s.value;
    p.flags = s.flags;
    p.time = s.time;
}

// A full event buffer stays full while the master reads no events: its message would come every cycle.
static log_limit binary_events_full, analog_events_full, counter_events_full;

// An event of the sample, timed from the point's previous sample; the caller holds the point's lock.
template <typename P>
obj_event event_of(const P& p, const sample& s) {
    return obj_event{s.value, s.flags, s.time, s.time - p.time};
}

// A binary point (input, or output read back) makes an event on every change of its state.
template <typename P>
void poll_binary(P& p, obj_buffer_kind kind, const src_read_fn read, int32_t arg, obj_clock_fn clock_ms,
                 const char* what, uint32_t index) {
    sample s = take_sample(read, arg, clock_ms);
    std::lock_guard<qv_mutex> g(p.lock);
    if (s.value != p.value && !obj_append_event(obj_buffer_of(kind, index), event_of(p, s)))
        log_limited(&binary_events_full, LOG_NOTICE, "Event buffer for %s %u is full", what, index);
    store_sample(p, s);
}

// An analog input makes an event when it leaves [low, high] and when it is back inside by more than
// the deadband. Values and settings are signed; the inner bounds are computed in 64 bits so that they
// cannot wrap.
void poll_analog(obj_analog_input& p, const src_input& src, const settings_analog& st, obj_clock_fn clock_ms,
                 uint32_t index) {
    int64_t low = int32_t(st.low), high = int32_t(st.high), deadband = int32_t(st.deadband);
    sample s = take_sample(src.read, src.arg, clock_ms);
    int64_t v = s.value;
    std::lock_guard<qv_mutex> g(p.lock);
    bool leaves = p.alarm == 0 && (v < low || v > high);
    bool returns = p.alarm == 1 && low + deadband < v && v < high - deadband;
    if (leaves || returns) {
        if (obj_append_event(obj_buffer_of(BUF_ANALOG, index), event_of(p, s)))
            p.alarm = leaves ? 1 : 0;
        else
            log_limited(&analog_events_full, LOG_NOTICE, "Event buffer for analog input %u is full", index);
    }
    store_sample(p, s);
}

// Whether counter k has had a valid reading since the start; its steps count from the first one.
// Worker thread only.
bool counter_based[NUM_COUNTER];

// A counter makes one event, carrying its reading, when it passes one or more steps of LIMIT while
// online; its next limit then moves by whole steps to the first one at or above the reading, so a
// counter that stays where it is makes no further event. LIMIT 0 makes no events. Both compare modulo
// 2^32 (LIMIT below 2^31), so a counter near 2^32 whose limit has wrapped past 0 is not taken as past
// it. A reading below the previous one shows ROLLOVER until the next, and an online one restarts the
// steps from the reading (a wrap or a reset of the counter), as does the first valid reading after a
// start whose first reading failed.
void poll_counter(obj_counter& p, const src_input& src, uint32_t limit, obj_clock_fn clock_ms,
                  uint32_t index) {
    sample s = take_sample(src.read, src.arg, clock_ms);
    uint32_t v = uint32_t(s.value);
    const bool online = (s.flags & OBJ_ONLINE) != 0;
    std::lock_guard<qv_mutex> g(p.lock);
    if (v < uint32_t(p.value)) s.flags |= OBJ_ROLLOVER;
    if (online && (v < uint32_t(p.value) || !counter_based[index])) {
        p.next_limit = v + limit;
        counter_based[index] = true;
    }
    uint32_t ahead = v - p.next_limit;
    if (limit != 0 && online && int32_t(ahead) > 0) {
        if (!obj_append_event(obj_buffer_of(BUF_COUNTER, index), obj_event{int32_t(v), s.flags, 0, 0}))
            log_limited(&counter_events_full, LOG_NOTICE, "Event buffer for counter %u is full", index);
        p.next_limit += uint32_t((uint64_t(ahead) + limit - 1) / limit * limit);
    }
    store_sample(p, s);
}

bool unsol_enabled(uint32_t c) {
    std::lock_guard<qv_mutex> g(class_records[c].lock);
    return class_records[c].unsol_enabled != 0;
}

// Writes the events of the enabled and due classes as one report, cut to what one unsolicited response
// carries; events that did not fit stay unmarked for the next report.
void obj_report_events() {
    if (reports_held || obj_events_sent()) return;  // a response with events awaits its confirmation
    const module_settings* s = object_ctrl.settings;
    uint8_t buf[OBJ_DATA_MAX];
    obj_writer w = obj_writer_of(buf, OBJ_DATA_MAX);
    for (uint32_t c = 1; c < OBJ_CLASS_COUNT; c++) {
        if (!unsol_enabled(c)) continue;
        if (s->hold_events != 0 && obj_class_event_count(c) < s->class_events[c]) continue;
        obj_event_sequence(w, c);
    }
    if (w.pos > 0 && unit_write(object_ctrl.report_fd, buf, w.pos) != 0)
        syslog(LOG_ERR, "%s - cannot %s fifo: %s", "obj_refresh_events", "write", errno_text());
}

// The start fill of a point: its first sample, with the start-up flags when the reading is valid and
// what the source reported when it failed (not ONLINE, as any failed reading). Event counts are left
// alone: they are zero at process start, and a command may already have stored an event (outputs are
// modifiable before the worker starts).
template <typename P>
void fill(P& p, const sample& s, bool enabled, uint8_t flags) {
    std::lock_guard<qv_mutex> g(p.lock);
    p.value = s.value;
    p.time = s.time;
    p.flags = !enabled ? 0 : (s.flags & OBJ_ONLINE) ? flags : s.flags;
}

}  // namespace

void obj_refresh_start(obj_clock_fn clock_ms) {
    const module_settings* s = object_ctrl.settings;
    for (int k = 0; k < NUM_BIN; k++)
        fill(input_values.bin_inputs[k],
             take_sample(obj_bin_inputs_table[k].read, obj_bin_inputs_table[k].arg, clock_ms),
             s->bin[k].enabled, OBJ_ONLINE);
    for (int k = 0; k < NUM_BOUT; k++)
        fill(input_values.bin_outputs[k],
             take_sample(obj_bin_outputs_table[k].read, obj_bin_outputs_table[k].arg, clock_ms),
             s->bout[k].enabled, OBJ_ONLINE);
    for (int k = 0; k < NUM_ANALOG; k++) {
        obj_analog_input& p = input_values.analog_inputs[k];
        fill(p, take_sample(obj_analog_inputs_table[k].read, obj_analog_inputs_table[k].arg, clock_ms),
             s->analog[k].enabled, OBJ_ONLINE | OBJ_RESTART);
        std::lock_guard<qv_mutex> g(p.lock);
        p.alarm = 0;
    }
    for (int k = 0; k < NUM_COUNTER; k++) {
        obj_counter& p = input_values.counters[k];
        sample first = take_sample(obj_counters_table[k].read, obj_counters_table[k].arg, clock_ms);
        fill(p, first, s->counter[k].enabled, OBJ_ONLINE | OBJ_RESTART);
        counter_based[k] = (first.flags & OBJ_ONLINE) != 0;
        std::lock_guard<qv_mutex> g(p.lock);
        p.next_limit = uint32_t(p.value) + s->counter[k].limit;
    }
}

void obj_refresh_cycle(obj_clock_fn clock_ms) {
    const module_settings* s = object_ctrl.settings;
    for (uint32_t k = 0; k < NUM_BIN; k++)
        if (s->bin[k].enabled)
            poll_binary(input_values.bin_inputs[k], BUF_BIN, obj_bin_inputs_table[k].read,
                        obj_bin_inputs_table[k].arg, clock_ms, "binary input", k);
    for (uint32_t k = 0; k < NUM_BOUT; k++)
        if (s->bout[k].enabled)
            poll_binary(input_values.bin_outputs[k], BUF_BOUT, obj_bin_outputs_table[k].read,
                        obj_bin_outputs_table[k].arg, clock_ms, "binary output", k);
    for (uint32_t k = 0; k < NUM_ANALOG; k++)
        if (s->analog[k].enabled)
            poll_analog(input_values.analog_inputs[k], obj_analog_inputs_table[k], s->analog[k], clock_ms, k);
    for (uint32_t k = 0; k < NUM_COUNTER; k++)
        if (s->counter[k].enabled)
            poll_counter(input_values.counters[k], obj_counters_table[k], s->counter[k].limit, clock_ms, k);
    obj_report_events();
}

void* obj_refresh_events(void*) {
    obj_refresh_start(now_ms);
    for (;;) {
        obj_refresh_cycle(now_ms);
        sleep(1);
    }
    return nullptr;
}
