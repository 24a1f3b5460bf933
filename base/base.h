// What every layer uses: the byte codec and bounded reader, the DNP3 CRC, the clocks, the settings
// record, the statistics block, the FIFO units between the threads, the log, and the helpers for child
// processes and small system queries.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#define QV_EXPORT __attribute__((visibility("default")))

// A plain mutex that std::lock_guard can hold. The daemon links no C++ runtime library: std::mutex
// would pull one in for its error path alone, and the runtime's pages would be most of the process's
// resident memory.
struct qv_mutex {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

// ---- Byte codec and time (codec.cpp) ----
// One little-endian field at a cursor that advances by the field's width. No bounds checks: callers
// guarantee room (received bytes go through the bounded `reader` below).
uint8_t get_u8(const uint8_t* buf, int32_t* pos);
uint16_t get_u16(const uint8_t* buf, int32_t* pos);
uint32_t get_u32(const uint8_t* buf, int32_t* pos);
uint64_t get_u48(const uint8_t* buf, int32_t* pos);  // DNP3 time: upper 16 bits zero
uint64_t get_u64(const uint8_t* buf, int32_t* pos);
void put_u8(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u16(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u32(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u48(uint8_t* buf, int32_t* pos, uint64_t v);

// Wall clock in milliseconds since 1970-01-01 UTC.
int64_t now_ms();

// Reads fields from received bytes. The first failure sticks, so a missed check yields a wrong answer,
// never a read past the data.
struct reader {
    const uint8_t* p;
    int32_t len;
    int32_t pos;
    bool bad;
};
inline reader reader_of(const uint8_t* p, int32_t len) { return reader{p, len, 0, false}; }
inline int32_t rd_left(const reader& r) { return r.bad ? 0 : r.len - r.pos; }
inline bool need(reader& r, int32_t n) {
    if (r.bad || n < 0 || r.len - r.pos < n) r.bad = true;
    return !r.bad;
}
inline uint8_t rd_u8(reader& r) { return need(r, 1) ? get_u8(r.p, &r.pos) : 0; }
inline uint16_t rd_u16(reader& r) { return need(r, 2) ? get_u16(r.p, &r.pos) : 0; }
inline uint32_t rd_u32(reader& r) { return need(r, 4) ? get_u32(r.p, &r.pos) : 0; }
inline uint64_t rd_u48(reader& r) { return need(r, 6) ? get_u48(r.p, &r.pos) : 0; }
inline bool rd_skip(reader& r, int32_t n) {
    if (!need(r, n)) return false;
    r.pos += n;
    return true;
}

// ---- DNP3 CRC (crc.cpp) ----
extern "C" {
QV_EXPORT extern const uint16_t crcTable[256];
}
// CRC-16/DNP of len bytes (len >= 0); 0xFFFF for an empty range. Stored after the bytes, low byte first.
uint16_t link_crc(const uint8_t* p, int32_t len);
// True when the CRC of the first n-2 bytes equals the little-endian value in bytes n-2, n-1.
bool link_crc_ok(const uint8_t* p, int32_t n);

// ---- Settings (settings.cpp) ----

struct settings_bin {
    uint32_t enabled;
    char* event_class;
};
struct settings_bout {
    uint32_t enabled;
    char* event_class;
    uint32_t modifiable;
};
struct settings_analog {
    uint32_t enabled;
    char* event_class;
    uint32_t low;
    uint32_t high;
    uint32_t deadband;
};
struct settings_counter {
    uint32_t enabled;
    uint32_t limit;
    char* event_class;
};
struct settings_serial_port {
    uint32_t baudrate;
    uint32_t databits;
    char* parity;
    uint32_t stopbits;
    uint32_t split;
};
struct settings_rconn {
    char* desc;
    uint32_t type;  // 0 TCP, 1 UDP
    char* ipaddr;
    uint32_t port;
};
struct settings_route {
    char* desc;
    uint32_t address;
    uint32_t connid;
    bool present;  // the settings name the route (its ADDRESS key is there); only such routes count
};

constexpr int NUM_BIN = 4;
constexpr int NUM_BOUT = 2;
constexpr int NUM_ANALOG = 5;
constexpr int NUM_COUNTER = 5;
constexpr int NUM_SERIAL = 2;
constexpr int NUM_RCONN = 5;
constexpr int NUM_ROUTE = 10;
constexpr int MASTER_IPADDR_MAX = 16;

// The configuration record: filled once at start-up, completed with the master connection's defaults,
// then read-only. Every text points to a valid heap string (possibly empty) that is never freed.
struct module_settings {
    uint32_t enabled;
    uint32_t protocol;  // 0 TCP server, 1 UDP
    uint32_t port;
    uint32_t keepalive;
    uint32_t keepalive_time;
    uint32_t keepalive_intvl;
    uint32_t keepalive_probes;
    uint32_t addr;
    uint32_t master_addr;
    uint32_t confirm_timeout;
    uint32_t resend_delay;
    uint32_t resend_limit;
    uint32_t sbo_timeout;
    uint32_t time_sync;
    uint32_t hold_events;
    uint32_t class_events[4];  // indexed by class 1..3; entry 0 unused
    settings_bin bin[NUM_BIN];
    settings_bout bout[NUM_BOUT];
    settings_analog analog[NUM_ANALOG];
    settings_counter counter[NUM_COUNTER];
    settings_serial_port serial_ports[NUM_SERIAL];
    settings_rconn rconn[NUM_RCONN];
    settings_route route[NUM_ROUTE];
    uint32_t def_route_enabled;
    uint32_t def_route_connid;
    char* log_level;  // MOD_QELVAR_LOG_LEVEL as written; settings_log_level gives its meaning
    char* master_ipaddr;  // MOD_QELVAR_MASTER_IPADDR: IPv4 addresses a master may come from; empty: any
    uint32_t master_ips[MASTER_IPADDR_MAX];  // those addresses, network byte order
    int32_t master_ip_count;                 // their number; 0: any address; -1: not a list (refused)
};

constexpr const char* SETTINGS_PATH = "/opt/qelvar/etc/settings";

// A hardware presence test: non-zero when the router has the source behind one point. The tables are
// defined by the device layer; the settings reader consults them for every point it is asked to enable.
typedef int (*hw_presence_fn)();

extern "C" {
QV_EXPORT extern hw_presence_fn hw_has_bin_functions[NUM_BIN];
QV_EXPORT extern hw_presence_fn hw_has_bout_functions[NUM_BOUT];
QV_EXPORT extern hw_presence_fn hw_has_analog_functions[NUM_ANALOG];
QV_EXPORT extern hw_presence_fn hw_has_counter_functions[NUM_COUNTER];
}

// Fills every field (but class_events[0]) from the first SETTINGS_MAX_BYTES of SETTINGS_PATH and checks
// them with settings_check. A missing or unreadable file leaves numbers 0 and texts empty. 1 (logged)
// when the path is not a regular file or a value is refused, else 0.
[[nodiscard]] int settings_load(module_settings* s);
constexpr int32_t SETTINGS_MAX_BYTES = 64 * 1024;
// The same from an open file (or none: every number 0, every text empty); settings_load opens the path
// and calls this. Runs the presence test of each point whose ENABLED key is non-zero, in point order.
void settings_read(FILE* f, module_settings* s);
// Refuses what the daemon cannot honour: ports above 65535, own or master link addresses of 0xFFF0 and
// above (reserved and broadcast), keep-alive times the system does not take, a MASTER_IPADDR that is
// no list of IPv4 addresses, and a LOG_LEVEL that is not one digit 0..7. Logs each refused key with its
// text as the file has it (f may be null). 1 when anything was refused, else 0.
int settings_check(FILE* f, const module_settings* s);
// Largest values the system takes for TCP_KEEPIDLE and TCP_KEEPINTVL (seconds) and TCP_KEEPCNT.
constexpr uint32_t KEEPALIVE_TIME_MAX = 32767;
constexpr uint32_t KEEPALIVE_PROBES_MAX = 127;
// A MOD_QELVAR_MASTER_IPADDR text: IPv4 addresses in dotted form separated by commas, blanks around
// them ignored. Stores at most max addresses (network byte order) and returns their number (0 for an
// empty text), or -1 for anything else, more than max addresses included.
int settings_ipv4_list(const char* text, uint32_t* out, int max);
// Value of `key` as a %u-style number; 0 when f is null, the key is absent or its value has no digits.
uint32_t settings_get_uint(FILE* f, const char* key);
// New heap copy of the value of `key`; an empty string when f is null or the key is absent.
char* settings_get_string(FILE* f, const char* key);
// The syslog level of the log mask that MOD_QELVAR_LOG_LEVEL asks for: 7 (every message) for an empty
// text (key absent or empty), 0..7 for exactly that one digit, -1 for any other text.
int settings_log_level(const char* text);
// The reader's line buffer: a longer line is read in pieces of SETTINGS_LINE_MAX - 1 characters, each
// taken as a line of its own.
constexpr int SETTINGS_LINE_MAX = 16384;
// Splits one line of a settings file in place as settings_find reads it: the line end and everything
// from the last double quote on are cut, and the key ends at the first '='. Returns the value (past an
// opening quote), the key then being the text at line; null for a line without '='.
char* settings_split_line(char* line);
// Value text of the first line from f's current position whose key matches (case-insensitive, untrimmed),
// or null at end of file. Valid until the next call.
const char* settings_find(FILE* f, const char* key);

// ---- Statistics block (stats.cpp) ----

enum stat_counter : int {
    STAT_RX_FRAMES = 0,
    STAT_CRC_ERRORS = 1,
    STAT_RX_ACKS = 2,
    STAT_RX_LINK_STATUS = 3,
    STAT_RX_RESET_LINK = 4,
    STAT_RX_TEST_LINK = 5,
    STAT_RX_USER_DATA_CONFIRM = 6,
    STAT_RX_USER_DATA_NO_CONFIRM = 7,
    STAT_RX_REQUEST_LINK_STATUS = 8,
    STAT_RX_FCB_INCORRECT = 9,
    STAT_RX_FCV_INCORRECT = 10,
    STAT_TX_FRAMES = 11,
    STAT_TX_ACKS = 12,
    STAT_TX_NACKS = 13,
    STAT_TX_LINK_STATUS = 14,
    STAT_TX_USER_DATA = 15,
    STAT_RX_ROGUE_SEG = 16,
    STAT_RX_SEGMENT = 17,
    STAT_RX_BAD_SEQUENCE = 18,
    STAT_RX_BAD_CRC = 19,
    STAT_TX_CONFIRM = 20,
    STAT_RX_UNKNOWN_FUNCTION = 21,
    STAT_TX_RESPONSE = 22,
    STAT_TX_UNSOLICITED = 23,
};
constexpr int STATS_COUNT = 24;
constexpr int STATS_SIZE = STATS_COUNT * 4;  // 96 bytes in the shared segment
constexpr const char* STATS_KEY_PATH = "/opt/qelvar/bin/qelvard";

// The display labels of the counters, in counter order, and the group each one belongs to
// ("Datalink" 0..15, "Transport" 16..19, "Application" 20..23).
extern const char* const stats_labels[STATS_COUNT];
// Group name of counter n; null outside 0..23.
const char* stats_group(int n);

extern "C" {
QV_EXPORT extern uint32_t* stats;  // first counter of the attached segment; null when not attached
}

// Attaches (creating if needed) the 96-byte segment keyed by STATS_KEY_PATH and id 1. 1 on success, else 0.
int stats_attach();
void stats_reset();
// One writer per counter, so a plain increment suffices.
inline void stats_inc(int n) { stats[n] = stats[n] + 1; }

// ---- FIFO units (fifo.cpp) ----
//
// Every FIFO carries units: the writer puts a 2-byte length in front of the unit and writes both in one
// write (units are below PIPE_BUF, so a write is never split or interleaved); the reader takes the
// length, then exactly that many bytes.

#define QV_FIFO_DIR "/run/qelvar/"
constexpr const char* FIFO_COMM_DL = QV_FIFO_DIR "comm_dl.fifo";
constexpr const char* FIFO_DL_TF = QV_FIFO_DIR "dl_tf.fifo";
constexpr const char* FIFO_TF_APP = QV_FIFO_DIR "tf_app.fifo";
constexpr const char* FIFO_OBJ_APP = QV_FIFO_DIR "obj_app.fifo";
constexpr const char* FIFO_APP_TF = QV_FIFO_DIR "app_tf.fifo";
constexpr const char* FIFO_TF_DL = QV_FIFO_DIR "tf_dl.fifo";
constexpr const char* FIFO_DL_COMM = QV_FIFO_DIR "dl_comm.fifo";
constexpr const char* FIFO_DL_ROUTER = QV_FIFO_DIR "dl_router.fifo";
constexpr const char* FIFO_ROUTER_DL = QV_FIFO_DIR "router_dl.fifo";
// In creation order.
extern const char* const fifo_paths[9];

constexpr int32_t UNIT_MAX = 2050;  // the largest unit: one application fragment

// The first byte of every unit on dl_tf and tf_app: the destination of the master's frame, this
// outstation or one of the broadcast addresses (0xFFFC + the value), whose requests are acted on and
// never answered.
enum fifo_destination : uint8_t {
    DEST_OUTSTATION = 0,
    DEST_BROADCAST_NO_CONFIRM = 1,  // 0xFFFD
    DEST_BROADCAST_CONFIRM = 2,     // 0xFFFE: the master must confirm the response that reports it
    DEST_BROADCAST_OPTIONAL = 3,    // 0xFFFF
};

// Bytes of units (prefixes included) that every FIFO holds before a write fails, whatever their sizes.
constexpr int32_t FIFO_HOLDS_BYTES = 64 * 1024;
// Opens a FIFO non-blocking with the given access flags (O_RDONLY or O_RDWR) and sizes it to hold
// FIFO_HOLDS_BYTES of units. Descriptor, or -1 when it cannot be opened or the system refuses the size.
int fifo_open(const char* path, int flags);
// Writes one unit of 1..UNIT_MAX bytes. 0 when the whole unit went in, -1 on a short or failed write.
[[nodiscard]] int unit_write(int fd, const void* data, int32_t len);
// The same for a unit given in two parts, head then body (either may be empty), so that a header is put
// in front of data without copying the data.
[[nodiscard]] int unit_write(int fd, const void* head, int32_t head_len, const void* body, int32_t body_len);
// Reads the next unit into buf. Returns its length (a unit longer than cap is cut to cap, the rest
// discarded), 0 when no unit is waiting, -1 on a read error or bytes that are no whole unit (EIO).
[[nodiscard]] int32_t unit_read(int fd, void* buf, int32_t cap);
// Waits at most 10 ms for fd to become readable: 1 readable, 0 time-out, -1 select failed (errno set).
int wait_readable(int fd);

// ---- Threads (thread.cpp) ----
// Prepares the calling thread, and so every thread it starts later, for the pipeline: all on the
// processor it runs on now, scheduled as batch work (no wake-up preemption between them), sharing one
// heap arena.
void threads_prepare();
// The stack of every thread of the daemon. The deepest use measured (the resident stack pages of each
// thread through the system tests and the poll bench) is 16 kB, the thread's control block and TLS
// included; 64 kB leaves four times that. Sanitizer builds instrument every frame and get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t THREAD_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t THREAD_STACK_SIZE = 64 * 1024;
#endif
// The stack a thread gets: THREAD_STACK_SIZE, or the system's least where that is more (128 kB on
// arm64, whose C library refuses anything smaller and would leave the default 8 MB).
size_t thread_stack_size();
// Starts one of the daemon's threads with thread_stack_size(): fn(arg), never joined. 0 on success, -1
// when it cannot be created.
int thread_start(pthread_t* id, void* (*fn)(void*), void* arg);
// Runs fn on the calling thread at idle priority (any other runnable thread of the processor goes
// first, and preempts it at once), then restores the thread's policy. A thread without the right to
// raise its priority again runs fn as it is.
void thread_run_idle(void (*fn)());

// ---- Logging (log.cpp) ----
// The system's error text for the current errno, as syslog's %m gives it (thread-safe). Messages use
// "%s" with it, because -Wpedantic refuses %m in C++.
const char* errno_text();
// The select failure path of every thread: logs "%s - select: <error>" with the thread's name, sleeps 1 s.
void log_select_failure(const char* thread);

// One rate limit for a message that outside input can trigger: the first occurrence is logged at once,
// later ones at most once per LOG_LIMIT_WINDOW_S with the number held back since the last one logged.
// Callers count every case in the statistics themselves; the limit only thins the log. Safe to share
// between threads.
constexpr int64_t LOG_LIMIT_WINDOW_S = 60;
struct log_limit {
    qv_mutex lock;
    int64_t last_s = 0;    // monotonic second of the last message logged
    uint32_t held = 0;     // occurrences since then that were not logged
    bool logged = false;  // a message has been logged at all
};
// Counts one occurrence at monotonic second now_s. Returns -1 when it is held back, otherwise the number
// of occurrences held back before it (0 for the first one), which the message should report.
int64_t log_limit_take(log_limit* l, int64_t now_s);
// Logs the printf-style message through syslog when log_limit_take lets it pass at the current
// monotonic second; " (N more since the last notice)" follows the text when N were held back.
void log_limited(log_limit* l, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- Child processes and OS helpers (run.cpp, os.cpp) ----
// Every child gets /dev/null as standard input and error; standard output is /dev/null unless set for
// the next run of this thread. A program that runs longer than RUN_TIME_LIMIT_S seconds is killed.
constexpr int RUN_TIME_LIMIT_S = 10;
constexpr int32_t RUN_OUTPUT_MAX = 4096;  // captured output: at most 4095 bytes and a terminating zero

// Remembers the processors the process may run on now; every later child gets them back before exec,
// whatever the daemon's threads are bound to. Called at start-up before the daemon binds itself.
void run_remember_affinity();
// The next run_program of this thread gives the child fd as standard output (0 and 2 are ignored).
void run_set_stdout(int fd);
// The next run_program of this thread captures the child's standard output into out: at most cap - 1
// bytes (cap clipped to RUN_OUTPUT_MAX) and a terminating zero; the rest is read and discarded, so a
// chatty child never blocks. Takes precedence over run_set_stdout for that run; out is "" if no child ran.
void run_capture_stdout(char* out, int32_t cap);
// Runs path with the null-terminated argument list (at most 62 arguments) and waits for it. Returns the
// raw wait status (0 for exit status 0, status * 256, or the signal number), or -1 when no child could
// be created or waited for. A program that cannot be started shows as 256.
int run_program(const char* path, ...) __attribute__((sentinel));

// 1 when a process of that id exists (also one we may not signal), 0 otherwise; 0 for ids <= 0.
int process_alive(int pid);
// kill(pid, sig) for ids > 0; for others nothing is sent and -1 with errno ESRCH is returned.
int pid_kill(int pid, int sig);
// Whole seconds of the monotonic clock, or -1.
int64_t mono_seconds();
// Milliseconds of the monotonic clock, or -1.
int64_t mono_millis();
int file_exists(const char* path);
// Size in bytes, 0 when the status cannot be read.
int64_t file_size(const char* path);
// First line (at most 255 characters, without its line end) in a buffer of the calling thread, valid
// until its next call; empty when the file cannot be opened or is empty.
const char* read_first_line(const char* path);
// New heap buffer (the caller frees it) with the first min(size, limit) bytes and a terminating zero;
// null when the file cannot be opened or read.
char* read_whole_file(const char* path, int64_t limit);
