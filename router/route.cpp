// The routing table and the way out: each frame from the link layer goes to the target of its route,
// by the target's kind.
#include <errno.h>
#include <sys/socket.h>
#include <syslog.h>

#include "router/router.h"

int router_route(const module_settings* s, uint32_t destination) {
    for (const settings_route& r : s->route)
        if (r.present && r.address == destination)
            return r.connid < uint32_t(ROUTER_TARGETS) ? int(r.connid) : -1;
    if (s->def_route_enabled && s->def_route_connid < uint32_t(ROUTER_TARGETS))
        return int(s->def_route_connid);
    return -1;
}

// Frames lost for target id, logged through the target's rate limit.
void router_log_loss(router_context* c, int id, const char* what, const char* why) {
    router_notice_log(&c->link_logs[id].loss, LOG_ERR, "%s - cannot %s %s: %s", ROUTER_SEND_NAME, "write",
                      what, why);
}

void router_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms) {
    router_target* t = &c->targets[id];
    // A remote station's port beyond 65535 was reported at start-up; its frames go nowhere.
    if ((t->kind == TARGET_UDP || t->kind == TARGET_TCP) && t->port > 65535) return;
    switch (target_kind(t->kind)) {
        case TARGET_SERIAL:
        case TARGET_SERIAL_RTS:
            serial_send(c, id, p, n);
            break;
        case TARGET_UDP:
            if (send(t->fd, p, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(n))
                router_log_loss(c, id, "udp", errno_text());
            break;
        case TARGET_TCP:
            router_tcp_send(c, id, p, n, now_ms);
            break;
    }
}

void router_frame(router_context* c, const uint8_t* p, int32_t n, int64_t now_ms) {
    if (n < LINK_HEADER_SIZE) return;
    link_header h;
    link_parse_header(p, &h, n);
    // A frame that a target sent and that now comes from the master's link has gone round a loop: it
    // goes neither to a target nor back to the master.
    const int from = router_recent_find(&c->recent, p, n);
    if (from >= 0) {
        router_notice_log(&c->loop_log, LOG_NOTICE,
                          "%s - frame from %u to %u dropped: it came from target %d", ROUTER_TX_THREAD,
                          h.source, h.destination, from);
        return;
    }
    // The link layer talks to the master by the low 16 bits of its address; so does the router.
    if (h.destination == (c->settings->master_addr & 0xFFFF) && unit_write(c->router_dl, p, n) < 0)
        router_notice_log(&c->fifo_log, LOG_ERR, "%s - cannot write fifo: %s", ROUTER_TX_THREAD,
                          errno_text());
    int id = router_route(c->settings, h.destination);
    if (id < 0) {
        router_notice_log(&c->no_target_log, LOG_NOTICE, "Target for address %u not exists.", h.destination);
        return;
    }
    if (!router_rate_take(&c->links[id].rate, now_ms)) {
        router_notice_log(&c->link_logs[id].rate, LOG_NOTICE,
                          "%s - frames for target %d dropped: more than %d a second", ROUTER_SEND_NAME, id,
                          ROUTER_FRAMES_PER_S);
        return;
    }
    router_send(c, id, p, n, now_ms);
}

int64_t router_tx_flush(router_context* c, int64_t now_s) {
    int64_t due = 0;
    const auto take = [&](router_notice* n) {
        const int64_t d = router_notice_flush(n, now_s);
        if (d > 0 && (due == 0 || d < due)) due = d;
    };
    take(&c->no_target_log);
    take(&c->fifo_log);
    take(&c->loop_log);
    for (router_link_log& l : c->link_logs)
        for (router_notice* n :
             {&l.open, &l.connect, &l.resolve, &l.loss, &l.full, &l.gone, &l.up, &l.rate, &l.ioctl})
            take(n);
    return due;
}
