// Dial-out: the outstation opens the master connection and opens it again, after a growing pause, when
// it fails or ends. Each step returns at once; the receive thread makes a connection it returns the
// master's, exactly as an accepted one.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "comm/comm.h"

namespace {

host_lookup master_lookup;
pthread_t lookup_id;

uint32_t random_u32() {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r))
        r = uint32_t(mono_millis() * 2654435761u);
    return r;
}

// The attempt failed or the connection ended: the next one after the pause, which doubles up to the
// maximum.
void pause_then_retry(comm_dial* d, int64_t now) {
    const int64_t pause = comm_dial_pause(d->delay_ms, random_u32());
    d->delay_ms = d->delay_ms * 2 < d->backoff_max_ms ? d->delay_ms * 2 : d->backoff_max_ms;
    d->phase = DIAL_WAIT;
    d->deadline_ms = now + pause;
}

int64_t first_delay(const comm_dial* d) {
    return DIAL_BACKOFF_FIRST_MS < d->backoff_max_ms ? DIAL_BACKOFF_FIRST_MS : d->backoff_max_ms;
}

void attempt_failed(comm_dial* d, const char* why, int64_t now) {
    d->failures++;
    log_limited(&d->failed, LOG_NOTICE, "connection to master %s port %u failed: %s (%u of %u attempts)",
                d->host, d->port, why, d->failures, d->attempts);
    pause_then_retry(d, now);
}

void connect_to(comm_dial* d, in_addr addr, int64_t now) {
    d->fd = tcp_connect_start(addr, d->port);
    if (d->fd < 0) {
        attempt_failed(d, errno_text(), now);
        return;
    }
    d->addr = addr;
    d->phase = DIAL_CONNECTING;
    d->deadline_ms = now + int64_t(COMM_CONNECT_TIMEOUT_S) * 1000;
}

void start_attempt(comm_dial* d, int64_t now) {
    d->attempts++;
    syslog(LOG_DEBUG, "connecting to master %s port %u (attempt %u)", d->host, d->port, d->attempts);
    in_addr addr;
    if (!d->lookup) {
        (void)inet_aton(d->host, &addr);
        connect_to(d, addr, now);
        return;
    }
    d->request = host_lookup_ask(d->lookup, d->host);
    d->phase = DIAL_RESOLVING;
    d->deadline_ms = now + int64_t(COMM_RESOLVE_TIMEOUT_S) * 1000;
}

void check_lookup(comm_dial* d, int64_t now) {
    // Taken back before the answer is read: an answer that comes after this still wakes the next wait.
    if (d->lookup->answer_wake >= 0) wake_clear(d->lookup->answer_wake);
    in_addr addr;
    const int rc = host_lookup_answer(d->lookup, d->request, &addr);
    if (rc == 0)
        connect_to(d, addr, now);
    else if (rc != 1)
        attempt_failed(d, rc == EAI_NONAME || rc == EAI_NODATA ? "host name not known" : gai_strerror(rc),
                       now);
    else if (now >= d->deadline_ms)
        attempt_failed(d, "host name lookup timed out", now);
}

// A connection made becomes blocking again: sends to the master wait with the send time limit, as on an
// accepted connection.
int check_connect(comm_dial* d, int64_t now, uint32_t* addr) {
    int rc = tcp_connect_state(d->fd);
    if (rc == 1 && now >= d->deadline_ms) {
        errno = ETIMEDOUT;
        rc = -1;
    }
    if (rc == 1) return -1;
    const int fd = d->fd;
    d->fd = -1;
    if (rc < 0) {
        const int err = errno;
        socket_close(fd);
        errno = err;
        attempt_failed(d, errno_text(), now);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    d->phase = DIAL_CONNECTED;
    d->since_ms = now;
    *addr = d->addr.s_addr;
    return fd;
}

}  // namespace

int host_resolve(const char* host, in_addr* out) {
    if (inet_aton(host, out)) return 0;
    res_init();  // the resolver configuration may have changed since the last look-up
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) return rc;
    int found = EAI_NODATA;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        *out = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        found = 0;
        break;
    }
    freeaddrinfo(list);
    return found;
}

uint32_t host_lookup_ask(host_lookup* l, const char* host) {
    std::lock_guard<qv_mutex> g(l->lock);
    l->host = host;
    const uint32_t seq = ++l->asked;
    pthread_cond_signal(&l->wake);
    return seq;
}

int host_lookup_answer(host_lookup* l, uint32_t seq, in_addr* out) {
    std::lock_guard<qv_mutex> g(l->lock);
    if (l->answered != seq) return 1;
    *out = l->addr;
    return l->rc;
}

void* host_lookup_run(void* lookup) {
    host_lookup* l = static_cast<host_lookup*>(lookup);
    for (;;) {
        uint32_t seq;
        const char* host;
        pthread_mutex_lock(&l->lock.m);
        while (l->asked == l->answered) pthread_cond_wait(&l->wake, &l->lock.m);
        seq = l->asked;
        host = l->host;
        pthread_mutex_unlock(&l->lock.m);
        in_addr addr{};
        const int rc = host_resolve(host, &addr);  // may take the resolver's own time; nobody waits
        std::lock_guard<qv_mutex> g(l->lock);
        l->answered = seq;
        l->rc = rc;
        l->addr = addr;
        wake_poke(l->answer_wake);
    }
}

int tcp_connect_start(in_addr addr, uint32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int tcp_connect_state(int fd) {
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, 0);
    if (n == 0 || (n < 0 && errno == EINTR)) return 1;
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int64_t comm_dial_pause(int64_t delay_ms, uint32_t random) {
    // random / 2^32 spread over [-1/5, +1/5] of the delay
    const int64_t spread = delay_ms * 2 / 5;
    return delay_ms - delay_ms / 5 + int64_t((uint64_t(random) * uint64_t(spread + 1)) >> 32);
}

int comm_dial_prepare(const module_settings* s) {
    in_addr addr;
    if (inet_aton(s->dial_host, &addr)) return 0;
    master_lookup.answer_wake = wake_open();
    if (master_lookup.answer_wake < 0) {
        syslog(LOG_ERR, "cannot look up %s: %s", s->dial_host, errno_text());
        return 1;
    }
    return thread_start(&lookup_id, host_lookup_run, &master_lookup, "host_lookup") == 0 ? 0 : 1;
}

int64_t comm_dial_deadline(const comm_dial* d, int64_t now_ms) {
    switch (d->phase) {
        case DIAL_WAIT:
        case DIAL_RESOLVING:
            return d->deadline_ms;
        case DIAL_CONNECTING:
            return deadline_min(d->deadline_ms, now_ms + COMM_DIAL_POLL_MS);
        case DIAL_CONNECTED:
            break;
    }
    return WAIT_FOREVER;
}

void comm_dial_watch(const comm_dial* d, fd_set* set, int* top) {
    if (d->phase != DIAL_RESOLVING || d->lookup->answer_wake < 0) return;
    FD_SET(d->lookup->answer_wake, set);
    if (d->lookup->answer_wake > *top) *top = d->lookup->answer_wake;
}

void comm_dial_init(comm_dial* d, const module_settings* s) {
    in_addr addr;
    d->host = s->dial_host;
    d->port = s->dial_port;
    d->backoff_max_ms = int64_t(s->dial_backoff_max) * 1000;
    d->lookup = inet_aton(s->dial_host, &addr) ? nullptr : &master_lookup;
    d->phase = DIAL_WAIT;
    d->fd = -1;
    d->deadline_ms = 0;
    d->delay_ms = first_delay(d);
    d->since_ms = 0;
    d->request = 0;
    d->addr = in_addr{};
    d->attempts = 0;
    d->failures = 0;
}

int comm_dial_step(comm_dial* d, bool connected, int64_t now_ms, uint32_t* addr) {
    switch (d->phase) {
        case DIAL_WAIT:
            if (now_ms >= d->deadline_ms) start_attempt(d, now_ms);
            return -1;
        case DIAL_RESOLVING:
            check_lookup(d, now_ms);
            return -1;
        case DIAL_CONNECTING:
            return check_connect(d, now_ms, addr);
        case DIAL_CONNECTED:
            if (connected) return -1;
            if (now_ms - d->since_ms >= DIAL_STEADY_MS) d->delay_ms = first_delay(d);
            pause_then_retry(d, now_ms);
            return -1;
    }
    return -1;
}
