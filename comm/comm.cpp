#include "comm/comm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>

int32_t socket_listen = -1;
int32_t socket_tcp = -1;
int32_t socket_udp = -1;
uint32_t sin_addr = 0;
uint32_t hostip = 0;
uint32_t hostport = 0;
pthread_t comm_datalink_id;
pthread_t datalink_comm_id;

namespace {

// Guards socket_tcp (every change and every send on it), sin_addr, the pair hostip/hostport and the
// stations' senders, so that neither thread uses a descriptor the other has closed and a reply never
// goes to half of an address.
qv_mutex tcp_lock;
// The connection a failed send shut down: the send thread drops what comes for it until the receive
// thread, woken by the shutdown, has closed it. -1: none.
int tcp_shut = -1;

// The UDP senders of the last frames routed to downstream stations, for their replies.
struct station_sender {
    uint32_t station;  // above 0xFFFF: free
    uint32_t ip;       // host order
    uint32_t port;
    uint32_t used;  // when last routed to, in uses of the table
};
station_sender stations[COMM_STATIONS_MAX];
uint32_t stations_used;

// The send thread's failed UDP sends (a master that sends fast towards an unreachable reply address)
// and the replies of stations that no frame was routed to.
log_limit udp_send_errors;
log_limit unrouted_replies;

// The receive thread's state. At namespace scope: a function's static with a constructor would need the
// C++ runtime's guard for its first use.
QV_PAGE_ALIGNED comm_rx rx_state;

// Sends on the TCP connection, so that the receive thread sees whether a request was answered.
std::atomic<uint32_t> tcp_sends{0};

// Formatted here rather than with inet_ntop: the resolver's code, which holds it, then stays unmapped
// unless a setting names an address or a host.
const char* dotted(uint32_t addr, char (&text)[INET_ADDRSTRLEN]) {
    const uint32_t h = ntohl(addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    return text;
}

// "TCP connection from %s": the master connected; "to": the outstation dialled it.
const char* peer_word = "from";

void peer_init(comm_peer* p, int fd, uint32_t addr) {
    p->fd = fd;
    p->addr = addr;
    p->proven = false;
    p->announced = false;
    p->held = 0;
    link_framer_init(&p->framer);
}

// Connection lines are rate-limited: a stranger's from the first, the master's (one that proved itself)
// after a burst, so that a master that reconnects still shows in the log and a host that passes for one
// (any host, when no master address is set) cannot flood it.
void log_peer(comm_rx* c, const comm_peer* p, const char* how) {
    char text[INET_ADDRSTRLEN];
    (void)log_limited(p->proven ? &c->masters : &c->strangers_closed, LOG_NOTICE, "TCP connection %s %s %s",
                      peer_word, dotted(p->addr, text), how);
}

void announce(comm_rx* c, comm_peer* p) {
    char text[INET_ADDRSTRLEN];
    p->announced = log_limited(&c->strangers_established, LOG_NOTICE, "TCP connection %s %s established",
                               peer_word, dotted(p->addr, text));
}

// Closes the current connection and logs why ("closed", "interrupted"). Caller holds tcp_lock.
void drop_connection(comm_rx* c, const char* how) {
    comm_io_close(socket_tcp);
    if (tcp_shut == socket_tcp) tcp_shut = -1;
    socket_tcp = -1;
    log_peer(c, &c->current, how);
    c->current.fd = -1;
}

void forward(comm_rx* c, const uint8_t* p, int32_t n) {
    if (unit_write(c->fifo, p, n) < 0)
        log_limited(&c->fifo_errors, LOG_ERR, "%s - cannot %s fifo: %s", "comm_datalink", "write",
                    errno_text());
}

// No data waiting after all (a UDP datagram with a bad checksum is dropped after select saw it).
bool nothing_waiting() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// MOD_QELVAR_MASTER_IPADDR: the addresses a master may come from; none listed: any.
bool allowed_master(const comm_rx* c, uint32_t addr) {
    if (c->s->master_ip_count <= 0) return true;
    for (int32_t i = 0; i < c->s->master_ip_count; ++i)
        if (c->s->master_ips[i] == addr) return true;
    return false;
}

// The framer's findings for a connection: any valid frame from the master's address proves it.
struct proof {
    const module_settings* s;
    bool proven;
};

void on_frame(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    proof* pr = static_cast<proof*>(arg);
    if (ev != FRAMER_FRAME) return;
    link_header h;
    link_parse_header(frame, &h, len);
    if (link_route_of(pr->s, &h).from_master) pr->proven = true;
}

// Frames the bytes of a connection that has not proved itself yet; true once it has.
bool prove(comm_rx* c, comm_peer* p, const uint8_t* data, int32_t n) {
    proof pr{c->s, false};
    link_framer_push(&p->framer, data, n, on_frame, &pr);
    if (pr.proven) p->proven = true;
    return p->proven;
}

// Makes the peer the master's connection. With keep-alive on the listening socket is closed, so the
// system refuses others while this master stays.
void make_current(comm_rx* c, const comm_peer* p, int64_t now_ms) {
    const int fd = p->fd;
    // Frames leave at once instead of waiting for the master's delayed acknowledgement.
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        syslog(LOG_ERR, "setsockopt(TCP_NODELAY) error: %s", errno_text());
    // A master that stops reading must not hold the send thread (and with it the connection lock) for
    // ever: a send that cannot go out within the limit fails and shuts the connection down.
    timeval limit{COMM_SEND_TIMEOUT_S, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
        syslog(LOG_ERR, "setsockopt(SO_SNDTIMEO) error: %s", errno_text());
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        socket_tcp = fd;
        sin_addr = p->addr;
    }
    c->current = *p;
    c->current.held = 0;
    c->check_due_ms = now_ms + COMM_CHECK_MS;
    if (c->s->keepalive) {
        tcp_set_keepalive(fd, c->s->keepalive_time, c->s->keepalive_intvl, c->s->keepalive_probes);
        if (socket_listen >= 0) socket_close(socket_listen);  // none when dialling
        socket_listen = -1;
    }
}

// A connection that has proved itself is the master's: its "established" line is logged now if the
// rate limit held it back.
void announce_master(comm_rx* c, comm_peer* p) {
    if (p->announced) return;
    char text[INET_ADDRSTRLEN];
    p->announced = log_limited(&c->masters, LOG_NOTICE, "TCP connection %s %s established", peer_word,
                               dotted(p->addr, text));
}

void adopt_master(comm_rx* c, int fd, uint32_t addr, int64_t now_ms);

// Accepts a connection. One from an address that is not a master's is closed at once; with TLS the
// others go into their handshakes first.
void accept_master(comm_rx* c, int64_t now_ms) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(socket_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s - accept error: %s", "comm_datalink", errno_text());
        return;
    }
    const uint32_t addr = peer.sin_addr.s_addr;
    char text[INET_ADDRSTRLEN];
    if (!allowed_master(c, addr)) {
        socket_close(fd);
        log_limited(&c->refused, LOG_NOTICE, "TCP connection from %s refused: not a master's address",
                    dotted(addr, text));
        return;
    }
    if (comm_tls_on())
        comm_tls_begin(fd, addr, dotted(addr, text), now_ms);
    else
        adopt_master(c, fd, addr, now_ms);
}

// A master's connection: accepted, dialled, or verified by its TLS handshake. Without a current
// connection it becomes current; otherwise (keep-alive off) it waits until it proves itself, in the
// place of the oldest waiting one when all are taken.
void adopt_master(comm_rx* c, int fd, uint32_t addr, int64_t now_ms) {
    char text[INET_ADDRSTRLEN];
    bool current;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        current = socket_tcp >= 0;
    }
    if (current && c->s->keepalive) {
        // One master at a time: a TLS handshake that was under way when the master came is not let in.
        comm_io_close(fd);
        log_limited(&c->superseded, LOG_NOTICE, "TCP connection from %s closed: a master is connected",
                    dotted(addr, text));
        return;
    }
    // Waiting connections are kept in order of arrival: the new one goes behind the others, and when
    // every place is taken the oldest gives way.
    comm_peer* slot = nullptr;
    if (current) {
        int used = 0;
        for (const comm_peer& w : c->candidates) used += w.fd >= 0;
        if (used == COMM_CANDIDATES_MAX) {
            comm_peer& oldest = c->candidates[0];
            comm_io_close(oldest.fd);
            log_limited(&c->superseded, LOG_NOTICE, "TCP connection from %s closed: a newer one arrived",
                        dotted(oldest.addr, text));
            for (int i = 1; i < COMM_CANDIDATES_MAX; ++i) c->candidates[i - 1] = c->candidates[i];
            used--;
        }
        slot = &c->candidates[used];
    }
    comm_peer fresh;
    peer_init(&fresh, fd, addr);
    // The host the outstation dialled is the master it was told to reach.
    fresh.proven = settings_dials(c->s);
    if (fresh.proven)
        announce_master(c, &fresh);
    else
        announce(c, &fresh);
    if (!current) {
        make_current(c, &fresh, now_ms);
        return;
    }
    *slot = fresh;
}

// Closes a waiting connection and closes the gap, keeping the others in order of arrival.
void release_candidate(comm_rx* c, int i, const char* how) {
    comm_peer& w = c->candidates[i];
    comm_io_close(w.fd);
    log_peer(c, &w, how);
    for (int j = i + 1; j < COMM_CANDIDATES_MAX; ++j) c->candidates[j - 1] = c->candidates[j];
    c->candidates[COMM_CANDIDATES_MAX - 1].fd = -1;
}

// Reads a waiting connection. Once it has carried a valid frame from the master's address it replaces
// the current one, and the bytes it sent so far go up in order; one that closes first, or sends more
// than COMM_HOLD_BYTES without proving itself, is closed and replaces nothing.
void receive_candidate(comm_rx* c, int i, int64_t now_ms) {
    comm_peer& w = c->candidates[i];
    ssize_t n = comm_io_recv(w.fd, w.hold + w.held, size_t(COMM_HOLD_BYTES - w.held));
    if (n < 0 && nothing_waiting()) return;
    if (n <= 0) {
        release_candidate(c, i, "closed");
        return;
    }
    const uint8_t* fresh = w.hold + w.held;
    w.held += int32_t(n);
    if (!prove(c, &w, fresh, int32_t(n))) {
        if (w.held == COMM_HOLD_BYTES) release_candidate(c, i, "closed: no frame from the master");
        return;
    }
    comm_peer master = w;
    for (int j = i + 1; j < COMM_CANDIDATES_MAX; ++j) c->candidates[j - 1] = c->candidates[j];
    c->candidates[COMM_CANDIDATES_MAX - 1].fd = -1;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp >= 0) drop_connection(c, "closed");
    }
    make_current(c, &master, now_ms);
    announce_master(c, &c->current);
    for (int32_t at = 0; at < master.held; at += COMM_BUF_SIZE) {
        const int32_t piece = master.held - at < COMM_BUF_SIZE ? master.held - at : COMM_BUF_SIZE;
        forward(c, master.hold + at, piece);
    }
}

// The sender becomes the reply address of what its datagram proved.
void adopt_sender(const comm_datagram& d, const sockaddr_in& from) {
    const uint32_t ip = ntohl(from.sin_addr.s_addr), port = ntohs(from.sin_port);
    std::lock_guard<qv_mutex> g(tcp_lock);
    if (d.master) {
        hostip = ip;
        hostport = port;
    }
    for (int32_t k = 0; k < d.stations; ++k) {
        station_sender* slot = &stations[0];
        for (station_sender& st : stations) {
            if (st.station == d.station[k]) {
                slot = &st;
                break;
            }
            if (st.used < slot->used) slot = &st;  // free entries are never used, so they go first
        }
        *slot = station_sender{d.station[k], ip, port, ++stations_used};
    }
}

void receive_udp(comm_rx* c) {
    uint8_t buf[COMM_BUF_SIZE];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(socket_udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (!nothing_waiting()) log_limited(&c->udp_errors, LOG_ERR, "recv error: %s", errno_text());
        return;
    }
    if (!allowed_master(c, from.sin_addr.s_addr)) {
        char text[INET_ADDRSTRLEN];
        log_limited(&c->refused, LOG_NOTICE, "datagram from %s dropped: not a master's address",
                    dotted(from.sin_addr.s_addr, text));
        return;
    }
    comm_datagram d;
    comm_read_datagram(c->s, buf, int32_t(n), &d);
    if (d.master || d.stations > 0) adopt_sender(d, from);
    if (n > 0) forward(c, buf, int32_t(n));
}

// fd is the connection the pass selected on; if it changed meanwhile, nothing is read. The lock covers
// the receive but not the write into the FIFO, which wakes the link thread: the send thread must never
// wait for this thread while it is switched out.
void receive_tcp(comm_rx* c, int fd, int64_t now_ms) {
    uint8_t buf[COMM_BUF_SIZE];
    ssize_t n;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp != fd) return;
        n = comm_io_recv(fd, buf, sizeof buf);
        if (n < 0 && nothing_waiting()) return;
        if (n <= 0) {
            if (n < 0 && tcp_shut != fd) log_limited(&c->tcp_errors, LOG_ERR, "recv error: %s", errno_text());
            drop_connection(c, "closed");
            return;
        }
    }
    if (!c->current.proven && prove(c, &c->current, buf, int32_t(n))) announce_master(c, &c->current);
    c->sends_seen = tcp_sends.load(std::memory_order_relaxed);  // before the answer can go out
    c->ack_owed = true;
    c->ack_due_ms = now_ms + COMM_ACK_WAIT_MS;
    forward(c, buf, int32_t(n));
}

// A request that got no answer (a CONFIRM, a DIRECT OPERATE NO RESPONSE) leaves its acknowledgement
// delayed, and a master that keeps Nagle's algorithm on holds its next request back until it comes.
// When a pass has waited in vain since such a request, quick acknowledgement sends it at once. A request
// that was answered had its acknowledgement carried by the answer, so nothing is done for it.
void ack_unanswered(comm_rx* c, int fd) {
    if (!c->ack_owed) return;
    c->ack_owed = false;
    if (tcp_sends.load(std::memory_order_relaxed) != c->sends_seen) return;
    std::lock_guard<qv_mutex> g(tcp_lock);
    int on = 1;
    if (socket_tcp == fd) (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A keep-alive connection whose master has acknowledged nothing for the whole keep-alive time is dead,
// even while the system still holds it.
void check_connection(comm_rx* c, int64_t now_ms) {
    const module_settings* s = c->s;
    if (!s->keepalive || now_ms < c->check_due_ms) return;
    std::lock_guard<qv_mutex> g(tcp_lock);
    if (socket_tcp < 0) return;
    c->check_due_ms = now_ms + COMM_CHECK_MS;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(socket_tcp, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) {
        syslog(LOG_ERR, "getsockopts TCP_INFO error: %s", errno_text());
        return;
    }
    uint32_t limit = (s->keepalive_time + s->keepalive_intvl * s->keepalive_probes) * 1000u;
    if (info.tcpi_last_ack_recv >= limit) drop_connection(c, "interrupted");
}

// The port is tried at most once per COMM_LISTEN_RETRY_MS while it cannot be opened; a failure is
// logged when it differs from the last one, and the opening after failures is logged too.
void keep_listening(comm_rx* c, int64_t now_ms) {
    bool connected;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        connected = socket_tcp >= 0;
    }
    if (c->s->keepalive && connected) {
        if (socket_listen >= 0) socket_close(socket_listen);
        socket_listen = -1;
        return;
    }
    if (socket_listen >= 0) return;
    if (c->listen_failed_ms >= 0 && now_ms - c->listen_failed_ms < COMM_LISTEN_RETRY_MS) return;
    socket_failure why{};
    socket_listen = tcp_listen_open(c->s->port, &why);
    if (socket_listen < 0) {
        c->listen_failed_ms = now_ms;
        if (why.message != c->listen_failure.message || why.error != c->listen_failure.error) {
            errno = why.error;
            syslog(LOG_ERR, why.message, errno_text());
            c->listen_failure = why;
        }
        return;
    }
    (void)fcntl(socket_listen, F_SETFL, fcntl(socket_listen, F_GETFL) | O_NONBLOCK);
    if (c->listen_failed_ms >= 0) syslog(LOG_INFO, "listening on port %u", c->s->port);
    c->listen_failed_ms = -1;
    c->listen_failure = socket_failure{};
    c->ack_owed = false;
    c->sends_seen = 0;
}

// Moves the TLS handshakes on; those that verified their master are adopted.
void step_handshakes(comm_rx* c, int64_t now_ms) {
    uint32_t addr;
    for (int fd; (fd = comm_tls_step(now_ms, &addr)) >= 0;) adopt_master(c, fd, addr, now_ms);
}

// Dial-out in place of listening: the dialler opens the connection, which becomes current like an
// accepted one.
void keep_dialled(comm_rx* c, int64_t now_ms) {
    bool connected;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        connected = socket_tcp >= 0;
    }
    uint32_t addr;
    // A dialled connection in its TLS handshake counts as open: the dialler waits for its outcome.
    const int fd = comm_dial_step(&c->dial, connected || comm_tls_handshakes() > 0, now_ms, &addr);
    if (fd < 0) return;
    char text[INET_ADDRSTRLEN];
    if (!comm_tls_on()) {
        adopt_master(c, fd, addr, now_ms);
        return;
    }
    comm_tls_begin(fd, addr, dotted(addr, text), now_ms);
    step_handshakes(c, now_ms);  // the client speaks first
}

void watch(int fd, fd_set* set, int* top) {
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd > *top) *top = fd;
}

bool ready(int fd, const fd_set* set) { return fd >= 0 && FD_ISSET(fd, set); }

// The pass's next deadline: an acknowledgement owed, a keep-alive check, a port to try again, the
// dialler's next step, a TLS handshake's time limit; or none.
int64_t next_deadline(const comm_rx* c, int tcp) {
    int64_t deadline = comm_tls_deadline();
    if (settings_dials(c->s)) deadline = deadline_min(deadline, comm_dial_deadline(&c->dial, mono_millis()));
    if (c->ack_owed && tcp >= 0) deadline = deadline_min(deadline, c->ack_due_ms);
    if (c->s->keepalive && tcp >= 0) deadline = deadline_min(deadline, c->check_due_ms);
    if (socket_udp < 0 && socket_listen < 0 && c->listen_failed_ms >= 0)
        deadline = deadline_min(deadline, c->listen_failed_ms + COMM_LISTEN_RETRY_MS);
    return deadline;
}

}  // namespace

void comm_rx_pass(comm_rx* c, int64_t until_ms) {
    // Before the wait, which has no deadline while the port (or dialled connection) is as it should be.
    if (settings_dials(c->s))
        keep_dialled(c, mono_millis());
    else if (socket_udp < 0)
        keep_listening(c, mono_millis());
    int tcp;
    bool buffered;  // a TLS record's bytes that the last read left: no need to wait for the socket
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        tcp = socket_tcp;
        buffered = comm_io_buffered(tcp);
    }
    bool candidate_buffered = false;
    for (const comm_peer& w : c->candidates)
        candidate_buffered = candidate_buffered || comm_io_buffered(w.fd);
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    watch(socket_udp, &set, &top);
    watch(tcp, &set, &top);
    watch(socket_listen, &set, &top);
    for (const comm_peer& w : c->candidates) watch(w.fd, &set, &top);
    comm_tls_watch(&set, &top);
    if (settings_dials(c->s)) comm_dial_watch(&c->dial, &set, &top);
    const int64_t deadline =
        buffered || candidate_buffered ? 0 : deadline_min(next_deadline(c, tcp), until_ms);
    int n = wait_inputs(top + 1, &set, deadline);
    if (n < 0) log_select_failure("comm_datalink");
    const int64_t now_ms = mono_millis();
    bool tcp_ready = ready(tcp, &set) || buffered;
    // Read before any arrival can move them; each is taken afresh by its descriptor.
    int waiting[COMM_CANDIDATES_MAX];
    for (int i = 0; i < COMM_CANDIDATES_MAX; ++i) {
        const int fd = c->candidates[i].fd;
        waiting[i] = ready(fd, &set) || comm_io_buffered(fd) ? fd : -1;
    }
    if (ready(socket_listen, &set)) {
        accept_master(c, now_ms);
        // A connection that the send thread closed meanwhile may have left its descriptor number to the
        // new one, whose data the select did not see.
        tcp_ready = false;
    }
    if (ready(socket_udp, &set))
        receive_udp(c);
    else if (tcp_ready)
        receive_tcp(c, tcp, now_ms);
    else if (n == 0 && tcp >= 0 && now_ms >= c->ack_due_ms)
        ack_unanswered(c, tcp);
    for (int fd : waiting)
        for (int i = 0; fd >= 0 && i < COMM_CANDIDATES_MAX; ++i)
            if (c->candidates[i].fd == fd) {
                receive_candidate(c, i, now_ms);
                break;
            }
    check_connection(c, now_ms);
    step_handshakes(c, now_ms);
}

void comm_rx_init(comm_rx* c, const module_settings* s, int fifo) {
    c->s = s;
    c->fifo = fifo;
    peer_init(&c->current, -1, 0);
    for (comm_peer& w : c->candidates) peer_init(&w, -1, 0);
    c->masters.burst = COMM_MASTER_LINES - 1;
    c->check_due_ms = 0;
    c->listen_failed_ms = -1;
    c->listen_failure = socket_failure{};
    c->ack_owed = false;
    c->ack_due_ms = 0;
    c->sends_seen = 0;
    std::lock_guard<qv_mutex> g(tcp_lock);
    for (station_sender& st : stations) st = station_sender{0x10000, 0, 0, 0};
    stations_used = 0;
    tcp_shut = -1;
    if (settings_dials(s)) comm_dial_init(&c->dial, s);
}

namespace {

void on_datagram_frame(void* arg, link_framer_event ev, const uint8_t* frame, int32_t len) {
    auto* d = static_cast<std::pair<const module_settings*, comm_datagram*>*>(arg);
    if (ev != FRAMER_FRAME) return;
    link_header h;
    link_parse_header(frame, &h, len);
    const link_route r = link_route_of(d->first, &h);
    comm_datagram* out = d->second;
    if (r.own || r.broadcast)
        out->master = out->master || r.from_master;
    else if (out->stations < int32_t(sizeof out->station / sizeof out->station[0]))
        out->station[out->stations++] = uint16_t(h.destination);
}

}  // namespace

void comm_read_datagram(const module_settings* s, const uint8_t* p, int32_t n, comm_datagram* out) {
    out->master = false;
    out->stations = 0;
    link_framer f;
    link_framer_init(&f);
    std::pair<const module_settings*, comm_datagram*> arg{s, out};
    link_framer_push(&f, p, n, on_datagram_frame, &arg);
}

int32_t comm_frame_at(const uint8_t* p, int32_t n, int32_t pos) {
    if (n - pos < LINK_HEADER_SIZE) return 0;
    int32_t size = link_frame_size(p[pos + 2]);
    return size <= n - pos ? size : 0;
}

void comm_tx_unit(const module_settings* s, const uint8_t* p, int32_t n) {
    if (socket_udp < 0) {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp < 0 || socket_tcp == tcp_shut) return;  // no master: dropped, not queued
        const ssize_t sent = comm_io_send(socket_tcp, p, size_t(n));
        if (sent != ssize_t(n)) {
            // The send limit ends a blocked send with EAGAIN, or with a short count once part went out.
            if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
            syslog(LOG_ERR, "send error: %s", errno_text());
            // The receive thread sees the end at once and closes the connection.
            (void)shutdown(socket_tcp, SHUT_RDWR);
            tcp_shut = socket_tcp;
        }
        tcp_sends.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // One datagram per link frame; a trailing incomplete frame is not sent.
    int32_t size;
    for (int32_t pos = 0; (size = comm_frame_at(p, n, pos)) > 0; pos += size) {
        const uint32_t source = uint32_t(p[pos + 6]) | uint32_t(p[pos + 7]) << 8;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        {
            std::lock_guard<qv_mutex> g(tcp_lock);
            if (source == (s->addr & 0xFFFF)) {
                to.sin_addr.s_addr = htonl(hostip);
                to.sin_port = htons(uint16_t(hostport));
            } else {
                for (const station_sender& st : stations)
                    if (st.station == source) {
                        to.sin_addr.s_addr = htonl(st.ip);
                        to.sin_port = htons(uint16_t(st.port));
                    }
            }
        }
        if (to.sin_addr.s_addr == 0) {  // no frame from the master yet, or none routed to that station
            if (source != (s->addr & 0xFFFF))
                log_limited(&unrouted_replies, LOG_NOTICE,
                            "frame from station %u dropped: nothing was sent to it", source);
            continue;
        }
        if (sendto(socket_udp, p + pos, size_t(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            log_limited(&udp_send_errors, LOG_ERR, "send error: %s", errno_text());
    }
}

namespace {
// The two threads' FIFOs, opened by comm_init: one that cannot be opened stops the start, rather than
// leave a daemon that runs but never serves a master (silently, at a log level below errors).
int comm_dl_fd = -1;
int dl_comm_fd = -1;
}  // namespace

void* comm_datalink(void* settings) {
    comm_rx& c = rx_state;
    comm_rx_init(&c, static_cast<const module_settings*>(settings), comm_dl_fd);
    for (;;) comm_rx_pass(&c, WAIT_FOREVER);
}

void* datalink_comm(void* settings) {
    const module_settings* s = static_cast<const module_settings*>(settings);
    const int fifo = dl_comm_fd;
    uint8_t buf[COMM_BUF_SIZE];
    for (;;) {
        int w = wait_readable(fifo, WAIT_FOREVER);
        if (w < 0) log_select_failure("datalink_comm");
        if (w <= 0) continue;
        int32_t n = unit_read(fifo, buf, sizeof buf);
        if (n > 0) comm_tx_unit(s, buf, n);
    }
}

int comm_init(module_settings* s) {
    if (s->protocol == 1) {
        socket_udp = udp_bind_open(s->port);
        if (socket_udp < 0) {
            syslog(LOG_ERR, "cannot create UDP socket");
            return 1;
        }
    } else {
        if (comm_tls_init(s) != 0) return 1;
        if (settings_dials(s)) {
            peer_word = "to";
            if (comm_dial_prepare(s) != 0) return 1;
        }
    }
    // Over TCP or UDP, a host that reaches the port reads, controls and sets the clock as the master
    // does; a frame from the master's link address is all it proves. A dialling outstation has no port.
    if (s->master_ip_count == 0 && !settings_dials(s))
        syslog(LOG_NOTICE,
               "MOD_QELVAR_MASTER_IPADDR is empty: any host that reaches port %u acts as the master",
               s->port);
    for (auto [fd, path, flags] :
         {std::tuple{&comm_dl_fd, FIFO_COMM_DL, O_RDWR}, std::tuple{&dl_comm_fd, FIFO_DL_COMM, O_RDONLY}}) {
        *fd = fifo_open(path, flags);
        if (*fd < 0) {
            syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "comm_init", path, errno_text());
            return 1;
        }
    }
    if (thread_start(&comm_datalink_id, comm_datalink, s, "comm_datalink") != 0 ||
        thread_start(&datalink_comm_id, datalink_comm, s, "datalink_comm") != 0)
        return 1;
    return 0;
}
