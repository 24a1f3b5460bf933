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
    app_init_response(c, seq, 1, 1, app_message{iin, FC_UNSOLICITED_RESPONSE, data, len});
    stats_inc(STAT_TX_UNSOLICITED);
    app_trace("sent unsolicited");
}

// Starts an exchange with the next SEQ. Caller holds unsol_lock.
static void unsol_start(struct app_context* c, const uint8_t* report, int32_t len, int32_t now) {
    c->unsol_sequence = c->unsol_sequence == 15 ? 0 : uint8_t(c->unsol_sequence + 1);
    c->unsol_iin = app_iin();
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

// The confirmation did not come in time: give way to a held READ, or repeat, or block. Caller holds
// unsol_lock.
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
            if (now < c->unsol_deadline) return true;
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
        case UNSOL_WAIT_CONFIRM:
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

int32_t obj_unsol_enable(const uint8_t* data, int32_t len, int enable) {
    reader r = reader_of(data, len);
    obj_header h{};
    // Class headers carry no objects; a header cut short ends the walk.
    while (rd_left(r) > 0 && obj_parse_header(r, &h) > 0) {
        if (h.group != 60 || h.variation < 2 || h.variation > 4) continue;
        obj_class& k = class_records[h.variation - 1];
        std::lock_guard<qv_mutex> g(k.lock);
        k.unsol_enabled = enable ? 1 : 0;
    }
    return 0;
}
