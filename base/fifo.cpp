#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "base/base.h"

const char* const fifo_paths[9] = {FIFO_COMM_DL, FIFO_DL_TF,   FIFO_TF_APP,    FIFO_OBJ_APP,  FIFO_APP_TF,
                                   FIFO_TF_DL,   FIFO_DL_COMM, FIFO_DL_ROUTER, FIFO_ROUTER_DL};

// Byte-stream FIFOs. A write of at most PIPE_BUF bytes is atomic: the unit and its prefix go in whole or
// the write fails with nothing queued, and writers never interleave. Small units share a pipe page, so
// the capacity is counted in bytes, not units. A page is closed only when the next unit does not fit in
// its rest, so two neighbouring pages always hold more than a page of units between them: a pipe of
// twice FIFO_HOLDS_BYTES holds at least FIFO_HOLDS_BYTES of units whatever their sizes. The pages are
// allocated only while units wait.
static_assert(UNIT_MAX + 2 <= PIPE_BUF);
constexpr int FIFO_PIPE_SIZE = 2 * FIFO_HOLDS_BYTES;

int fifo_open(const char* path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fcntl(fd, F_SETPIPE_SZ, FIFO_PIPE_SIZE) < 0 && fcntl(fd, F_GETPIPE_SZ) < FIFO_PIPE_SIZE) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int unit_write(int fd, const void* data, int32_t len) { return unit_write(fd, data, len, nullptr, 0); }

int unit_write(int fd, const void* head, int32_t head_len, const void* body, int32_t body_len) {
    if (head_len < 0 || body_len < 0 || head_len > UNIT_MAX || body_len > UNIT_MAX) return -1;
    const int32_t len = head_len + body_len;
    if (len <= 0 || len > UNIT_MAX) return -1;
    uint8_t prefix[2] = {uint8_t(len), uint8_t(len >> 8)};
    iovec iov[3] = {{prefix, 2},
                    {const_cast<void*>(head), size_t(head_len)},
                    {const_cast<void*>(body), size_t(body_len)}};
    ssize_t n = writev(fd, iov, 3);
    return n == ssize_t(len) + 2 ? 0 : -1;
}

static ssize_t read_some(int fd, void* buf, size_t n) {
    ssize_t got;
    do got = read(fd, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// Bytes the reader did not expect: a unit that broke off or a length no writer sends.
static int32_t broken_unit() {
    errno = EIO;
    return -1;
}

// Reads and drops the n bytes of a unit beyond the reader's buffer, so that the next unit starts clean.
static bool discard(int fd, int32_t n) {
    uint8_t scrap[256];
    while (n > 0) {
        ssize_t got = read_some(fd, scrap, size_t(n) < sizeof scrap ? size_t(n) : sizeof scrap);
        if (got <= 0) return false;
        n -= int32_t(got);
    }
    return true;
}

int32_t unit_read(int fd, void* buf, int32_t cap) {
    uint8_t prefix[2];
    ssize_t n = read_some(fd, prefix, 2);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    if (n == 0) return 0;
    // A writer puts the prefix and the unit in with one atomic write, so all of it is there.
    const int32_t len = prefix[0] | (prefix[1] << 8);
    if (n < 2 || len < 1 || len > UNIT_MAX) return broken_unit();
    const int32_t take = len < cap ? len : cap;
    if (read_some(fd, buf, size_t(take)) != take || !discard(fd, len - take)) return broken_unit();
    return take;
}

int wait_inputs(int nfds, fd_set* readable, int64_t deadline_ms) {
    timespec left{};
    timespec* timeout = nullptr;
    if (deadline_ms != WAIT_FOREVER) {
        // Counted in nanoseconds from now, so that the wait cannot end within the deadline's millisecond.
        // A far deadline is cut to a day: the caller's loop waits again.
        timespec now;
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
        const int64_t now_s_ms = int64_t(now.tv_sec) * 1000;
        int64_t ms = deadline_ms > now_s_ms ? deadline_ms - now_s_ms : 0;
        if (ms > 86400000) ms = 86400000;
        const int64_t ns = ms * 1000000 - now.tv_nsec;
        if (ns > 0) left = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
        timeout = &left;
    }
    int n = pselect(nfds, readable, nullptr, nullptr, timeout, nullptr);
    if (n > 0) return n;
    FD_ZERO(readable);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return 0;
}

int wait_readable(int fd, int64_t deadline_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int n = wait_inputs(fd + 1, &set, deadline_ms);
    return n > 0 ? 1 : n;
}

int wake_open() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void wake_poke(int fd) {
    if (fd < 0) return;
    // Full only after 2^64 - 2 pokes without a clear; a refused write leaves it readable all the same.
    (void)eventfd_write(fd, 1);
}

void wake_clear(int fd) {
    eventfd_t pokes;
    (void)eventfd_read(fd, &pokes);
}
