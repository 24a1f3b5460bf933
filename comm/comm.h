// Master connection: the TCP server or UDP endpoint towards the master, its two threads, and the socket
// helpers that the router shares.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/base.h"

constexpr int32_t COMM_BUF_SIZE = 300;  // every socket and FIFO read takes at most this many bytes
constexpr int COMM_SEND_TIMEOUT_S = 5;  // a send to the master that cannot go out in this time fails
// With keep-alive off, the newest connection replaces the current one this long after it arrived.
constexpr int64_t COMM_REPLACE_DELAY_MS = 1000;
constexpr int64_t COMM_LISTEN_RETRY_MS = 1000;  // a port that cannot be opened is tried at most this often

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

// UDP (protocol 1): binds socket_udp to the port. Starts comm_datalink and datalink_comm with s (the
// settings as loaded, defaults included). 0, or 1 when the UDP socket cannot be opened (logged; no
// thread started).
int comm_init(module_settings* s);

// Receive thread: socket to comm_dl.fifo. Argument: the settings record.
void* comm_datalink(void* settings);
// Send thread: dl_comm.fifo to the socket. Argument: the settings record.
void* datalink_comm(void* settings);

// The receive thread's state besides the globals.
struct comm_rx {
    const module_settings* s;
    int fifo;         // comm_dl.fifo, written one unit per TCP receive or UDP datagram
    uint32_t passes;  // passes since the last dead-connection check; kept across connections
    // Keep-alive off: the newest connection, waiting to replace the current one. -1: none.
    int waiting;
    uint32_t waiting_addr;  // its peer, network order
    int64_t waiting_since_ms;
    // The listening socket: when it last failed to open (-1: it did not) and the failure last logged.
    int64_t listen_failed_ms;
    socket_failure listen_failure;
    log_limit refused;      // connections and datagrams from addresses that are not a master's
    log_limit superseded;   // waiting connections closed for a newer one
    log_limit udp_errors;   // receive errors of the UDP socket
    log_limit tcp_errors;   // receive errors of master connections (a peer that resets, again and again)
    log_limit fifo_errors;  // units lost to a full comm_dl.fifo
    bool ack_owed = false;    // bytes were received and no pass has waited since
    uint32_t sends_seen = 0;  // TCP sends counted when they were received
};
// Prepares the state of a receive thread over settings s and fifo.
void comm_rx_init(comm_rx* c, const module_settings* s, int fifo);
// One pass of the receive thread: waits at most 10 ms for the sockets, accepts, receives into the FIFO,
// lets a waiting connection replace the current one once its time has come, acknowledges at once a
// TCP receive that nothing was sent for when a later wait ends empty, checks a keep-alive connection for
// silence every 100th pass, and keeps the listening socket as the keep-alive policy wants it (a port
// that cannot be opened is tried once a second). Every protocol value other than 1 is TCP.
void comm_rx_pass(comm_rx* c);
// Whether a datagram's sender may become the reply address: the datagram begins with a valid link
// header, and a frame for this outstation or a broadcast comes from the master. Frames for other
// stations qualify (their answers go back the same way).
bool comm_adopts_sender(const module_settings* s, const uint8_t* p, int32_t n);
// Sends one unit read from dl_comm.fifo to the master: on the TCP connection if there is one, else as
// one UDP datagram per link frame to the last sender, if any. Otherwise the bytes are dropped.
void comm_tx_unit(const uint8_t* p, int32_t n);

// Size of the link frame at p[pos] when at least a header remains and the whole frame lies within the
// n bytes, else 0 (fewer than 10 bytes left, or a trailing incomplete frame).
int32_t comm_frame_at(const uint8_t* p, int32_t n, int32_t pos);
