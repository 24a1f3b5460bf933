// Master connection: the TCP server or UDP endpoint towards the master, its two threads, and the socket
// helpers that the router shares.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "main/main.h"

constexpr int32_t COMM_BUF_SIZE = 300;  // every socket and FIFO read takes at most this many bytes
constexpr uint32_t COMM_DEFAULT_PORT = 20000;
constexpr int COMM_SEND_TIMEOUT_S = 5;  // a send to the master that cannot go out in this time fails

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

// TCP socket with address reuse, bound to any local address and port, listening with a backlog of 8.
// Descriptor, or -1 (the socket closed).
int tcp_listen_open(uint32_t port);
// UDP socket bound to any local address and port. Descriptor, or -1 (the socket closed).
int udp_bind_open(uint32_t port);
// Switches keep-alive on with the idle time and probe interval in seconds and the number of probes. A
// failing option is logged and the next one is still set.
void tcp_set_keepalive(int fd, uint32_t idle, uint32_t interval, uint32_t count);
void socket_close(int fd);

// ---- Connection (comm.cpp) ----

// Port 20000 when unset; UDP (protocol 1): binds socket_udp, else stores the keep-alive defaults (3600 s,
// 10 s, 5 probes) into the zero fields. Starts comm_datalink and datalink_comm with s. 0, or 1 when the
// UDP socket cannot be opened (logged; no thread started).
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
    bool ack_owed = false;    // bytes were received and no pass has waited since
    uint32_t sends_seen = 0;  // TCP sends counted when they were received
};
// One pass of the receive thread: waits at most 10 ms for the sockets, accepts, receives into the FIFO,
// acknowledges at once a TCP receive that nothing was sent for when a later wait ends empty, checks a
// keep-alive connection for silence every 100th pass, and keeps the listening socket as the keep-alive
// policy wants it. Every protocol value other than 1 is TCP.
void comm_rx_pass(comm_rx* c);
// Sends one unit read from dl_comm.fifo to the master: on the TCP connection if there is one, else as
// one UDP datagram per link frame to the last sender, if any. Otherwise the bytes are dropped.
void comm_tx_unit(const uint8_t* p, int32_t n);

// Size of the link frame at p[pos] when at least a header remains and the whole frame lies within the
// n bytes, else 0 (fewer than 10 bytes left, or a trailing incomplete frame).
int32_t comm_frame_at(const uint8_t* p, int32_t n, int32_t pos);
