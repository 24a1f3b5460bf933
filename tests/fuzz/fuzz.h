// Helpers of the fuzz harnesses: an input cut into tagged pieces, pipes that stand in for
// the FIFOs, and a drain that checks every unit a handler wrote.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/base.h"
#include "datalink/datalink.h"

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

// ---- Frames and segments built from the input's fields, so that mutations reach the state machines
// behind the CRC checks ----

// Blocks m bytes: a CRC behind every 16 bytes and behind the shorter last block. When `corrupt` is
// k >= 1, the k-th of those CRCs is flipped (when there is one). Returns the size written (at most
// m + 2 * ceil(m / 16)).
inline int32_t fuzz_block(const uint8_t* in, int32_t m, uint8_t* out, int corrupt) {
    int32_t o = 0;
    int k = 0;
    for (int32_t pos = 0; pos < m; pos += 16) {
        const int32_t n = m - pos < 16 ? m - pos : 16;
        memcpy(out + o, in + pos, size_t(n));
        o += n;
        uint16_t c = link_crc(in + pos, n);
        if (++k == corrupt) c ^= 0x0101;
        put_u16(out, &o, c);
    }
    return o;
}

// A link frame of at most LINK_FRAME_MAX bytes: a header with the control byte and addresses as given
// and a good CRC, around m (at most 250) user data bytes blocked with good CRCs. `corrupt` 1 flips the
// header CRC, k >= 2 the CRC of block k - 1. A length of 0..255 replaces the length byte (the header
// CRC covers it); -1 keeps the right one. Returns the frame's size.
inline int32_t fuzz_frame(uint8_t* out, uint8_t control, uint32_t dest, uint32_t src, const uint8_t* data,
                          int32_t m, int corrupt, int length = -1) {
    if (m > 250) m = 250;
    uint8_t blocked[LINK_FRAME_MAX];
    const int32_t b = fuzz_block(data, m, blocked, corrupt - 1);
    const int32_t n = link_build_frame(out, 0, 0, 0, 0, dest, src, blocked, b);
    out[3] = control;
    if (length >= 0) out[2] = uint8_t(length);
    int32_t pos = 8;
    put_u16(out, &pos, link_crc(out, 8) ^ (corrupt == 1 ? 0x0101 : 0));
    return n;
}
