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
#include <sys/select.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "comm/comm.h"
#include "device/device.h"

pthread_t router_targets_id;
pthread_t targets_router_id;
static pthread_t resolver_id;

namespace {

router_context g_router;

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
        if (resolve_host(r->ipaddr, &addr) == 0) t->fd = udp_connect_open(addr, r->port);
        if (t->fd < 0) syslog(LOG_NOTICE, "opening udp connection to %s failed", r->ipaddr);
    }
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
}

void router_rx_pass(router_rx* rx) {
    router_context* c = rx->ctx;
    int fds[ROUTER_TARGETS];
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    {
        std::lock_guard<qv_mutex> g(c->lock);
        for (int i = 0; i < ROUTER_TARGETS; i++) {
            fds[i] = c->targets[i].fd;
            if (fds[i] < 0) continue;
            FD_SET(fds[i], &set);
            if (fds[i] > top) top = fds[i];
        }
    }
    timeval tv{0, 10000};
    int ready = select(top + 1, &set, nullptr, nullptr, &tv);
    if (ready < 0 && errno != EINTR) log_select_failure(ROUTER_RX_THREAD);
    if (ready <= 0) return;
    // A target in error or hung up stays readable; without anything gained the pass still lasts its
    // 10 ms, so such a target cannot make the thread spin.
    bool progress = false;
    uint8_t buf[LINK_UNIT_MAX];
    for (int i = 0; i < ROUTER_TARGETS; i++) {
        if (fds[i] < 0 || !FD_ISSET(fds[i], &set)) continue;
        // A datagram's unread rest is lost, so a UDP read takes as much as a master's datagram may hold.
        const int32_t cap = c->targets[i].kind == TARGET_UDP ? LINK_UNIT_MAX : ROUTER_READ_MAX;
        ssize_t n = read(fds[i], buf, size_t(cap));
        if (n > 0) {
            router_rx_bytes(rx, i, buf, int32_t(n));
            progress = true;
        } else if (c->targets[i].kind == TARGET_TCP && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
            router_rx_close(rx, i);
            progress = true;
        }
    }
    if (!progress) sleep_10ms();
}

// Waits at most 10 ms for a frame from the link layer or a connect to complete, then moves every
// TCP station on.
void* router_targets(void* ctx) {
    router_context* c = static_cast<router_context*>(ctx);
    uint8_t frame[LINK_FRAME_MAX];
    for (;;) {
        pollfd fds[1 + ROUTER_TARGETS];
        nfds_t n = 0;
        fds[n++] = pollfd{c->dl_router, POLLIN, 0};
        for (const router_link& l : c->links)
            if (l.phase == STATION_CONNECTING) fds[n++] = pollfd{l.connecting_fd, POLLOUT, 0};
        const int ready = poll(fds, n, 10);
        if (ready < 0 && errno != EINTR) log_select_failure(ROUTER_TX_THREAD);
        const int64_t now = mono_millis();
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            int32_t k = unit_read(c->dl_router, frame, LINK_FRAME_MAX);
            if (k > 0) router_frame(c, frame, k, now);
        }
        router_tick(c, now);
    }
}

void* targets_router(void* ctx) {
    router_rx rx;
    router_rx_init(&rx, static_cast<router_context*>(ctx));
    for (;;) router_rx_pass(&rx);
}

int router_init(module_settings* s) {
    router_context* c = &g_router;
    c->settings = s;
    if (!open_fifo(FIFO_DL_ROUTER, &c->dl_router) || !open_fifo(FIFO_ROUTER_DL, &c->router_dl)) return 1;
    router_reset(c);
    bool named = false;  // some TCP station is named by a host name: the resolver thread is needed
    for (uint32_t id = 0; id < uint32_t(ROUTER_TARGETS); id++) {
        if (!router_in_use(s, id)) continue;
        if (id < uint32_t(ROUTER_SERIAL_IDS))
            open_serial_target(c, id);
        else
            open_remote_target(c, id);
        in_addr addr;
        if (c->targets[id].kind == TARGET_TCP && !inet_aton(c->targets[id].host, &addr)) named = true;
    }
    if (named) (void)thread_start(&resolver_id, router_resolver_run, c);
    (void)thread_start(&router_targets_id, router_targets, c);
    (void)thread_start(&targets_router_id, targets_router, c);
    return 0;
}
