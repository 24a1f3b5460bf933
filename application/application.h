// Application layer: the request model, the request thread with its table of function codes, IIN
// and response headers, READ responses, unsolicited responses, controls and time synchronisation.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "base/base.h"
#include "object/object.h"

// ---- Request model (request.cpp) ----
// A request fragment is parsed once, bounded by its length, into its object headers and their objects;
// every handler works from the parsed request, so no two walks of the same bytes can disagree.

constexpr int32_t APP_REQUEST_MAX = 2048;  // request buffer; longer fragments are dropped
// Every header but a truncated last one takes at least 3 bytes, and every object recorded at least 1, of
// the 2046 bytes of object data, so these bounds are never reached.
constexpr int32_t APP_HEADERS_MAX = (APP_REQUEST_MAX - 2) / 3 + 1;
constexpr int32_t APP_OBJECTS_MAX = APP_REQUEST_MAX - 2;

// What the parse made of one header. The parse ends after the first TRUNCATED or SHORT header.
enum app_verdict : uint8_t {
    APP_HEADER_OK = 0,         // the header and every object it announces
    APP_HEADER_TRUNCATED = 1,  // the header itself runs past the end: only its group may be known
    APP_HEADER_SHORT = 2,      // its objects run past the end: the whole ones are recorded
    APP_HEADER_UNKNOWN = 3,    // a qualifier without a defined range, or objects of unknown size: the
                               // header is taken alone and the parse goes on after it
};

// One object of a request: its point index (the index prefix, else its place in the range: start + i,
// or i under a count) and where its bytes lie in the object data, after any prefix.
struct app_object {
    uint32_t index;
    uint16_t offset;
    uint16_t size;
};

// One object header. A start-stop range is kept as received (stop may be below start); a count
// qualifier sets count. Objects are recorded for index prefixes (also in a READ, where they carry no
// bytes) and for every object that carries bytes; a packed range of bits (g1v1, g10v1 and g80v1 in a
// WRITE) records none: its bits lie from `body` on, bit i for index start + i.
struct app_header {
    uint8_t group;
    uint8_t variation;
    uint8_t qualifier;  // bits 6..4 prefix code, bits 3..0 range code
    app_verdict verdict;
    uint32_t start;
    uint32_t stop;
    uint32_t count;
    uint16_t offset;  // of the header in the object data
    uint16_t body;    // where its first prefix or object begins
    uint16_t end;     // just past its last whole object
    uint16_t first;   // its objects: app_request::objects[first .. first + objects - 1]
    uint16_t objects;
};

// A parsed request. `data` points into the caller's fragment, which must outlive the record.
struct app_request {
    uint8_t control;
    uint8_t function;
    const uint8_t* data;  // object data: the fragment after control and function bytes
    int32_t length;
    uint16_t header_count;
    uint16_t object_count;
    app_header headers[APP_HEADERS_MAX];
    app_object objects[APP_OBJECTS_MAX];
};

// Parses the object data of a fragment of len (2 or more) bytes. With data, objects carry values after
// their prefixes (WRITE and the controls); without, a header carries at most index prefixes (READ and
// the other requests).
void app_parse_request(app_request* q, const uint8_t* fragment, int32_t len, bool with_data);
// True when the header's qualifier puts a point index in front of each object (prefix codes 1..3).
bool app_index_prefix(uint8_t qualifier);
// True for a start-stop range qualifier (range codes 0..2).
bool app_start_stop(uint8_t qualifier);
// First and last index that h selects among n points (0..n-1); false when it selects none. A start-stop
// range keeps a stop below its start (first > last); a count selects from index 0.
bool app_range(const app_header& h, uint32_t n, uint32_t* first, uint32_t* last);
// The control relay output block that the object's 11 bytes hold.
crob app_crob(const app_request& q, const app_object& o);

// ---- Request handling (application.cpp) ----

constexpr int32_t APP_HEADER_SIZE = 4;  // of every message sent; its object data is at most OBJ_DATA_MAX

enum app_function : uint8_t {
    FC_CONFIRM = 0,
    FC_READ = 1,
    FC_WRITE = 2,
    FC_SELECT = 3,
    FC_OPERATE = 4,
    FC_DIRECT_OPERATE = 5,
    FC_DIRECT_OPERATE_NO_RESPONSE = 6,
    FC_ENABLE_UNSOLICITED = 20,
    FC_DISABLE_UNSOLICITED = 21,
    FC_DELAY_MEASURE = 23,
    FC_RECORD_CURRENT_TIME = 24,
    FC_RESPONSE = 129,
    FC_UNSOLICITED_RESPONSE = 130,
};

// Application control byte.
constexpr uint8_t APP_FIR = 0x80, APP_FIN = 0x40, APP_CON = 0x20, APP_UNS = 0x10, APP_SEQ = 0x0F;

// IIN word: IIN1 in bits 0..7, IIN2 in bits 8..15. No other bit is ever set.
constexpr uint16_t IIN_ALL_STATIONS = 0x0001;
constexpr uint16_t IIN_CLASS_1_EVENTS = 0x0002;
constexpr uint16_t IIN_CLASS_2_EVENTS = 0x0004;
constexpr uint16_t IIN_CLASS_3_EVENTS = 0x0008;
constexpr uint16_t IIN_NEED_TIME = 0x0010;
constexpr uint16_t IIN_DEVICE_TROUBLE = 0x0040;
constexpr uint16_t IIN_DEVICE_RESTART = 0x0080;
constexpr uint16_t IIN_NO_FUNC_CODE_SUPPORT = 0x0100;
constexpr uint16_t IIN_OBJECT_UNKNOWN = 0x0200;
constexpr uint16_t IIN_PARAMETER_ERROR = 0x0400;
constexpr uint16_t IIN_EVENT_BUFFER_OVERFLOW = 0x0800;

// State of the unsolicited exchange.
//  from          | event                               | to
//  IDLE          | event report sent                   | WAIT_CONFIRM
//  WAIT_CONFIRM  | time-out, or a READ held for        | YIELDED (sent events unmarked when
//                | APP_HELD_READ_SECONDS               | the READ is answered)
//  WAIT_CONFIRM, | DISABLE UNSOLICITED of a class      | IDLE (sent events unmarked: the
//  RESEND        | whose events it carries             | response stays unconfirmed)
//  WAIT_CONFIRM  | time-out, repeats left / exhausted  | RESEND / BLOCKED
//  RESEND        | repeat sent                         | WAIT_CONFIRM
//  WAIT_CONFIRM  | CONFIRM with UNS and its SEQ        | IDLE (sent events removed)
//  not WAIT_CONF.| READ answered                       | IDLE (sent events unmarked)
//  BLOCKED, YIELDED | solicited CONFIRM accepted       | IDLE
enum unsol_status : uint32_t {
    UNSOL_IDLE = 0,
    UNSOL_WAIT_CONFIRM = 1,
    UNSOL_RESEND = 2,
    UNSOL_BLOCKED = 3,
    UNSOL_YIELDED = 4,
};

// The null unsolicited response (no objects, IIN1.7) that tells a master of the restart. It goes out as
// an ordinary unsolicited exchange (confirmation, repeats, blocking), and no event is reported
// unsolicited until the master has confirmed it.
//  from         | event                                                  | to
//  WAIT_MASTER  | the master's first request after start-up              | DUE
//  DUE          | the exchange is idle: the null response is sent       | SENT
//  SENT         | its CONFIRM (UNS, its SEQ)                             | DONE (event reports may start)
//  SENT         | ENABLE UNSOLICITED while it is not outstanding (its    | DUE
//               | repeats went unconfirmed: blocked, or ended by a READ) |
// A READ is answered while the null response awaits its confirmation (it carries no events) and
// leaves its repeats running.
enum unsol_null_state : uint8_t {
    NULL_WAIT_MASTER = 0,
    NULL_DUE = 1,
    NULL_SENT = 2,
    NULL_DONE = 3,
};

// The select-before-operate record.
//  select_state | event                                                   | to
//  any          | SELECT with new content                                 | IDLE, then ARMED if all valid
//  ARMED        | OPERATE with identical object data                      | IDLE (controls executed)
//  ARMED        | the request right after the SELECT is no SELECT, OPERATE | CANCELLED
//               | or CONFIRM (a CONFIRM does not count as that request)   |
//  ARMED        | deadline passed (request thread's pass)                 | EXPIRED
//  ARMED        | OPERATE with other object data                          | unchanged
enum app_select_state : int32_t {
    SELECT_IDLE = 0,
    SELECT_ARMED = 1,
    SELECT_EXPIRED = 2,
    SELECT_CANCELLED = 3,
};

// The layer's shared record; the global of the same name is zero at process start. Lock order:
// sol_lock, unsol_lock, held_lock; response_lock last and only around one write.
struct app_context {
    module_settings* settings;

    uint8_t sol_sequence;  // SEQ of the solicited response that awaits confirmation
    int32_t sol_deadline;  // monotonic second at which that wait ends
    int32_t sol_waiting;   // 0 or 1
    uint8_t sol_events;    // 1 when that response carries events (a broadcast's report may carry none)
    qv_mutex sol_lock;

    uint8_t unsol_sequence;  // SEQ of the last unsolicited response, 0..15
    uint16_t unsol_iin;      // IIN sent with it, repeated unchanged
    int32_t unsol_deadline;  // monotonic second of the next time-out or repeat
    uint32_t unsol_retries;
    unsol_status unsol_state;
    uint8_t* unsol_data;  // heap copy of its object data (at least one byte), or null
    uint32_t unsol_length;
    unsol_null_state unsol_null;
    qv_mutex unsol_lock;

    uint8_t held_read;      // 0 or 1: a READ waits behind the unsolicited exchange
    uint8_t* held_request;  // heap copy of the whole fragment, application header included, or null
    int32_t held_length;
    int32_t held_deadline;  // monotonic second at which the exchange gives way to the held READ
    qv_mutex held_lock;

    // Select before operate; request thread only.
    uint8_t last_function;    // of the request before this one, CONFIRMs left out
    uint8_t* select_request;  // heap copy of the armed SELECT's object data, or null
    uint32_t select_length;
    int32_t select_deadline;  // monotonic second at which the selection expires
    uint8_t select_sequence;
    app_select_state select_state;

    // The last broadcast request, until a response, solicited or unsolicited, reports it with
    // ALL_STATIONS (a fifo_destination; DEST_OUTSTATION: none), and which responses that reported a
    // broadcast to 0xFFFE await the confirmation that ends the report (BROADCAST_IN_SOLICITED,
    // BROADCAST_IN_UNSOLICITED). Under unsol_lock.
    uint8_t broadcast;
    uint8_t broadcast_reported;

    int32_t request_fd;   // tf_app.fifo, read
    int32_t unsol_fd;     // obj_app.fifo, read by the unsolicited thread
    int32_t response_fd;  // app_tf.fifo, written by both threads
    qv_mutex response_lock;

    // The last request other than a CONFIRM, when it was one whose repeat (same SEQ, same bytes: a
    // master whose response was lost) is answered again instead of executed again, and the whole
    // message it was answered with. Request thread only. The buffers come last, so that their pages are
    // touched only as far as requests reach.
    int32_t repeat_request_length;   // 0: no request to answer again
    int32_t repeat_response_length;  // -1: it was answered with nothing
    // The unit the request thread reads (the destination, then the fragment): here rather than on the
    // thread's stack, whose depth would take a page more.
    uint8_t request_unit[UNIT_MAX];
    uint8_t repeat_request[APP_REQUEST_MAX];
    uint8_t repeat_response[APP_HEADER_SIZE + OBJ_DATA_MAX];
    app_request request;  // the request being handled, parsed; request thread only
};
extern struct app_context app_context;

// Wake-ups of the layer's two threads (wake_open), -1 until application_init: the request thread's when
// a held READ may go, the unsolicited thread's when its exchange ended elsewhere or a trace line waits.
// Apart from app_context, which starts as zeroes and so takes no space in the program file.
struct app_wakes {
    int32_t request = -1;
    int32_t unsol = -1;
};
extern struct app_wakes app_wake;

extern "C" {
QV_EXPORT extern pthread_t application_id;
QV_EXPORT extern pthread_t application_unsol_id;
}

// Opens tf_app.fifo, obj_app.fifo and app_tf.fifo and the threads' wake-ups, and starts the request and
// unsolicited threads. 0, or 1 after logging.
int application_init(module_settings* settings);

// What follows the control byte of a message: IIN word, function code and object data (null when none).
struct app_message {
    uint16_t iin;
    uint8_t function;
    const uint8_t* data;
    int32_t length;  // 0..OBJ_DATA_MAX
};
// Writes the 4-byte header (FIR, FIN, CON, UNS, low 4 bits of seq) and the data to response_fd as one
// unit under response_lock: every message of the layer goes this way. A failed or short write is
// logged; the message is then lost.
void app_send_message(struct app_context* c, uint8_t seq, int con, int uns, const app_message& m);
// The application CONFIRM of a request with CON set, with the IIN of now, counted.
void app_send_confirm(struct app_context* c, uint8_t seq);
// RESPONSE (129) with UNS clear, counted as a response sent.
void app_send_response(struct app_context* c, uint8_t seq, int con, const uint8_t* data, int32_t len,
                       uint16_t iin);
// RESPONSE with the refusal's IIN alone and no objects, counted as an unknown function.
void app_send_not_supported(struct app_context* c, uint8_t seq, uint16_t iin);
// Class 1..3 event bits, NEED_TIME, DEVICE_RESTART and EVENT_BUFFER_OVERFLOW, computed now.
uint16_t app_iin();
// app_context::broadcast_reported bits.
constexpr uint8_t BROADCAST_IN_SOLICITED = 0x01, BROADCAST_IN_UNSOLICITED = 0x02;
// ALL_STATIONS while a broadcast is to be reported by the response being sent, or 0: a broadcast to 0xFFFE
// stays reported until the master confirms a response that carried it (`carrier`, one of the bits
// above, is noted for that), the others end with the first response. Caller holds unsol_lock.
uint16_t app_report_broadcast(struct app_context* c, uint8_t carrier);
// Set at process start, cleared for good when the master writes IIN1.7 to 0 (g80v1 index 7): the
// DEVICE_RESTART bit of every reply until then.
extern std::atomic<bool> device_restart;
// Seconds to wait for an application confirmation: MOD_QELVAR_CONFIRM_TIMEOUT, or 5 when it is 0 (a wait
// of 0 would drop every CONFIRM, so a master would receive each event again and again).
constexpr uint32_t APP_CONFIRM_TIMEOUT_DEFAULT = 5;
uint32_t app_confirm_seconds(const struct app_context* c);
// True when time synchronisation is configured and the master has not written the time yet.
bool app_need_time();
// The first monotonic second at which a wait of `seconds` from now is over, saturated so that a large
// setting cannot wrap it. `now` is a whole second that may be nearly over, so a wait of N > 0 ends one
// second later than now + N: it lasts at least N seconds and at most N + 1. A wait of 0 is over at once.
inline int32_t app_deadline(int32_t now, uint32_t seconds) {
    int64_t d = int64_t(now) + seconds + (seconds > 0);
    return d > INT32_MAX ? INT32_MAX : int32_t(d);
}

// One pass of the request thread is: app_confirm_timeout and app_select_timeout, then a request from
// app_take_held_read or from request_fd (waiting for it until the confirmation's or the selection's
// deadline, or a wake-up), then app_handle_request, which expires a selection whose deadline the request
// reached. `now` is the monotonic second: of the pass for the time-outs, of the request's reception for
// the handling (the deadlines that it sets count from there).

// Ends an awaited solicited confirmation whose deadline is reached: its events are offered again.
void app_confirm_timeout(struct app_context* c, int32_t now);
// A READ waits behind an unsolicited response for its confirmation this long at most, so that a poll is
// answered within a master's usual response time-out however long the confirmation time-out is.
constexpr uint32_t APP_HELD_READ_SECONDS = 2;
// Moves a held READ into buf (APP_REQUEST_MAX bytes) once the unsolicited exchange no longer awaits
// its confirmation. Its length, or 0 when no READ is taken. The unsolicited thread pokes app_wake.request
// when its exchange gives way to a held READ.
int32_t app_take_held_read(struct app_context* c, uint8_t* buf);
// Handles one request fragment of len bytes sent to `destination` (a fifo_destination), received at
// rx_ms (wall clock): the application confirmation, the dispatch by function code and the reply. A
// repeat of the last request (identical bytes, so the same SEQ) that is a WRITE, OPERATE, DIRECT OPERATE
// (NO RESPONSE) or ENABLE or DISABLE UNSOLICITED gets that request's reply again and executes nothing
// (DIRECT OPERATE NO RESPONSE: nothing at all). A broadcast gets no reply: the functions that need none
// are executed, the others are not, and the next response reports it with ALL_STATIONS. Fragments of
// fewer than 2 bytes or more than APP_REQUEST_MAX, or without FIR and FIN, are ignored.
void app_handle_request(struct app_context* c, const uint8_t* req, int32_t len, int32_t now, int64_t rx_ms,
                        uint8_t destination = DEST_OUTSTATION);

// ---- Request handlers ----
// Each works from the parsed request, writes the object data of its response at the start of out
// (OBJ_DATA_MAX bytes) and returns its length; a negative result means no response.

// READ (read.cpp): never negative. carries_events is set when event objects were written (and marked
// as sent); the response then asks for confirmation. iin gets OBJECT_UNKNOWN for objects not served and
// PARAMETER_ERROR for points that do not exist and headers that name none or are cut short.
int32_t app_read_objects(const app_request& q, uint8_t* out, bool* carries_events, uint16_t* iin);

// ENABLE (enable 1) and DISABLE (0) UNSOLICITED of the classes in the request (unsol.cpp). A DISABLE of
// a class whose events the outstanding unsolicited response carries ends the wait for its confirmation.
// Returns 0.
int32_t app_unsol_enable(struct app_context* c, const app_request& q, int enable);

// ---- Debug trace (trace.cpp) ----
// Queues the debug line text followed by name (both static strings) for app_trace_flush, unless the log
// mask leaves out debug lines. When the queue is full the caller writes its oldest lines first, so no
// line is lost and the order stays.
void app_trace(const char* text, const char* name = "");
// Writes every queued line to syslog at debug level, in the order queued.
void app_trace_flush();
// True when lines wait to be written.
bool app_trace_pending();
// Before the writer waits with no deadline for the trace: the next line queued pokes wake. False, and
// nothing armed, when lines wait already.
bool app_trace_arm(int wake);

// ---- Unsolicited responses (unsol.cpp) ----
// The thread application_unsol alternates: while the exchange is idle it waits for an event report on
// unsol_fd and hands it to app_unsol_report; otherwise it runs app_unsol_step and waits for the
// exchange's next deadline (app_unsol_deadline). Each pass first writes the queued debug trace at idle
// priority; lines queued meanwhile wait 10 ms for the next batch, or wake the thread once none came.

// Thread entry of the unsolicited responses; arg is the app_context. Never returns.
void* application_unsol(void* arg);
// Sends the report (len bytes of object data) as the next unsolicited response (SEQ 1..15, 0, 1, ...)
// with the IIN of now, keeps a copy for its repeats and awaits its confirmation until now +
// app_confirm_seconds.
void app_unsol_report(struct app_context* c, const uint8_t* report, int32_t len, int32_t now);
// The time-outs, repeats and blocking of the exchange at monotonic second now; an idle exchange sends
// the null response when it is due. False when the exchange is idle and nothing was sent.
bool app_unsol_step(struct app_context* c, int32_t now);
// The deadline (wait_inputs) of the exchange's next time-out or repeat, WAIT_FOREVER when none runs.
int64_t app_unsol_deadline(struct app_context* c);
// Ends the exchange in state s (UNSOL_IDLE, or UNSOL_YIELDED): copy freed, retries 0. An exchange that
// ends idle wakes the unsolicited thread, so that it reads the next report at once. Caller holds
// unsol_lock.
void app_unsol_end(struct app_context* c, unsol_status s);
// A CONFIRM with UNS and this SEQ: ends the outstanding exchange of that SEQ and removes the events it
// carried; the confirmation of the null response lets event reports start. Anything else is ignored.
void app_unsol_confirmed(struct app_context* c, uint8_t seq);
// A request of the master (function code) has been handled: the first one after start-up makes the null
// response due, as does an ENABLE UNSOLICITED while the null response is unconfirmed and not outstanding.
void app_unsol_on_request(struct app_context* c, uint8_t function);
// True while the null response awaits its confirmation or its repeat. Caller holds unsol_lock.
bool app_unsol_null_outstanding(const struct app_context* c);

// ---- Controls (control.cpp) ----
// The select-before-operate record lives in app_context and is used by the request thread alone.
// extra_iin gets the IIN bits of the reply; now is the monotonic second of the request.

// Cancels an armed selection when the request right after its SELECT is no SELECT or OPERATE (a CONFIRM
// does not count as that request), and notes the function for the next request.
void app_select_follow(struct app_context* c, uint8_t function);
// Ends an armed selection whose deadline is reached; an OPERATE then gets TIMEOUT.
void app_select_timeout(struct app_context* c, int32_t now);
// SELECT: validates the CROBs and arms the selection; echo with the status of each refused object.
int32_t app_select(struct app_context* c, const app_request& q, uint8_t* out, uint16_t* extra_iin,
                   int32_t now);
// OPERATE: executes the armed selection when it carries the SELECT's SEQ + 1 (modulo 16) and identical
// objects, else refuses every CROB (NO_SELECT, or TIMEOUT after the selection expired).
int32_t app_operate(struct app_context* c, const app_request& q, uint8_t* out, uint16_t* extra_iin);
// DIRECT OPERATE (and NO RESPONSE): validates, then executes every CROB in order.
int32_t app_direct_operate(const app_request& q, uint8_t* out, uint16_t* extra_iin);

// ---- Time and WRITE (time.cpp) ----
// WRITE: sets the clocks from g50v1 (or g50v3 after RECORD CURRENT TIME), drives the binary outputs of
// g10 objects to their values through obj_command_output (an index alone that ends the request switches
// its output on) and takes g80v1 for IIN1.7 to 0. extra_iin gets PARAMETER_ERROR for an output command
// refused, a point that does not exist, another g80v1 write or a request cut short, DEVICE_TROUBLE for a
// failed drive, OBJECT_UNKNOWN for objects not written here; objects of unknown size end the walk.
// Returns 0: the response carries no objects.
int32_t app_write_objects(const app_request& q, uint16_t* extra_iin);
// The time delay object (g52v2) of the hold time since rx_ms, capped at 65 535 ms. Returns 6.
int32_t app_delay_measure(uint8_t* out, int64_t rx_ms);
// Keeps rx_ms for the next g50v3 WRITE, when time synchronisation is configured.
void app_record_time(int64_t rx_ms);

// Reception time of the last RECORD CURRENT TIME, and 1 while no g50v3 WRITE has used it. Written by
// the request thread only.
extern int64_t recorded_time;
extern uint8_t recorded_time_valid;
