// Event refresh worker: samples the points once a second, turns changes into events and reports the
// events of the classes enabled for unsolicited responses through obj_app.fifo.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "device/device.h"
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

// An event of the sample, timed from the point's previous sample; the caller holds the point's lock.
template <typename P>
obj_event event_of(const P& p, const sample& s) {
    return obj_event{s.value, s.flags, s.time, s.time - p.time};
}

// A binary point (input, or output read back) makes an event on every change of its state.
template <typename P>
void poll_binary(P& p, const src_read_fn read, int32_t arg, obj_clock_fn clock_ms, const char* what,
                 uint32_t index) {
    sample s = take_sample(read, arg, clock_ms);
    std::lock_guard<qv_mutex> g(p.lock);
    if (s.value != p.value && !obj_append_event(p.events, &p.event_count, &p.overflow, event_of(p, s)))
        syslog(LOG_NOTICE, "Event buffer for %s %u is full", what, index);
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
        if (obj_append_event(p.events, &p.event_count, &p.overflow, event_of(p, s)))
            p.alarm = leaves ? 1 : 0;
        else
            syslog(LOG_NOTICE, "Event buffer for analog input %u is full", index);
    }
    store_sample(p, s);
}

// A counter makes an event when it passes its next limit while online; the limit then moves up by one
// step however far the counter went. Both compare modulo 2^32, so a counter near 2^32 whose limit has
// wrapped past 0 is not taken as past it. A reading below the previous one shows ROLLOVER until the
// next, and an online one restarts the steps from the reading (a wrap or a reset of the counter).
void poll_counter(obj_counter& p, const src_input& src, uint32_t limit, obj_clock_fn clock_ms,
                  uint32_t index) {
    sample s = take_sample(src.read, src.arg, clock_ms);
    uint32_t v = uint32_t(s.value);
    std::lock_guard<qv_mutex> g(p.lock);
    if (v < uint32_t(p.value)) {
        s.flags |= OBJ_ROLLOVER;
        if (s.flags & OBJ_ONLINE) p.next_limit = v + limit;
    }
    if (int32_t(v - p.next_limit) > 0 && (s.flags & OBJ_ONLINE)) {
        if (!obj_append_event(p.events, &p.event_count, &p.overflow, obj_event{int32_t(v), s.flags, 0, 0}))
            syslog(LOG_NOTICE, "Event buffer for counter %u is full", index);
        p.next_limit += limit;
    }
    store_sample(p, s);
}

template <typename P>
bool has_sent(P& p) {
    std::lock_guard<qv_mutex> g(p.lock);
    return p.sent_count != 0;
}

bool has_sent(obj_bin_output& p) {
    std::lock_guard<qv_mutex> g(p.lock);
    return p.sent_count != 0 || p.cmd_sent_count != 0;
}

// True while a response with events awaits its confirmation.
bool any_sent() {
    for (auto& p : input_values.bin_inputs)
        if (has_sent(p)) return true;
    for (auto& p : input_values.bin_outputs)
        if (has_sent(p)) return true;
    for (auto& p : input_values.analog_inputs)
        if (has_sent(p)) return true;
    for (auto& p : input_values.counters)
        if (has_sent(p)) return true;
    return false;
}

bool unsol_enabled(uint32_t c) {
    std::lock_guard<qv_mutex> g(class_records[c].lock);
    return class_records[c].unsol_enabled != 0;
}

// Writes the events of the enabled and due classes as one report, cut to what one unsolicited response
// carries; events that did not fit stay unmarked for the next report.
void obj_report_events() {
    if (any_sent()) return;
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

// The start fill of a point: its first sample and start-up flags. Event counts are left alone: they are
// zero at process start, and a command may already have stored an event (outputs are modifiable before
// the worker starts).
template <typename P>
void fill(P& p, const sample& s, bool enabled, uint8_t flags) {
    std::lock_guard<qv_mutex> g(p.lock);
    p.value = s.value;
    p.time = s.time;
    p.flags = enabled ? flags : 0;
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
        fill(p, take_sample(obj_counters_table[k].read, obj_counters_table[k].arg, clock_ms),
             s->counter[k].enabled, OBJ_ONLINE | OBJ_RESTART);
        std::lock_guard<qv_mutex> g(p.lock);
        p.next_limit = uint32_t(p.value) + s->counter[k].limit;
    }
}

void obj_refresh_cycle(obj_clock_fn clock_ms) {
    const module_settings* s = object_ctrl.settings;
    for (uint32_t k = 0; k < NUM_BIN; k++)
        if (s->bin[k].enabled)
            poll_binary(input_values.bin_inputs[k], obj_bin_inputs_table[k].read, obj_bin_inputs_table[k].arg,
                        clock_ms, "binary input", k);
    for (uint32_t k = 0; k < NUM_BOUT; k++)
        if (s->bout[k].enabled)
            poll_binary(input_values.bin_outputs[k], obj_bin_outputs_table[k].read,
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
