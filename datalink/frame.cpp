#include <string.h>

#include "datalink/datalink.h"

bool link_has_start_bytes(const uint8_t* p) { return p[0] == 0x05 && p[1] == 0x64; }

int32_t link_frame_size(uint8_t length) {
    if (length < 6) return LINK_HEADER_SIZE;
    int32_t d = length - 5;
    // Length 30 means d = 25: one full block of 18, then 9 bytes plus their CRC, 39 in total.
    int32_t size = LINK_HEADER_SIZE + 18 * (d / 16);
    if (d % 16 != 0) size += d % 16 + 2;
    return size;
}

uint8_t link_length_byte(int32_t blocked_len) {
    int32_t blocks = (blocked_len + 17) / 18;
    return uint8_t(blocked_len + 5 - 2 * blocks);
}

void link_parse_header(const uint8_t* buf, link_header* h, int32_t n) {
    int32_t pos = 2;
    h->length = get_u8(buf, &pos);
    h->control = get_u8(buf, &pos);
    h->destination = get_u16(buf, &pos);
    h->source = get_u16(buf, &pos);
    // Points into buf, so h is usable only while buf keeps this frame.
    h->user_data = buf + LINK_HEADER_SIZE;
    h->user_data_len = n - LINK_HEADER_SIZE;
}

int32_t link_build_frame(uint8_t* out, int prm, int fcb, int fcv, int function, uint32_t destination,
                         uint32_t source, const uint8_t* data, int32_t data_len) {
    int32_t pos = 0;
    put_u8(out, &pos, 0x05);
    put_u8(out, &pos, 0x64);
    put_u8(out, &pos, link_length_byte(data_len));
    // prm, fcb and fcv must be 0 or 1, as each is multiplied by its bit.
    put_u8(
        out, &pos,
        uint32_t(function) | uint32_t(fcv) * LINK_FCV | uint32_t(fcb) * LINK_FCB | uint32_t(prm) * LINK_PRM);
    put_u16(out, &pos, destination);
    put_u16(out, &pos, source);
    // pos is still 8 when the CRC is computed, so it covers the eight bytes before it.
    put_u16(out, &pos, link_crc(out, pos));
    if (data_len > 0) memcpy(out + pos, data, size_t(data_len));
    return pos + data_len;
}

bool link_header_valid(const uint8_t* p) {
    return link_has_start_bytes(p) && link_crc_ok(p, LINK_HEADER_SIZE) && p[2] >= 5;
}
