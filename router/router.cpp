// The opening of the targets at start-up and the loops of the two router threads: router_targets sends the
// link layer's frames for other stations to their targets, targets_router passes the targets' replies
// back as whole frames. Only router_targets opens TCP connections and only targets_router closes them,
// so a descriptor that targets_router watches cannot be closed under it; router_targets gives a
// connection up by shutting it down, which targets_router sees as its end. router_targets never waits
// on one station: connects complete in its poll, names are looked up by the resolver thread, and
// frames wait in a small queue per station while its socket takes no more.
#include "router/router.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "comm/comm.h"
#include "device/device.h"

pthread_t router_targets_id;
pthread_t targets_router_id;
static pthread_t resolver_id;

namespace {

// Both all zero at start-up, as the program's zeroed data: a constructor run at start would write every
// notice and touch every page of both, where a notice that never logs should leave its page untouched.
QV_PAGE_ALIGNED constinit router_context g_router = {};
// targets_router's state, at namespace scope: it holds the notices, which a thread's stack need not carry.
QV_PAGE_ALIGNED constinit router_rx g_router_rx = {};

void sleep_10ms() {
    timespec t{0, 10 * 1000 * 1000};
    (void)nanosleep(&t, nullptr);
}

bool open_fifo(const char* path, int* fd) {
    *fd = fifo_open(path, O_RDWR);
    if (*fd >= 0) return true;
    syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "router_init", path, errno_text());
    return false;
}

void open_serial_target(router_context* c, uint32_t id) {
    router_target* t = &c->targets[id];
    t->kind = gpio_port_kind(int32_t(id)) == 3 ? TARGET_SERIAL_RTS : TARGET_SERIAL;
    char path[16];
    snprintf(path, sizeof path, "/dev/ttyS%u", id);
    if (!serial_lock(path, 1)) {
        syslog(LOG_ERR, "device %s is locked", path);
        return;
    }
    const settings_serial_port* p = &c->settings->serial_ports[id];
    t->fd = serial_open(path, p->baudrate, p->databits, p->parity, p->stopbits);
    t->speed = serial_speed(p->baudrate);
    if (t->fd < 0) syslog(LOG_ERR, "opening port %s failed", path);
}

void open_remote_target(router_context* c, uint32_t id) {
    router_target* t = &c->targets[id];
    const settings_rconn* r = &c->settings->rconn[id - ROUTER_SERIAL_IDS];
    if (r->type != 0 && r->type != 1) return;
    t->kind = r->type == 0 ? TARGET_TCP : TARGET_UDP;
    t->host = r->ipaddr;
    t->port = r->port;
    if (r->port > 65535) {
        syslog(LOG_ERR, "MOD_QELVAR_RCONN%u_PORT %u is not a port: frames for %s are dropped",
               id - ROUTER_SERIAL_IDS + 1, r->port, r->ipaddr);
        return;
    }
    if (t->kind == TARGET_UDP) {
        in_addr addr;
        const int rc = resolve_host(r->ipaddr, &addr);
        if (rc == RESOLVE_FAILED) syslog(LOG_WARNING, "error resolving hostname %s", r->ipaddr);
        // Datagrams to the outstation's own master port would come back as the master's own.
        if (rc == 0 && router_own_endpoint(c->settings, addr, r->port, SOCK_DGRAM))
            syslog(LOG_ERR, "udp station %s:%u is this outstation's own master port", r->ipaddr, r->port);
        else if (rc == 0)
            t->fd = udp_connect_open(addr, r->port);
        if (t->fd < 0) syslog(LOG_NOTICE, "opening udp connection to %s failed", r->ipaddr);
    }
}

// Bytes queued in a FIFO; 0 when unknown.
int32_t fifo_queued(int fd) {
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Milliseconds from now to a deadline in ms (INT64_MAX: none), capped by max_wait_ms (-1: no cap), as
// a time-out for poll (-1: none).
int wait_ms(int64_t now, int64_t deadline, int max_wait_ms) {
    int64_t left = deadline == INT64_MAX ? -1 : deadline > now ? deadline - now : 0;
    if (max_wait_ms >= 0 && (left < 0 || left > max_wait_ms)) left = max_wait_ms;
    return left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : int(left);
}

// The earlier of a deadline in ms and a notice's due second (0: none).
int64_t with_notices(int64_t deadline, int64_t due_s) {
    return due_s > 0 && due_s * 1000 < deadline ? due_s * 1000 : deadline;
}

}  // namespace

void router_reset(router_context* c) {
    for (int id = 0; id < ROUTER_TARGETS; id++) {
        c->targets[id] = router_target{-1, TARGET_SERIAL, "", 0, 9600, false};
        router_link* l = &c->links[id];
        l->phase = STATION_IDLE;
        l->connecting_fd = -1;
        l->full_since_ms = -1;
        l->queue.frames = c->queue_frames[id];
        router_queue_clear(&l->queue);
    }
    c->dl_comm = -1;
    c->rx_wake = -1;
    c->resolver.answered_fd = -1;
}

void router_rx_pass(router_rx* rx, int max_wait_ms) {
    router_context* c = rx->ctx;
    const int64_t now = mono_millis();
    int64_t deadline = with_notices(INT64_MAX, router_rx_flush(rx, now / 1000));
    // While the master's link is behind, the targets are left unread (a TCP station is held back by its
    // own connection), so the outstation's own responses never queue behind more station traffic.
    const bool backlog = fifo_queued(c->router_dl) + fifo_queued(c->dl_comm) >= ROUTER_BACKLOG_MAX;
    if (backlog) deadline = std::min(deadline, now + ROUTER_BACKLOG_POLL_MS);
    pollfd fds[ROUTER_TARGETS + 1];
    int ids[ROUTER_TARGETS];
    nfds_t n = 0;
    if (c->rx_wake >= 0) fds[n++] = pollfd{c->rx_wake, POLLIN, 0};
    const nfds_t first = n;
    {
        std::lock_guard<qv_mutex> g(c->lock);
        for (int i = 0; i < ROUTER_TARGETS; i++) {
            if (c->targets[i].fd < 0 || backlog) continue;
            const int64_t next = router_rate_next(&rx->rates[i]);
            if (next > now) {
                deadline = std::min(deadline, next);
                continue;
            }
            ids[n - first] = i;
            fds[n++] = pollfd{c->targets[i].fd, POLLIN, 0};
        }
    }
    int ready = poll(fds, n, wait_ms(now, deadline, max_wait_ms));
    if (ready < 0 && errno != EINTR) log_select_failure(ROUTER_RX_THREAD);
    if (ready <= 0) return;
    if (first > 0 && (fds[0].revents & POLLIN)) wake_clear(c->rx_wake);
    // A target in error or hung up stays readable; without anything gained the pass still lasts 10 ms,
    // so such a target cannot make the thread spin.
    bool progress = first > 0 && fds[0].revents;
    uint8_t buf[LINK_UNIT_MAX];
    const int64_t read_at = mono_millis();
    for (nfds_t k = first; k < n; k++) {
        if (!fds[k].revents) continue;
        const int i = ids[k - first];
        // A datagram's unread rest is lost, so a UDP read takes as much as a master's datagram may hold.
        const int32_t cap = c->targets[i].kind == TARGET_UDP ? LINK_UNIT_MAX : ROUTER_READ_MAX;
        ssize_t got = read(fds[k].fd, buf, size_t(cap));
        if (got > 0) {
            // Every frame counts against the target's rate, passed or not, and so does a read of junk.
            const int32_t frames = router_rx_bytes(rx, i, buf, int32_t(got));
            router_rate_charge(&rx->rates[i], read_at, frames > 0 ? frames : 1);
            progress = true;
        } else if (c->targets[i].kind == TARGET_TCP && (got == 0 || (errno != EAGAIN && errno != EINTR))) {
            router_rx_close(rx, i);
            progress = true;
        }
    }
    if (!progress) sleep_10ms();
}

void router_tx_pass(router_context* c, uint8_t* frame, int max_wait_ms) {
    const int64_t before = mono_millis();
    const int64_t deadline = with_notices(router_tick(c, before), router_tx_flush(c, before / 1000));
    pollfd fds[2 + ROUTER_TARGETS];
    nfds_t n = 0;
    fds[n++] = pollfd{c->dl_router, POLLIN, 0};
    fds[n++] = pollfd{c->resolver.answered_fd, POLLIN, 0};  // -1 (no resolver) is left out by poll
    for (const router_link& l : c->links)
        if (l.phase == STATION_CONNECTING) fds[n++] = pollfd{l.connecting_fd, POLLOUT, 0};
    const int ready = poll(fds, n, wait_ms(before, deadline, max_wait_ms));
    if (ready < 0 && errno != EINTR) log_select_failure(ROUTER_TX_THREAD);
    if (ready > 0 && (fds[1].revents & POLLIN)) wake_clear(c->resolver.answered_fd);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        int32_t k = unit_read(c->dl_router, frame, LINK_FRAME_MAX);
        if (k > 0) router_frame(c, frame, k, mono_millis());
    }
}

void* router_targets(void* ctx) {
    router_context* c = static_cast<router_context*>(ctx);
    uint8_t frame[LINK_FRAME_MAX];
    for (;;) router_tx_pass(c, frame, -1);
}

void* targets_router(void* ctx) {
    router_rx* rx = &g_router_rx;
    router_rx_init(rx, static_cast<router_context*>(ctx));
    for (;;) router_rx_pass(rx, -1);
}

int router_init(module_settings* s) {
    router_context* c = &g_router;
    c->settings = s;
    router_reset(c);
    if (!open_fifo(FIFO_DL_ROUTER, &c->dl_router) || !open_fifo(FIFO_ROUTER_DL, &c->router_dl) ||
        !open_fifo(FIFO_DL_COMM, &c->dl_comm))
        return 1;
    c->rx_wake = wake_open();
    c->resolver.answered_fd = wake_open();
    if (c->rx_wake < 0 || c->resolver.answered_fd < 0) {
        syslog(LOG_ERR, "%s - cannot open wake-up: %s", "router_init", errno_text());
        return 1;
    }
    bool named = false;  // some TCP station is named by a host name: the resolver thread is needed
    for (uint32_t id = 0; id < uint32_t(ROUTER_TARGETS); id++) {
        if (!settings_connid_in_use(s, id)) continue;
        if (id < uint32_t(ROUTER_SERIAL_IDS))
            open_serial_target(c, id);
        else
            open_remote_target(c, id);
        in_addr addr;
        if (c->targets[id].kind == TARGET_TCP && !inet_aton(c->targets[id].host, &addr)) named = true;
    }
    if (named && thread_start(&resolver_id, router_resolver_run, c, "router_resolver") != 0) return 1;
    if (thread_start(&router_targets_id, router_targets, c, "router_targets") != 0 ||
        thread_start(&targets_router_id, targets_router, c, "targets_router") != 0)
        return 1;
    return 0;
}
