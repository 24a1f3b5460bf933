// Master connection: the TCP server or UDP endpoint towards the master, its two threads, and the socket
// helpers that the router shares.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>

#include "base/base.h"
#include "datalink/datalink.h"

// Connection lines of masters logged in a row (established and closed: five reconnects) before they are
// limited to one a minute with the count.
constexpr uint32_t COMM_MASTER_LINES = 10;
constexpr int32_t COMM_BUF_SIZE = 300;          // every socket and FIFO read takes at most this many bytes
constexpr int COMM_SEND_TIMEOUT_S = 5;          // a send to the master that cannot go out in this time fails
constexpr int64_t COMM_LISTEN_RETRY_MS = 1000;  // a port that cannot be opened is tried at most this often
constexpr int64_t COMM_CHECK_MS = 1000;         // a keep-alive connection is checked for silence this often
// A pass that received a request waits at most this long before it acknowledges it (see comm_rx_pass).
constexpr int64_t COMM_ACK_WAIT_MS = 10;
// With keep-alive off, new connections wait here until they prove themselves; the oldest gives way
// when a newer one finds every place taken.
constexpr int COMM_CANDIDATES_MAX = 4;
// What a waiting connection may send before it has proved itself; more, and it is closed.
constexpr int32_t COMM_HOLD_BYTES = 2 * COMM_BUF_SIZE;
// Downstream stations whose UDP senders are remembered for their replies; the least recently used
// gives way.
constexpr int COMM_STATIONS_MAX = 16;

extern "C" {
// Descriptors are -1 when closed (also at start).
QV_EXPORT extern int32_t socket_listen;  // TCP listening socket
QV_EXPORT extern int32_t socket_tcp;     // the master's accepted TCP connection
QV_EXPORT extern int32_t socket_udp;     // the UDP socket; -1 means TCP mode
QV_EXPORT extern uint32_t sin_addr;      // IPv4 address of the current or last TCP master, network order
QV_EXPORT extern uint32_t hostip;        // sender of the last UDP datagram, host order; 0: none yet
QV_EXPORT extern uint32_t hostport;      // its UDP port, host order
QV_EXPORT extern pthread_t comm_datalink_id;
QV_EXPORT extern pthread_t datalink_comm_id;
}

// ---- Socket helpers (socket.cpp) ----
// Every failure is logged at error level with the system's error text.

// A failed step of opening a socket: its message (a format with one %s for the error text) and errno.
struct socket_failure {
    const char* message;
    int error;
};
// TCP socket with address reuse, bound to any local address and port, listening with a backlog of 8.
// Descriptor, or -1 (the socket closed). A failure is logged, or, when why is given, only stored there.
int tcp_listen_open(uint32_t port, socket_failure* why);
// UDP socket bound to any local address and port. Descriptor, or -1 (the socket closed).
int udp_bind_open(uint32_t port);
// Switches keep-alive on with the idle time and probe interval in seconds and the number of probes. A
// failing option is logged and the next one is still set.
void tcp_set_keepalive(int fd, uint32_t idle, uint32_t interval, uint32_t count);
void socket_close(int fd);

// ---- Dialling the master (dial.cpp) ----
// With MOD_QELVAR_DIAL_HOST set the outstation opens the master connection itself and keeps it up. The
// receive thread steps the dialler once a pass; nothing in it waits: names are looked up by a thread of
// their own, connects complete in later passes, and both have time limits.

constexpr int COMM_RESOLVE_TIMEOUT_S = 5;   // a name lookup that takes longer counts as failed
constexpr int COMM_CONNECT_TIMEOUT_S = 10;  // a connect not answered in time failed (a slow cellular path)
constexpr int64_t DIAL_BACKOFF_FIRST_MS = 1000;  // pause after the first failure; doubles after each
constexpr int64_t DIAL_STEADY_MS = 60000;        // a connection that lasted this long resets the pause
constexpr int64_t COMM_DIAL_POLL_MS = 10;        // a connect under way is looked at this often

// IPv4 address of a host name or dotted address into out, re-reading the resolver configuration first.
// 0, or the resolver's EAI_ code (EAI_NODATA when the name has no IPv4 address). Logs nothing.
int host_resolve(const char* host, in_addr* out);

// One name looked up at a time on a thread of its own (host_lookup_run), so that the asking thread never
// waits for the resolver. A request is a sequence number; an answer to an older request is ignored.
struct host_lookup {
    qv_mutex lock;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    int answer_wake = -1;  // poked (wake_poke) with each answer, when the asking thread waits for it
    const char* host = nullptr;
    uint32_t asked = 0;
    uint32_t answered = 0;
    int rc = 0;  // host_resolve's result for the answered request
    in_addr addr{};
};
// Asks for host (a text that lives as long as the lookup); returns the request's number.
uint32_t host_lookup_ask(host_lookup* l, const char* host);
// 1 while request seq is unanswered, else host_resolve's result for it (the address in *out on 0).
int host_lookup_answer(host_lookup* l, uint32_t seq, in_addr* out);
// The lookup thread; argument: the host_lookup. Never returns.
void* host_lookup_run(void* lookup);

// Starts a TCP connection to addr:port on a non-blocking, close-on-exec socket. The descriptor
// (connected or under way), or -1 with errno set. Logs nothing.
int tcp_connect_start(in_addr addr, uint32_t port);
// Whether the connection is made, without waiting: 0 made, 1 still under way, -1 failed (errno set).
int tcp_connect_state(int fd);

//  phase       | event                                          | next
//  WAIT        | the pause is over: a dotted address / a name   | CONNECTING / RESOLVING
//  RESOLVING   | address / no address or time-out               | CONNECTING / WAIT (pause)
//  CONNECTING  | connected / refused, failed or time-out        | CONNECTED / WAIT (pause)
//  CONNECTED   | the connection ended (closed, send error, dead)| WAIT (pause; reset first after a minute)
enum dial_phase : uint8_t { DIAL_WAIT, DIAL_RESOLVING, DIAL_CONNECTING, DIAL_CONNECTED };

struct comm_dial {
    const char* host;
    uint32_t port;
    int64_t backoff_max_ms;
    host_lookup* lookup;  // null when the host is a dotted address
    dial_phase phase;
    int fd;               // CONNECTING: the socket
    int64_t deadline_ms;  // WAIT: the next attempt; RESOLVING, CONNECTING: given up then
    int64_t delay_ms;     // the next pause before its jitter
    int64_t since_ms;     // CONNECTED: when the connection was made
    uint32_t request;     // RESOLVING: the lookup's request
    in_addr addr;         // CONNECTING, CONNECTED: the master's address
    uint32_t attempts;    // since start-up, for the log
    uint32_t failures;
    log_limit failed;  // failed attempts: a master that is away logs once a minute, with the count
};
// Dial-out only: for a host name, starts the lookup thread. 0, or 1 when it cannot start (logged).
int comm_dial_prepare(const module_settings* s);
// Prepares the dialler from the prepared settings; the first attempt starts at the first step.
void comm_dial_init(comm_dial* d, const module_settings* s);
// Moves the dialler on at now_ms; connected tells whether the master connection is still open. A
// connection made in this step: its descriptor (blocking again, as an accepted one) with the master's
// address (network order) in *addr; else -1.
int comm_dial_step(comm_dial* d, bool connected, int64_t now_ms, uint32_t* addr);
// When the dialler's next step is due: the end of a pause or of a time limit, the next look at a connect
// under way; WAIT_FOREVER while connected. A lookup's answer wakes the wait through comm_dial_watch.
int64_t comm_dial_deadline(const comm_dial* d, int64_t now_ms);
// Adds the lookup's wake-up to a select set while a name is looked up.
void comm_dial_watch(const comm_dial* d, fd_set* set, int* top);
// The pause before the next attempt: delay_ms jittered by up to a fifth either way, random being any
// 32-bit random number.
int64_t comm_dial_pause(int64_t delay_ms, uint32_t random);

// ---- TLS and the master connection's reads and writes (tls.cpp) ----
// With MOD_QELVAR_TLS 1 every new master connection, accepted or dialled, first completes a TLS 1.2
// handshake with mutual certificate authentication (ECDHE with AES-GCM, no renegotiation, no
// resumption); only then does the receive thread make it the master's. Built without QELVAR_TLS, the
// reads and writes are plain and MOD_QELVAR_TLS 1 is refused at start-up.

constexpr int COMM_TLS_HANDSHAKES = 4;    // handshakes under way at once; a newer one pushes one out
constexpr int COMM_TLS_HANDSHAKE_S = 10;  // a handshake not finished in this time is dropped

// Loads the certificates, the key and the CA of the settings when TLS is on. 0, or 1 (logged, with the
// key and the reason) when something cannot be used, the key file being open to other users included.
int comm_tls_init(const module_settings* s);
bool comm_tls_on();
// Takes fd (a new connection from addr, its text peer for the log) into a handshake of its own: the
// server's when the outstation listens, the client's when it dials. A full table of handshakes first
// drops the oldest one of the address that holds the most.
void comm_tls_begin(int fd, uint32_t addr, const char* peer, int64_t now_ms);
// Handshakes under way.
int comm_tls_handshakes();
// The earliest time limit of a handshake under way; WAIT_FOREVER without one.
int64_t comm_tls_deadline();
// Adds the sockets of the handshakes under way to a select set.
void comm_tls_watch(fd_set* set, int* top);
// Moves every handshake on without waiting; drops (logged) those refused or out of time. A connection
// whose handshake completed with a verified master: its descriptor, blocking again, with the address
// in *addr; else -1.
int comm_tls_step(int64_t now_ms, uint32_t* addr);
// A master connection's reads and writes, through its TLS session when it has one: as recv with
// MSG_DONTWAIT (0: the master closed, -1 with EAGAIN: nothing yet) and send with MSG_NOSIGNAL. A TLS
// fault reads as EPROTO.
ssize_t comm_io_recv(int fd, uint8_t* buf, size_t cap);
ssize_t comm_io_send(int fd, const uint8_t* p, size_t n);
// Bytes of the session that a read has not taken yet (select does not see them).
bool comm_io_buffered(int fd);
// Ends the session (close_notify) if there is one and closes the connection.
void comm_io_close(int fd);

// ---- Connection (comm.cpp) ----

// UDP (protocol 1): binds socket_udp to the port; TCP: loads TLS when it is on (comm_tls_init) and,
// dialling, starts the dialler's lookup thread (comm_dial_prepare). Without MOD_QELVAR_MASTER_IPADDR
// (and not dialling) logs a notice that any host reaching the port acts as the master. Opens the
// threads' FIFOs and starts comm_datalink and datalink_comm with s (the settings as loaded, defaults
// included). 0, or 1 when TLS cannot be had, the UDP socket or a FIFO cannot be opened or a thread
// cannot be started (logged).
int comm_init(module_settings* s);

// Receive thread: socket to comm_dl.fifo (opened by comm_init). Argument: the settings record.
void* comm_datalink(void* settings);
// Send thread: dl_comm.fifo (opened by comm_init) to the socket. Argument: the settings record.
void* datalink_comm(void* settings);

// A TCP connection and what it has proved: a valid link frame from MOD_QELVAR_MASTER_ADDR (to any
// destination). Until then it is a stranger's: its "established" and "closed" lines are rate-limited.
struct comm_peer {
    int fd;         // -1: none
    uint32_t addr;  // its peer, network order
    bool proven;
    bool announced;      // its "established" line went to the log
    link_framer framer;  // frames its bytes until it has proved itself
    int32_t held;        // bytes of a waiting connection, kept until it proves itself
    uint8_t hold[COMM_HOLD_BYTES];
};

// The receive thread's state besides the globals.
struct comm_rx {
    const module_settings* s;
    int fifo;  // comm_dl.fifo, written one unit per TCP receive or UDP datagram
    // The current connection's proof and framer (its descriptor is socket_tcp, its peer sin_addr).
    comm_peer current;
    // Keep-alive off: new connections that wait to replace the current one.
    comm_peer candidates[COMM_CANDIDATES_MAX];
    int64_t check_due_ms;  // the next silence check of a keep-alive connection
    // The listening socket: when it last failed to open (-1: it did not) and the failure last logged.
    int64_t listen_failed_ms;
    socket_failure listen_failure;
    log_limit refused;     // connections and datagrams from addresses that are not a master's
    log_limit superseded;  // waiting connections closed for a newer one
    log_limit strangers_established, strangers_closed;  // connections that proved nothing (yet)
    log_limit masters;       // the masters' connection lines, COMM_MASTER_LINES a window before it holds back
    log_limit udp_errors;    // receive errors of the UDP socket
    log_limit tcp_errors;    // receive errors of master connections (a peer that resets, again and again)
    log_limit fifo_errors;   // units lost to a full comm_dl.fifo
    bool ack_owed = false;   // bytes were received and no pass has waited since
    int64_t ack_due_ms = 0;  // when the acknowledgement of those bytes falls due
    uint32_t sends_seen = 0;  // TCP sends counted when they were received
    comm_dial dial;           // dial-out (MOD_QELVAR_DIAL_HOST set): the connection this side opens
};
// Prepares the state of a receive thread over settings s and fifo; forgets the stations' senders.
void comm_rx_init(comm_rx* c, const module_settings* s, int fifo);
// One pass of the receive thread: waits for the sockets until the thread's next deadline (none when
// idle) or until_ms (the thread gives WAIT_FOREVER), whichever comes first, accepts, receives into the
// FIFO, lets a waiting connection that has proved itself replace the current one, acknowledges at once
// a TCP receive that nothing was answered for within COMM_ACK_WAIT_MS, checks a keep-alive connection
// for silence every COMM_CHECK_MS, and keeps the listening socket as the keep-alive policy wants it (a
// port that cannot be opened is tried once a second) or, dialling, steps the dialler; with TLS, new
// connections complete their handshakes first. Every protocol value other than 1 is TCP.
void comm_rx_pass(comm_rx* c, int64_t until_ms);

// What a UDP datagram proves about its sender: the valid frames it holds (framed as the link layer
// frames them) from the master to this station or a broadcast make the sender the reply address of
// the outstation's own frames; the frames for other stations make it the reply address of those
// stations (at most one frame per 10 bytes).
struct comm_datagram {
    bool master;
    int32_t stations;
    uint16_t station[COMM_BUF_SIZE / 10];
};
void comm_read_datagram(const module_settings* s, const uint8_t* p, int32_t n, comm_datagram* out);
// Sends one unit read from dl_comm.fifo: on the TCP connection if there is one; over UDP one datagram
// per link frame, the outstation's own (source MOD_QELVAR_ADDR) to the master's reply address and a
// downstream station's to the sender of the last frame routed to it. Without a destination the bytes
// are dropped. A failed TCP send shuts the connection down; the receive thread then closes it.
void comm_tx_unit(const module_settings* s, const uint8_t* p, int32_t n);

// Size of the link frame at p[pos] when at least a header remains and the whole frame lies within the
// n bytes, else 0 (fewer than 10 bytes left, or a trailing incomplete frame).
int32_t comm_frame_at(const uint8_t* p, int32_t n, int32_t pos);
