// Helpers of the fuzz harnesses: an input cut into tagged pieces, pipes that stand in for
// the FIFOs, and a drain that checks every unit a handler wrote.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "main/main.h"

// Cuts an input into pieces: a tag byte, a length byte, then that many bytes (fewer at the end).
struct fuzz_pieces {
    const uint8_t* p;
    size_t left;

    bool next(uint8_t* tag, const uint8_t** data, int32_t* len) {
        if (left < 2) return false;
        *tag = p[0];
        size_t n = p[1];
        p += 2;
        left -= 2;
        if (n > left) n = left;
        *data = p;
        *len = int32_t(n);
        p += n;
        left -= n;
        return true;
    }
    // Like next, but a piece may reach up to `cap` bytes: the length is two bytes, taken modulo cap + 1.
    bool next_long(uint8_t* tag, const uint8_t** data, int32_t* len, size_t cap) {
        if (left < 3) return false;
        *tag = p[0];
        size_t n = (size_t(p[1]) | size_t(p[2]) << 8) % (cap + 1);
        p += 3;
        left -= 3;
        if (n > left) n = left;
        *data = p;
        *len = int32_t(n);
        p += n;
        left -= n;
        return true;
    }
};

// A non-blocking pipe as a FIFO of units, made once per process and drained after each
// step, with room for many units so that a burst of replies is not lost to a full pipe.
struct fuzz_pipe {
    int rd = -1;
    int wr = -1;
    fuzz_pipe() {
        int fd[2];
        if (pipe2(fd, O_NONBLOCK | O_CLOEXEC) < 0) abort();
        rd = fd[0];
        wr = fd[1];
        (void)fcntl(wr, F_SETPIPE_SZ, 1 << 20);
    }
};

// Reads every waiting unit; aborts when one is empty or longer than max, which no writer may produce.
template <typename F>
inline void fuzz_drain(int fd, int32_t max, F&& each) {
    uint8_t buf[UNIT_MAX + 1];
    for (int32_t n; (n = unit_read(fd, buf, UNIT_MAX + 1)) > 0;) {
        if (n > max) abort();
        each(buf, n);
    }
}
inline void fuzz_drain(int fd, int32_t max) {
    fuzz_drain(fd, max, [](const uint8_t*, int32_t) {});
}
