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
