// The TCP stations: a small queue of frames per station and the machine that connects it on demand,
// sends as far as its socket takes, gives it up and backs off. Names are looked up by the resolver
// thread, off the forwarding path, so router_targets never waits on one station.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "comm/comm.h"
#include "router/router.h"

namespace {

void set_why(router_link* l, const char* why) { snprintf(l->why, sizeof l->why, "%s", why); }

void lose_queue(router_context* c, int id, const char* why) {
    router_queue* q = &c->links[id].queue;
    for (int32_t i = 0; i < q->count; i++) router_log_loss(c, id, "tcp", why);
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
    router_notice_log(&c->link_logs[id].open, LOG_NOTICE, "opening tcp connection to %s failed",
                      c->targets[id].host);
    lose_queue(c, id, why);
    set_why(l, why);
    l->full_since_ms = -1;
    l->phase = STATION_BACKOFF;
    l->deadline_ms = now + ROUTER_RETRY_MS;
}

// A socket that cannot be made or connected, through the station's limit: an attempt follows each
// back-off while frames come.
void log_connect_error(router_context* c, int id, const char* step) {
    router_notice_log(&c->link_logs[id].connect, LOG_ERR, "%s socket error: %s", step, errno_text());
}

void tcp_connect_to(router_context* c, int id, in_addr addr, int64_t now) {
    router_link* l = &c->links[id];
    // A connection to the outstation's own master port would take the master's place and loop every
    // frame back to the router.
    if (router_own_endpoint(c->settings, addr, c->targets[id].port, SOCK_STREAM)) {
        tcp_failed(c, id, "the station is this outstation's own master port", now);
        return;
    }
    l->connecting_fd = tcp_connect_open(addr, c->targets[id].port);
    if (l->connecting_fd < 0) {
        log_connect_error(c, id, l->connecting_fd == -1 ? "create" : "connect");
        l->connecting_fd = -1;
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
    if (rc == RESOLVE_FAILED)
        router_notice_log(&c->link_logs[id].resolve, LOG_WARNING, "error resolving hostname %s",
                          c->targets[id].host);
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
    int rc = tcp_connect_state(l->connecting_fd);
    if (rc == 1 && now >= l->deadline_ms) {
        errno = ETIMEDOUT;
        rc = -1;
    }
    if (rc == 1) return;
    if (rc < 0) {
        log_connect_error(c, id, "connect");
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
    wake_poke(c->rx_wake);  // targets_router watches the new connection from its next wait on
    l->connecting_fd = -1;
    l->phase = STATION_OPEN;
    router_notice_log(&c->link_logs[id].up, LOG_NOTICE, "tcp connection to %s established", t->host);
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
    router_notice_log(&c->link_logs[id].gone, LOG_NOTICE,
                      "tcp connection to %s given up: the station took no data for %d s", t->host,
                      COMM_SEND_TIMEOUT_S);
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
            router_log_loss(c, id, "tcp", "Connection reset by peer");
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

// When the station needs a step without an event: a look-up or connect that runs out of time (their
// answers wake the thread), waiting frames offered again, a full queue's limit, the end of CLOSING.
// A back-off needs none: the next frame ends it. INT64_MAX: none.
int64_t tcp_deadline(const router_link* l, int64_t now) {
    switch (l->phase) {
        case STATION_IDLE:
        case STATION_BACKOFF:
            return INT64_MAX;
        case STATION_RESOLVING:
        case STATION_CONNECTING:
            return l->deadline_ms;
        case STATION_OPEN:
            if (l->queue.count == 0) return INT64_MAX;
            if (l->full_since_ms >= 0 && l->full_since_ms + ROUTER_SEND_LIMIT_MS < now + ROUTER_QUEUE_POLL_MS)
                return l->full_since_ms + ROUTER_SEND_LIMIT_MS;
            return now + ROUTER_QUEUE_POLL_MS;
        case STATION_CLOSING:
            return now + ROUTER_QUEUE_POLL_MS;
    }
    return INT64_MAX;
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

}  // namespace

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

int64_t router_tick(router_context* c, int64_t now_ms) {
    int64_t next = INT64_MAX;
    for (int id = ROUTER_SERIAL_IDS; id < ROUTER_TARGETS; id++) {
        if (c->targets[id].kind != TARGET_TCP) continue;
        tcp_advance(c, id, now_ms);
        const int64_t d = tcp_deadline(&c->links[id], now_ms);
        if (d < next) next = d;
    }
    return next;
}

void router_tcp_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now) {
    router_link* l = &c->links[id];
    tcp_advance(c, id, now);  // a back-off may be over
    if (l->phase == STATION_CLOSING || l->phase == STATION_BACKOFF) {
        router_log_loss(c, id, "tcp", l->why);
        return;
    }
    if (router_queue_push(&l->queue, p, n))
        router_notice_log(&c->link_logs[id].full, LOG_NOTICE, "%s - frame for %s dropped: queue full",
                          ROUTER_SEND_NAME, c->targets[id].host);
    note_fill(l, now);
    tcp_advance(c, id, now);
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
        {
            std::lock_guard<qv_mutex> g(r->lock);
            r->answered[id] = seq;
            r->rc[id] = rc;
            r->addr[id] = addr;
        }
        wake_poke(r->answered_fd);
    }
}
