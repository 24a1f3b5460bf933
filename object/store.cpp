// The point store, the class and control records, and the operations on the event buffers.
#include <fcntl.h>
#include <syslog.h>

#include "object/object.h"

namespace {

// The event buffers, apart from the records: pages of a buffer are touched only once it holds events, so
// the buffers of points that never change cost no memory.
struct event_buffers {
    obj_event bin_inputs[NUM_BIN][OBJ_EVENTS_MAX];
    obj_event bin_outputs[NUM_BOUT][OBJ_EVENTS_MAX];
    obj_event commands[NUM_BOUT][OBJ_EVENTS_MAX];
    obj_event analog_inputs[NUM_ANALOG][OBJ_EVENTS_MAX];
    obj_event counters[NUM_COUNTER][OBJ_EVENTS_MAX];
};
QV_PAGE_ALIGNED event_buffers buffers;

constexpr obj_point_store empty_store() {
    obj_point_store s{};
    for (int k = 0; k < NUM_BIN; k++) s.bin_inputs[k].events = buffers.bin_inputs[k];
    for (int k = 0; k < NUM_BOUT; k++) {
        s.bin_outputs[k].events = buffers.bin_outputs[k];
        s.bin_outputs[k].cmd_events = buffers.commands[k];
    }
    for (int k = 0; k < NUM_ANALOG; k++) s.analog_inputs[k].events = buffers.analog_inputs[k];
    for (int k = 0; k < NUM_COUNTER; k++) s.counters[k].events = buffers.counters[k];
    return s;
}

// An enabled point shows RESTART until its first reading: a source that takes long to answer (a status
// tool up to its time limit) must not leave the point looking read, offline, with a value of 0.
template <typename P>
void mark_unread(P& p, uint32_t enabled) {
    std::lock_guard<qv_mutex> g(p.lock);
    p.flags = enabled ? OBJ_RESTART : 0;
}

// The point belongs to class c when its class text is exactly that one digit.
bool in_class(const char* text, uint32_t c) {
    return text != nullptr && text[0] == char('0' + c) && text[1] == '\0';
}

}  // namespace

// constinit: the mutexes and buffer pointers are set before any static constructor runs, so an early
// reader sees an empty store and no harm is done.
constinit obj_point_store input_values = empty_store();
constinit obj_class class_records[OBJ_CLASS_COUNT] = {};
constinit obj_control object_ctrl = {};
pthread_t worker_id;
std::atomic<bool> need_time{true};
std::atomic<bool> reports_held{true};

void obj_store_init(module_settings* settings) {
    object_ctrl.settings = settings;
    // A command that arrives before the worker's first readings sees whether its output may be driven,
    // and a READ finds the events it made in their class.
    for (int k = 0; k < NUM_BOUT; k++)
        input_values.bin_outputs[k].modifiable = settings->bout[k].modifiable != 0;
    const module_settings* s = settings;
    for (int k = 0; k < NUM_BIN; k++) mark_unread(input_values.bin_inputs[k], s->bin[k].enabled);
    for (int k = 0; k < NUM_BOUT; k++) mark_unread(input_values.bin_outputs[k], s->bout[k].enabled);
    for (int k = 0; k < NUM_ANALOG; k++) mark_unread(input_values.analog_inputs[k], s->analog[k].enabled);
    for (int k = 0; k < NUM_COUNTER; k++) mark_unread(input_values.counters[k], s->counter[k].enabled);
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

// The settings were kept by obj_store_init before the layers started.
int object_init(module_settings*) {
    object_ctrl.report_fd = fifo_open(FIFO_OBJ_APP, O_RDWR);
    if (object_ctrl.report_fd < 0) {
        syslog(LOG_ERR, "%s - cannot %s fifo: %s", "object_init", "open", errno_text());
        return 1;
    }
    return thread_start(&worker_id, obj_refresh_events, nullptr, "obj_refresh_events") != 0 ? 1 : 0;
}

namespace {

// The status buffer of a point record (every kind names its fields alike).
template <typename Point>
obj_buffer status_buffer(Point& p, int member) {
    return {&p.lock, p.events, &p.event_count, &p.sent_count, &p.overflow, member};
}

}  // namespace

obj_buffer obj_buffer_of(obj_buffer_kind kind, uint32_t index) {
    const int i = int(index);
    switch (kind) {
        case BUF_BIN:
            return status_buffer(input_values.bin_inputs[index], OBJ_MEMBER_BIN + i);
        case BUF_BOUT:
            return status_buffer(input_values.bin_outputs[index], OBJ_MEMBER_BOUT + i);
        case BUF_COMMAND: {
            obj_bin_output& p = input_values.bin_outputs[index];
            return {&p.lock,           p.cmd_events,    &p.cmd_event_count,
                    &p.cmd_sent_count, &p.cmd_overflow, OBJ_MEMBER_BOUT + i};
        }
        case BUF_ANALOG:
            return status_buffer(input_values.analog_inputs[index], OBJ_MEMBER_ANALOG + i);
        case BUF_COUNTER:
            return status_buffer(input_values.counters[index], OBJ_MEMBER_COUNTER + i);
    }
    return {};
}

obj_buffer obj_buffer_at(int i) {
    if (i < NUM_BIN) return obj_buffer_of(BUF_BIN, uint32_t(i));
    i -= NUM_BIN;
    if (i < 2 * NUM_BOUT) return obj_buffer_of(i % 2 ? BUF_COMMAND : BUF_BOUT, uint32_t(i / 2));
    i -= 2 * NUM_BOUT;
    if (i < NUM_ANALOG) return obj_buffer_of(BUF_ANALOG, uint32_t(i));
    return obj_buffer_of(BUF_COUNTER, uint32_t(i - NUM_ANALOG));
}

bool obj_append_event(const obj_buffer& b, const obj_event& e) {
    if (*b.count >= OBJ_EVENTS_MAX) {
        *b.overflow = 1;
        return false;
    }
    b.events[*b.count] = e;
    *b.count += 1;
    return true;
}

void obj_remove_sent_events() {
    obj_each_buffer([](const obj_buffer& b) {
        uint32_t keep = obj_unsent(b);
        for (uint32_t j = 0; j < keep; j++) b.events[j] = b.events[*b.sent + j];
        *b.count = keep;
        *b.sent = 0;
        if (keep < OBJ_EVENTS_MAX) *b.overflow = 0;
        return false;
    });
}

void obj_unmark_sent_events() {
    obj_each_buffer([](const obj_buffer& b) {
        *b.sent = 0;
        return false;
    });
}

bool obj_event_overflow() {
    return obj_each_buffer([](const obj_buffer& b) { return *b.overflow != 0; });
}

void obj_end_overflow() {
    obj_each_buffer([](const obj_buffer& b) {
        *b.overflow = 0;
        return false;
    });
}

bool obj_events_sent() {
    return obj_each_buffer([](const obj_buffer& b) { return *b.sent != 0; });
}

uint32_t obj_class_event_count(uint32_t c) {
    if (c < 1 || c >= OBJ_CLASS_COUNT) return 0;
    obj_class& k = class_records[c];
    std::lock_guard<qv_mutex> g(k.lock);
    uint32_t sum = 0;
    for (int i = 0; i < OBJ_BUFFER_COUNT; i++) {
        obj_buffer b = obj_buffer_at(i);
        if (!k.member[b.member]) continue;  // only the members' locks: this runs for every reply's IIN
        std::lock_guard<qv_mutex> p(*b.lock);
        sum += obj_unsent(b);
    }
    return sum;
}
