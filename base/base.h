// What every layer uses: the byte codec and bounded reader, the DNP3 CRC, the clocks, the settings
// record, the statistics block, the FIFO units between the threads, the log, and the helpers for child
// processes and small system queries.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>

#include <atomic>

#define QV_EXPORT __attribute__((visibility("default")))
// A large record or buffer of which a run touches only a part starts on a page of its own, and the
// daemon's link places these ahead of the small state (sorted by alignment): the small state is packed
// in a few pages, and a large record's untouched rest shares no page with anything that is written.
#define QV_PAGE_ALIGNED alignas(4096)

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
void put_u8(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u16(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u32(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u48(uint8_t* buf, int32_t* pos, uint64_t v);

// Bytes written as hex digit pairs, a colon allowed between two pairs ("AB:CD" or "abcd"), into out.
// Their number, or -1 for any other text or more than cap bytes.
int32_t hex_decode(const char* text, uint8_t* out, int32_t cap);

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

// The configuration record: filled once at start-up (the keys' defaults included), then read-only.
// Every text points to a valid heap string (possibly empty) that is never freed.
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
    char* log_level;      // MOD_QELVAR_LOG_LEVEL as written; settings_log_level gives its meaning
    char* master_ipaddr;  // MOD_QELVAR_MASTER_IPADDR: IPv4 addresses a master may come from; empty: any
    uint32_t master_ips[MASTER_IPADDR_MAX];  // those addresses, network byte order
    int32_t master_ip_count;                 // their number; 0: any address; -1: not a list (refused)
    // Dial-out: the outstation connects to the master instead of listening.
    char* dial_host;            // MOD_QELVAR_DIAL_HOST: the master's host name or address; empty: listen
    uint32_t dial_port;         // MOD_QELVAR_DIAL_PORT: the master's port (default 20000)
    uint32_t dial_backoff_max;  // MOD_QELVAR_DIAL_BACKOFF_MAX: longest pause between attempts, s (60)
    // TLS on the master connection (listening or dialled); the texts are paths but for the last two.
    uint32_t tls;           // MOD_QELVAR_TLS: 1 on, 0 off
    char* tls_cert;         // MOD_QELVAR_TLS_CERT: the outstation's certificate (PEM, chain after it)
    char* tls_key;          // MOD_QELVAR_TLS_KEY: its private key (PEM), readable by no other user
    char* tls_ca;           // MOD_QELVAR_TLS_CA: the CA certificates the master's must chain to (PEM)
    char* tls_peer_name;    // MOD_QELVAR_TLS_PEER_NAME: a DNS name (or CN) the master's must carry
    char* tls_peer_sha256;  // MOD_QELVAR_TLS_PEER_SHA256: SHA-256 of the master's certificate, in hex
};

constexpr const char* SETTINGS_PATH = "/opt/qelvar/etc/settings";

// A hardware presence test: non-zero when the router has the source behind one point.
typedef int (*hw_presence_fn)();
// The presence tests of the points, one table per kind, indexed by point number. The caller of the
// settings reader gives them: the daemon the device layer's, a test its own.
struct hw_presence {
    const hw_presence_fn* bin;      // NUM_BIN tests
    const hw_presence_fn* bout;     // NUM_BOUT
    const hw_presence_fn* analog;   // NUM_ANALOG
    const hw_presence_fn* counter;  // NUM_COUNTER
};

// The keys of the settings file, one row per key (per key of an entry, for the entries below). The rows
// drive the reader, the defaults, the refusals at start-up and qelvar-settings; a new key is a new row
// (and its field in module_settings).

// Entries that share keys. The keys of one entry are read together, entry after entry.
enum settings_group : uint8_t {
    SG_SINGLE,  // keys without a number
    SG_CLASS,   // the class thresholds 1..3
    SG_BIN,
    SG_BOUT,
    SG_ANALOG,
    SG_COUNTER,
    SG_SERIAL,  // serial ports 1..2
    SG_RCONN,   // remote stations 1..5
    SG_ROUTE,   // routes 1..10
};
struct settings_group_shape {
    uint8_t count;    // entries
    uint8_t first;    // the number of the first entry in its keys
    uint16_t stride;  // bytes from one entry's field to the next entry's
};
inline constexpr settings_group_shape settings_groups[] = {
    {1, 0, 0},
    {3, 1, sizeof(uint32_t)},
    {NUM_BIN, 0, sizeof(settings_bin)},
    {NUM_BOUT, 0, sizeof(settings_bout)},
    {NUM_ANALOG, 0, sizeof(settings_analog)},
    {NUM_COUNTER, 0, sizeof(settings_counter)},
    {NUM_SERIAL, 1, sizeof(settings_serial_port)},
    {NUM_RCONN, 1, sizeof(settings_rconn)},
    {NUM_ROUTE, 1, sizeof(settings_route)},
};

enum settings_kind : uint8_t {
    SK_NUMBER,    // uint32_t, read as %u
    SK_ENABLE,    // uint32_t: a point's switch, 1 when the key is non-zero and the router has the source
    SK_TEXT,      // char*: a heap copy of the value
    SK_CLASS,     // char*: an event class, exactly one digit 0..3 (anything else is no class)
    SK_PRESENCE,  // bool: the key is in the file, whatever its value (a second row of a key)
};

struct settings_key {
    const char* pattern;  // the key; %u stands for the entry's number
    settings_group group;
    settings_kind kind;
    uint16_t offset;            // of the first entry's field in module_settings
    uint32_t fallback = 0;      // a number that stands in for 0 once the file is read (0: none)
    bool tcp_only = false;      // the fallback applies with a TCP master only
    uint32_t max = UINT32_MAX;  // numbers above it are refused
    bool (*valid)(const char* text) = nullptr;  // texts: the rule they must pass (null: any text)
    const char* why = nullptr;                  // the reason given when the value is refused
};
extern const settings_key settings_keys[];
extern const int settings_key_count;

// Calls fn(row, entry) for every key in the order the reader reads them (entry counts from 0).
template <typename F>
void settings_for_each(F fn) {
    for (int i = 0; i < settings_key_count;) {
        int end = i;
        while (end < settings_key_count && settings_keys[end].group == settings_keys[i].group) ++end;
        for (unsigned e = 0; e < settings_groups[settings_keys[i].group].count; ++e)
            for (int k = i; k < end; ++k) fn(settings_keys[k], e);
        i = end;
    }
}
// The name of a key of one entry ("MOD_QELVAR_BIN2_CLASS").
void settings_key_name(const settings_key& k, unsigned entry, char (&out)[64]);
// The field of a key of one entry: a number (SK_NUMBER, SK_ENABLE) or a text (SK_TEXT, SK_CLASS), and
// its value.
uint32_t* settings_number(module_settings* s, const settings_key& k, unsigned entry);
char** settings_text(module_settings* s, const settings_key& k, unsigned entry);
uint32_t settings_number_value(const module_settings* s, const settings_key& k, unsigned entry);
const char* settings_text_value(const module_settings* s, const settings_key& k, unsigned entry);

// The outstation dials its master (MOD_QELVAR_DIAL_HOST is set) instead of listening.
inline bool settings_dials(const module_settings* s) { return s->dial_host && s->dial_host[0]; }
// The longest pause between two attempts of dialling the master that MOD_QELVAR_DIAL_BACKOFF_MAX takes.
constexpr uint32_t DIAL_BACKOFF_MAX_S = 3600;
// Largest values the system takes for TCP_KEEPIDLE and TCP_KEEPINTVL (seconds) and TCP_KEEPCNT.
constexpr uint32_t KEEPALIVE_TIME_MAX = 32767;
constexpr uint32_t KEEPALIVE_PROBES_MAX = 127;
// The longest time-out (confirmation, select, repeat of an unsolicited response): an hour. Longer ones
// are typing errors (-1 reads as 4294967295 s) that would leave the outstation waiting for good.
constexpr uint32_t SETTINGS_TIMEOUT_MAX_S = 3600;
// The largest counter step: the event worker compares a counter's distance from its last event with it
// in 32-bit arithmetic, which a step of 2^31 or more breaks.
constexpr uint32_t SETTINGS_COUNTER_LIMIT_MAX = 0x7FFFFFFF;

// Reads, completes and checks the settings: the first SETTINGS_MAX_BYTES of SETTINGS_PATH (a missing or
// unreadable file leaves numbers 0 and texts empty) through settings_read, settings_defaults and
// settings_check. 1 (logged) when the path is not a regular file or a value is refused, else 0.
[[nodiscard]] int settings_load(module_settings* s, const hw_presence* present);
constexpr int32_t SETTINGS_MAX_BYTES = 64 * 1024;

// A settings file as the daemon takes it: its first SETTINGS_MAX_BYTES as a stream, past a UTF-8
// byte-order mark at its start.
struct settings_file {
    FILE* f = nullptr;     // null for a file that cannot be opened or holds nothing
    char* copy = nullptr;  // the buffer behind f
    bool cut = false;      // the file is longer than SETTINGS_MAX_BYTES
    bool regular = true;   // false: the path is no regular file (which stops the daemon)
    int error = 0;         // errno when the file cannot be opened or read
};
// Opens path without waiting (a FIFO there would block a plain open). Close it with settings_close.
settings_file settings_open(const char* path);
void settings_close(settings_file* sf);

// Fills every field (but class_events[0]) from an open file (or none: every number 0, every text
// empty), each key looked up from the top so that its first line counts. Runs the presence test of
// each point whose ENABLED key is non-zero, in point order: a point is enabled only when its test finds
// the source.
void settings_read(FILE* f, module_settings* s, const hw_presence* present);
// The same without the presence tests: a point's ENABLED field keeps the key's number (for a check of
// a file away from the router's hardware).
void settings_read_as_written(FILE* f, module_settings* s);
// Puts each key's fallback into its field where the file gave 0.
void settings_defaults(module_settings* s);
// Called with each refused key and the message the daemon logs for it.
typedef void (*settings_refusal_fn)(void* ctx, const char* key, const char* message);
// Refuses what the daemon cannot honour, in key order: a number above its key's max, a text its key's
// rule rejects; then what depends on other keys: a dial-out or TLS with UDP, TLS without the paths of
// its certificate, key and CA, and a remote station that a route leads to and that is the outstation's
// own master endpoint (frames sent there would loop). Each refusal is "KEY=TEXT refused: WHY", the text
// as the file has it (f may be null: then the value read). Expects s completed by settings_defaults. The
// number of refusals.
int settings_check(FILE* f, const module_settings* s, settings_refusal_fn refused, void* ctx);
// Frees the texts of a record filled by settings_read (the daemon keeps its own for good).
void settings_free_texts(module_settings* s);
// Connection ids that some route or the enabled default route leads to: only those targets are opened.
bool settings_connid_in_use(const module_settings* s, uint32_t id);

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

// ---- Waiting for input with a deadline (fifo.cpp) ----
//
// A thread sleeps until one of its inputs is readable or its next deadline comes, and not otherwise.
// Deadlines are milliseconds of the monotonic clock, as mono_millis() counts them; WAIT_FOREVER is none.
// A wait never ends before its deadline (it may end a little after), so once it returns 0 the deadline
// has passed by mono_millis() and mono_seconds() alike.
constexpr int64_t WAIT_FOREVER = INT64_MAX;
// The deadline of a protocol time-out that falls due when mono_seconds() reaches s.
constexpr int64_t deadline_at_second(int64_t s) { return s * 1000; }
// The earlier of two deadlines.
constexpr int64_t deadline_min(int64_t a, int64_t b) { return a < b ? a : b; }
// select() over the descriptors of *readable (below nfds) until the deadline: the number of readable
// descriptors with *readable holding them, 0 at the deadline or on a signal (*readable cleared), -1 when
// select failed (errno set; the caller logs it with log_select_failure).
int wait_inputs(int nfds, fd_set* readable, int64_t deadline_ms);
// The same for one descriptor: 1 readable, 0 deadline or signal, -1 select failed (errno set).
int wait_readable(int fd, int64_t deadline_ms);

// A wake-up that one thread gives another waiting in wait_inputs: an eventfd that the waiter puts in its
// read set and another thread makes readable. Pokes before the wait are not lost; several count as one.
// Non-blocking and close-on-exec; -1 when it cannot be created (errno set).
int wake_open();
// Makes fd readable until the waiter clears it; nothing for fd < 0 (no waiter yet). Safe from any
// thread; never blocks.
void wake_poke(int fd);
// Takes back the pokes so far; the waiter calls it when the wait returned fd readable.
void wake_clear(int fd);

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
// Starts one of the daemon's threads with thread_stack_size(): fn(arg), never joined. 0 on success; -1
// when it cannot be created, logged as "<name> - cannot start thread: <error>" with the thread's name.
[[nodiscard]] int thread_start(pthread_t* id, void* (*fn)(void*), void* arg, const char* name);
// Runs fn on the calling thread at idle priority (any other runnable thread of the processor goes
// first, and preempts it at once), then restores the thread's policy. A thread without the right to
// raise its priority again runs fn as it is.
void thread_run_idle(void (*fn)());

// ---- Logging (log.cpp, syslog.cpp) ----
// The daemon's syslog, openlog and setlogmask (syslog.cpp) take the place of the C library's: a message
// never waits for the log's reader or for another thread's message; one the log socket does not take
// is dropped and counted, and the count is logged once the socket takes messages again.
// The system's error text for the current errno, as syslog's %m gives it (thread-safe). Messages use
// "%s" with it, because -Wpedantic refuses %m in C++.
const char* errno_text();
// The select failure path of every thread: logs "%s - select: <error>" with the thread's name, sleeps 1 s.
void log_select_failure(const char* thread);

// One rate limit for a message that outside input can trigger: the first occurrence is logged at once,
// and `burst` more within LOG_LIMIT_WINDOW_S of it; later ones at most once per window, with the number
// held back since the last one logged. Callers count every case in the statistics themselves; the limit
// only thins the log. Safe to share between threads.
constexpr int64_t LOG_LIMIT_WINDOW_S = 60;
struct log_limit {
    qv_mutex lock;
    int64_t last_s = 0;  // monotonic second of the last message logged
    // Occurrences since then that were not logged; written under the lock, and read without it by a
    // flush that finds none, so that a limit with nothing held is never written (its page stays
    // untouched).
    std::atomic<uint32_t> held = 0;
    bool logged = false;  // a message has been logged at all
    uint32_t burst = 0;   // occurrences logged after the first of a window before it holds them back
    uint32_t passed = 0;  // of those, logged in the current window
};
// Counts one occurrence at monotonic second now_s. Returns -1 when it is held back, otherwise the number
// of occurrences held back before it (0 for the first one), which the message should report.
int64_t log_limit_take(log_limit* l, int64_t now_s);
// Logs the printf-style message through syslog when log_limit_take lets it pass at the current
// monotonic second; " (N more since the last notice)" follows the text when N were held back. True when
// the message went to the log, false when it was held back.
bool log_limited(log_limit* l, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Sets the log mask to the levels up to level, once at start-up; log_enabled then answers without the
// log's lock. Before it is called every level is enabled.
void log_set_level(int level);
bool log_enabled(int level);
// Reports the end of a burst: when occurrences were held back and the window since the last message
// is over at monotonic second now_s, logs text with their count as log_limited does and counts that as
// the message logged. The second at which held occurrences fall due, or 0 when none are held.
int64_t log_limit_flush(log_limit* l, int priority, const char* text, int64_t now_s);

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
// The file's first cap - 1 bytes (fewer at its end) in buf, with a terminating zero: bytes read, or -1
// when it cannot be opened or read (buf then empty). Nothing comes from the heap.
int32_t read_file_start(const char* path, char* buf, int32_t cap);
// First line (at most 255 characters, without its line end) in a buffer of the calling thread, valid
// until its next call; empty when the file cannot be opened or is empty.
const char* read_first_line(const char* path);
// New heap buffer (the caller frees it) with the first min(size, limit) bytes and a terminating zero;
// null when the file cannot be opened or read.
char* read_whole_file(const char* path, int64_t limit);
