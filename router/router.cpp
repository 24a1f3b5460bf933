// The routing table, the opening of the targets, and the two router threads: router_targets sends the
// link layer's frames for other stations to their targets, targets_router passes the targets' replies
// back as whole frames. Only router_targets opens TCP connections and only targets_router closes them,
// so a descriptor that targets_router watches cannot be closed under it.
#include "router/router.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "comm/comm.h"
#include "device/device.h"

pthread_t router_targets_id;
pthread_t targets_router_id;

namespace {

router_context g_router;

const char* const SEND_NAME = "router_send";
const char* const TX_THREAD = "router_targets";
const char* const RX_THREAD = "targets_router";

int64_t mono_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void rts_request(int fd, unsigned long request) {
    int bits = TIOCM_RTS;
    if (ioctl(fd, request, &bits) < 0) syslog(LOG_ERR, "ioctl error: %s", errno_text());
}

void serial_write(int fd, const uint8_t* p, int32_t n) {
    if (write(fd, p, size_t(n)) != ssize_t(n))
        syslog(LOG_ERR, "%s - cannot %s serial port: %s", SEND_NAME, "write", errno_text());
}

// Half-duplex line whose transmitter is switched with RTS: RTS is cleared for the frame and set again
// once the line status reports the transmitter empty. The status is polled without pause, but never
// longer than the frame needs on the line (12 bits a character at most) and a second more, so a line
// that never reports empty cannot hold the router.
void serial_write_rts(const router_target* t, const uint8_t* p, int32_t n) {
    rts_request(t->fd, TIOCMBIC);
    serial_write(t->fd, p, n);
    const int64_t deadline = mono_us() + int64_t(n) * 12 * 1000000 / t->speed + 1000000;
    for (;;) {
        unsigned int lsr = 0;
        if (ioctl(t->fd, TIOCSERGETLSR, &lsr) < 0) {
            syslog(LOG_ERR, "ioctl error: %s", errno_text());
            break;
        }
        if ((lsr & TIOCSER_TEMT) || mono_us() > deadline) break;
    }
    rts_request(t->fd, TIOCMBIS);
}

void socket_send(int fd, const uint8_t* p, int32_t n, const char* what) {
    if (send(fd, p, size_t(n), MSG_NOSIGNAL) != ssize_t(n))
        syslog(LOG_ERR, "%s - cannot %s %s: %s", SEND_NAME, "write", what, errno_text());
}

// Connects a TCP target that has no connection. Only this thread opens TCP targets, so the slow part
// runs without the lock and the reply side keeps serving the other targets meanwhile.
void tcp_open_target(router_context* c, router_target* t) {
    {
        std::lock_guard<qv_mutex> g(c->lock);
        if (t->fd >= 0) return;
    }
    in_addr addr;
    int fd = resolve_host(t->host, &addr) == 0 ? tcp_connect_open(addr, t->port) : -1;
    if (fd < 0) {
        syslog(LOG_NOTICE, "opening tcp connection to %s failed", t->host);
        return;
    }
    {
        std::lock_guard<qv_mutex> g(c->lock);
        t->fd = fd;
    }
    syslog(LOG_NOTICE, "tcp connection to %s established", t->host);
}

struct rx_call {
    router_rx* rx;
    int id;
};

void log_drop(router_rx* rx, int id) {
    if (rx->drop_logged[id]) return;
    rx->drop_logged[id] = true;
    syslog(LOG_NOTICE, "%s - bytes from target %d dropped: not a link frame", RX_THREAD, id);
}

void rx_event(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    rx_call* call = static_cast<rx_call*>(arg);
    switch (ev) {
        case FRAMER_FRAME:
            call->rx->drop_logged[call->id] = false;
            if (unit_write(call->rx->ctx->router_dl, frame, len) < 0)
                syslog(LOG_ERR, "%s - cannot write fifo: %s", RX_THREAD, errno_text());
            break;
        case FRAMER_JUNK:
        case FRAMER_BAD_HEADER:
        case FRAMER_CUT:
            log_drop(call->rx, call->id);
            break;
    }
}

// The station ended the connection: a partial frame from it can never complete.
void close_tcp_target(router_rx* rx, int id) {
    router_target* t = &rx->ctx->targets[id];
    {
        std::lock_guard<qv_mutex> g(rx->ctx->lock);
        socket_close(t->fd);
        t->fd = -1;
    }
    syslog(LOG_NOTICE, "TCP connection to %s finished", t->host);
    if (rx->framers[id].have > 0) log_drop(rx, id);
    link_framer_init(&rx->framers[id]);
    rx->drop_logged[id] = false;
}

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
    if (r->type == 0) {
        t->kind = TARGET_TCP;
        t->host = r->ipaddr;
        t->port = r->port;
    } else if (r->type == 1) {
        t->kind = TARGET_UDP;
        in_addr addr;
        if (resolve_host(r->ipaddr, &addr) == 0) t->fd = udp_connect_open(addr, r->port);
        if (t->fd < 0) syslog(LOG_NOTICE, "opening udp connection to %s failed", r->ipaddr);
    }
}

}  // namespace

int router_route(const module_settings* s, uint32_t destination) {
    uint32_t id = 0;
    bool found = false;
    for (const settings_route& r : s->route) {
        if (r.address == destination) {
            id = r.connid;
            found = true;
            break;
        }
    }
    if (!found && s->def_route_enabled) {
        id = s->def_route_connid;
        found = true;
    }
    return found && id < uint32_t(ROUTER_TARGETS) ? int(id) : -1;
}

bool router_in_use(const module_settings* s, uint32_t id) {
    for (const settings_route& r : s->route)
        if (r.connid == id) return true;
    return s->def_route_enabled && s->def_route_connid == id;
}

void router_send(router_context* c, int id, const uint8_t* p, int32_t n) {
    router_target* t = &c->targets[id];
    if (t->kind == TARGET_TCP) tcp_open_target(c, t);
    std::lock_guard<qv_mutex> g(c->lock);
    switch (target_kind(t->kind)) {
        case TARGET_SERIAL:
            serial_write(t->fd, p, n);
            break;
        case TARGET_SERIAL_RTS:
            serial_write_rts(t, p, n);
            break;
        case TARGET_UDP:
            socket_send(t->fd, p, n, "udp");
            break;
        case TARGET_TCP:
            socket_send(t->fd, p, n, "tcp");
            break;
    }
}

void router_frame(router_context* c, const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE) return;
    link_header h;
    link_parse_header(p, &h, n);
    // The link layer talks to the master by the low 16 bits of its address; so does the router.
    if (h.destination == (c->settings->master_addr & 0xFFFF) && unit_write(c->router_dl, p, n) < 0)
        syslog(LOG_ERR, "%s - cannot write fifo: %s", TX_THREAD, errno_text());
    int id = router_route(c->settings, h.destination);
    if (id < 0) {
        syslog(LOG_NOTICE, "Target for address %u not exists.", h.destination);
        return;
    }
    router_send(c, id, p, n);
}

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
    if (ready < 0 && errno != EINTR) log_select_failure(RX_THREAD);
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
        } else if (n == 0 && c->targets[i].kind == TARGET_TCP) {
            close_tcp_target(rx, i);
            progress = true;
        }
    }
    if (!progress) sleep_10ms();
}

void* router_targets(void* ctx) {
    router_context* c = static_cast<router_context*>(ctx);
    uint8_t frame[LINK_FRAME_MAX];
    for (;;) {
        int ready = wait_readable(c->dl_router);
        if (ready < 0) log_select_failure(TX_THREAD);
        if (ready <= 0) continue;
        int32_t n = unit_read(c->dl_router, frame, LINK_FRAME_MAX);
        if (n > 0) router_frame(c, frame, n);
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
    for (router_target& t : c->targets) t = router_target{-1, TARGET_SERIAL, "", 0, 9600};
    for (uint32_t id = 0; id < uint32_t(ROUTER_TARGETS); id++) {
        if (!router_in_use(s, id)) continue;
        if (id < uint32_t(ROUTER_SERIAL_IDS))
            open_serial_target(c, id);
        else
            open_remote_target(c, id);
    }
    (void)thread_start(&router_targets_id, router_targets, c);
    (void)thread_start(&targets_router_id, targets_router, c);
    return 0;
}
