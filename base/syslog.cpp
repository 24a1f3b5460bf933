// The daemon's syslog, in place of the C library's. That one holds one lock around every message and
// waits while the log socket is full, so a log reader that stops reading (a stalled syslog daemon)
// would stop every thread that logs, the request path included, and even a masked message waits for
// the lock. Here a message is sent by its caller without waiting; one the log does not take at once is
// queued, and a writer thread of its own sends the queue and alone waits for the log's reader. A
// message that finds the queue full is dropped and counted, and the count is logged in its place once
// the log takes messages again. The mask is an atomic, so a masked message costs nothing.
//
// Only the C library's names are defined here, and nothing else refers to this file: a program that
// brings its own syslog (the unit tests' log capture) links without it.
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/base.h"

namespace {

constexpr int32_t LINE_BYTES = 640;  // header and text; a longer message is cut
// 32 lines: a burst of start-up or connection messages; 20 kB, touched only as far as lines queue.
constexpr uint32_t QUEUE_LINES = 32;

// The ring comes last: its pages are touched only as far as lines are queued.
struct log_queue {
    qv_mutex lock;  // guards the ring and the loss count; held only to copy a line in or out
    uint32_t head;  // lines queued since the start, and lines taken out: the ring holds head - tail
    uint32_t tail;
    uint32_t lost;     // lines dropped since the last report
    uint32_t lost_at;  // the value of head when the first of them was dropped
    uint16_t len[QUEUE_LINES];
    char line[QUEUE_LINES][LINE_BYTES];
};

QV_PAGE_ALIGNED constinit log_queue queue = {};
std::atomic<int> log_mask{0xFF};
// The writer's wake-up: an eventfd once openlog has run, -1 before (messages are then sent by their
// caller, as the C library does). The writer itself starts with the first line queued: a log that
// keeps up never needs it.
std::atomic<int> wake{-1};
std::atomic<bool> writer_started{false};
// Set by openlog at start-up, before any other thread logs.
const char* log_ident = nullptr;
int log_option = 0;
int log_facility = LOG_USER;
pthread_t writer_id;

// The socket to /dev/log. A caller sends on it without waiting while nothing is queued; the writer
// sends the queue on it, waiting as long as the log's reader needs.
std::atomic<int> log_fd{-1};
qv_mutex direct_lock;  // callers that send before the writer runs (start-up, the tools)

// Connects to /dev/log. A new socket takes the old one's descriptor number (dup2 is atomic), so a
// thread sending at that moment uses the old socket or the new one, never a descriptor closed under
// it. An absent log leaves the old socket (its sends fail until the log is back).
void connect_log() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, _PATH_LOG);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    int old = log_fd.load();
    if (old < 0) {
        log_fd.store(fd);
    } else {
        (void)dup2(fd, old);
        close(fd);
    }
}

bool send_once(const char* p, size_t n, int flags) {
    const int fd = log_fd.load();
    return fd >= 0 && send(fd, p, n, flags | MSG_NOSIGNAL) >= 0;
}

// Sends one line, waiting while the log is full; connects first, and once again when the log's reader
// went away (it restarted).
void send_line(const char* p, size_t n) {
    if (log_fd.load() < 0) connect_log();
    if (send_once(p, n, 0) || (log_fd.load() >= 0 && errno != ECONNREFUSED && errno != ENOTCONN)) return;
    connect_log();
    (void)send_once(p, n, 0);
}

// The identity of a program that logs without openlog: its file name, as the C library takes it.
const char* program_name() {
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!path) return "-";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: ", as the system log expects it. Its length.
int32_t header(char* out, size_t cap, int priority) {
    if (LOG_FAC(priority) == 0) priority |= log_facility;
    const time_t now = time(nullptr);
    tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%h %e %T", &local);
    const char* ident = log_ident ? log_ident : program_name();
    int n = (log_option & LOG_PID)
                ? snprintf(out, cap, "<%d>%s %s[%d]: ", priority, stamp, ident, int(getpid()))
                : snprintf(out, cap, "<%d>%s %s: ", priority, stamp, ident);
    return n < 0 ? 0 : n < int(cap) ? n : int32_t(cap) - 1;
}

// Appends the formatted text behind the header; the line's length.
int32_t append(char* line, int32_t n, const char* format, va_list args) {
    int text = vsnprintf(line + n, size_t(LINE_BYTES - n), format, args);
    if (text > 0) n += text < LINE_BYTES - n ? text : LINE_BYTES - n - 1;
    return n;
}

int32_t lost_line(char* line, uint32_t lost) {
    int32_t n = header(line, LINE_BYTES, LOG_WARNING);
    int text =
        snprintf(line + n, size_t(LINE_BYTES - n), "%u log messages lost: the system log was full", lost);
    return text > 0 ? n + text : n;
}

// Takes the next line out of the queue into out, or the report of lines lost at this point; its length,
// 0 when the queue is empty.
int32_t take(char* out) {
    std::lock_guard<qv_mutex> g(queue.lock);
    if (queue.lost > 0 && queue.tail == queue.lost_at) {
        const uint32_t lost = queue.lost;
        queue.lost = 0;
        if (log_mask.load(std::memory_order_relaxed) & LOG_MASK(LOG_WARNING)) return lost_line(out, lost);
    }
    if (queue.tail == queue.head) return 0;
    const uint32_t slot = queue.tail++ % QUEUE_LINES;
    memcpy(out, queue.line[slot], queue.len[slot]);
    return queue.len[slot];
}

void* log_writer(void*) {
    // Started by whichever thread queued first, perhaps one running at idle priority.
    sched_param p{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &p);
    char line[LINE_BYTES];
    for (;;) {
        eventfd_t pokes;
        if (eventfd_read(wake.load(), &pokes) != 0 && errno != EINTR) sleep(1);  // never expected
        for (int32_t n; (n = take(line)) > 0;) send_line(line, size_t(n));
    }
}

void log_message(int priority, const char* format, va_list args) {
    if (!(log_mask.load(std::memory_order_relaxed) & LOG_MASK(LOG_PRI(priority)))) return;
    const int saved = errno;  // for a %m in the format
    char line[LINE_BYTES];
    int32_t n = header(line, sizeof line, priority);
    const int32_t head = n;
    errno = saved;
    n = append(line, n, format, args);
    if (log_option & LOG_PERROR) {
        // As the C library echoes it: "IDENT[PID]: TEXT".
        const char* ident = log_ident ? log_ident : program_name();
        if (log_option & LOG_PID)
            dprintf(2, "%s[%d]: %.*s\n", ident, int(getpid()), int(n - head), line + head);
        else
            dprintf(2, "%s: %.*s\n", ident, int(n - head), line + head);
    }
    const int fd = wake.load();
    if (fd < 0) {
        std::lock_guard<qv_mutex> g(direct_lock);
        send_line(line, size_t(n));
        errno = saved;
        return;
    }
    {
        // Straight to the log while nothing waits before it; queued for the writer when the log does
        // not take it at once (or its reader went away).
        std::lock_guard<qv_mutex> g(queue.lock);
        if (queue.head == queue.tail && queue.lost == 0 && send_once(line, size_t(n), MSG_DONTWAIT)) {
            errno = saved;
            return;
        }
        if (queue.head - queue.tail < QUEUE_LINES) {
            const uint32_t slot = queue.head++ % QUEUE_LINES;
            memcpy(queue.line[slot], line, size_t(n));
            queue.len[slot] = uint16_t(n);
        } else if (queue.lost++ == 0) {
            queue.lost_at = queue.head;
        }
    }
    if (!writer_started.exchange(true) && thread_start(&writer_id, log_writer, nullptr, "log_writer") != 0)
        writer_started.store(false);  // tried again with the next line queued
    eventfd_write(fd, 1);
    errno = saved;
}

}  // namespace

// LOG_NDELAY connects at once. From the first openlog on a message the log does not take at once is
// queued for the writer; before it, a message is sent by the thread that logs it, waiting if need be.
void openlog(const char* ident, int option, int facility) {
    log_ident = ident;
    log_option = option;
    if (facility != 0) log_facility = facility;
    if (option & LOG_NDELAY) {
        std::lock_guard<qv_mutex> g(direct_lock);
        connect_log();
    }
    if (wake.load() >= 0) return;
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) wake.store(fd);
}

int setlogmask(int mask) noexcept { return mask != 0 ? log_mask.exchange(mask) : log_mask.load(); }

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_message(priority, format, args);
    va_end(args);
}

// The fortified entry point that syslog calls compile to under _FORTIFY_SOURCE.
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_message(priority, format, args);
    va_end(args);
}
