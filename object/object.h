// Point database and events: the point store with its event buffers, the class and control records,
// the object encoders, the event refresh worker, the binary output commands and the tables that bind
// each point to its device reading.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "base/base.h"

// ---- Records (store.cpp) ----

constexpr uint32_t OBJ_EVENTS_MAX = 100;  // events per buffer
constexpr uint32_t OBJ_CLASS_COUNT = 4;   // class records 0..3; 0 is the static data and is never used
constexpr int OBJ_POINT_COUNT = NUM_BIN + NUM_BOUT + NUM_ANALOG + NUM_COUNTER;  // 16

// Quality flags byte. Bit 7 is never stored: the binary encoders put the state there.
constexpr uint8_t OBJ_ONLINE = 0x01;
constexpr uint8_t OBJ_RESTART = 0x02;
constexpr uint8_t OBJ_ROLLOVER = 0x20;    // counters
constexpr uint8_t OBJ_OVER_RANGE = 0x20;  // analog inputs
constexpr uint8_t OBJ_STATE = 0x80;

struct obj_event {
    int32_t value;    // 0/1 for binary points (non-zero is on), the reading, or the commanded state
    uint32_t flags;   // quality flags at the event (low 8 bits); 0 for a command event
    int64_t time;     // ms since 1970 UTC; not set for counter events
    int64_t elapsed;  // ms since the point's previous sample; not set for counter events
};

// Every field of a point record, and the event buffer it points to, is guarded by its `lock`. The
// buffer fields (events, event_count, sent_count, overflow) are used only through obj_buffer below,
// which keeps their rule. The buffers (OBJ_EVENTS_MAX events each) live apart from the records, fixed
// at build time.
struct obj_bin_input {
    int32_t value;
    int64_t time;
    uint8_t flags;
    uint32_t event_count;
    uint32_t sent_count;
    obj_event* events;
    uint8_t overflow;
    qv_mutex lock;
};

// One lock guards both buffers: status changes (`events`) and executed commands (`cmd_events`).
struct obj_bin_output {
    uint8_t modifiable;  // written at start-up only; commands may change the output
    int32_t value;
    int64_t time;
    uint8_t flags;
    uint32_t event_count;
    uint32_t sent_count;
    obj_event* events;
    uint8_t overflow;
    uint32_t cmd_event_count;
    uint32_t cmd_sent_count;
    obj_event* cmd_events;
    uint8_t cmd_overflow;
    qv_mutex lock;
};

struct obj_analog_input {
    int32_t value;
    int64_t time;
    uint8_t flags;
    uint8_t alarm;  // 1 after an event reported that the value left its band
    uint32_t event_count;
    uint32_t sent_count;
    obj_event* events;
    uint8_t overflow;
    qv_mutex lock;
};

struct obj_counter {
    int32_t value;
    int64_t time;
    uint8_t flags;
    uint32_t event_count;
    uint32_t sent_count;
    uint32_t next_limit;  // the value the counter must pass (modulo 2^32) before its next event
    obj_event* events;
    uint8_t overflow;
    qv_mutex lock;
};

struct obj_point_store {
    obj_bin_input bin_inputs[NUM_BIN];
    obj_bin_output bin_outputs[NUM_BOUT];
    obj_analog_input analog_inputs[NUM_ANALOG];
    obj_counter counters[NUM_COUNTER];
};

// Index of a point in obj_class::member.
constexpr int OBJ_MEMBER_BIN = 0;
constexpr int OBJ_MEMBER_BOUT = OBJ_MEMBER_BIN + NUM_BIN;
constexpr int OBJ_MEMBER_ANALOG = OBJ_MEMBER_BOUT + NUM_BOUT;
constexpr int OBJ_MEMBER_COUNTER = OBJ_MEMBER_ANALOG + NUM_ANALOG;

// Lock order: class lock before point lock; never two point locks at once.
struct obj_class {
    uint8_t member[OBJ_POINT_COUNT];  // binary inputs, binary outputs, analog inputs, counters
    uint8_t unsol_enabled;            // set by ENABLE UNSOLICITED for this class, under `lock`
    qv_mutex lock;
};

struct obj_control {
    module_settings* settings;
    int32_t report_fd;  // write side of obj_app.fifo
};

// One control relay output block (group 12 variation 1) as parsed from a request.
struct crob {
    uint8_t control_code;
    uint8_t count;
    uint32_t on_time;
    uint32_t off_time;
    uint8_t status;
};

extern "C" {
QV_EXPORT extern obj_point_store input_values;
// Exported as `class`, indexed by class number.
QV_EXPORT extern obj_class class_records[OBJ_CLASS_COUNT] __asm__("class");
QV_EXPORT extern obj_control object_ctrl;
QV_EXPORT extern pthread_t worker_id;
}

// Keeps the settings pointer, copies each output's `modifiable` flag and sets the class membership of
// every point. The main thread calls it before any layer starts: a control or READ that
// arrives while the layers start, or before the worker's first readings (which may take seconds), finds
// the outputs' modifiability and the classes in place.
void obj_store_init(module_settings* settings);
// Opens obj_app.fifo into object_ctrl.report_fd and starts the worker obj_refresh_events. 0 on success;
// 1 (after logging) when the FIFO cannot be opened.
int object_init(module_settings* settings);

// One event buffer of a point: a view that every reader and writer of events goes through, so that the
// buffer's rule lives here: 0 <= *sent <= *count <= OBJ_EVENTS_MAX, the sent events are a prefix of the
// buffer, events enter at its end and leave from its front. Valid while the point's `lock` is held.
struct obj_buffer {
    qv_mutex* lock;
    obj_event* events;
    uint32_t* count;
    uint32_t* sent;
    uint8_t* overflow;
    int member;  // the point's index in obj_class::member
};

// Every buffer of the store, in this order: binary inputs 0..3, each binary output's status and then
// command buffer, analog inputs 0..4, counters 0..4.
constexpr int OBJ_BUFFER_COUNT = NUM_BIN + 2 * NUM_BOUT + NUM_ANALOG + NUM_COUNTER;  // 18
enum obj_buffer_kind : uint8_t { BUF_BIN, BUF_BOUT, BUF_COMMAND, BUF_ANALOG, BUF_COUNTER };
// The buffer of one point (index within its kind; the caller keeps it in range).
obj_buffer obj_buffer_of(obj_buffer_kind kind, uint32_t index);
// Buffer i of the store (0..OBJ_BUFFER_COUNT - 1), in the order above.
obj_buffer obj_buffer_at(int i);

// Calls f on every buffer in the order above, each under its point's lock (one lock at a time), until
// f returns true. True when it did.
template <typename F>
bool obj_each_buffer(F&& f) {
    for (int i = 0; i < OBJ_BUFFER_COUNT; i++) {
        obj_buffer b = obj_buffer_at(i);
        std::lock_guard<qv_mutex> g(*b.lock);
        if (f(b)) return true;
    }
    return false;
}

// The operations on one buffer; the caller holds its point's lock.
// Appends e at the end. False when the buffer already holds 100 events: e is dropped, the buffer is in
// overflow and the caller logs its buffer-full message.
bool obj_append_event(const obj_buffer& b, const obj_event& e);
// Events not yet put into a response.
inline uint32_t obj_unsent(const obj_buffer& b) { return *b.count - *b.sent; }
// Marks the first n events (n <= *count) as put into a response.
inline void obj_mark_sent(const obj_buffer& b, uint32_t n) { *b.sent = n; }

// Deletes the events marked as sent from every buffer; later events move to the front, and a buffer
// that dropped events and now has room is no longer in overflow. Called when the master confirms a
// response that carried events.
void obj_remove_sent_events();
// True while a buffer that dropped an event has not had room made by a confirmation, nor the master an
// integrity poll since (IIN2.3).
bool obj_event_overflow();
// Ends the overflow of every buffer (an integrity poll has been answered); full buffers stay full.
void obj_end_overflow();
// Clears every sent mark, keeping all events, so that they are offered again.
void obj_unmark_sent_events();
// True while events are marked as sent in any buffer: a response with events awaits its confirmation.
bool obj_events_sent();
// Events of class c (1..3) not yet put into a response, summed over the member points (both buffers of
// a binary output). Takes the class lock, then each member's point lock in turn.
uint32_t obj_class_event_count(uint32_t c);

// Set at process start, cleared when the master confirms the null unsolicited response that tells it of
// the restart: until then no event report is made.
extern std::atomic<bool> reports_held;

// Set at process start, cleared for good when the master writes the time: the event times are then
// synchronised (the common time of relative-time events is g51v1, before that g51v2).
extern std::atomic<bool> need_time;

// ---- Object encoders (encode.cpp) ----

// 2046: the 4-byte application header short of the 2050 bytes of one fragment.
constexpr int32_t OBJ_DATA_MAX = 2046;

// The object data of one response under construction. An encoder appends at pos and never past cap;
// it stops before the first point whose objects do not fit and sets `full`, after which every encoder
// writes nothing, so a response never skips a point to take a later one.
struct obj_writer {
    uint8_t* buf;
    int32_t cap;
    int32_t pos;
    bool full;
};
inline obj_writer obj_writer_of(uint8_t* buf, int32_t cap) { return obj_writer{buf, cap, 0, false}; }
// True when n more bytes fit; otherwise marks the writer full. For callers' own objects (time objects).
bool obj_fits(obj_writer& w, int32_t n);

// Writes an object header at buf: group, variation, qualifier (prefix * 16 + range), then the range
// field of the range code (0, 3: 8-bit start and stop; 1, 4: 16-bit; 2, 5: 32-bit; 7: 8-bit count;
// 6: none). Returns its length, 3..11. No bounds: the caller guarantees 11 bytes.
uint32_t obj_put_header(uint8_t* buf, uint32_t group, uint32_t variation, uint32_t prefix, uint32_t range,
                        uint32_t start, uint32_t stop, uint32_t count);

// Static encoders: the current state of points first..last as one header with qualifier 0x00, 8-bit
// start and stop (a last index beyond the kind's points is taken as its last point). Variation 0 is the
// group's default (groups 1, 10: 2; 30, 20: 1). A variation not served, or first > last, writes nothing. When
// the writer fills up, the range is cut to the points that fit. Each returns the bytes appended.
uint32_t obj_static_bin_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation);
uint32_t obj_static_bin_outputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation);
uint32_t obj_static_analog_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation);
uint32_t obj_static_counters(obj_writer& w, uint32_t first, uint32_t last, uint32_t variation);

// Event encoders: for each point first..last with events (class 0: every point; 1..3: the members of
// that class), one header with qualifier 0x17 and all of its buffered events, oldest first (g2v3: each
// run of events within 65 535 ms of its first one behind a common time object g51, whose time is that
// first event's, with one header of its own); the
// point's buffer is then marked as sent. Variation 0 is the group's default (2; 32: 3; 22: 1). A
// variation not served, or first > last, writes and marks nothing. A point that does not fit is not
// written and keeps its marks. Each returns the bytes appended.
uint32_t obj_events_bin_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                               uint32_t variation);
uint32_t obj_events_bin_outputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                uint32_t variation);
uint32_t obj_events_bin_commands(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                 uint32_t variation);
uint32_t obj_events_analog_inputs(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls,
                                  uint32_t variation);
uint32_t obj_events_counters(obj_writer& w, uint32_t first, uint32_t last, uint32_t cls, uint32_t variation);

// Class 0 data: every binary input (g1v2), binary output (g10v2), analog input (g30v1), counter (g20v1).
// When it all fits, the master has every point's current state, so the loss of events to full buffers
// no longer leaves it behind: every overflow ends (also of buffers that no class poll empties).
uint32_t obj_static_sequence(obj_writer& w);
// Events of class c (1..3): g2v2, g11v2, g13v2, g32v3, g22v1 over all points, members of c only.
uint32_t obj_event_sequence(obj_writer& w, uint32_t c);

// ---- Event refresh worker (refresh.cpp) ----

typedef int64_t (*obj_clock_fn)();  // wall clock in ms since 1970 UTC (now_ms)

// Thread entry: fills the store, then runs one cycle a second for ever. The argument is unused.
void* obj_refresh_events(void* unused);
// Fills every point from one read of its source (enabled or not), sets the start-up flags and the
// counters' first limits. Settings through object_ctrl.settings.
void obj_refresh_start(obj_clock_fn clock_ms);
// One cycle: polls the enabled points (clock_ms read after each source read), stores their events and
// writes the event report of the enabled classes to object_ctrl.report_fd, when no sent events await
// confirmation and reports are no longer held (reports_held).
void obj_refresh_cycle(obj_clock_fn clock_ms);

// ---- Binary output commands (command.cpp) ----

// Control status codes of a command, echoed to the master and stored with its command event.
enum obj_control_status : uint8_t {
    CTRL_SUCCESS = 0,
    CTRL_TIMEOUT = 1,
    CTRL_NO_SELECT = 2,
    CTRL_NOT_SUPPORTED = 4,
    CTRL_HARDWARE_ERROR = 6,
};

// Whether the CROB may be executed on binary output index, without driving anything: CTRL_SUCCESS, or
// CTRL_NOT_SUPPORTED for an output that is not modifiable, a control code other than latch on or off
// (the trip/close bits aside; the queue and clear bits refused), a count of 0 (each logged) and for an
// index above 1 (callers refuse that one first).
uint8_t obj_check_crob(uint32_t index, const crob* c);
// Executes one CROB: refused as obj_check_crob says (nothing driven, no event), else the output is
// driven through its source and a command event with the resulting status is stored (a full command
// buffer is logged). Returns CTRL_SUCCESS when the output was driven, CTRL_HARDWARE_ERROR when driving
// it failed, or the refusal.
uint8_t obj_execute_crob(uint32_t index, const crob* c);
// Drives binary output index to state (0 or 1) as a latch off or on would, with the same checks, event
// and result as obj_execute_crob.
uint8_t obj_command_output(uint32_t index, int32_t state);

// ---- Point source tables (sources.cpp) ----
// Where each point's value comes from: the device layer's reading and its argument, indexed by point
// number. A read stores 1 (online) or 0 (offline) into *flags and returns the value; analog inputs take
// it as signed, counters as unsigned.
typedef int32_t (*src_read_fn)(int32_t arg, uint8_t* flags);
// Drives a binary output to state 0 or 1: 0 when it was driven, negative when it could not be.
typedef int32_t (*src_set_fn)(int32_t arg, int32_t state);

struct src_input {
    src_read_fn read;
    int32_t arg;
};
struct src_output {
    src_read_fn read;  // read-back of the line
    src_set_fn set;
    int32_t arg;
};

extern "C" {
QV_EXPORT extern const src_input obj_bin_inputs_table[NUM_BIN];
QV_EXPORT extern const src_output obj_bin_outputs_table[NUM_BOUT];
QV_EXPORT extern const src_input obj_analog_inputs_table[NUM_ANALOG];
QV_EXPORT extern const src_input obj_counters_table[NUM_COUNTER];
}
