// The reply side of the router: one stream framer per target, so that replies that arrive in pieces
// reach the master as whole frames and two targets' replies never mix. Only replies of a target's own
// stations to the master pass: a station cannot speak for the outstation, for another route's station,
// or to anyone but the master.
#include <syslog.h>

#include "comm/comm.h"
#include "router/router.h"

namespace {

struct rx_call {
    router_rx* rx;
    int id;
    int32_t frames;
};

void log_drop(router_rx* rx, int id) {
    router_notice_log(&rx->junk_log[id], LOG_NOTICE, "%s - bytes from target %d dropped: not a link frame",
                      ROUTER_RX_THREAD, id);
}

// A reply of one of target id's stations: from an address routed to that target (never the
// outstation's, the master's or a broadcast address) to the master.
bool station_reply(const module_settings* s, int id, const link_header* h) {
    const uint32_t source = h->source;
    if (h->destination != (s->master_addr & 0xFFFF)) return false;
    if (source == (s->addr & 0xFFFF) || source == (s->master_addr & 0xFFFF) || source >= LINK_BROADCAST_MIN)
        return false;
    return router_route(s, source) == id;
}

void pass_frame(router_rx* rx, int id, const uint8_t* frame, int32_t len) {
    router_context* c = rx->ctx;
    link_header h;
    link_parse_header(frame, &h, len);
    if (!station_reply(c->settings, id, &h)) {
        router_notice_log(
            &rx->alien_log[id], LOG_NOTICE,
            "%s - frame from target %d dropped: %u to %u is no reply of its stations to the master",
            ROUTER_RX_THREAD, id, h.source, h.destination);
        return;
    }
    router_recent_add(&c->recent, id, frame, len);
    if (unit_write(c->router_dl, frame, len) < 0)
        router_notice_log(&rx->fifo_log, LOG_ERR, "%s - cannot write fifo: %s", ROUTER_RX_THREAD,
                          errno_text());
}

void rx_event(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    rx_call* call = static_cast<rx_call*>(arg);
    switch (ev) {
        case FRAMER_FRAME:
            call->frames++;
            pass_frame(call->rx, call->id, frame, len);
            break;
        case FRAMER_JUNK:
        case FRAMER_BAD_HEADER:
        case FRAMER_CUT:
            log_drop(call->rx, call->id);
            break;
    }
}

}  // namespace

void router_rx_init(router_rx* rx, router_context* c) {
    rx->ctx = c;
    for (int i = 0; i < ROUTER_TARGETS; i++) {
        link_framer_init(&rx->framers[i]);
        rx->rates[i] = router_rate{0};
    }
}

int32_t router_rx_bytes(router_rx* rx, int id, const uint8_t* p, int32_t n) {
    rx_call call{rx, id, 0};
    link_framer_push(&rx->framers[id], p, n, rx_event, &call);
    return call.frames;
}

// The connection ended (or was given up): a partial frame from it can never complete.
void router_rx_close(router_rx* rx, int id) {
    router_target* t = &rx->ctx->targets[id];
    bool given_up;
    {
        std::lock_guard<qv_mutex> g(rx->ctx->lock);
        socket_close(t->fd);
        t->fd = -1;
        given_up = t->shut;
        t->shut = false;
    }
    if (!given_up) router_notice_log(&rx->down_log[id], LOG_NOTICE, "TCP connection to %s finished", t->host);
    if (rx->framers[id].have > 0) log_drop(rx, id);
    link_framer_init(&rx->framers[id]);
}

int64_t router_rx_flush(router_rx* rx, int64_t now_s) {
    int64_t due = router_notice_flush(&rx->fifo_log, now_s);
    for (int i = 0; i < ROUTER_TARGETS; i++)
        for (router_notice* n : {&rx->junk_log[i], &rx->alien_log[i], &rx->down_log[i]}) {
            const int64_t d = router_notice_flush(n, now_s);
            if (d > 0 && (due == 0 || d < due)) due = d;
        }
    return due;
}
