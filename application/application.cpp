#include "application/application.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

// constinit: the mutexes are usable from process start.
QV_PAGE_ALIGNED constinit struct app_context app_context = {};
struct app_wakes app_wake;
pthread_t application_id;
pthread_t application_unsol_id;
std::atomic<bool> device_restart{true};

// Caller holds held_lock.
static void held_drop(struct app_context* c) {
    c->held_read = 0;
    c->held_length = 0;
    free(c->held_request);
    c->held_request = nullptr;
}

// Holds req as the one READ waiting behind the unsolicited exchange, replacing an older one, which is
// never answered. Without memory the READ is dropped; the master repeats it. Caller holds held_lock.
static void held_keep(struct app_context* c, const uint8_t* req, int32_t len) {
    held_drop(c);
    c->held_request = static_cast<uint8_t*>(malloc(size_t(len)));
    if (!c->held_request) return;
    memcpy(c->held_request, req, size_t(len));
    c->held_length = len;
    c->held_read = 1;
}

// The 4-byte header of m's message in head, or false (logged) when m's data would not fit one fragment.
static bool app_message_header(uint8_t (&head)[APP_HEADER_SIZE], uint8_t seq, int con, int uns,
                               const app_message& m) {
    if (m.length < 0 || m.length > OBJ_DATA_MAX) {
        errno = EMSGSIZE;  // never written: the transport takes at most 2050 bytes in one read
        syslog(LOG_ERR, "%s - cannot %s fifo: %s", "app_send_message", "write", errno_text());
        return false;
    }
    int32_t pos = 0;
    put_u8(head, &pos, APP_FIR | APP_FIN | (con ? APP_CON : 0) | (uns ? APP_UNS : 0) | (seq & APP_SEQ));
    put_u8(head, &pos, m.function);
    put_u16(head, &pos, m.iin);
    return true;
}

// One message to app_tf.fifo, given as its header and its object data.
static void app_write_message(struct app_context* c, const uint8_t* head, int32_t head_len,
                              const uint8_t* data, int32_t data_len) {
    int rc;
    {
        std::lock_guard<qv_mutex> guard(c->response_lock);
        rc = unit_write(c->response_fd, head, head_len, data, data_len);
    }
    if (rc < 0) syslog(LOG_ERR, "%s - cannot %s fifo: %s", "app_send_message", "write", errno_text());
}

void app_send_message(struct app_context* c, uint8_t seq, int con, int uns, const app_message& m) {
    uint8_t head[APP_HEADER_SIZE];
    if (app_message_header(head, seq, con, uns, m))
        app_write_message(c, head, APP_HEADER_SIZE, m.data, m.length);
}

void app_send_confirm(struct app_context* c, uint8_t seq) {
    app_send_message(c, seq, 0, 0, app_message{app_iin(), FC_CONFIRM, nullptr, 0});
    stats_inc(STAT_TX_CONFIRM);
}

void app_send_response(struct app_context* c, uint8_t seq, int con, const uint8_t* data, int32_t len,
                       uint16_t iin) {
    app_send_message(c, seq, con, 0, app_message{iin, FC_RESPONSE, data, len});
    stats_inc(STAT_TX_RESPONSE);
}

void app_send_not_supported(struct app_context* c, uint8_t seq, uint16_t iin) {
    app_send_message(c, seq, 0, 0, app_message{iin, FC_RESPONSE, nullptr, 0});
    stats_inc(STAT_RX_UNKNOWN_FUNCTION);
}

bool app_need_time() {
    return app_context.settings && app_context.settings->time_sync != 0 && need_time.load();
}

uint16_t app_iin() {
    uint16_t iin = 0;
    if (obj_class_event_count(1)) iin |= IIN_CLASS_1_EVENTS;
    if (obj_class_event_count(2)) iin |= IIN_CLASS_2_EVENTS;
    if (obj_class_event_count(3)) iin |= IIN_CLASS_3_EVENTS;
    if (app_need_time()) iin |= IIN_NEED_TIME;
    if (device_restart) iin |= IIN_DEVICE_RESTART;
    if (obj_event_overflow()) iin |= IIN_EVENT_BUFFER_OVERFLOW;
    return iin;
}

uint16_t app_report_broadcast(struct app_context* c, uint8_t carrier) {
    if (c->broadcast == DEST_OUTSTATION) return 0;
    if (c->broadcast == DEST_BROADCAST_CONFIRM)
        c->broadcast_reported |= carrier;
    else
        c->broadcast = DEST_OUTSTATION;
    return IIN_ALL_STATIONS;
}

uint32_t app_confirm_seconds(const struct app_context* c) {
    uint32_t t = c->settings ? c->settings->confirm_timeout : 0;
    return t != 0 ? t : APP_CONFIRM_TIMEOUT_DEFAULT;
}

void app_confirm_timeout(struct app_context* c, int32_t now) {
    std::lock_guard<qv_mutex> guard(c->sol_lock);
    if (c->sol_waiting != 1 || now < c->sol_deadline) return;
    syslog(LOG_NOTICE, "timeout of CONFIRM after solicited response");
    // The events marked meanwhile are an unsolicited response's when this one carried none.
    if (c->sol_events) obj_unmark_sent_events();
    c->sol_waiting = 0;
}

int32_t app_take_held_read(struct app_context* c, uint8_t* buf) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    std::lock_guard<qv_mutex> held(c->held_lock);
    if (c->held_read != 1 || c->unsol_state == UNSOL_WAIT_CONFIRM) return 0;
    int32_t len = c->held_length;
    memcpy(buf, c->held_request, size_t(len));
    held_drop(c);
    return len;
}

namespace {

// What a handler of the function table gets: the request parsed, its times, and the reply's buffer.
struct app_call {
    struct app_context* c;
    const app_request& q;
    const uint8_t* fragment;  // the whole request, application header included
    int32_t length;
    int32_t now;  // monotonic second of the reception
    int64_t rx_ms;
    uint8_t* out;  // OBJ_DATA_MAX bytes for the reply's object data
    uint16_t extra_iin;
};
// Returns the length of the reply's object data; negative: the dispatch sends no reply.
typedef int32_t (*app_handler)(app_call& k);

uint8_t seq_of(const app_call& k) { return k.q.control & APP_SEQ; }

// CONFIRM: of the outstanding unsolicited response (UNS set) or of the solicited response with events.
// Either removes the events that the confirmed response carried; anything else is ignored.
int32_t handle_confirm(app_call& k) {
    struct app_context* c = k.c;
    const uint8_t seq = seq_of(k);
    if (k.q.control & APP_UNS) {
        app_unsol_confirmed(c, seq);
        return -1;
    }
    std::lock_guard<qv_mutex> sol(c->sol_lock);
    if (c->sol_sequence != seq || c->sol_waiting != 1) return -1;
    c->sol_waiting = 0;
    if (c->sol_events) obj_remove_sent_events();
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    if (c->broadcast_reported & BROADCAST_IN_SOLICITED) {
        c->broadcast = DEST_OUTSTATION;
        c->broadcast_reported = 0;
    }
    if (c->unsol_state == UNSOL_BLOCKED || c->unsol_state == UNSOL_YIELDED) {
        syslog(LOG_NOTICE, "unsolicited unblocked after successful solicited CONFIRM");
        app_unsol_end(c, UNSOL_IDLE);
    }
    return -1;
}

// app_report_broadcast for a solicited response, and *con set when the master must confirm it.
uint16_t report_broadcast(struct app_context* c, bool* con) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    const uint16_t iin = app_report_broadcast(c, BROADCAST_IN_SOLICITED);
    if (c->broadcast_reported & BROADCAST_IN_SOLICITED) *con = true;
    return iin;
}

// Awaits the master's CONFIRM of the solicited response with SEQ seq, sent at second now, which carries
// events or not.
void await_confirm(struct app_context* c, uint8_t seq, int32_t now, bool events) {
    std::lock_guard<qv_mutex> sol(c->sol_lock);
    c->sol_events = events ? 1 : 0;
    c->sol_sequence = seq;
    c->sol_deadline = app_deadline(now, app_confirm_seconds(c));
    c->sol_waiting = 1;
}

// READ: held while an unsolicited response awaits its confirmation; otherwise the unsolicited exchange
// gives way, every buffered event is offered again, and a response with events awaits its CONFIRM. It
// sends its own reply, whose CON bit depends on what it carries.
int32_t handle_read(app_call& k) {
    struct app_context* c = k.c;
    const uint8_t seq = seq_of(k);
    {
        std::lock_guard<qv_mutex> sol(c->sol_lock);
        std::lock_guard<qv_mutex> unsol(c->unsol_lock);
        // The null response carries no events, so a READ need not wait for it, nor end its repeats.
        const bool null_outstanding = app_unsol_null_outstanding(c);
        {
            std::lock_guard<qv_mutex> held(c->held_lock);
            if (c->unsol_state == UNSOL_WAIT_CONFIRM && !null_outstanding) {
                // A master that repeats its READ does not lengthen the wait of the first one.
                if (!c->held_read) c->held_deadline = app_deadline(k.now, APP_HELD_READ_SECONDS);
                held_keep(c, k.fragment, k.length);
                wake_poke(app_wake.unsol);  // the exchange now gives way by the held READ's deadline
                return -1;
            }
            held_drop(c);
        }
        if (!null_outstanding) app_unsol_end(c, UNSOL_IDLE);
        obj_unmark_sent_events();
        // The earlier response's events are no longer marked, so its confirmation must not remove the
        // events that a later response marks (an unsolicited one, when this READ carries none).
        c->sol_waiting = 0;
    }
    bool events = false, con = false;
    uint16_t iin = 0;
    int32_t n = app_read_objects(k.q, k.out, &events, &iin);
    iin |= report_broadcast(c, &con);
    con = con || events;
    app_send_response(c, seq, con, k.out, n, uint16_t(app_iin() | iin));
    if (con) await_confirm(c, seq, k.now, events);
    return -1;
}

int32_t handle_write(app_call& k) { return app_write_objects(k.q, &k.extra_iin); }
int32_t handle_select(app_call& k) { return app_select(k.c, k.q, k.out, &k.extra_iin, k.now); }
int32_t handle_operate(app_call& k) { return app_operate(k.c, k.q, k.out, &k.extra_iin); }
int32_t handle_direct_operate(app_call& k) { return app_direct_operate(k.q, k.out, &k.extra_iin); }
int32_t handle_direct_operate_no_response(app_call& k) {
    (void)app_direct_operate(k.q, k.out, &k.extra_iin);
    return -1;
}
int32_t handle_enable_unsolicited(app_call& k) { return app_unsol_enable(k.c, k.q, 1); }
int32_t handle_disable_unsolicited(app_call& k) { return app_unsol_enable(k.c, k.q, 0); }
int32_t handle_delay_measure(app_call& k) { return app_delay_measure(k.out, k.rx_ms); }
int32_t handle_record_current_time(app_call& k) {
    app_record_time(k.rx_ms);
    return 0;
}

// What the daemon knows of each function code. A row covers the codes first..last. A served row has a
// handler and its name for the debug trace ("requested function NAME"); a refused row has the notice
// (with the code) and the IIN of its reply. `repeat`: a repeat of the request (same SEQ, same bytes) is
// answered from the kept response and executes nothing; a READ and the time measurements are answered
// afresh, a SELECT keeps its own repeat rule. `with_data`: its objects carry values.
struct app_function_row {
    uint8_t first, last;
    const char* log;
    app_handler handler;
    bool repeat;
    bool with_data;
    bool broadcast;  // executed when broadcast: it needs no reply
    uint16_t refusal_iin;
};

constexpr const char* kUnsupported = "requsted unsupported function (code 0x%02X)";
constexpr const char* kUnknown = "requsted unknown function (code 0x%02X)";
constexpr const char* kResponseCode = "requsted useless function (code 0x%02X means response, not request)";

constexpr app_function_row kFunctions[] = {
    {FC_CONFIRM, FC_CONFIRM, "CONFIRM", handle_confirm, false, false, false, 0},
    {FC_READ, FC_READ, "READ", handle_read, false, false, false, 0},
    {FC_WRITE, FC_WRITE, "WRITE", handle_write, true, true, true, 0},
    {FC_SELECT, FC_SELECT, "SELECT", handle_select, false, true, false, 0},
    {FC_OPERATE, FC_OPERATE, "OPERATE", handle_operate, true, true, false, 0},
    {FC_DIRECT_OPERATE, FC_DIRECT_OPERATE, "DIRECT OPERATE", handle_direct_operate, true, true, false, 0},
    {FC_DIRECT_OPERATE_NO_RESPONSE, FC_DIRECT_OPERATE_NO_RESPONSE, "DIRECT OPERATE NO RESPONSE",
     handle_direct_operate_no_response, true, true, true, 0},
    {7, 19, kUnsupported, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
    {FC_ENABLE_UNSOLICITED, FC_ENABLE_UNSOLICITED, "ENABLE UNSOLICITED", handle_enable_unsolicited, true,
     false, true, 0},
    {FC_DISABLE_UNSOLICITED, FC_DISABLE_UNSOLICITED, "DISABLE UNSOLICITED", handle_disable_unsolicited, true,
     false, true, 0},
    {22, 22, kUnsupported, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
    {FC_DELAY_MEASURE, FC_DELAY_MEASURE, "DELAY MEASURE", handle_delay_measure, false, false, false, 0},
    {FC_RECORD_CURRENT_TIME, FC_RECORD_CURRENT_TIME, "RECORD CURRENT TIME", handle_record_current_time, false,
     false, true, 0},
    {25, 33, kUnsupported, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
    {34, 128, kUnknown, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
    {129, 131, kResponseCode, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
    {132, 255, kUnknown, nullptr, false, false, false, IIN_NO_FUNC_CODE_SUPPORT},
};

// The row of a function code: the rows cover 0..255 in order, without gaps.
const app_function_row& function_row(uint8_t function) {
    for (const app_function_row& f : kFunctions)
        if (function <= f.last) return f;
    return kFunctions[sizeof kFunctions / sizeof kFunctions[0] - 1];
}

constexpr bool rows_cover_every_code() {
    int next = 0;
    for (const app_function_row& f : kFunctions) {
        if (f.first != next || f.last < f.first || (f.handler == nullptr) != (f.refusal_iin != 0))
            return false;
        next = f.last + 1;
    }
    return next == 256;
}
static_assert(rows_cover_every_code());

// Sends the reply of a handler (none when it returned a negative length); a request that may be
// repeated is kept with it.
void app_reply(struct app_context* c, const app_function_row& f, const app_call& k, int32_t n) {
    if (f.repeat) {
        memcpy(c->repeat_request, k.fragment, size_t(k.length));
        c->repeat_request_length = k.length;
        c->repeat_response_length = -1;
    }
    if (n < 0) return;
    bool con = false;
    const uint16_t iin = uint16_t(app_iin() | k.extra_iin | report_broadcast(c, &con));
    uint8_t head[APP_HEADER_SIZE];
    if (!app_message_header(head, seq_of(k), con, 0, app_message{iin, FC_RESPONSE, k.out, n})) return;
    app_write_message(c, head, APP_HEADER_SIZE, k.out, n);
    stats_inc(STAT_TX_RESPONSE);
    if (con) await_confirm(c, seq_of(k), k.now, false);
    if (f.repeat) {  // its data was built in place (app_dispatch)
        memcpy(c->repeat_response, head, APP_HEADER_SIZE);
        c->repeat_response_length = APP_HEADER_SIZE + n;
    }
}

// A repeat of the kept request: its reply again (if it had one). False for any other request, which
// then is the last request and ends the kept one.
bool app_answer_repeat(struct app_context* c, const uint8_t* req, int32_t len) {
    bool repeat = c->repeat_request_length == len && memcmp(c->repeat_request, req, size_t(len)) == 0;
    if (!repeat) {
        c->repeat_request_length = 0;
        return false;
    }
    if (c->repeat_response_length >= 0) {
        app_write_message(c, c->repeat_response, c->repeat_response_length, nullptr, 0);
        stats_inc(STAT_TX_RESPONSE);
    }
    return true;
}

// Parses and runs a served request and sends its reply.
void app_dispatch(struct app_context* c, const app_function_row& f, const uint8_t* req, int32_t len,
                  int32_t now, int64_t rx_ms, bool reply) {
    app_parse_request(&c->request, req, len, f.with_data);
    // The reply is built where a kept response would go, free once no request is kept (any request
    // but a CONFIRM or a broadcast ended the kept one); else in a buffer of its own.
    QV_PAGE_ALIGNED static uint8_t spare_out[OBJ_DATA_MAX];
    uint8_t* const out = c->repeat_request_length == 0 ? c->repeat_response + APP_HEADER_SIZE : spare_out;
    app_call k{c, c->request, req, len, now, rx_ms, out, 0};
    int32_t n = f.handler(k);
    if (reply) app_reply(c, f, k, n);
}

// Requests that are not a whole fragment of their own, and broadcasts of functions that need a reply.
log_limit not_single_fragment;
log_limit broadcast_ignored;

// Drops a held READ, which any request but a READ or a CONFIRM discards.
void discard_held_read(struct app_context* c, uint8_t function) {
    if (function == FC_READ || function == FC_CONFIRM) return;
    std::lock_guard<qv_mutex> held(c->held_lock);
    if (c->held_read) held_drop(c);
}

// A broadcast: noted for the next response, executed when its function needs no reply, never answered.
// Several stations take it at once, so it is neither kept as a repeatable request nor held.
void app_handle_broadcast(struct app_context* c, const uint8_t* req, int32_t len, int32_t now, int64_t rx_ms,
                          uint8_t destination) {
    const uint8_t function = req[1];
    {
        std::lock_guard<qv_mutex> unsol(c->unsol_lock);
        c->broadcast = destination;
        c->broadcast_reported = 0;
    }
    const app_function_row& f = function_row(function);
    if (!f.broadcast) {
        log_limited(&broadcast_ignored, LOG_NOTICE, "broadcast request not acted on (code 0x%02X)", function);
        return;
    }
    app_select_follow(c, function);
    discard_held_read(c, function);
    app_dispatch(c, f, req, len, now, rx_ms, false);
    app_trace("requested function ", f.log);
}

}  // namespace

void app_handle_request(struct app_context* c, const uint8_t* req, int32_t len, int32_t now, int64_t rx_ms,
                        uint8_t destination) {
    if (len > APP_REQUEST_MAX || len < 2) return;
    const uint8_t control = req[0], function = req[1];
    const uint8_t seq = control & APP_SEQ;
    // Every request is one fragment: a piece of a longer one is not executed, and counted with the
    // refused requests.
    if ((control & (APP_FIR | APP_FIN)) != (APP_FIR | APP_FIN)) {
        stats_inc(STAT_RX_UNKNOWN_FUNCTION);
        log_limited(&not_single_fragment, LOG_NOTICE,
                    "request fragment without FIR and FIN dropped (code 0x%02X)", function);
        return;
    }
    // A request that comes with the selection's deadline finds it over, however the wait ended.
    app_select_timeout(c, now);
    if (destination != DEST_OUTSTATION) {
        app_handle_broadcast(c, req, len, now, rx_ms, destination);
        return;
    }

    if (control & APP_CON) app_send_confirm(c, seq);
    const app_function_row& f = function_row(function);
    if (function != FC_CONFIRM && app_answer_repeat(c, req, len)) {
        syslog(LOG_DEBUG, "requested function %s", f.log);
        return;
    }
    app_select_follow(c, function);
    // A READ replaces the held one (in handle_read); a CONFIRM leaves it to be answered once the
    // unsolicited exchange ends.
    discard_held_read(c, function);

    if (!f.handler) {
        syslog(LOG_NOTICE, f.log, function);
        app_send_not_supported(c, seq, f.refusal_iin);
        return;
    }
    app_dispatch(c, f, req, len, now, rx_ms, true);
    app_unsol_on_request(c, function);
    // Queued after the reply and the handler's own messages, and written off the request's path.
    app_trace("requested function ", f.log);
}

// The request thread's deadlines: the end of the wait for a solicited confirmation, and the expiry of
// an armed selection.
static int64_t app_request_deadline(struct app_context* c) {
    const int64_t select =
        c->select_state == SELECT_ARMED ? deadline_at_second(c->select_deadline) : WAIT_FOREVER;
    std::lock_guard<qv_mutex> guard(c->sol_lock);
    return deadline_min(select, c->sol_waiting == 1 ? deadline_at_second(c->sol_deadline) : WAIT_FOREVER);
}

// The request thread: one request per pass, from the held READ or from tf_app.fifo.
static void* application(void* arg) {
    auto* c = static_cast<struct app_context*>(arg);
    // Room for the largest unit, its destination and then the fragment: a longer fragment is seen whole
    // and dropped. A held READ goes where a fragment would.
    uint8_t* const unit = c->request_unit;
    uint8_t* const request = unit + 1;
    static_assert(UNIT_MAX - 1 >= APP_REQUEST_MAX);
    int64_t rx_ms = 0;  // a held READ keeps the reception time of the last request read
    const int wake = app_wake.request;
    const int nfds = (c->request_fd > wake ? c->request_fd : wake) + 1;
    for (;;) {
        int32_t now = int32_t(mono_seconds());
        app_confirm_timeout(c, now);
        app_select_timeout(c, now);
        uint8_t destination = DEST_OUTSTATION;
        int32_t n = app_take_held_read(c, request);
        if (n == 0) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(c->request_fd, &set);
            FD_SET(wake, &set);
            int ready = wait_inputs(nfds, &set, app_request_deadline(c));
            if (ready < 0) log_select_failure("application");
            if (ready <= 0) continue;
            if (FD_ISSET(wake, &set)) wake_clear(wake);
            if (!FD_ISSET(c->request_fd, &set)) continue;
            n = unit_read(c->request_fd, unit, UNIT_MAX) - 1;
            rx_ms = now_ms();
            if (n <= 0) continue;  // nothing, or a destination without a fragment
            destination = unit[0];
            // The wait may have crossed a second: deadlines count from the reception, not the pass.
            now = int32_t(mono_seconds());
        }
        app_handle_request(c, request, n, now, rx_ms, destination);
    }
}

int application_init(module_settings* settings) {
    struct app_context* c = &app_context;
    c->settings = settings;
    c->sol_sequence = 0;
    c->sol_waiting = 0;
    app_unsol_end(c, UNSOL_IDLE);
    held_drop(c);
    const struct {
        const char* path;
        int32_t* fd;
    } fifos[] = {{FIFO_TF_APP, &c->request_fd}, {FIFO_OBJ_APP, &c->unsol_fd}, {FIFO_APP_TF, &c->response_fd}};
    for (const auto& f : fifos) {
        *f.fd = fifo_open(f.path, O_RDWR);
        if (*f.fd < 0) {
            syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "application_init", f.path, errno_text());
            return 1;
        }
    }
    app_wake.request = wake_open();
    app_wake.unsol = app_wake.request < 0 ? -1 : wake_open();
    if (app_wake.unsol < 0) {
        syslog(LOG_ERR, "%s - cannot open wake-up: %s", "application_init", errno_text());
        return 1;
    }
    if (thread_start(&application_id, application, c, "application") != 0 ||
        thread_start(&application_unsol_id, application_unsol, c, "application_unsol") != 0)
        return 1;
    return 0;
}
