// Link layer: the little-endian field codec, the DNP3 CRC, link frames, and the two link threads.
#pragma once

#include <stdint.h>

#include "main/main.h"

// ---- Byte codec and time (codec.cpp) ----
// One little-endian field at a cursor that advances by the field's width. No bounds checks: callers
// guarantee room (received bytes go through the bounded `reader` below).
uint8_t get_u8(const uint8_t* buf, int32_t* pos);
uint16_t get_u16(const uint8_t* buf, int32_t* pos);
uint32_t get_u32(const uint8_t* buf, int32_t* pos);
uint64_t get_u48(const uint8_t* buf, int32_t* pos);  // DNP3 time: upper 16 bits zero
uint64_t get_u64(const uint8_t* buf, int32_t* pos);
void put_u8(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u16(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u32(uint8_t* buf, int32_t* pos, uint32_t v);
void put_u48(uint8_t* buf, int32_t* pos, uint64_t v);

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
// True when byte 0 is 0x05 and byte 1 is 0x64 (byte 1 is read only when byte 0 matches).
bool link_has_start_bytes(const uint8_t* p);

// ---- Link frames (frame.cpp) ----
constexpr int32_t LINK_HEADER_SIZE = 10;
constexpr int32_t LINK_FRAME_MAX = 292;  // length byte 255: 10 + 15 blocks of 18 + 10 + 2

// Control byte bits and function codes.
constexpr uint8_t LINK_DIR = 0x80, LINK_PRM = 0x40, LINK_FCB = 0x20, LINK_FCV = 0x10;
enum link_function : uint8_t {
    LINK_RESET_LINK_STATES = 0,
    LINK_TEST_LINK_STATES = 2,
    LINK_CONFIRMED_USER_DATA = 3,
    LINK_UNCONFIRMED_USER_DATA = 4,
    LINK_REQUEST_LINK_STATUS = 9,
    LINK_ACK = 0,
    LINK_NACK = 1,
    LINK_STATUS = 11,
};

struct link_header {
    uint32_t length;
    uint32_t control;
    uint32_t destination;
    uint32_t source;
    const uint8_t* user_data;  // buffer + 10
    int32_t user_data_len;     // bytes received - 10: blocked user data with its block CRCs
};

// Total frame size (header, data and block CRCs) announced by a length byte: 10 below 6, else
// 10 + 18 * (d / 16) + (d % 16 ? d % 16 + 2 : 0) with d = length - 5.
int32_t link_frame_size(uint8_t length);
// Length byte for blocked user data of b bytes: b + 5 - 2 * ceil(b / 18), low 8 bits.
uint8_t link_length_byte(int32_t blocked_len);
// Fills h from a frame of n bytes starting at its first start byte. Checks nothing; the caller has
// tested the start bytes and the header CRC and guarantees n >= 10.
void link_parse_header(const uint8_t* buf, link_header* h, int32_t n);
// Writes a header (CRC included) and copies the blocked user data behind it. Returns 10 + data_len.
int32_t link_build_frame(uint8_t* out, int prm, int fcb, int fcv, int function, uint32_t destination,
                         uint32_t source, const uint8_t* data, int32_t data_len);
