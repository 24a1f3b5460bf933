// Router: forwards link frames for other stations to the targets of a routing table (two serial ports,
// five remote TCP or UDP stations) and passes the targets' replies back to the master as whole frames.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <termios.h>

#include <mutex>

#include "datalink/datalink.h"
#include "main/main.h"

// Connection ids 0 and 1 are /dev/ttyS0 and /dev/ttyS1, 2..6 the remote connections rconn[id - 2].
constexpr int ROUTER_TARGETS = 7;
constexpr int ROUTER_SERIAL_IDS = 2;
constexpr int32_t ROUTER_READ_MAX = 270;  // a read from a serial or TCP target takes at most this many bytes
constexpr int TCP_CONNECT_TIMEOUT_S = 5;  // a station that does not answer the connect in time is down
constexpr const char* ROUTER_LOCK_DIR = "/run/lock";

enum target_kind : uint32_t { TARGET_SERIAL = 0, TARGET_SERIAL_RTS = 1, TARGET_UDP = 2, TARGET_TCP = 3 };

struct router_target {
    int32_t fd;        // open serial device or socket, -1 when closed
    uint32_t kind;     // target_kind; TARGET_SERIAL (0) for an entry that was never set up
    const char* host;  // TARGET_TCP: the settings' IPADDR text
    uint32_t port;     // TARGET_TCP: the station's port
    uint32_t speed;    // TARGET_SERIAL_RTS: the line's bit rate, which bounds the transmitter-empty wait
};

// Shared by the two router threads. `lock` guards every target's fd: each change and each send.
struct router_context {
    const module_settings* settings;
    int dl_router;  // read by router_targets: one whole frame for another station per unit
    int router_dl;  // written by both threads: one whole frame per unit
    router_target targets[ROUTER_TARGETS];
    qv_mutex lock;
};

extern "C" {
QV_EXPORT extern pthread_t router_targets_id;
QV_EXPORT extern pthread_t targets_router_id;
}

// ---- Routing table and start-up (router.cpp) ----

// Connection id for a destination: that of the first of the ten routes whose address equals it (as
// whole numbers), else the enabled default route's; -1 when there is none or the id is 7 or more.
int router_route(const module_settings* s, uint32_t destination);
// True when some route, or the enabled default route, names connection id `id`.
bool router_in_use(const module_settings* s, uint32_t id);

// Opens the router FIFOs and every target in use (serial ports locked and set up, UDP stations
// connected; TCP stations are only recorded), then starts both threads. 0, or 1 when a FIFO cannot be
// opened. Targets that cannot be opened are logged and stay closed.
int router_init(module_settings* s);

// ---- Router threads (router.cpp) ----

// One unit from dl_router: a frame for the master's own address is also written back to router_dl;
// then the frame goes to the target of its route, or is dropped with a notice. Frames shorter than a
// link header are ignored.
void router_frame(router_context* c, const uint8_t* p, int32_t n);
// Sends a frame to target `id` (0..6) by its kind, opening a TCP connection first if it has none.
void router_send(router_context* c, int id, const uint8_t* p, int32_t n);

// The reply side's own state: one stream framer per target, so that replies that arrive in pieces
// reach the master as whole frames and two targets' replies never mix.
struct router_rx {
    router_context* ctx;
    link_framer framers[ROUTER_TARGETS];
    bool drop_logged[ROUTER_TARGETS];  // a drop was logged since the target's last whole frame
};
void router_rx_init(router_rx* rx, router_context* c);
// Bytes read from target id: each whole frame goes to router_dl as one unit; bytes that make no frame
// are dropped, logged once until that target's next whole frame.
void router_rx_bytes(router_rx* rx, int id, const uint8_t* p, int32_t n);
// One pass of targets_router: waits at most 10 ms for the open targets, reads each readable one and
// closes a TCP target whose station ended the connection.
void router_rx_pass(router_rx* rx);

// Argument: the router_context. They never return.
void* router_targets(void* ctx);
void* targets_router(void* ctx);

// ---- Serial ports (serial.cpp) ----

// The bit rate a port is set to: baudrate when the line supports it, else 9600.
uint32_t serial_speed(uint32_t baudrate);
// Raw line settings into t: speed as serial_speed gives, 7-bit characters for databits 7 (else 8), odd
// or even parity for a parity text beginning "O" or "E" (else none), two stop bits for stopbits 2
// (else one); receiver on, modem lines ignored, hang-up on close. The control characters are kept.
void serial_setup(termios* t, uint32_t baudrate, uint32_t databits, const char* parity, uint32_t stopbits);
// Opens the device read-write, non-blocking, without making it the controlling terminal, and applies
// serial_setup. The descriptor (also when the settings are refused, which is logged), or -1 (logged).
int serial_open(const char* path, uint32_t baudrate, uint32_t databits, const char* parity,
                uint32_t stopbits);

// Takes the lock file of a device in ROUTER_LOCK_DIR ("LCK..ttyS0" for /dev/ttyS0), trying every
// 100 ms for timeout_s seconds. 1 when the lock file is this process's, 0 otherwise.
int serial_lock(const char* path, int timeout_s);
// The same in another lock directory.
int serial_lock_in(const char* dir, const char* path, int timeout_s);
// One attempt on a lock file: removes it when it names no running process (no number counts as none),
// then creates it exclusively with this process's id as "%10d\n". 1 when the lock is this process's.
// A lock file that is a symbolic link or not a regular file is held by someone else (0).
int serial_lock_try(const char* lock_path);

// ---- Remote stations (net.cpp) ----

// IPv4 address of a host name or dotted address, re-reading the resolver configuration first. 0, or
// -1 ("error resolving hostname %s" at warning level when the look-up fails).
int resolve_host(const char* host, in_addr* out);
// TCP connection to addr:port, given up after TCP_CONNECT_TIMEOUT_S; no-delay on, sends limited to
// COMM_SEND_TIMEOUT_S. Descriptor, or -1 (logged).
int tcp_connect_open(in_addr addr, uint32_t port);
// UDP socket on any local address and port, connected to addr:port so that it sends only there and
// receives only from there. Descriptor, or -1 (logged).
int udp_connect_open(in_addr addr, uint32_t port);
