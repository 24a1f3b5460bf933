#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "main/main.h"

const char* const fifo_paths[9] = {FIFO_COMM_DL, FIFO_DL_TF,   FIFO_TF_APP,    FIFO_OBJ_APP,  FIFO_APP_TF,
                                   FIFO_TF_DL,   FIFO_DL_COMM, FIFO_DL_ROUTER, FIFO_ROUTER_DL};

int fifo_open(const char* path, int flags) { return open(path, flags | O_NONBLOCK | O_CLOEXEC); }

int unit_write(int fd, const void* data, int32_t len) {
    if (len <= 0 || len > UNIT_MAX) return -1;
    uint8_t buf[2 + UNIT_MAX];
    buf[0] = uint8_t(len);
    buf[1] = uint8_t(len >> 8);
    memcpy(buf + 2, data, size_t(len));
    ssize_t n = write(fd, buf, size_t(len) + 2);
    return n == ssize_t(len) + 2 ? 0 : -1;
}

// Reads exactly n bytes that are known to be in the FIFO (a unit is written whole, so once its length
// is there its bytes are too); retries only on interruption.
static int read_exact(int fd, uint8_t* p, int32_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, size_t(n));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= int32_t(r);
    }
    return 0;
}

int32_t unit_read(int fd, void* buf, int32_t cap) {
    uint8_t prefix[2];
    ssize_t r;
    do r = read(fd, prefix, 1);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno == EAGAIN ? 0 : -1;
    if (r == 0) return 0;
    if (read_exact(fd, prefix + 1, 1) < 0) return -1;
    int32_t len = prefix[0] | (prefix[1] << 8);
    if (len > UNIT_MAX) return -1;  // only our own writers use these FIFOs; never seen in practice
    int32_t take = len < cap ? len : cap;
    if (read_exact(fd, static_cast<uint8_t*>(buf), take) < 0) return -1;
    uint8_t discard[UNIT_MAX];
    if (len > take && read_exact(fd, discard, len - take) < 0) return -1;
    return take;
}

int wait_readable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 10000};
    int n = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (n < 0) return errno == EINTR ? 0 : -1;
    return n > 0 ? 1 : 0;
}
