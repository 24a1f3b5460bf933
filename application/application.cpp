#include "application/application.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

// constinit: the mutexes are usable from process start.
constinit struct app_context app_context = {};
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
        syslog(LOG_ERR, "%s - cannot %s fifo: %s", "app_init_response", "write", errno_text());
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
    if (rc < 0) syslog(LOG_ERR, "%s - cannot %s fifo: %s", "app_init_response", "write", errno_text());
}

void app_init_response(struct app_context* c, uint8_t seq, int con, int uns, const app_message& m) {
    uint8_t head[APP_HEADER_SIZE];
    if (app_message_header(head, seq, con, uns, m))
        app_write_message(c, head, APP_HEADER_SIZE, m.data, m.length);
}

void app_send_response(struct app_context* c, uint8_t seq, int con, const uint8_t* data, int32_t len,
                       uint16_t iin) {
    app_init_response(c, seq, con, 0, app_message{iin, FC_RESPONSE, data, len});
    stats_inc(STAT_TX_RESPONSE);
}

void app_send_not_supported(struct app_context* c, uint8_t seq) {
    app_init_response(c, seq, 0, 0, app_message{IIN_NO_FUNC_CODE_SUPPORT, FC_RESPONSE, nullptr, 0});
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

uint32_t app_confirm_seconds(const struct app_context* c) {
    uint32_t t = c->settings ? c->settings->confirm_timeout : 0;
    return t != 0 ? t : APP_CONFIRM_TIMEOUT_DEFAULT;
}

void app_confirm_timeout(struct app_context* c, int32_t now) {
    std::lock_guard<qv_mutex> guard(c->sol_lock);
    if (c->sol_waiting != 1 || now < c->sol_deadline) return;
    syslog(LOG_NOTICE, "timeout of CONFIRM after solicited response");
    obj_unmark_sent_events();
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

// CONFIRM: of the outstanding unsolicited response (UNS set) or of the solicited response with events.
// Either removes the events that the confirmed response carried; anything else is ignored.
static void app_confirm(struct app_context* c, bool uns, uint8_t seq) {
    if (uns) {
        app_unsol_confirmed(c, seq);
        return;
    }
    std::lock_guard<qv_mutex> sol(c->sol_lock);
    if (c->sol_sequence != seq || c->sol_waiting != 1) return;
    c->sol_waiting = 0;
    obj_remove_sent_events();
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    if (c->unsol_state == UNSOL_BLOCKED || c->unsol_state == UNSOL_YIELDED) {
        syslog(LOG_NOTICE, "unsolicited unblocked after successful solicited CONFIRM");
        app_unsol_end(c, UNSOL_IDLE);
    }
}

// READ: held while an unsolicited response awaits its confirmation; otherwise the unsolicited exchange
// gives way, every buffered event is offered again, and a response with events awaits its CONFIRM.
// out: the caller's OBJ_DATA_MAX bytes for the object data.
static void app_read(struct app_context* c, const uint8_t* req, int32_t len, uint8_t seq, int32_t now,
                     uint8_t* out) {
    {
        std::lock_guard<qv_mutex> sol(c->sol_lock);
        std::lock_guard<qv_mutex> unsol(c->unsol_lock);
        // The null response carries no events, so a READ need not wait for it, nor end its repeats.
        const bool null_outstanding = app_unsol_null_outstanding(c);
        {
            std::lock_guard<qv_mutex> held(c->held_lock);
            if (c->unsol_state == UNSOL_WAIT_CONFIRM && !null_outstanding) {
                held_keep(c, req, len);
                return;
            }
            held_drop(c);
        }
        if (!null_outstanding) app_unsol_end(c, UNSOL_IDLE);
        obj_unmark_sent_events();
        // The earlier response's events are no longer marked, so its confirmation must not remove the
        // events that a later response marks (an unsolicited one, when this READ carries none).
        c->sol_waiting = 0;
    }
    bool events = false;
    int32_t n = obj_read(req + 2, len - 2, out, &events);
    app_send_response(c, seq, events, out, n, app_iin());
    if (!events) return;
    std::lock_guard<qv_mutex> sol(c->sol_lock);
    c->sol_sequence = seq;
    c->sol_deadline = app_deadline(now, app_confirm_seconds(c));
    c->sol_waiting = 1;
}

// Name of a function code that is served, or null.
static const char* served_function(uint8_t function) {
    switch (function) {
        case FC_CONFIRM:
            return "CONFIRM";
        case FC_READ:
            return "READ";
        case FC_WRITE:
            return "WRITE";
        case FC_SELECT:
            return "SELECT";
        case FC_OPERATE:
            return "OPERATE";
        case FC_DIRECT_OPERATE:
            return "DIRECT OPERATE";
        case FC_DIRECT_OPERATE_NO_RESPONSE:
            return "DIRECT OPERATE NO RESPONSE";
        case FC_ENABLE_UNSOLICITED:
            return "ENABLE UNSOLICITED";
        case FC_DISABLE_UNSOLICITED:
            return "DISABLE UNSOLICITED";
        case FC_DELAY_MEASURE:
            return "DELAY MEASURE";
        case FC_RECORD_CURRENT_TIME:
            return "RECORD CURRENT TIME";
        default:
            return nullptr;
    }
}

// Whether a repeat of a request of this function is answered again rather than executed again. A READ
// and the time measurements are answered afresh (a repeat measures anew), a SELECT keeps its own
// repeat rule, and a refused function executes nothing.
static bool app_repeatable(uint8_t function) {
    return function != FC_READ && function != FC_SELECT && function != FC_DELAY_MEASURE &&
           function != FC_RECORD_CURRENT_TIME && served_function(function) != nullptr;
}

// Sends the reply of a handler (none when it returned a negative length); a request that may be
// repeated is kept with it.
static void app_reply(struct app_context* c, const uint8_t* req, int32_t len, int32_t n, const uint8_t* out,
                      uint16_t extra_iin) {
    uint8_t function = req[1];
    bool keep = app_repeatable(function);
    if (keep) {
        memcpy(c->repeat_request, req, size_t(len));
        c->repeat_request_length = len;
        c->repeat_response_length = -1;
    }
    if (n < 0) return;
    uint8_t head[APP_HEADER_SIZE];
    if (!app_message_header(head, req[0] & APP_SEQ, 0, 0,
                            app_message{uint16_t(app_iin() | extra_iin), FC_RESPONSE, out, n}))
        return;
    app_write_message(c, head, APP_HEADER_SIZE, out, n);
    stats_inc(STAT_TX_RESPONSE);
    if (keep) {
        memcpy(c->repeat_response, head, APP_HEADER_SIZE);
        memcpy(c->repeat_response + APP_HEADER_SIZE, out, size_t(n));
        c->repeat_response_length = APP_HEADER_SIZE + n;
    }
}

// A repeat of the kept request: its reply again (if it had one). False for any other request, which
// then is the last request and ends the kept one.
static bool app_answer_repeat(struct app_context* c, const uint8_t* req, int32_t len) {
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

// Every code that is not served: defined but unsupported (7..33), response codes (129..131), undefined.
static void app_refuse(struct app_context* c, uint8_t seq, uint8_t function) {
    if (function <= 33)
        syslog(LOG_NOTICE, "requsted unsupported function (code 0x%02X)", function);
    else if (function >= 129 && function <= 131)
        syslog(LOG_NOTICE, "requsted useless function (code 0x%02X means response, not request)", function);
    else
        syslog(LOG_NOTICE, "requsted unknown function (code 0x%02X)", function);
    app_send_not_supported(c, seq);
}

// Runs a served function (req holds at least its two header bytes) and sends its reply. Kept out of line so
// that its reply buffer is off the stack by the time the request's trace is queued: a full trace queue writes
// lines from the request thread, and the C library's log call then needs the room.
[[gnu::noinline]] static void app_dispatch(struct app_context* c, const uint8_t* req, int32_t len,
                                           int32_t now, int64_t rx_ms) {
    const uint8_t control = req[0], function = req[1];
    const uint8_t seq = control & APP_SEQ;
    // The object data behind the control and function bytes (codes of 128 and above, responses, would
    // carry two IIN bytes there; they are refused before this).
    const uint8_t* data = req + 2;
    const int32_t data_len = len - 2;
    uint8_t out[OBJ_DATA_MAX];
    uint16_t extra_iin = 0;
    int32_t n = -1;  // object data of the reply; negative: no reply
    switch (function) {
        case FC_CONFIRM:
            app_confirm(c, control & APP_UNS, seq);
            break;
        case FC_READ:
            app_read(c, req, len, seq, now, out);
            break;
        case FC_WRITE:
            n = obj_write(data, data_len, out, &extra_iin);
            break;
        case FC_SELECT:
            n = obj_select(data, data_len, out, &extra_iin, seq, now);
            break;
        case FC_OPERATE:
            n = obj_operate(data, data_len, out, &extra_iin);
            break;
        case FC_DIRECT_OPERATE:
            n = obj_direct_operate(data, data_len, out, &extra_iin);
            break;
        case FC_DIRECT_OPERATE_NO_RESPONSE:
            (void)obj_direct_operate(data, data_len, out, &extra_iin);
            break;
        case FC_ENABLE_UNSOLICITED:
        case FC_DISABLE_UNSOLICITED:
            n = obj_unsol_enable(data, data_len, function == FC_ENABLE_UNSOLICITED);
            break;
        case FC_DELAY_MEASURE:
            n = obj_delay_measure(out, rx_ms);
            break;
        case FC_RECORD_CURRENT_TIME:
            obj_record_time(rx_ms);
            n = 0;
            break;
    }
    if (function != FC_CONFIRM && function != FC_READ) app_reply(c, req, len, n, out, extra_iin);
}

void app_handle_request(struct app_context* c, const uint8_t* req, int32_t len, int32_t now, int64_t rx_ms) {
    if (len > APP_REQUEST_MAX) return;
    reader r = reader_of(req, len);
    uint8_t control = rd_u8(r);
    uint8_t function = rd_u8(r);
    if (r.bad) return;
    uint8_t seq = control & APP_SEQ;

    if (control & APP_CON) {
        app_init_response(c, seq, 0, 0, app_message{app_iin(), FC_CONFIRM, nullptr, 0});
        stats_inc(STAT_TX_CONFIRM);
    }
    const char* name = served_function(function);
    if (function != FC_CONFIRM && app_answer_repeat(c, req, len)) {
        syslog(LOG_DEBUG, "requested function %s", name);
        return;
    }
    obj_select_check(function);
    // A READ replaces the held one (in app_read); a CONFIRM leaves it to be answered once the
    // unsolicited exchange ends; any other request discards it.
    if (function != FC_READ && function != FC_CONFIRM) {
        std::lock_guard<qv_mutex> held(c->held_lock);
        if (c->held_read) held_drop(c);
    }

    if (!name) {
        app_refuse(c, seq, function);
        return;
    }
    app_dispatch(c, req, len, now, rx_ms);
    app_unsol_on_request(c, function);
    // Queued after the reply and the handler's own messages, and written off the request's path.
    app_trace("requested function ", name);
}

// The request thread's one deadline: the end of the wait for a solicited confirmation.
static int64_t app_request_deadline(struct app_context* c) {
    std::lock_guard<qv_mutex> guard(c->sol_lock);
    return c->sol_waiting == 1 ? deadline_at_second(c->sol_deadline) : WAIT_FOREVER;
}

// The request thread: one request per pass, from the held READ or from tf_app.fifo.
static void* application(void* arg) {
    auto* c = static_cast<struct app_context*>(arg);
    uint8_t request[UNIT_MAX];  // room for the largest unit: a longer fragment is seen whole and dropped
    int64_t rx_ms = 0;          // a held READ keeps the reception time of the last request read
    const int wake = app_wake.request;
    const int nfds = (c->request_fd > wake ? c->request_fd : wake) + 1;
    for (;;) {
        int32_t now = int32_t(mono_seconds());
        app_confirm_timeout(c, now);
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
            n = unit_read(c->request_fd, request, UNIT_MAX);
            rx_ms = now_ms();
            if (n <= 0) continue;
            // The wait may have crossed a second: deadlines count from the reception, not the pass.
            now = int32_t(mono_seconds());
        }
        app_handle_request(c, request, n, now, rx_ms);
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
