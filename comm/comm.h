// Master connection: the TCP server or UDP endpoint towards the master, its two threads, and the socket
// helpers that the router shares.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/base.h"
#include "datalink/datalink.h"

constexpr int32_t COMM_BUF_SIZE = 300;  // every socket and FIFO read takes at most this many bytes
constexpr int COMM_SEND_TIMEOUT_S = 5;  // a send to the master that cannot go out in this time fails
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

// ---- Connection (comm.cpp) ----

// UDP (protocol 1): binds socket_udp to the port. Without MOD_QELVAR_MASTER_IPADDR logs a notice that
// any host reaching the port acts as the master. Opens the threads' FIFOs and starts comm_datalink and
// datalink_comm with s (the settings as loaded, defaults included). 0, or 1 when the UDP socket or a FIFO
// cannot be opened or a thread cannot be started (logged).
int comm_init(module_settings* s);

// Receive thread: socket to comm_dl.fifo (opened by comm_init). Argument: the settings record.
void* comm_datalink(void* settings);
// Send thread: dl_comm.fifo (opened by comm_init) to the socket. Argument: the settings record.
void* datalink_comm(void* settings);

// A TCP connection and what it has proved: a valid link frame from MOD_QELVAR_MASTER_ADDR (to any
// destination). Until then it is a stranger's: its "established" and "closed" lines are rate-limited.
struct comm_peer {
    int fd;  // -1: none
    uint32_t addr;  // its peer, network order
    bool proven;
    bool announced;  // its "established" line went to the log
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
    log_limit refused;      // connections and datagrams from addresses that are not a master's
    log_limit superseded;   // waiting connections closed for a newer one
    log_limit strangers_established, strangers_closed;  // connections that proved nothing (yet)
    log_limit udp_errors;   // receive errors of the UDP socket
    log_limit tcp_errors;   // receive errors of master connections (a peer that resets, again and again)
    log_limit fifo_errors;  // units lost to a full comm_dl.fifo
    bool ack_owed = false;    // bytes were received and no pass has waited since
    int64_t ack_due_ms = 0;   // when the acknowledgement of those bytes falls due
    uint32_t sends_seen = 0;  // TCP sends counted when they were received
};
// Prepares the state of a receive thread over settings s and fifo; forgets the stations' senders.
void comm_rx_init(comm_rx* c, const module_settings* s, int fifo);
// One pass of the receive thread: waits for the sockets until the thread's next deadline (none when
// idle) or until_ms (the thread gives WAIT_FOREVER), whichever comes first, accepts, receives into the
// FIFO, lets a waiting connection that has proved itself replace the current one, acknowledges at once
// a TCP receive that nothing was answered for within COMM_ACK_WAIT_MS, checks a keep-alive connection
// for silence every COMM_CHECK_MS, and keeps the listening socket as the keep-alive policy wants it (a
// port that cannot be opened is tried once a second). Every protocol value other than 1 is TCP.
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
