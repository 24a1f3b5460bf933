#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "router/router.h"

namespace {

struct line_speed {
    uint32_t rate;
    speed_t code;
};
constexpr line_speed SPEEDS[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t speed_code(uint32_t rate) {
    for (const line_speed& s : SPEEDS)
        if (s.rate == rate) return s.code;
    return B9600;
}

void sleep_100ms() {
    timespec t{0, 100 * 1000 * 1000};
    // nanosleep stores the unslept time back into t, so a signal only splits the wait and does not
    // restart it.
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// Process id at the start of a lock file's text: leading blanks, then at most ten digits. 0 when there
// is no number or it does not fit a process id.
int parse_pid(const char* text) {
    while (*text == ' ' || *text == '\t') text++;
    // Ten digits reach at most 9999999999, which would overflow an int but not 64 bits;
    // 4294967296, for example, is read whole and then turned into 0.
    int64_t v = 0;
    for (int i = 0; i < 10 && *text >= '0' && *text <= '9'; i++, text++) v = v * 10 + (*text - '0');
    return v <= 0x7FFFFFFF ? int(v) : 0;
}

// 1 when the lock is free or stale (then removed), 0 when someone else holds it, 2 when it is ours.
int check_existing(const char* lock_path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO; the fstat check below then
    // rejects it.
    int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? 0 : 1;  // a symbolic link is never ours to remove
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    int pid = parse_pid(text);
    if (pid == getpid()) return 2;
    if (process_alive(pid)) return 0;
    (void)unlink(lock_path);
    return 1;
}

int64_t mono_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void log_ioctl_error(router_context* c, int id) {
    router_notice_log(&c->link_logs[id].ioctl, LOG_ERR, "ioctl error: %s", errno_text());
}

void rts_request(router_context* c, int id, unsigned long request) {
    int bits = TIOCM_RTS;
    if (ioctl(c->targets[id].fd, request, &bits) < 0) log_ioctl_error(c, id);
}

// The descriptor is non-blocking: a line that takes nothing more loses the frame instead of holding
// the router.
void serial_write(router_context* c, int id, const uint8_t* p, int32_t n) {
    if (write(c->targets[id].fd, p, size_t(n)) != ssize_t(n))
        router_log_loss(c, id, "serial port", errno_text());
}

// Half-duplex line whose transmitter is switched with RTS: RTS is cleared for the frame and set again
// once the line status reports the transmitter empty. The status is polled without pause, but never
// longer than the frame needs on the line (12 bits a character at most) and a second more, so a line
// that never reports empty cannot hold the router.
void serial_write_rts(router_context* c, int id, const uint8_t* p, int32_t n) {
    const router_target* t = &c->targets[id];
    rts_request(c, id, TIOCMBIC);
    serial_write(c, id, p, n);
    const int64_t deadline = mono_us() + int64_t(n) * 12 * 1000000 / t->speed + 1000000;
    for (;;) {
        unsigned int lsr = 0;
        if (ioctl(t->fd, TIOCSERGETLSR, &lsr) < 0) {
            log_ioctl_error(c, id);
            break;
        }
        if ((lsr & TIOCSER_TEMT) || mono_us() > deadline) break;
    }
    rts_request(c, id, TIOCMBIS);
}

}  // namespace

uint32_t serial_speed(uint32_t baudrate) {
    for (const line_speed& s : SPEEDS)
        if (s.rate == baudrate) return baudrate;
    return 9600;
}

void serial_setup(termios* t, uint32_t baudrate, uint32_t databits, const char* parity, uint32_t stopbits) {
    tcflag_t c = CREAD | CLOCAL | HUPCL;
    c |= databits == 7 ? CS7 : CS8;
    if (parity[0] == 'O') c |= PARENB | PARODD;
    if (parity[0] == 'E') c |= PARENB;
    if (stopbits == 2) c |= CSTOPB;
    t->c_cflag = c;
    t->c_iflag = IGNBRK | IGNPAR;
    t->c_oflag = 0;
    t->c_lflag = 0;
    // The speed comes after the flags because Linux keeps the rate bits in c_cflag, and the
    // assignment above would wipe them.
    speed_t code = speed_code(baudrate);
    cfsetispeed(t, code);
    cfsetospeed(t, code);
}

int serial_open(const char* path, uint32_t baudrate, uint32_t databits, const char* parity,
                uint32_t stopbits) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "open(%s) error: %s", path, errno_text());
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        serial_setup(&t, baudrate, databits, parity, stopbits);
        if (tcsetattr(fd, TCSANOW, &t) == 0) return fd;
    }
    syslog(LOG_ERR, "tcsetattr(%s) error: %s", path, errno_text());
    return fd;
}

int serial_lock_try(const char* lock_path) {
    int state = check_existing(lock_path);
    // A lock this process already holds counts as success without rewriting the file, so locking
    // twice is harmless.
    if (state != 1) return state == 2 ? 1 : 0;
    // O_EXCL with O_CREAT never follows a symbolic link: one planted meanwhile makes this fail.
    int fd = open(lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    char text[16];
    // Process id 1234 becomes six blanks, the digits and a newline, 11 bytes in all; parse_pid
    // skips the blanks.
    int len = snprintf(text, sizeof text, "%10d\n", int(getpid()));
    ssize_t n = write(fd, text, size_t(len));
    close(fd);
    return n == len ? 1 : 0;
}

int serial_lock_in(const char* dir, const char* path, int timeout_s) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char lock_path[256];
    int len = snprintf(lock_path, sizeof lock_path, "%s/LCK..%s", dir, name);
    // A cut-off path would name a different lock file, so it is refused.
    if (len < 0 || len >= int(sizeof lock_path)) return 0;
    const int64_t deadline = mono_seconds() + timeout_s;
    for (;;) {
        if (serial_lock_try(lock_path)) return 1;
        sleep_100ms();
        // Tested after the attempt, so even a timeout of 0 tries once.
        if (mono_seconds() > deadline) return 0;
    }
}

int serial_lock(const char* path, int timeout_s) { return serial_lock_in(ROUTER_LOCK_DIR, path, timeout_s); }

void serial_send(router_context* c, int id, const uint8_t* p, int32_t n) {
    if (c->targets[id].kind == TARGET_SERIAL_RTS)
        serial_write_rts(c, id, p, n);
    else
        serial_write(c, id, p, n);
}
