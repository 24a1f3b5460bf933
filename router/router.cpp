// The routing table, the opening of the targets, and the two router threads: router_targets sends the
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
#include <linux/sockios.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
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
static pthread_t resolver_id;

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

// Frames lost for target id, logged through the target's rate limit.
void log_loss(router_context* c, int id, const char* what, const char* why) {
    log_limited(&c->links[id].loss_log, LOG_ERR, "%s - cannot %s %s: %s", SEND_NAME, "write", what, why);
}

// The descriptor is non-blocking: a line that takes nothing more loses the frame instead of holding
// the router.
void serial_write(router_context* c, int id, const uint8_t* p, int32_t n) {
    if (write(c->targets[id].fd, p, size_t(n)) != ssize_t(n)) log_loss(c, id, "serial port", errno_text());
}

// Half-duplex line whose transmitter is switched with RTS: RTS is cleared for the frame and set again
// once the line status reports the transmitter empty. The status is polled without pause, but never
// longer than the frame needs on the line (12 bits a character at most) and a second more, so a line
// that never reports empty cannot hold the router.
void serial_write_rts(router_context* c, int id, const uint8_t* p, int32_t n) {
    const router_target* t = &c->targets[id];
    rts_request(t->fd, TIOCMBIC);
    serial_write(c, id, p, n);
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

int64_t mono_ms() { return mono_us() / 1000; }

// ---- TCP stations ----

void set_why(router_link* l, const char* why) { snprintf(l->why, sizeof l->why, "%s", why); }

void lose_queue(router_context* c, int id, const char* why) {
    router_queue* q = &c->links[id].queue;
    for (int32_t i = 0; i < q->count; i++) log_loss(c, id, "tcp", why);
    router_queue_clear(q);
}

// The queue's full time counts from the moment it filled up.
void note_fill(router_link* l, int64_t now) {
    if (l->queue.count < ROUTER_QUEUE_FRAMES)
        l->full_since_ms = -1;
    else if (l->full_since_ms < 0)
        l->full_since_ms = now;
}

// The attempt failed: its frames are lost, and the next frame tries again after the back-off.
void tcp_failed(router_context* c, int id, const char* why, int64_t now) {
    router_link* l = &c->links[id];
    log_limited(&l->open_log, LOG_NOTICE, "opening tcp connection to %s failed", c->targets[id].host);
    lose_queue(c, id, why);
    set_why(l, why);
    l->full_since_ms = -1;
    l->phase = STATION_BACKOFF;
    l->deadline_ms = now + ROUTER_RETRY_MS;
}

void tcp_connect_to(router_context* c, int id, in_addr addr, int64_t now) {
    router_link* l = &c->links[id];
    l->connecting_fd = tcp_connect_open(addr, c->targets[id].port);
    if (l->connecting_fd < 0) {
        tcp_failed(c, id, errno_text(), now);
        return;
    }
    l->phase = STATION_CONNECTING;
    l->deadline_ms = now + int64_t(TCP_CONNECT_TIMEOUT_S) * 1000;
}

uint32_t resolver_ask(router_resolver* r, int id) {
    std::lock_guard<qv_mutex> g(r->lock);
    const uint32_t seq = ++r->asked[id];
    pthread_cond_signal(&r->wake);
    return seq;
}

// 1 while request seq is unanswered, else resolve_host's result for it.
int resolver_answer(router_resolver* r, int id, uint32_t seq, in_addr* out) {
    std::lock_guard<qv_mutex> g(r->lock);
    if (r->answered[id] != seq) return 1;
    *out = r->addr[id];
    return r->rc[id];
}

void tcp_start(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    in_addr addr;
    if (inet_aton(c->targets[id].host, &addr)) {
        tcp_connect_to(c, id, addr, now);
        return;
    }
    l->lookup = resolver_ask(&c->resolver, id);
    l->phase = STATION_RESOLVING;
    l->deadline_ms = now + int64_t(ROUTER_RESOLVE_TIMEOUT_S) * 1000;
}

void tcp_check_lookup(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    in_addr addr;
    const int rc = resolver_answer(&c->resolver, id, l->lookup, &addr);
    if (rc == 0)
        tcp_connect_to(c, id, addr, now);
    else if (rc < 0)
        tcp_failed(c, id, "host name not resolved", now);
    else if (now >= l->deadline_ms)
        tcp_failed(c, id, "host name lookup timed out", now);
}

void tcp_check_connect(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    router_target* t = &c->targets[id];
    int rc = tcp_connect_finish(l->connecting_fd);
    if (rc == 1 && now >= l->deadline_ms) {
        errno = ETIMEDOUT;
        syslog(LOG_ERR, "connect socket error: %s", errno_text());
        rc = -1;
    }
    if (rc == 1) return;
    if (rc < 0) {
        const int err = errno;
        socket_close(l->connecting_fd);
        l->connecting_fd = -1;
        errno = err;
        tcp_failed(c, id, errno_text(), now);
        return;
    }
    {
        std::lock_guard<qv_mutex> g(c->lock);
        t->fd = l->connecting_fd;
    }
    l->connecting_fd = -1;
    l->phase = STATION_OPEN;
    log_limited(&l->up_log, LOG_NOTICE, "tcp connection to %s established", t->host);
}

// The station took nothing for the send limit: the connection is shut down (targets_router sees its end
// and closes it) and the station gets the back-off.
void tcp_give_up(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    router_target* t = &c->targets[id];
    {
        std::lock_guard<qv_mutex> g(c->lock);
        t->shut = true;
        (void)shutdown(t->fd, SHUT_RDWR);  // frames already taken still go out before the end
    }
    log_limited(&l->gone_log, LOG_NOTICE, "tcp connection to %s given up: the station took no data for %d s",
                t->host, COMM_SEND_TIMEOUT_S);
    lose_queue(c, id, "Connection timed out");
    set_why(l, "Connection timed out");
    l->full_since_ms = -1;
    l->phase = STATION_CLOSING;
    l->deadline_ms = now + ROUTER_RETRY_MS;
}

void tcp_flush(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    router_target* t = &c->targets[id];
    bool ended = false;
    int rc = 0;
    char why[64] = "";
    {
        std::lock_guard<qv_mutex> g(c->lock);
        if (t->fd < 0)
            ended = true;
        else if (l->queue.count > 0 && (rc = router_queue_flush(&l->queue, t->fd)) < 0)
            snprintf(why, sizeof why, "%s", errno_text());
    }
    if (ended) {
        // The station ended the connection; a frame it had taken in part is lost, the others wait for the
        // next connection, which starts at once.
        if (l->queue.sent > 0) {
            log_loss(c, id, "tcp", "Connection reset by peer");
            l->queue.head = (l->queue.head + 1) % ROUTER_QUEUE_FRAMES;
            l->queue.count--;
            l->queue.sent = 0;
        }
        l->phase = STATION_IDLE;
    } else if (rc < 0) {
        lose_queue(c, id, why);  // the connection is broken; targets_router sees its end
    }
    note_fill(l, now);
    if (l->phase == STATION_OPEN && l->full_since_ms >= 0 && now - l->full_since_ms >= ROUTER_SEND_LIMIT_MS)
        tcp_give_up(c, id, now);
}

// One step of a TCP station's machine (the table in router.h).
void tcp_step(router_context* c, int id, int64_t now) {
    router_link* l = &c->links[id];
    switch (l->phase) {
        case STATION_IDLE:
            if (l->queue.count > 0) tcp_start(c, id, now);
            break;
        case STATION_RESOLVING:
            tcp_check_lookup(c, id, now);
            break;
        case STATION_CONNECTING:
            tcp_check_connect(c, id, now);
            break;
        case STATION_OPEN:
            tcp_flush(c, id, now);
            break;
        case STATION_CLOSING: {
            std::lock_guard<qv_mutex> g(c->lock);
            if (c->targets[id].fd < 0) l->phase = STATION_BACKOFF;
            break;
        }
        case STATION_BACKOFF:
            if (now >= l->deadline_ms) l->phase = STATION_IDLE;
            break;
    }
}

// Steps until the phase settles, so that a frame for an idle station on the loopback is connected and
// sent at once.
void tcp_advance(router_context* c, int id, int64_t now) {
    for (int i = 0; i < 4; i++) {
        const tcp_phase before = c->links[id].phase;
        tcp_step(c, id, now);
        if (c->links[id].phase == before) break;
    }
}

void tcp_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now) {
    router_link* l = &c->links[id];
    tcp_advance(c, id, now);  // a back-off may be over
    if (l->phase == STATION_CLOSING || l->phase == STATION_BACKOFF) {
        log_loss(c, id, "tcp", l->why);
        return;
    }
    if (router_queue_push(&l->queue, p, n))
        log_limited(&l->full_log, LOG_NOTICE, "%s - frame for %s dropped: queue full", SEND_NAME,
                    c->targets[id].host);
    note_fill(l, now);
    tcp_advance(c, id, now);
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

// The connection ended (or was given up): a partial frame from it can never complete.
void close_tcp_target(router_rx* rx, int id) {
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

int router_route(const module_settings* s, uint32_t destination) {
    for (const settings_route& r : s->route)
        if (r.present && r.address == destination)
            return r.connid < uint32_t(ROUTER_TARGETS) ? int(r.connid) : -1;
    if (s->def_route_enabled && s->def_route_connid < uint32_t(ROUTER_TARGETS))
        return int(s->def_route_connid);
    return -1;
}

bool router_in_use(const module_settings* s, uint32_t id) {
    for (const settings_route& r : s->route)
        if (r.present && r.connid == id) return true;
    return s->def_route_enabled && s->def_route_connid == id;
}

void router_queue_clear(router_queue* q) {
    q->head = 0;
    q->count = 0;
    q->sent = 0;
}

int router_queue_push(router_queue* q, const uint8_t* p, int32_t n) {
    int dropped = 0;
    if (q->count == ROUTER_QUEUE_FRAMES) {
        // A frame the socket has taken in part must be finished, so the next one makes room.
        const int32_t from = q->sent > 0 ? 1 : 0;
        for (int32_t i = from; i + 1 < q->count; i++) {
            const int32_t to = (q->head + i) % ROUTER_QUEUE_FRAMES,
                          next = (q->head + i + 1) % ROUTER_QUEUE_FRAMES;
            memcpy(q->frames[to], q->frames[next], size_t(q->len[next]));
            q->len[to] = q->len[next];
        }
        q->count--;
        dropped = 1;
    }
    const int32_t slot = (q->head + q->count) % ROUTER_QUEUE_FRAMES;
    memcpy(q->frames[slot], p, size_t(n));
    q->len[slot] = n;
    q->count++;
    return dropped;
}

int router_queue_flush(router_queue* q, int fd) {
    int done = 0;
    while (q->count > 0) {
        const uint8_t* f = q->frames[q->head];
        const int32_t rest = q->len[q->head] - q->sent;
        int queued = 0;
        if (q->sent == 0 && (ioctl(fd, SIOCOUTQ, &queued) < 0 || queued + rest > ROUTER_TCP_INFLIGHT_MAX))
            break;
        ssize_t k = send(fd, f + q->sent, size_t(rest), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return -1;
        }
        q->sent += int32_t(k);
        if (q->sent < q->len[q->head]) break;
        q->head = (q->head + 1) % ROUTER_QUEUE_FRAMES;
        q->count--;
        q->sent = 0;
        done++;
    }
    return done;
}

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

void router_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms) {
    router_target* t = &c->targets[id];
    // A remote station's port beyond 65535 was reported at start-up; its frames go nowhere.
    if ((t->kind == TARGET_UDP || t->kind == TARGET_TCP) && t->port > 65535) return;
    switch (target_kind(t->kind)) {
        case TARGET_SERIAL:
            serial_write(c, id, p, n);
            break;
        case TARGET_SERIAL_RTS:
            serial_write_rts(c, id, p, n);
            break;
        case TARGET_UDP:
            if (send(t->fd, p, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(n))
                log_loss(c, id, "udp", errno_text());
            break;
        case TARGET_TCP:
            tcp_send(c, id, p, n, now_ms);
            break;
    }
}

void router_tick(router_context* c, int64_t now_ms) {
    for (int id = ROUTER_SERIAL_IDS; id < ROUTER_TARGETS; id++)
        if (c->targets[id].kind == TARGET_TCP) tcp_advance(c, id, now_ms);
}

void router_frame(router_context* c, const uint8_t* p, int32_t n, int64_t now_ms) {
    if (n < LINK_HEADER_SIZE) return;
    link_header h;
    link_parse_header(p, &h, n);
    // The link layer talks to the master by the low 16 bits of its address; so does the router.
    if (h.destination == (c->settings->master_addr & 0xFFFF) && unit_write(c->router_dl, p, n) < 0)
        syslog(LOG_ERR, "%s - cannot write fifo: %s", TX_THREAD, errno_text());
    int id = router_route(c->settings, h.destination);
    if (id < 0) {
        log_limited(&c->no_target_log, LOG_NOTICE, "Target for address %u not exists.", h.destination);
        return;
    }
    router_send(c, id, p, n, now_ms);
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
        } else if (c->targets[i].kind == TARGET_TCP && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
            close_tcp_target(rx, i);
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
        if (ready < 0 && errno != EINTR) log_select_failure(TX_THREAD);
        const int64_t now = mono_ms();
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            int32_t k = unit_read(c->dl_router, frame, LINK_FRAME_MAX);
            if (k > 0) router_frame(c, frame, k, now);
        }
        router_tick(c, now);
    }
}

// The one lookup at a time runs without the lock; router_targets has a time limit of its own on it.
void* router_resolver_run(void* ctx) {
    router_context* c = static_cast<router_context*>(ctx);
    router_resolver* r = &c->resolver;
    int next = 0;
    for (;;) {
        int id = -1;
        uint32_t seq = 0;
        {
            std::lock_guard<qv_mutex> g(r->lock);
            for (;;) {
                for (int i = 0; i < ROUTER_TARGETS && id < 0; i++) {
                    const int j =
                        (next + i) % ROUTER_TARGETS;  // round robin: no station waits behind another
                    if (r->asked[j] != r->answered[j]) id = j;
                }
                if (id >= 0) break;
                pthread_cond_wait(&r->wake, &r->lock.m);
            }
            seq = r->asked[id];
        }
        next = (id + 1) % ROUTER_TARGETS;
        in_addr addr{};
        const int rc = resolve_host(c->targets[id].host, &addr);
        std::lock_guard<qv_mutex> g(r->lock);
        r->answered[id] = seq;
        r->rc[id] = rc;
        r->addr[id] = addr;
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
    if (named && thread_start(&resolver_id, router_resolver_run, c, "router_resolver") != 0) return 1;
    if (thread_start(&router_targets_id, router_targets, c, "router_targets") != 0 ||
        thread_start(&targets_router_id, targets_router, c, "targets_router") != 0)
        return 1;
    return 0;
}
