// Router: forwards link frames for other stations to the targets of a routing table (two serial ports,
// five remote TCP or UDP stations) and passes the targets' replies back to the master as whole frames.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <termios.h>

#include <mutex>

#include "comm/comm.h"
#include "datalink/datalink.h"
#include "base/base.h"

// Connection ids 0 and 1 are /dev/ttyS0 and /dev/ttyS1, 2..6 the remote connections rconn[id - 2].
constexpr int ROUTER_TARGETS = 7;
constexpr int ROUTER_SERIAL_IDS = 2;
constexpr int32_t ROUTER_READ_MAX = 270;  // a read from a serial or TCP target takes at most this many bytes
constexpr int TCP_CONNECT_TIMEOUT_S = 5;  // a station that does not answer the connect in time is down
constexpr int ROUTER_RESOLVE_TIMEOUT_S = 5;  // a name lookup that takes longer counts as failed
// A TCP station whose queue stays full this long takes no data and is given up.
constexpr int64_t ROUTER_SEND_LIMIT_MS = int64_t(COMM_SEND_TIMEOUT_S) * 1000;
// After a failed or given-up connection, frames for the station are dropped this long before the next
// frame tries again.
constexpr int64_t ROUTER_RETRY_MS = 1000;
constexpr int ROUTER_QUEUE_FRAMES = 4;  // frames that wait for one TCP station
// Bytes a TCP station may leave unacknowledged before its frames wait in the queue. Kept far below the
// socket's buffer (ROUTER_TCP_BUFFER), so that a frame always fits it whole.
constexpr int ROUTER_TCP_INFLIGHT_MAX = 16384;
constexpr int ROUTER_TCP_BUFFER = 65536;
constexpr const char* ROUTER_LOCK_DIR = "/run/lock";
// Names in the router's messages: its send path and its two threads.
constexpr const char* ROUTER_SEND_NAME = "router_send";
constexpr const char* ROUTER_TX_THREAD = "router_targets";
constexpr const char* ROUTER_RX_THREAD = "targets_router";

enum target_kind : uint32_t { TARGET_SERIAL = 0, TARGET_SERIAL_RTS = 1, TARGET_UDP = 2, TARGET_TCP = 3 };

struct router_target {
    int32_t fd;        // open serial device or socket, -1 when closed
    uint32_t kind;     // target_kind; TARGET_SERIAL (0) for an entry that was never set up
    const char* host;  // TARGET_TCP: the settings' IPADDR text
    uint32_t port;     // TARGET_TCP, TARGET_UDP: the station's port (beyond 65535: frames are dropped)
    uint32_t speed;    // TARGET_SERIAL_RTS: the line's bit rate, which bounds the transmitter-empty wait
    bool shut;         // TARGET_TCP: router_targets gave the connection up; targets_router closes it quietly
};

// Frames waiting for one TCP station, oldest first, in fixed storage: the slots are the context's
// queue_frames of the station, apart from the counters, so that stations that never queue a frame leave
// their slots' pages untouched.
struct router_queue {
    uint8_t (*frames)[LINK_FRAME_MAX];  // ROUTER_QUEUE_FRAMES slots
    int32_t len[ROUTER_QUEUE_FRAMES];
    int32_t head;  // slot of the oldest frame
    int32_t count;
    int32_t sent;  // bytes of the oldest frame that the socket has taken already
};

//  phase       | frame                | event                                  | next
//  IDLE        | queued, start        | dotted address / name asked            | CONNECTING / RESOLVING
//  RESOLVING   | queued               | address / no address or time-out       | CONNECTING / BACKOFF
//  CONNECTING  | queued               | connected / refused or time-out        | OPEN / BACKOFF
//  OPEN        | queued, sent         | station closed / queue full too long   | IDLE / CLOSING
//  CLOSING     | dropped              | targets_router closed the socket       | BACKOFF
//  BACKOFF     | dropped              | ROUTER_RETRY_MS over                   | IDLE
enum tcp_phase : uint8_t {
    STATION_IDLE,
    STATION_RESOLVING,
    STATION_CONNECTING,
    STATION_OPEN,
    STATION_CLOSING,
    STATION_BACKOFF
};

// router_targets' own state of one target; only the TCP fields change after start-up.
struct router_link {
    tcp_phase phase;
    int32_t connecting_fd;  // CONNECTING: the socket, published in the target once connected
    int64_t deadline_ms;    // RESOLVING, CONNECTING: given up then; CLOSING, BACKOFF: retried from then
    int64_t full_since_ms;  // when the queue filled up; -1 while it has room
    uint32_t lookup;        // RESOLVING: the resolver request
    char why[64];           // CLOSING, BACKOFF: why frames are dropped
    router_queue queue;
    log_limit open_log;  // "opening tcp connection to %s failed"
    log_limit loss_log;  // frames lost for this target
    log_limit full_log;  // frames dropped from the full queue
    log_limit gone_log;  // connections given up
    log_limit up_log;    // connections established (a station that accepts and closes in a loop)
    log_limit down_log;  // connections finished
};

// Name lookups of the TCP stations, off the forwarding path: router_targets asks, the resolver thread
// answers. A request is a sequence number per target; an answer to an older request is ignored.
struct router_resolver {
    qv_mutex lock;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    uint32_t asked[ROUTER_TARGETS];
    uint32_t answered[ROUTER_TARGETS];
    int rc[ROUTER_TARGETS];  // resolve_host's result for the answered request
    in_addr addr[ROUTER_TARGETS];
};

// Shared by the router threads. `lock` guards every TCP target's fd and shut flag: each change and each
// send; targets_router alone closes a TCP target, so it reads without the lock. Serial and UDP targets
// never change after start-up. No system call that can wait runs under the lock.
struct router_context {
    const module_settings* settings;
    int dl_router;  // read by router_targets: one whole frame for another station per unit
    int router_dl;  // written by both threads: one whole frame per unit
    router_target targets[ROUTER_TARGETS];
    qv_mutex lock;
    router_link links[ROUTER_TARGETS];
    router_resolver resolver;
    log_limit no_target_log;
    uint8_t queue_frames[ROUTER_TARGETS][ROUTER_QUEUE_FRAMES][LINK_FRAME_MAX];  // links[id].queue's slots
};

extern "C" {
QV_EXPORT extern pthread_t router_targets_id;
QV_EXPORT extern pthread_t targets_router_id;
}

// ---- Routing table and the way out (route.cpp) ----

// Connection id for a destination: that of the first of the configured routes (settings_route.present)
// whose address equals it (as whole numbers), else the enabled default route's; -1 when there is none or
// the id is 7 or more.
int router_route(const module_settings* s, uint32_t destination);
// True when some configured route, or the enabled default route, names connection id `id`.
bool router_in_use(const module_settings* s, uint32_t id);
// One unit from dl_router at monotonic millisecond now_ms: a frame for the master's own address is also
// written back to router_dl; then the frame goes to the target of its route, or is dropped with a
// notice. Frames shorter than a link header are ignored.
void router_frame(router_context* c, const uint8_t* p, int32_t n, int64_t now_ms);
// Sends a frame to target `id` (0..6) by its kind without waiting: written at once to a serial port or
// UDP station; queued for a TCP station and sent as far as its connection allows.
void router_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms);
// Frames lost for target id ("router_send - cannot write <what>: <why>"), through the target's limit.
void router_log_loss(router_context* c, int id, const char* what, const char* why);

// ---- TCP stations (station.cpp) ----

// Queues a frame for TCP station `id` and moves the station on; during a back-off the frame is lost.
void router_tcp_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms);
// Moves every TCP station on at now_ms: answers of the resolver, connects that completed or ran out of
// time, queued frames that the socket now takes, a queue full for ROUTER_SEND_LIMIT_MS (the connection
// is given up), the end of a back-off. Never waits.
void router_tick(router_context* c, int64_t now_ms);

// Empties the queue; its slots stay as they are.
void router_queue_clear(router_queue* q);
// Appends a frame of 1..LINK_FRAME_MAX bytes. In a full queue the oldest frame not begun yet makes room:
// 1 when a frame was dropped so, else 0.
int router_queue_push(router_queue* q, const uint8_t* p, int32_t n);
// Sends waiting frames, oldest first, on a non-blocking TCP socket while it holds fewer than
// ROUTER_TCP_INFLIGHT_MAX unacknowledged bytes; a frame the socket takes in part is finished before any
// other. Frames completed (0 or more), or -1 when a send fails (errno set; the frame stays queued).
int router_queue_flush(router_queue* q, int fd);

// The resolver thread: looks up the names router_targets asks for, one at a time.
void* router_resolver_run(void* ctx);

// ---- Replies (reply.cpp) ----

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
// Closes TCP target id, whose connection ended or was given up, and drops its partial frame.
void router_rx_close(router_rx* rx, int id);

// ---- Start-up and the threads (router.cpp) ----

// Marks every target closed and not set up, and every TCP station idle with an empty queue over its
// slots in queue_frames.
void router_reset(router_context* c);
// Opens the router FIFOs and every target in use (serial ports locked and set up, UDP stations
// connected; TCP stations are only recorded), then starts both threads, and the resolver thread when a
// TCP station is named by a host name. 0, or 1 when a FIFO cannot be opened. Targets that cannot be
// opened are logged and stay closed.
int router_init(module_settings* s);
// One pass of targets_router: waits at most 10 ms for the open targets, reads each readable one and
// closes a TCP target whose connection ended or was given up.
void router_rx_pass(router_rx* rx);
// Argument: the router_context. They never return.
void* router_targets(void* ctx);
void* targets_router(void* ctx);

// ---- Serial ports (serial.cpp) ----

// Writes a frame to serial target id without waiting; a half-duplex (TARGET_SERIAL_RTS) line has RTS
// cleared for it until the transmitter is empty. A frame the line does not take is lost.
void serial_send(router_context* c, int id, const uint8_t* p, int32_t n);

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
// Starts a TCP connection to addr:port on a non-blocking socket with no-delay on and a send buffer of
// ROUTER_TCP_BUFFER. The descriptor (connected or under way), or -1 (logged).
int tcp_connect_open(in_addr addr, uint32_t port);
// Whether a connection that tcp_connect_open started is made, without waiting: 0 connected, 1 still
// under way, -1 refused or failed ("connect socket error: %s", errno set).
int tcp_connect_finish(int fd);
// UDP socket on any local address and port, connected to addr:port so that it sends only there and
// receives only from there. Descriptor, or -1 (logged).
int udp_connect_open(in_addr addr, uint32_t port);
