// Event refresh worker: samples the points once a second, turns changes into events and reports the
// events of the classes enabled for unsolicited responses through obj_app.fifo.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "datalink/datalink.h"
#include "device/device.h"
#include "object/object.h"

namespace {

// The point belongs to class c when its class text is exactly that one digit.
bool in_class(const char* text, uint32_t c) {
    return text != nullptr && text[0] == char('0' + c) && text[1] == '\0';
}

void expire_selection(int64_t mono_s) {
    std::lock_guard<qv_mutex> g(object_ctrl.select_lock);
    if (object_ctrl.select_state != SELECT_ARMED || mono_s < object_ctrl.select_deadline) return;
    object_ctrl.select_state = SELECT_EXPIRED;
    free(object_ctrl.select_request);
    object_ctrl.select_request = nullptr;
    syslog(LOG_NOTICE, "timeout of OPERATE after SELECT");
}

template <typename P>
obj_event event_at(const P& p, int32_t v, int64_t t) {
    return obj_event{v, p.flags, t, t - p.time};
}

// A binary point (input, or output read back) makes an event on every change of its state.
template <typename P>
void poll_binary(P& p, const src_read_fn read, int32_t arg, obj_clock_fn clock_ms, const char* what,
                 uint32_t index) {
    std::lock_guard<qv_mutex> g(p.lock);
    int32_t v = read(arg, &p.flags);
    int64_t t = clock_ms();
    if (v != p.value && !obj_append_event(p.events, &p.event_count, event_at(p, v, t)))
        syslog(LOG_NOTICE, "Event buffer for %s %u is full", what, index);
    p.value = v;
    p.time = t;
}

// An analog input makes an event when it leaves [low, high] and when it is back inside by more than
// the deadband. Values and settings are signed; the inner bounds are computed in 64 bits so that they
// cannot wrap.
void poll_analog(obj_analog_input& p, const src_input& src, const settings_analog& s, obj_clock_fn clock_ms,
                 uint32_t index) {
    int64_t low = int32_t(s.low), high = int32_t(s.high), deadband = int32_t(s.deadband);
    std::lock_guard<qv_mutex> g(p.lock);
    int32_t v = src.read(src.arg, &p.flags);
    int64_t t = clock_ms();
    bool leaves = p.alarm == 0 && (v < low || v > high);
    bool returns = p.alarm == 1 && low + deadband < v && v < high - deadband;
    if (leaves || returns) {
        if (obj_append_event(p.events, &p.event_count, event_at(p, v, t)))
            p.alarm = leaves ? 1 : 0;
        else
            syslog(LOG_NOTICE, "Event buffer for analog input %u is full", index);
    }
    p.value = v;
    p.time = t;
}

// A counter makes an event when it passes its next limit while online; the limit then moves up by one
// step however far the counter went. A reading below the previous one shows ROLLOVER until the next.
void poll_counter(obj_counter& p, const src_input& src, uint32_t limit, obj_clock_fn clock_ms,
                  uint32_t index) {
    std::lock_guard<qv_mutex> g(p.lock);
    uint32_t v = uint32_t(src.read(src.arg, &p.flags));
    int64_t t = clock_ms();
    if (v < uint32_t(p.value)) p.flags |= OBJ_ROLLOVER;
    if (v > p.next_limit && (p.flags & OBJ_ONLINE)) {
        if (!obj_append_event(p.events, &p.event_count, obj_event{int32_t(v), p.flags, 0, 0}))
            syslog(LOG_NOTICE, "Event buffer for counter %u is full", index);
        p.next_limit += limit;
    }
    p.value = int32_t(v);
    p.time = t;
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

}  // namespace

void obj_refresh_start(obj_clock_fn clock_ms) {
    const module_settings* s = object_ctrl.settings;
    for (int k = 0; k < NUM_BIN; k++) {
        obj_bin_input& p = input_values.bin_inputs[k];
        std::lock_guard<qv_mutex> g(p.lock);
        p.value = obj_bin_inputs_table[k].read(obj_bin_inputs_table[k].arg, &p.flags);
        p.time = clock_ms();
        p.flags = s->bin[k].enabled ? OBJ_ONLINE : 0;
        p.event_count = p.sent_count = 0;
    }
    for (int k = 0; k < NUM_BOUT; k++) {
        obj_bin_output& p = input_values.bin_outputs[k];
        std::lock_guard<qv_mutex> g(p.lock);
        p.value = obj_bin_outputs_table[k].read(obj_bin_outputs_table[k].arg, &p.flags);
        p.time = clock_ms();
        p.flags = s->bout[k].enabled ? OBJ_ONLINE : 0;
        p.event_count = p.sent_count = p.cmd_event_count = p.cmd_sent_count = 0;
    }
    for (int k = 0; k < NUM_ANALOG; k++) {
        obj_analog_input& p = input_values.analog_inputs[k];
        std::lock_guard<qv_mutex> g(p.lock);
        p.value = obj_analog_inputs_table[k].read(obj_analog_inputs_table[k].arg, &p.flags);
        p.time = clock_ms();
        p.flags = s->analog[k].enabled ? OBJ_ONLINE | OBJ_RESTART : 0;
        p.alarm = 0;
        p.event_count = p.sent_count = 0;
    }
    for (int k = 0; k < NUM_COUNTER; k++) {
        obj_counter& p = input_values.counters[k];
        std::lock_guard<qv_mutex> g(p.lock);
        p.value = obj_counters_table[k].read(obj_counters_table[k].arg, &p.flags);
        p.next_limit = uint32_t(p.value) + s->counter[k].limit;
        p.time = clock_ms();
        p.flags = s->counter[k].enabled ? OBJ_ONLINE | OBJ_RESTART : 0;
        p.event_count = p.sent_count = 0;
    }
    for (uint32_t c = 1; c < OBJ_CLASS_COUNT; c++) {
        obj_class& k = class_records[c];
        std::lock_guard<qv_mutex> g(k.lock);
        for (int i = 0; i < NUM_BIN; i++) k.member[OBJ_MEMBER_BIN + i] = in_class(s->bin[i].event_class, c);
        for (int i = 0; i < NUM_BOUT; i++)
            k.member[OBJ_MEMBER_BOUT + i] = in_class(s->bout[i].event_class, c);
        for (int i = 0; i < NUM_ANALOG; i++)
            k.member[OBJ_MEMBER_ANALOG + i] = in_class(s->analog[i].event_class, c);
        for (int i = 0; i < NUM_COUNTER; i++)
            k.member[OBJ_MEMBER_COUNTER + i] = in_class(s->counter[i].event_class, c);
    }
}

void obj_refresh_cycle(int64_t mono_s, obj_clock_fn clock_ms) {
    const module_settings* s = object_ctrl.settings;
    expire_selection(mono_s);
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
        obj_refresh_cycle(mono_seconds(), now_ms);
        sleep(1);
    }
    return nullptr;
}
