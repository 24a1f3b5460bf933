// The reply side of the router: one stream framer per target, so that replies that arrive in pieces
// reach the master as whole frames and two targets' replies never mix.
#include <syslog.h>

#include "comm/comm.h"
#include "router/router.h"

namespace {

struct rx_call {
    router_rx* rx;
    int id;
};

void log_drop(router_rx* rx, int id) {
    if (rx->drop_logged[id]) return;
    rx->drop_logged[id] = true;
    syslog(LOG_NOTICE, "%s - bytes from target %d dropped: not a link frame", ROUTER_RX_THREAD, id);
}

void rx_event(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    rx_call* call = static_cast<rx_call*>(arg);
    switch (ev) {
        case FRAMER_FRAME:
            call->rx->drop_logged[call->id] = false;
            if (unit_write(call->rx->ctx->router_dl, frame, len) < 0)
                syslog(LOG_ERR, "%s - cannot write fifo: %s", ROUTER_RX_THREAD, errno_text());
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
        rx->drop_logged[i] = false;
    }
}

void router_rx_bytes(router_rx* rx, int id, const uint8_t* p, int32_t n) {
    rx_call call{rx, id};
    link_framer_push(&rx->framers[id], p, n, rx_event, &call);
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
    if (!given_up) log_limited(&rx->ctx->links[id].down_log, LOG_NOTICE, "TCP connection to %s finished", t->host);
    if (rx->framers[id].have > 0) log_drop(rx, id);
    link_framer_init(&rx->framers[id]);
    rx->drop_logged[id] = false;
}
