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

#include "datalink/datalink.h"

int32_t socket_listen = -1;
int32_t socket_tcp = -1;
int32_t socket_udp = -1;
uint32_t sin_addr = 0;
uint32_t hostip = 0;
uint32_t hostport = 0;
pthread_t comm_datalink_id;
pthread_t datalink_comm_id;

namespace {

// Guards socket_tcp (every change and every send on it), sin_addr and the pair hostip/hostport, so that
// neither thread uses a descriptor the other has closed and a reply never goes to half of an address.
qv_mutex tcp_lock;

// The send thread's failed UDP sends: a master that sends fast towards an unreachable reply address.
log_limit udp_send_errors;

// The receive thread's state. At namespace scope: a function's static with a constructor would need the
// C++ runtime's guard for its first use.
comm_rx rx_state;

// Sends on the TCP connection, so that the receive thread sees whether a request was answered.
std::atomic<uint32_t> tcp_sends{0};

constexpr uint32_t CHECK_PASSES = 100;  // dead-connection check: one TCP_INFO query per 100 passes

// Formatted here rather than with inet_ntop: the resolver's code, which holds it, then stays unmapped
// unless a setting names an address or a host.
const char* dotted(uint32_t addr, char (&text)[INET_ADDRSTRLEN]) {
    const uint32_t h = ntohl(addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    return text;
}

// "TCP connection from %s": the master connected; "to": the outstation dialled it.
const char* peer_word = "from";

// Closes the current connection and logs why ("closed", "interrupted"). Caller holds tcp_lock.
void drop_connection(const char* how) {
    comm_io_close(socket_tcp);
    socket_tcp = -1;
    char text[INET_ADDRSTRLEN];
    syslog(LOG_NOTICE, "TCP connection %s %s %s", peer_word, dotted(sin_addr, text), how);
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

// Makes fd the master's connection. With keep-alive on the listening socket is closed, so the system
// refuses others while this master stays.
void make_current(const comm_rx* c, int fd, uint32_t addr) {
    // Frames leave at once instead of waiting for the master's delayed acknowledgement.
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        syslog(LOG_ERR, "setsockopt(TCP_NODELAY) error: %s", errno_text());
    // A master that stops reading must not hold the send thread (and with it the connection lock) for
    // ever: a send that cannot go out within the limit fails and closes the connection.
    timeval limit{COMM_SEND_TIMEOUT_S, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
        syslog(LOG_ERR, "setsockopt(SO_SNDTIMEO) error: %s", errno_text());
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        socket_tcp = fd;
        sin_addr = addr;
    }
    char text[INET_ADDRSTRLEN];
    syslog(LOG_NOTICE, "TCP connection %s %s established", peer_word, dotted(addr, text));
    if (c->s->keepalive) {
        tcp_set_keepalive(fd, c->s->keepalive_time, c->s->keepalive_intvl, c->s->keepalive_probes);
        if (socket_listen >= 0) socket_close(socket_listen);  // none when dialling
        socket_listen = -1;
    }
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

// A master's connection (accepted, or verified by its TLS handshake). Without a current connection it
// becomes current; otherwise (keep-alive off) it waits to replace the current one and supersedes a
// connection still waiting, so that a burst of connections ends with its last one.
void adopt_master(comm_rx* c, int fd, uint32_t addr, int64_t now_ms) {
    char text[INET_ADDRSTRLEN];
    bool current;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        current = socket_tcp >= 0;
    }
    if (!current) {
        make_current(c, fd, addr);
        return;
    }
    if (c->s->keepalive) {
        // One master at a time: a TLS handshake that was under way when the master came is not let in.
        comm_io_close(fd);
        log_limited(&c->superseded, LOG_NOTICE, "TCP connection from %s closed: a master is connected",
                    dotted(addr, text));
        return;
    }
    if (c->waiting >= 0) {
        comm_io_close(c->waiting);
        log_limited(&c->superseded, LOG_NOTICE, "TCP connection from %s closed: a newer one arrived",
                    dotted(c->waiting_addr, text));
    }
    c->waiting = fd;
    c->waiting_addr = addr;
    c->waiting_since_ms = now_ms;
}

// The waiting connection replaces the current one COMM_REPLACE_DELAY_MS after it arrived, or at once
// when the current one has ended meanwhile.
void replace_master(comm_rx* c, int64_t now_ms) {
    if (c->waiting < 0) return;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp >= 0) {
            if (now_ms - c->waiting_since_ms < COMM_REPLACE_DELAY_MS) return;
            drop_connection("closed");
        }
    }
    make_current(c, c->waiting, c->waiting_addr);
    c->waiting = -1;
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
    if (comm_adopts_sender(c->s, buf, int32_t(n))) {
        std::lock_guard<qv_mutex> g(tcp_lock);
        hostip = ntohl(from.sin_addr.s_addr);
        hostport = ntohs(from.sin_port);
    }
    if (n > 0) forward(c, buf, int32_t(n));
}

// fd is the connection the pass selected on; if the send thread closed it meanwhile, nothing is read.
// The lock covers the receive but not the write into the FIFO, which wakes the link thread: the send
// thread must never wait for this thread while it is switched out.
void receive_tcp(comm_rx* c, int fd) {
    uint8_t buf[COMM_BUF_SIZE];
    ssize_t n;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp != fd) return;
        n = comm_io_recv(fd, buf, sizeof buf);
        if (n < 0 && nothing_waiting()) return;
        if (n <= 0) {
            if (n < 0) log_limited(&c->tcp_errors, LOG_ERR, "recv error: %s", errno_text());
            drop_connection("closed");
            return;
        }
    }
    c->sends_seen = tcp_sends.load(std::memory_order_relaxed);  // before the answer can go out
    c->ack_owed = true;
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
void check_connection(comm_rx* c) {
    const module_settings* s = c->s;
    if (!s->keepalive) return;
    std::lock_guard<qv_mutex> g(tcp_lock);
    if (socket_tcp < 0 || ++c->passes < CHECK_PASSES) return;
    c->passes = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(socket_tcp, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) {
        syslog(LOG_ERR, "getsockopts TCP_INFO error: %s", errno_text());
        return;
    }
    uint32_t limit = (s->keepalive_time + s->keepalive_intvl * s->keepalive_probes) * 1000u;
    if (info.tcpi_last_ack_recv >= limit) drop_connection("interrupted");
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
    if (comm_tls_on())
        comm_tls_begin(fd, addr, dotted(addr, text), now_ms);
    else
        make_current(c, fd, addr);
}

void watch(int fd, fd_set* set, int* top) {
    if (fd < 0) return;
    FD_SET(fd, set);
    if (fd > *top) *top = fd;
}

bool ready(int fd, const fd_set* set) { return fd >= 0 && FD_ISSET(fd, set); }

}  // namespace

void comm_rx_pass(comm_rx* c) {
    int tcp;
    bool buffered;  // a TLS record's bytes that the last read left: no need to wait for the socket
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        tcp = socket_tcp;
        buffered = comm_io_buffered(tcp);
    }
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    watch(socket_udp, &set, &top);
    watch(tcp, &set, &top);
    watch(socket_listen, &set, &top);
    comm_tls_watch(&set, &top);
    timeval tv{0, buffered ? 0 : 10000};
    int n = select(top + 1, &set, nullptr, nullptr, &tv);
    if (n < 0) {
        if (errno != EINTR) log_select_failure("comm_datalink");
        FD_ZERO(&set);
    }
    const int64_t now_ms = mono_millis();
    bool tcp_ready = ready(tcp, &set) || buffered;
    if (ready(socket_listen, &set)) {
        accept_master(c, now_ms);
        // A connection that the send thread closed meanwhile may have left its descriptor number to the
        // new one, whose data the select did not see.
        tcp_ready = false;
    }
    if (ready(socket_udp, &set))
        receive_udp(c);
    else if (tcp_ready)
        receive_tcp(c, tcp);
    else if (n == 0 && tcp >= 0)
        ack_unanswered(c, tcp);
    if (comm_tls_on()) {
        uint32_t addr;
        const int fd = comm_tls_step(now_ms, &addr);
        if (fd >= 0) adopt_master(c, fd, addr, now_ms);
    }
    replace_master(c, now_ms);
    check_connection(c);
    if (settings_dials(c->s))
        keep_dialled(c, now_ms);
    else if (socket_udp < 0)
        keep_listening(c, now_ms);
}

void comm_rx_init(comm_rx* c, const module_settings* s, int fifo) {
    c->s = s;
    c->fifo = fifo;
    c->passes = 0;
    c->waiting = -1;
    c->waiting_addr = 0;
    c->waiting_since_ms = 0;
    c->listen_failed_ms = -1;
    c->listen_failure = socket_failure{};
    c->ack_owed = false;
    c->sends_seen = 0;
    if (settings_dials(s)) comm_dial_init(&c->dial, s);
}

bool comm_adopts_sender(const module_settings* s, const uint8_t* p, int32_t n) {
    if (n < LINK_HEADER_SIZE || !link_header_valid(p)) return false;
    link_header h;
    link_parse_header(p, &h, n);
    const bool own = h.destination == (s->addr & 0xFFFF);
    if (!own && h.destination < LINK_BROADCAST_MIN) return true;
    return h.source == (s->master_addr & 0xFFFF);
}

int32_t comm_frame_at(const uint8_t* p, int32_t n, int32_t pos) {
    if (n - pos < LINK_HEADER_SIZE) return 0;
    int32_t size = link_frame_size(p[pos + 2]);
    return size <= n - pos ? size : 0;
}

void comm_tx_unit(const uint8_t* p, int32_t n) {
    if (socket_udp < 0) {
        std::lock_guard<qv_mutex> g(tcp_lock);
        if (socket_tcp < 0) return;  // no master: the bytes are dropped, not queued
        const ssize_t sent = comm_io_send(socket_tcp, p, size_t(n));
        if (sent != ssize_t(n)) {
            // The send limit ends a blocked send with EAGAIN, or with a short count once part went out.
            if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
            syslog(LOG_ERR, "send error: %s", errno_text());
            drop_connection("closed");
        }
        tcp_sends.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    {
        std::lock_guard<qv_mutex> g(tcp_lock);
        to.sin_addr.s_addr = htonl(hostip);
        to.sin_port = htons(uint16_t(hostport));
    }
    if (to.sin_addr.s_addr == 0) return;  // no datagram received yet
    // One datagram per link frame; a trailing incomplete frame is not sent.
    int32_t size;
    for (int32_t pos = 0; (size = comm_frame_at(p, n, pos)) > 0; pos += size)
        if (sendto(socket_udp, p + pos, size_t(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            log_limited(&udp_send_errors, LOG_ERR, "send error: %s", errno_text());
}

void* comm_datalink(void* settings) {
    comm_rx& c = rx_state;
    comm_rx_init(&c, static_cast<const module_settings*>(settings), fifo_open(FIFO_COMM_DL, O_RDWR));
    if (c.fifo < 0) {
        syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "comm_datalink", FIFO_COMM_DL, errno_text());
        return nullptr;
    }
    for (;;) comm_rx_pass(&c);
}

void* datalink_comm(void*) {
    int fifo = fifo_open(FIFO_DL_COMM, O_RDONLY);
    if (fifo < 0) {
        syslog(LOG_ERR, "%s - cannot open fifo %s: %s", "datalink_comm", FIFO_DL_COMM, errno_text());
        return nullptr;
    }
    uint8_t buf[COMM_BUF_SIZE];
    for (;;) {
        int w = wait_readable(fifo);
        if (w < 0) log_select_failure("datalink_comm");
        if (w <= 0) continue;
        int32_t n = unit_read(fifo, buf, sizeof buf);
        if (n > 0) comm_tx_unit(buf, n);
    }
}

int comm_init(module_settings* s) {
    if (s->port == 0) s->port = COMM_DEFAULT_PORT;
    if (s->protocol == 1) {
        socket_udp = udp_bind_open(s->port);
        if (socket_udp < 0) {
            syslog(LOG_ERR, "cannot create UDP socket");
            return 1;
        }
    } else {
        if (comm_tls_init(s) != 0) return 1;
        if (s->keepalive_time == 0) s->keepalive_time = 3600;
        if (s->keepalive_intvl == 0) s->keepalive_intvl = 10;
        if (s->keepalive_probes == 0) s->keepalive_probes = 5;
        if (settings_dials(s)) {
            peer_word = "to";
            if (comm_dial_prepare(s) != 0) return 1;
        }
    }
    (void)thread_start(&comm_datalink_id, comm_datalink, s);
    (void)thread_start(&datalink_comm_id, datalink_comm, s);
    return 0;
}
