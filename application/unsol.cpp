// Unsolicited responses: the null response that announces the restart, then each event report from the
// worker, sent with the next SEQ, repeated until confirmed or the repeats run out, and abandoned in
// favour of a READ that waits behind it.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "application/application.h"

void app_unsol_end(struct app_context* c, unsol_status s) {
    if (s == UNSOL_IDLE && c->unsol_state != UNSOL_IDLE) wake_poke(app_wake.unsol);
    c->unsol_state = s;
    c->unsol_retries = 0;
    c->unsol_length = 0;
    free(c->unsol_data);
    c->unsol_data = nullptr;
}

static void app_send_unsol(struct app_context* c, uint8_t seq, const uint8_t* data, int32_t len,
                           uint16_t iin) {
    app_send_message(c, seq, 1, 1, app_message{iin, FC_UNSOLICITED_RESPONSE, data, len});
    stats_inc(STAT_TX_UNSOLICITED);
    app_trace("sent unsolicited");
}

// Starts an exchange with the next SEQ. Caller holds unsol_lock.
static void unsol_start(struct app_context* c, const uint8_t* report, int32_t len, int32_t now) {
    c->unsol_sequence = c->unsol_sequence == 15 ? 0 : uint8_t(c->unsol_sequence + 1);
    c->unsol_iin = uint16_t(app_iin() | app_report_broadcast(c, BROADCAST_IN_UNSOLICITED));
    app_send_unsol(c, c->unsol_sequence, report, len, c->unsol_iin);
    c->unsol_deadline = app_deadline(now, app_confirm_seconds(c));
    c->unsol_state = UNSOL_WAIT_CONFIRM;
    c->unsol_retries = 0;
    free(c->unsol_data);
    // Without memory the exchange still runs its time-outs, but its repeats are lost like a failed write.
    // At least one byte, so that the null response has a copy to repeat too.
    c->unsol_data = static_cast<uint8_t*>(malloc(len > 0 ? size_t(len) : 1));
    c->unsol_length = 0;
    if (c->unsol_data) {
        if (len > 0) memcpy(c->unsol_data, report, size_t(len));
        c->unsol_length = uint32_t(len);
    }
}

void app_unsol_report(struct app_context* c, const uint8_t* report, int32_t len, int32_t now) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    unsol_start(c, report, len, now);
}

void app_unsol_confirmed(struct app_context* c, uint8_t seq) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    if (c->unsol_sequence != seq || c->unsol_state != UNSOL_WAIT_CONFIRM) return;
    app_unsol_end(c, UNSOL_IDLE);
    obj_remove_sent_events();
    if (c->broadcast_reported & BROADCAST_IN_UNSOLICITED) {
        c->broadcast = DEST_OUTSTATION;
        c->broadcast_reported = 0;
    }
    // No event report is made before the null response is confirmed, so this exchange was the null one.
    if (c->unsol_null == NULL_SENT) {
        c->unsol_null = NULL_DONE;
        reports_held = false;
    }
}

bool app_unsol_null_outstanding(const struct app_context* c) {
    const bool waiting = c->unsol_state == UNSOL_WAIT_CONFIRM || c->unsol_state == UNSOL_RESEND;
    return c->unsol_null == NULL_SENT && waiting;
}

void app_unsol_on_request(struct app_context* c, uint8_t function) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    // A master that asks for unsolicited responses and has not confirmed the null one (blocked after its
    // repeats, which may have gone to a connection that dropped) gets it again; while it is outstanding
    // its repeats serve.
    const bool again =
        function == FC_ENABLE_UNSOLICITED && c->unsol_null == NULL_SENT && !app_unsol_null_outstanding(c);
    if (c->unsol_null != NULL_WAIT_MASTER && !again) return;
    c->unsol_null = NULL_DUE;
    // The unsolicited thread may be waiting with no deadline: the null response is its work now.
    wake_poke(app_wake.unsol);
}

// True when a READ has waited behind the exchange for APP_HELD_READ_SECONDS. Caller holds unsol_lock.
static bool held_read_due(struct app_context* c, int32_t now) {
    std::lock_guard<qv_mutex> held(c->held_lock);
    return c->held_read == 1 && now >= c->held_deadline;
}

// The confirmation did not come in time, or a held READ may wait no longer: give way to a held READ, or
// repeat, or block. Caller holds unsol_lock.
static void unsol_timed_out(struct app_context* c, int32_t now) {
    const module_settings* s = c->settings;
    std::lock_guard<qv_mutex> held(c->held_lock);
    if (c->held_read == 1) {
        app_unsol_end(c, UNSOL_YIELDED);
        wake_poke(app_wake.request);
    } else if (c->unsol_retries < (s ? s->resend_limit : 0)) {
        c->unsol_deadline = app_deadline(now, s ? s->resend_delay : 0);
        c->unsol_state = UNSOL_RESEND;
        syslog(LOG_NOTICE, "timeout of CONFIRM after unsolicited");
    } else {
        syslog(LOG_NOTICE, "allowed retries of unsolicited are exhausted, blocking unsolicited messages");
        c->unsol_state = UNSOL_BLOCKED;
    }
}

bool app_unsol_step(struct app_context* c, int32_t now) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    switch (c->unsol_state) {
        case UNSOL_IDLE:
            if (c->unsol_null != NULL_DUE) return false;
            unsol_start(c, nullptr, 0, now);
            c->unsol_null = NULL_SENT;
            return true;
        case UNSOL_WAIT_CONFIRM:
            if (now < c->unsol_deadline && !held_read_due(c, now)) return true;
            unsol_timed_out(c, now);
            if (c->unsol_state != UNSOL_RESEND) return true;
            [[fallthrough]];  // a resend delay of 0 repeats in this same step
        case UNSOL_RESEND:
            if (now < c->unsol_deadline) return true;
            if (c->unsol_data)
                app_send_unsol(c, c->unsol_sequence, c->unsol_data, int32_t(c->unsol_length), c->unsol_iin);
            c->unsol_deadline = app_deadline(now, app_confirm_seconds(c));
            c->unsol_retries++;
            c->unsol_state = UNSOL_WAIT_CONFIRM;
            return true;
        case UNSOL_BLOCKED:
        case UNSOL_YIELDED:
            return true;
    }
    return true;
}

int64_t app_unsol_deadline(struct app_context* c) {
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    switch (c->unsol_state) {
        case UNSOL_WAIT_CONFIRM: {
            std::lock_guard<qv_mutex> held(c->held_lock);
            const int64_t read = c->held_read == 1 ? deadline_at_second(c->held_deadline) : WAIT_FOREVER;
            return deadline_min(deadline_at_second(c->unsol_deadline), read);
        }
        case UNSOL_RESEND:
            return deadline_at_second(c->unsol_deadline);
        case UNSOL_IDLE:
        case UNSOL_BLOCKED:
        case UNSOL_YIELDED:
            return WAIT_FOREVER;
    }
    return WAIT_FOREVER;
}

// Lines queued after a batch of the trace was written wait this long for the next batch, so that a run
// of requests costs one batch per period rather than a wake-up per line.
constexpr int64_t TRACE_PERIOD_MS = 10;

// The unsolicited thread: reads event reports only while no exchange is outstanding, so reports
// written meanwhile wait in the FIFO. It sleeps until a report, the exchange's next deadline, the
// trace's next batch or a wake-up.
void* application_unsol(void* arg) {
    auto* c = static_cast<struct app_context*>(arg);
    // Reports are at most OBJ_DATA_MAX bytes; a longer unit is cut here and then refused whole when sent.
    uint8_t report[OBJ_DATA_MAX + 2];
    const int wake = app_wake.unsol;
    const int nfds = (c->unsol_fd > wake ? c->unsol_fd : wake) + 1;
    for (;;) {
        const bool wrote = app_trace_pending();
        if (wrote) thread_run_idle(app_trace_flush);
        const bool busy = app_unsol_step(c, int32_t(mono_seconds()));
        int64_t deadline = app_unsol_deadline(c);
        if (wrote)
            deadline = deadline_min(deadline, mono_millis() + TRACE_PERIOD_MS);
        else if (!app_trace_arm(wake))
            continue;  // a line came since: write it first
        fd_set set;
        FD_ZERO(&set);
        FD_SET(wake, &set);
        if (!busy) FD_SET(c->unsol_fd, &set);
        int ready = wait_inputs(nfds, &set, deadline);
        if (ready < 0) log_select_failure("application_unsol");
        if (ready <= 0) continue;
        if (FD_ISSET(wake, &set)) wake_clear(wake);
        if (busy || !FD_ISSET(c->unsol_fd, &set)) continue;
        int32_t n = unit_read(c->unsol_fd, report, int32_t(sizeof report));
        if (n <= 0) continue;
        app_unsol_report(c, report, n, int32_t(mono_seconds()));
    }
    return nullptr;
}

// True when a point of class k has events marked as sent: while an unsolicited response awaits its
// confirmation no other response carries events, so they are that response's.
static bool class_in_flight(const obj_class& k) {
    return obj_each_buffer([&](const obj_buffer& b) { return k.member[b.member] && *b.sent > 0; });
}

// The class (1..3) that a header of ENABLE or DISABLE UNSOLICITED names, or 0. Class headers carry no
// objects; the parse ended at a header cut short.
static uint32_t class_of(const app_header& h) {
    if (h.verdict == APP_HEADER_TRUNCATED || h.group != 60 || h.variation < 2 || h.variation > 4) return 0;
    return h.variation - 1u;
}

int32_t app_unsol_enable(struct app_context* c, const app_request& q, int enable) {
    for (uint16_t i = 0; i < q.header_count; i++) {
        const uint32_t n = class_of(q.headers[i]);
        if (n == 0) continue;
        std::lock_guard<qv_mutex> g(class_records[n].lock);
        class_records[n].unsol_enabled = enable ? 1 : 0;
    }
    if (enable) return 0;
    // A master that no longer wants these classes unsolicited will not confirm the response that carries
    // them: it stays unconfirmed, and its events are offered again.
    std::lock_guard<qv_mutex> unsol(c->unsol_lock);
    const bool waiting = c->unsol_state == UNSOL_WAIT_CONFIRM || c->unsol_state == UNSOL_RESEND;
    if (!waiting || app_unsol_null_outstanding(c)) return 0;
    for (uint16_t i = 0; i < q.header_count; i++) {
        const uint32_t n = class_of(q.headers[i]);
        if (n == 0 || !class_in_flight(class_records[n])) continue;
        app_unsol_end(c, UNSOL_IDLE);
        obj_unmark_sent_events();
        syslog(LOG_NOTICE, "unsolicited response left unconfirmed after DISABLE UNSOLICITED");
        break;
    }
    return 0;
}
