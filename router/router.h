// Router: forwards link frames for other stations to the targets of a routing table (two serial ports,
// five remote TCP or UDP stations) and passes the replies of the targets' stations back to the master
// as whole frames; frame rates per target, the memory of the targets' frames and rate-limited notices
// keep loops, impersonating stations and floods out.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <termios.h>

#include <mutex>

#include "base/base.h"
#include "comm/comm.h"
#include "datalink/datalink.h"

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
// Frames one target may be sent, and may pass to the master, in each direction: ROUTER_FRAME_BURST at
// once and ROUTER_FRAMES_PER_S a second on average. Far above what a master and its stations exchange,
// far below what a routing loop makes: a frame that goes round one is dropped within the burst.
constexpr int ROUTER_FRAMES_PER_S = 200;
constexpr int ROUTER_FRAME_BURST = 100;
// Bytes for the master that may wait in router_dl and dl_comm together before the targets are read
// again, so that the outstation's own responses never queue behind more than this of station traffic.
constexpr int32_t ROUTER_BACKLOG_MAX = 4096;
constexpr int ROUTER_BACKLOG_POLL_MS = 5;  // how often a backlog is looked at while it lasts
constexpr int ROUTER_QUEUE_POLL_MS = 10;   // how often a TCP station's waiting frames are offered again

// ---- Limits (limit.cpp) ----

// A message of the router that outside input can trigger, rate-limited and with its last text kept so
// that the count held back at the end of a burst is reported with it. Each is logged and flushed by
// one thread only.
struct router_notice {
    log_limit limit;
    int priority;
    char text[160];
};
// Formats the message into n and logs it through n's limit.
void router_notice_log(router_notice* n, int priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Logs the count held back once its window is over at monotonic second now_s. The second at which a
// held count falls due, or 0 when none is held.
int64_t router_notice_flush(router_notice* n, int64_t now_s);

// A frame rate (virtual scheduling): `due_ms` is when the frames taken so far would have gone out at
// ROUTER_FRAMES_PER_S; a frame is within the rate while that is at most a burst ahead of now.
struct router_rate {
    int64_t due_ms;
};
// Takes one frame at now_ms when it is within the rate: true, else false and nothing is taken.
bool router_rate_take(router_rate* r, int64_t now_ms);
// Takes n frames at now_ms whatever the rate (frames already read from a target).
void router_rate_charge(router_rate* r, int64_t now_ms, int32_t n);
// The first millisecond at which a frame is within the rate again.
int64_t router_rate_next(const router_rate* r);

// ---- Targets and the router's state ----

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
    router_rate rate;  // frames sent to the target
};

// router_targets' notices of one target, apart from router_link so that the pages of a target that never
// has anything to report stay untouched.
struct router_link_log {
    router_notice open;     // "opening tcp connection to %s failed"
    router_notice connect;  // "connect socket error: %s", "create socket error: %s"
    router_notice resolve;  // "error resolving hostname %s"
    router_notice loss;     // frames lost for this target
    router_notice full;     // frames dropped from the full queue
    router_notice gone;     // connections given up
    router_notice up;       // connections established (a station that accepts and closes in a loop)
    router_notice rate;     // frames dropped beyond the target's rate
    router_notice ioctl;    // RTS and line-status requests refused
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
    int answered_fd;  // an event counter the resolver thread raises with each answer; -1 from router_reset
};

// Digests of the frames that targets passed to the master lately, with the target of each. Such a frame
// that comes back from the link layer has gone round a loop (the master's link leads to a target), and
// goes to no target and not back to the master.
constexpr int ROUTER_RECENT_FRAMES = 64;
struct router_recent {
    qv_mutex lock;
    uint64_t digest[ROUTER_RECENT_FRAMES];
    int8_t target[ROUTER_RECENT_FRAMES];
    int32_t next;   // slot of the next digest
    int32_t count;  // slots in use
};
// Remembers that target id passed this frame to the master (limit.cpp).
void router_recent_add(router_recent* r, int id, const uint8_t* p, int32_t n);
// The target that passed this frame to the master lately, or -1 (limit.cpp).
int router_recent_find(router_recent* r, const uint8_t* p, int32_t n);

// Shared by the router threads. `lock` guards every TCP target's fd and shut flag: each change and each
// send; targets_router alone closes a TCP target, so it reads without the lock. Serial and UDP targets
// never change after start-up. No system call that can wait runs under the lock.
struct router_context {
    const module_settings* settings;
    int dl_router;  // read by router_targets: one whole frame for another station per unit
    int router_dl;  // written by both threads: one whole frame per unit
    int dl_comm;    // only looked at: the bytes that wait for the master (-1: none known)
    int rx_wake;    // an event counter router_targets raises when it opens a target's connection
    router_target targets[ROUTER_TARGETS];
    qv_mutex lock;
    router_link links[ROUTER_TARGETS];
    router_resolver resolver;
    router_recent recent;
    router_notice no_target_log;  // "Target for address %u not exists."
    router_notice fifo_log;       // frames for the master's address lost to a full router_dl
    router_notice loop_log;       // frames that came back from the master's link
    uint8_t queue_frames[ROUTER_TARGETS][ROUTER_QUEUE_FRAMES][LINK_FRAME_MAX];  // links[id].queue's slots
    router_link_log link_logs[ROUTER_TARGETS];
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
// One unit from dl_router at monotonic millisecond now_ms: a frame that a target passed to the master
// lately is dropped (it went round a loop); a frame for the master's own address is also written back
// to router_dl; then the frame goes to the target of its route within the target's rate, or is dropped
// with a notice. Frames shorter than a link header are ignored.
void router_frame(router_context* c, const uint8_t* p, int32_t n, int64_t now_ms);
// Sends a frame to target `id` (0..6) by its kind without waiting: written at once to a serial port or
// UDP station; queued for a TCP station and sent as far as its connection allows.
void router_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms);
// Frames lost for target id ("router_send - cannot write <what>: <why>"), through the target's limit.
void router_log_loss(router_context* c, int id, const char* what, const char* why);
// Reports the counts that router_targets' notices held back, once due (router_notice_flush). The next
// monotonic second at which one falls due, or 0.
int64_t router_tx_flush(router_context* c, int64_t now_s);

// ---- TCP stations (station.cpp) ----

// Queues a frame for TCP station `id` and moves the station on; during a back-off the frame is lost.
void router_tcp_send(router_context* c, int id, const uint8_t* p, int32_t n, int64_t now_ms);
// Moves every TCP station on at now_ms: answers of the resolver, connects that completed or ran out of
// time, queued frames that the socket now takes, a queue full for ROUTER_SEND_LIMIT_MS (the connection
// is given up), the end of a back-off. Never waits. The next millisecond at which a station needs a
// tick without an event, or INT64_MAX.
int64_t router_tick(router_context* c, int64_t now_ms);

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
    router_rate rates[ROUTER_TARGETS];        // frames read from each target
    router_notice junk_log[ROUTER_TARGETS];   // bytes that make no frame
    router_notice alien_log[ROUTER_TARGETS];  // frames that are no reply of the target's stations
    router_notice down_log[ROUTER_TARGETS];   // connections finished
    router_notice fifo_log;                   // replies lost to a full router_dl
};
void router_rx_init(router_rx* rx, router_context* c);
// Bytes read from target id: each whole frame that is a reply of one of the target's stations (its
// source routed to that target, its destination the master) goes to router_dl as one unit and is
// remembered in the context's recent frames; other frames and bytes that make no frame are dropped
// with a notice. The number of frames the bytes completed.
int32_t router_rx_bytes(router_rx* rx, int id, const uint8_t* p, int32_t n);
// Closes TCP target id, whose connection ended or was given up, and drops its partial frame.
void router_rx_close(router_rx* rx, int id);
// Reports the counts that targets_router's notices held back, once due (router_notice_flush). The next
// monotonic second at which one falls due, or 0.
int64_t router_rx_flush(router_rx* rx, int64_t now_s);

// ---- Start-up and the threads (router.cpp) ----

// Marks every target closed and not set up, and every TCP station idle with an empty queue over its
// slots in queue_frames.
void router_reset(router_context* c);
// Opens the router FIFOs and every target in use (serial ports locked and set up, UDP stations
// connected; TCP stations are only recorded), then starts both threads, and the resolver thread when a
// TCP station is named by a host name. 0, or 1 when a FIFO cannot be opened. Targets that cannot be
// opened are logged and stay closed.
int router_init(module_settings* s);
// One pass of targets_router: waits for the open targets that are within their rate while the backlog
// for the master is below ROUTER_BACKLOG_MAX, until the next deadline (a target's rate, the backlog, a
// held notice) but at most max_wait_ms (-1: no limit); reads each readable one once and closes a TCP
// target whose connection ended or was given up.
void router_rx_pass(router_rx* rx, int max_wait_ms);
// One pass of router_targets: waits for a frame from the link layer, a connect or a resolver answer
// until the next deadline of a station or a held notice, at most max_wait_ms (-1: no limit); routes the
// frame and moves every TCP station on.
void router_tx_pass(router_context* c, uint8_t* frame, int max_wait_ms);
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

// IPv4 address of a host name or dotted address, re-reading the resolver configuration first. 0, -1
// for a name without an IPv4 address, or RESOLVE_FAILED when the look-up fails (the caller logs "error
// resolving hostname %s" at warning level).
constexpr int RESOLVE_FAILED = -2;
int resolve_host(const char* host, in_addr* out);
// Starts a TCP connection to addr:port on a non-blocking socket with no-delay on and a send buffer of
// ROUTER_TCP_BUFFER. The descriptor (connected or under way), -1 when no socket can be made, or -2 when
// the connection is refused at once; errno set for the caller's "create socket error: %s" or "connect
// socket error: %s".
int tcp_connect_open(in_addr addr, uint32_t port);
// UDP socket on any local address and port, connected to addr:port so that it sends only there and
// receives only from there. Descriptor, or -1 (logged).
int udp_connect_open(in_addr addr, uint32_t port);
// True when addr:port over the socket type (SOCK_STREAM, SOCK_DGRAM) is where this outstation listens
// for its master: the master's protocol and port (the settings' port, its default applied at start-up)
// at any address of this host.
bool router_own_endpoint(const module_settings* s, in_addr addr, uint32_t port, int type);
