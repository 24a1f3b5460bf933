#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include "main/main.h"

const char* const fifo_paths[9] = {FIFO_COMM_DL, FIFO_DL_TF,   FIFO_TF_APP,    FIFO_OBJ_APP,  FIFO_APP_TF,
                                   FIFO_TF_DL,   FIFO_DL_COMM, FIFO_DL_ROUTER, FIFO_ROUTER_DL};

// Packet mode (O_DIRECT on a FIFO): every write is kept as one packet and every read takes at most one,
// so a unit comes out with a single read. The length prefix stays in front of each unit.
// A packet takes a whole slot of the pipe, and a pipe has 16 slots by default: a burst of units (frames
// for the router while it waits up to 5 s on a station's connect, the segments of two responses) would
// be lost. FIFO_UNITS_MAX slots hold such bursts; their pages are allocated only while units wait, and
// the nine FIFOs stay far below the pipe pages a user may hold. If the system refuses the size, the
// default stays.
int fifo_open(const char* path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK | O_DIRECT) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (fd >= 0) (void)fcntl(fd, F_SETPIPE_SZ, FIFO_UNITS_MAX * getpagesize());  // a slot is a page
    return fd;
}

int unit_write(int fd, const void* data, int32_t len) {
    if (len <= 0 || len > UNIT_MAX) return -1;
    uint8_t prefix[2] = {uint8_t(len), uint8_t(len >> 8)};
    iovec iov[2] = {{prefix, 2}, {const_cast<void*>(data), size_t(len)}};
    ssize_t n = writev(fd, iov, 2);
    return n == ssize_t(len) + 2 ? 0 : -1;
}

int32_t unit_read(int fd, void* buf, int32_t cap) {
    uint8_t prefix[2];
    iovec iov[2] = {{prefix, 2}, {buf, size_t(cap)}};
    ssize_t n;
    do n = readv(fd, iov, 2);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    if (n < 2) return n == 0 ? 0 : -1;
    // A unit longer than cap is cut to it: the reader discards the rest of the packet.
    int32_t len = prefix[0] | (prefix[1] << 8);
    int32_t got = int32_t(n) - 2;
    return len < got ? len : got;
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
