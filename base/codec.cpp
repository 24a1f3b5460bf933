#include <sys/time.h>

#include "base/base.h"

uint8_t get_u8(const uint8_t* buf, int32_t* pos) { return buf[(*pos)++]; }

uint16_t get_u16(const uint8_t* buf, int32_t* pos) {
    uint16_t v = uint16_t(buf[*pos] | (buf[*pos + 1] << 8));
    *pos += 2;
    return v;
}

uint32_t get_u32(const uint8_t* buf, int32_t* pos) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | buf[*pos + i];
    *pos += 4;
    return v;
}

uint64_t get_u48(const uint8_t* buf, int32_t* pos) {
    uint64_t v = 0;
    for (int i = 5; i >= 0; i--) v = (v << 8) | buf[*pos + i];
    *pos += 6;
    return v;
}

// Writes the low `width` bytes of v, low byte first.
static void put_le(uint8_t* buf, int32_t* pos, uint64_t v, int width) {
    for (int i = 0; i < width; i++) buf[*pos + i] = uint8_t(v >> (8 * i));
    *pos += width;
}

void put_u8(uint8_t* buf, int32_t* pos, uint32_t v) { put_le(buf, pos, v, 1); }
void put_u16(uint8_t* buf, int32_t* pos, uint32_t v) { put_le(buf, pos, v, 2); }
void put_u32(uint8_t* buf, int32_t* pos, uint32_t v) { put_le(buf, pos, v, 4); }
void put_u48(uint8_t* buf, int32_t* pos, uint64_t v) { put_le(buf, pos, v, 6); }

int64_t now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int32_t hex_decode(const char* text, uint8_t* out, int32_t cap) {
    int32_t n = 0;
    for (const char* p = text; *p;) {
        if (n > 0 && *p == ':') ++p;
        const int hi = hex_digit(p[0]);
        const int lo = hi < 0 ? -1 : hex_digit(p[1]);
        if (lo < 0 || n == cap) return -1;
        out[n++] = uint8_t(hi * 16 + lo);
        p += 2;
    }
    return n;
}
